// The kernel pass: for now it moves the sysop's keys into the input ring, and giving the time
// slice away follows the multitasker found at start-up.

#include "door/internal.h"

#include "vpc/bios_keyboard.h"
#include "vpc/cpu.h"

char kernal_active = FALSE;
char sysop_key = 0;
char is_shell = FALSE;
int32_t _last_kernel = 0;

void od_kernel(void)
{
    if (!inited)
        od_init();
    if (kernal_active)
        return;
    kernal_active = TRUE;
    uint16_t key = 0;
    while (vpc::keyboard_key_waiting(key)) {
        key = vpc::keyboard_read_key();
        if (key & 0xFF) {
            add_to_buffer(char(key & 0xFF), TRUE);
        } else {
            add_to_buffer(0, TRUE);
            add_to_buffer(char(key >> 8), TRUE);
        }
        sysop_key = 1;
    }
    _last_kernel = int32_t(_bios_ticks());
    kernal_active = FALSE;
}

void giveup_slice(void)
{
    vpc::Regs r;
    switch (_multitasker) {
    case 1:
        r.ax = 0x1000;
        vpc::int86(0x15, r);
        break;
    case 2:
        r.ax = 0x1680;
        vpc::int86(0x2F, r);
        break;
    default:
        vpc::int86(0x28, r);
        break;
    }
}
