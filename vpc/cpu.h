// The processor as the door sees it: the interrupt flag, the I/O port bus, the interrupt vector
// table and software interrupts. Hardware interrupts raised by devices through the PIC are
// delivered at safe points: `sti`, the end of every port access and every service call.
#pragma once

#include <cstdint>

namespace vpc {

// The registers a software interrupt takes and gives back.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
    bool carry = false;
    bool zero = false;

    uint8_t al() const { return ax & 0xFF; }
    uint8_t ah() const { return ax >> 8; }
    void set_al(uint8_t v) { ax = (ax & 0xFF00) | v; }
    void set_ah(uint8_t v) { ax = (ax & 0x00FF) | (v << 8); }
};

// The software interrupts the PC answers.
constexpr uint8_t VIDEO_INTERRUPT = 0x10;     // BIOS video services
constexpr uint8_t FOSSIL_INTERRUPT = 0x14;    // BIOS serial services, taken over by a FOSSIL
constexpr uint8_t SYSTEM_INTERRUPT = 0x15;    // BIOS system services (DESQview's slice release)
constexpr uint8_t KEYBOARD_INTERRUPT = 0x16;  // BIOS keyboard services
constexpr uint8_t DOS_INTERRUPT = 0x21;       // DOS function calls
constexpr uint8_t DOS_IDLE_INTERRUPT = 0x28;  // DOS idle
constexpr uint8_t MULTIPLEX_INTERRUPT = 0x2F; // the multiplex interrupt (Windows)
constexpr uint8_t EMS_INTERRUPT = 0x67;       // the expanded memory manager

// A vector value: segment in the high word, offset in the low word.
using FarVector = uint32_t;
using InterruptHandler = void (*)();

void cli();                          // clear the interrupt flag
void sti();                          // set it, delivering pending interrupts
bool interrupts_enabled();           // the interrupt flag
uint8_t inp(uint16_t port);          // IN AL, DX
void outp(uint16_t port, uint8_t v); // OUT DX, AL
void int86(uint8_t number, Regs& r); // INT number with the registers r

// The address of a handler in the program's code, to be put into a vector.
FarVector handler_address(InterruptHandler handler);
FarVector read_vector(uint8_t number);              // the raw vector table entry
void write_vector(uint8_t number, FarVector value); // the raw vector table entry

void safe_point(); // delivers pending hardware interrupts when the flag is set

} // namespace vpc
