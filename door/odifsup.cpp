// Multitasker detection, and the drop-file step of start-up.

#include "door/internal.h"

#include "vpc/cpu.h"

int8_t _multitasker = 0;

namespace {

constexpr uint8_t OS2_MAJOR_VERSION = 10;

} // namespace

// The DOS version tells OS/2 (10 and up); DESQview answers its signed set-date call and wins
// over OS/2; Windows in enhanced mode is asked only when nothing was found.
void _mt_init(void)
{
    vpc::Regs r;
    r.ax = 0x3000;
    vpc::int86(0x21, r);
    if (r.al() >= OS2_MAJOR_VERSION)
        _multitasker = 3;
    r = vpc::Regs{};
    r.ax = 0x2B01;
    r.cx = 0x4445;
    r.dx = 0x5351;
    vpc::int86(0x21, r);
    if (r.al() != 0xFF)
        _multitasker = 1;
    if (_multitasker != 0)
        return;
    r = vpc::Regs{};
    r.ax = 0x1600;
    vpc::int86(0x2F, r);
    if (r.al() != 0x00 && r.al() != 0x80)
        _multitasker = 2;
}

// No drop-file reader is built in yet: every search comes back empty.
char _read_drop_file(void)
{
    return FALSE;
}

void _write_drop_file(void) {}
