// INT 16h: the BIOS keyboard and its 16-key buffer, filled from the sysop's console. A key is
// the BIOS's 16-bit code: scan code in the high byte, character in the low byte.
#pragma once

#include <cstdint>

namespace vpc {

constexpr int KEYBOARD_BUFFER_KEYS = 16;

void keyboard_service(struct Regs& r);    // INT 16h dispatcher
bool keyboard_key_waiting(uint16_t& key); // INT 16h AH=01h: look without taking
uint16_t keyboard_read_key();             // INT 16h AH=00h: take, waiting for one
void keyboard_collect();                  // moves the console's keys into the buffer

} // namespace vpc
