// INT 14h: the FOSSIL driver (the FSC-0015 interface) resident for every port with a host line
// when the machine has one loaded, and otherwise the BIOS's own serial service, which does not
// answer the FOSSIL signature. The driver works the port's UART and keeps its own buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpc {

constexpr uint16_t FOSSIL_SIGNATURE = 0x1954; // AX after function 04h
// Each of the receive and transmit buffers. A FOSSIL lets the sysop size them; 4 KiB holds a
// full ANSI screen, and on a line without a wire each host write then carries that much.
constexpr size_t FOSSIL_BUFFER_SIZE = 4096;

void fossil_boot(bool loaded);
void fossil_service(struct Regs& r); // INT 14h dispatcher; DX is the port (0 = COM1)

// INT 14h AH=19h: queues up to `count` bytes without waiting; returns how many were taken.
uint16_t fossil_write_block(uint16_t port, const void* buffer, uint16_t count);

// Sends what the driver and the UARTs under it still hold, as the hardware would go on doing
// by itself: before a child gets the lines, and before the machine goes off.
void serial_finish_sending();

// Whether a program has a port open, through this driver or on the UART itself, and so hears
// of a lost carrier.
bool serial_port_open();

} // namespace vpc
