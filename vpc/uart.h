// The serial ports' UARTs: an 8250, 16450 or 16550A at the base address of every port that has
// a host line behind it (COM1 3F8h and COM3 3E8h on IRQ 4, COM2 2F8h and COM4 2E8h on IRQ 3).
// Programs reach them through the I/O ports; the FOSSIL driver resident on top of them uses the
// calls below, as a FOSSIL's own code would work the same chip.
#pragma once

#include "vpc/host/host.h"
#include "vpc/machine.h"

#include <cstddef>
#include <cstdint>

namespace vpc {

constexpr uint16_t COM_BASE[host::PORT_COUNT] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint8_t COM_IRQ[host::PORT_COUNT] = {4, 3, 4, 3};
constexpr uint32_t UART_CLOCK_RATE = 115200; // 1.8432 MHz / 16: the rate of divisor 1

// Register offsets from the base address.
constexpr uint16_t UART_DATA = 0; // RBR read, THR write; DLL while DLAB is set
constexpr uint16_t UART_IER = 1;  // DLM while DLAB is set
constexpr uint16_t UART_IIR = 2;  // FCR when written
constexpr uint16_t UART_LCR = 3;
constexpr uint16_t UART_MCR = 4;
constexpr uint16_t UART_LSR = 5;
constexpr uint16_t UART_MSR = 6;
constexpr uint16_t UART_SCRATCH = 7; // not on the 8250
constexpr uint16_t UART_REGISTERS = 8;

constexpr uint8_t IER_RX_DATA = 0x01, IER_TX_EMPTY = 0x02, IER_LINE_STATUS = 0x04,
                  IER_MODEM_STATUS = 0x08;
constexpr uint8_t IIR_NO_INTERRUPT = 0x01, IIR_MODEM_STATUS = 0x00, IIR_TX_EMPTY = 0x02,
                  IIR_RX_DATA = 0x04, IIR_CHAR_TIMEOUT = 0x0C, IIR_FIFOS_ENABLED = 0xC0;
constexpr uint8_t FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04, FCR_TRIGGER_1 = 0x00,
                  FCR_TRIGGER_4 = 0x40, FCR_TRIGGER_8 = 0x80, FCR_TRIGGER_14 = 0xC0;
constexpr uint8_t LCR_8N1 = 0x03, LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08;
constexpr uint8_t LSR_DATA_READY = 0x01, LSR_THR_EMPTY = 0x20, LSR_TX_EMPTY = 0x40;
constexpr uint8_t MSR_DELTA_DCD = 0x08, MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_DCD = 0x80;

// Puts a UART of `model` at the base address of every port the host has a line for; with
// `pace_every_line`, lines without a wire send at the port's rate too.
void uart_boot(UartModel model, bool pace_every_line);
// Puts the chip at the port's base address once a host line is behind it, as at boot.
void uart_attach(int port);
bool uart_present(int port);

// What a resident driver does with the chip, with the effects of the register access it
// stands for: take a received byte (RBR), queue bytes to send (THR), program rate and format
// (divisor latch and LCR), DTR (MCR), read DCD (MSR, deltas kept for the program).
bool uart_receive(int port, uint8_t& byte);
size_t uart_transmit_block(int port, const uint8_t* data, size_t size); // bytes taken
bool uart_transmitter_empty(int port);
void uart_program_line(int port, uint32_t bits_per_second, uint8_t line_control);
void uart_set_dtr(int port, bool on);
bool uart_carrier(int port);
// A program drives the port itself: its interrupt gate (OUT2) is open.
bool uart_driven(int port);

// The host line back in the session's mode, as a driver's opening of the port programs it.
void uart_restore_line_mode(int port);
// True when a line without a wire took everything offered to it since the last asking: more
// output can go at once, so a program giving its time slice away need not wait for input.
bool uart_output_flowing();

// Throws away everything the far end has sent that no program has read, up to this moment.
void uart_purge_received(int port);
// Bytes written to the port that have not reached its host line yet.
size_t uart_output_queued();

} // namespace vpc
