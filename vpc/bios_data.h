// The BIOS data area at 0040:0000: the serial port table and the timer tick count, which the
// PC's timer interrupt raises 18.2065 times a second (1,573,040 a day) and resets at midnight.
#pragma once

#include <cstdint>

namespace vpc {

constexpr uint16_t BIOS_DATA_SEGMENT = 0x0040;
constexpr uint16_t BIOS_COM_TABLE = 0x0000; // four words: COM1..COM4 base addresses
constexpr uint16_t BIOS_TIMER = 0x006C;     // dword: ticks since midnight
constexpr uint16_t BIOS_MIDNIGHT = 0x0070;  // byte: set when the count passed midnight
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;

uint32_t bios_ticks();                   // the count at 0040:006C, brought up to date
int64_t calendar_seconds();              // the calendar clock, seconds since 1970
int64_t local_seconds(int64_t calendar); // the same instant as local wall-clock seconds

} // namespace vpc
