// The BIOS keyboard buffer where a PC keeps it: sixteen words at 0040:001E with head and tail
// offsets at 0040:001A and 0040:001C. One word always stays free, so it holds fifteen keys.
// Keys come from the console; while the buffer is full they wait there, in the terminal's own
// input queue, instead of being dropped with a beep as a PC's keyboard interrupt would.

#include "vpc/bios_keyboard.h"

#include "vpc/bios_video.h"
#include "vpc/boot.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"
#include "vpc/mtask.h"

namespace vpc {

namespace {

constexpr uint16_t BIOS_SEGMENT = 0x0040;
constexpr uint16_t BUFFER_HEAD = 0x001A;
constexpr uint16_t BUFFER_TAIL = 0x001C;
constexpr uint16_t BUFFER_START = 0x001E;
constexpr uint16_t BUFFER_END = BUFFER_START + 2 * KEYBOARD_BUFFER_KEYS;
constexpr uint8_t READ_KEY = 0x00;
constexpr uint8_t KEY_STATUS = 0x01;

uint16_t next_slot(uint16_t slot)
{
    slot += 2;
    return slot == BUFFER_END ? BUFFER_START : slot;
}

uint16_t head()
{
    return peek_word(BIOS_SEGMENT, BUFFER_HEAD);
}
uint16_t tail()
{
    return peek_word(BIOS_SEGMENT, BUFFER_TAIL);
}

void buffer_key(uint16_t key)
{
    uint16_t after = next_slot(tail());
    poke_word(BIOS_SEGMENT, tail(), key);
    poke_word(BIOS_SEGMENT, BUFFER_TAIL, after);
}

} // namespace

void keyboard_boot()
{
    poke_word(BIOS_SEGMENT, BUFFER_HEAD, BUFFER_START);
    poke_word(BIOS_SEGMENT, BUFFER_TAIL, BUFFER_START);
}

void keyboard_collect()
{
    video_present();
    while (next_slot(tail()) != head()) {
        std::optional<uint16_t> key = the_host().console_key();
        if (!key)
            return;
        buffer_key(*key);
    }
}

bool keyboard_key_waiting(uint16_t& key)
{
    power_on();
    keyboard_collect();
    if (head() == tail())
        return false;
    key = peek_word(BIOS_SEGMENT, head());
    return true;
}

uint16_t keyboard_read_key()
{
    uint16_t key = 0;
    while (!keyboard_key_waiting(key))
        release_slice();
    poke_word(BIOS_SEGMENT, BUFFER_HEAD, next_slot(head()));
    return key;
}

// AH=01h answers with ZF set when no key waits, else ZF clear and the key in AX, left in the
// buffer; AH=00h takes it.
void keyboard_service(Regs& r)
{
    uint16_t key = 0;
    switch (r.ah()) {
    case READ_KEY:
        r.ax = keyboard_read_key();
        break;
    case KEY_STATUS:
        r.zero = !keyboard_key_waiting(key);
        if (!r.zero)
            r.ax = key;
        break;
    default:
        break;
    }
}

} // namespace vpc
