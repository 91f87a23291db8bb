// The BIOS codes of the PC keyboard's keys as INT 16h hands them over: the scan code in the high
// byte, the character in the low byte (0 for a key without one). The door's sysop keys, the
// host's key decoder and the tests name keys with these.
#pragma once

#include <cstdint>

namespace vpc::keys {

constexpr uint16_t ESC = 0x011B;
constexpr uint16_t BACKSPACE = 0x0E08;
constexpr uint16_t TAB = 0x0F09;
constexpr uint16_t SHIFT_TAB = 0x0F00;
constexpr uint16_t ENTER = 0x1C0D;
constexpr uint16_t CTRL_2 = 0x0300; // how a PC keyboard types the character 0

constexpr uint16_t F1 = 0x3B00, F2 = 0x3C00, F3 = 0x3D00, F4 = 0x3E00, F5 = 0x3F00;
constexpr uint16_t F6 = 0x4000, F7 = 0x4100, F8 = 0x4200, F9 = 0x4300, F10 = 0x4400;
constexpr uint16_t F11 = 0x8500, F12 = 0x8600;

constexpr uint16_t HOME = 0x4700, UP = 0x4800, PAGE_UP = 0x4900, LEFT = 0x4B00;
constexpr uint16_t RIGHT = 0x4D00, END = 0x4F00, DOWN = 0x5000, PAGE_DOWN = 0x5100;
constexpr uint16_t INSERT = 0x5200, DELETE = 0x5300;

constexpr uint16_t ALT_C = 0x2E00, ALT_D = 0x2000, ALT_H = 0x2300, ALT_J = 0x2400;
constexpr uint16_t ALT_K = 0x2500, ALT_L = 0x2600, ALT_N = 0x3100;

} // namespace vpc::keys
