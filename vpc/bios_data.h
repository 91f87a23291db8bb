// The BIOS data area at 0040:0000: the serial port table and the timer tick count, which the
// PC's timer interrupt raises 18.2065 times a second (1,573,040 a day) and resets at midnight.
#pragma once

#include <cstdint>
#include <string>

namespace vpc {

constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t BIOS_COM_TABLE = 0x0000; // four words: COM1..COM4 base addresses
constexpr uint16_t BIOS_TIMER = 0x006C;     // dword: ticks since midnight
constexpr uint16_t BIOS_MIDNIGHT = 0x0070;  // byte: set when the count passed midnight
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

// Puts an inherited host descriptor behind serial port `port` while the machine runs, as a
// FOSSIL for telnet takes the socket handle a BBS hands its door: plain, or speaking telnet.
// The port gets its UART and its place in the table, and the FOSSIL driver serves it. False
// with `error` saying why when the host cannot use the descriptor.
bool serial_attach_descriptor(int port, int descriptor, bool telnet, std::string& error);

// The VPC_COMn form of the line behind serial port `port`, as the settings or an attached
// descriptor gave it; empty for a port without one.
std::string serial_line_form(int port);

uint32_t bios_ticks();                   // the count at 0040:006C, brought up to date
int64_t calendar_seconds();              // the calendar clock, seconds since 1970
int64_t local_seconds(int64_t calendar); // the same instant as local wall-clock seconds

} // namespace vpc
