// Output to the caller and the local screen. Text goes to the serial driver first and is then
// mirrored on the sysop's screen; a change of colour becomes an ANSI or AVATAR sequence for the
// caller's terminal; screen clears also reset a RIP caller's windows. Every display call runs
// kernel passes, so carrier, time and keys are watched while the door writes.

#include "door/internal.h"

#include "vpc/bios_data.h"

#include <cstdio>
#include <cstring>

const char backstr[] = "\b \b";
char _yet = FALSE;

namespace {

constexpr char clearit[] = "\x0C";
constexpr char RIP_RESET_WINDOWS[] = "!|*";
constexpr char RIP_TEXT_WINDOW[] = "!|w0000270M12";
constexpr int KERNEL_EVERY_TICKS = 4;
constexpr uint8_t ACCEPTS_SCREEN_CLEAR = 0x02; // bit of od_control.user_attribute

constexpr char AVATAR_COMMAND = 0x16;
constexpr char AVATAR_SET_ATTRIBUTE = 0x01;

constexpr int ATTR_FLASHING = 0x80;
constexpr int ATTR_BRIGHT = 0x08;
constexpr int ATTR_FOREGROUND = 0x07;
constexpr int ATTR_BACKGROUND = 0x70;
constexpr int NO_ATTRIBUTE = -1;
constexpr char ANSI_RESET = 0, ANSI_BRIGHT = 1, ANSI_FLASHING = 5;
constexpr int ANSI_BACKGROUND_OFFSET = 10;
const char ibm2ansii[8] = {30, 34, 32, 36, 31, 35, 33, 37};

void send(const char* bytes, int size)
{
    od_disp(bytes, size, FALSE);
}

// The clear is left out only for a caller whose own record says he wants no screen clears.
bool wants_clear()
{
    if (od_control.od_always_clear || (od_control.user_attribute & ACCEPTS_SCREEN_CLEAR))
        return true;
    return !(od_control.od_extended_info || od_control.od_info_type == INFO_FROM_PROGRAM);
}

// Each path records the new colour before it sends it: the send runs kernel passes, and a chat
// or a program's hook run in one of them builds its own sequences on the recorded colour.
// Answers whether anything was sent.
bool set_avatar_attrib(int colour)
{
    if (colour == od_control.od_cur_attrib && !od_control.od_full_colour)
        return false;
    od_control.od_cur_attrib = int16_t(colour);
    phys_setattrib(uint8_t(colour));
    const char code[3] = {AVATAR_COMMAND, AVATAR_SET_ATTRIBUTE, char(colour & 0xFF)};
    send(code, sizeof code);
    return true;
}

// The sequence is built on the stack, as the colours set in the send's kernel passes are.
bool set_ansi_attrib(int colour)
{
    char sequence[ANSI_SEQUENCE_SIZE];
    _ansi_sequence(colour, sequence);
    bool anything = _yet;
    od_control.od_cur_attrib = int16_t(colour);
    phys_setattrib(uint8_t(colour));
    if (anything)
        send(sequence, int(std::strlen(sequence)));
    return anything;
}

bool send_attrib(int colour)
{
    return od_control.user_avatar ? set_avatar_attrib(colour) : set_ansi_attrib(colour);
}

} // namespace

uint32_t _bios_ticks(void)
{
    return vpc::bios_ticks();
}

void od_disp(const char* buffer, int size, char local_echo)
{
    if (!inited)
        od_init();
    od_kernel();
    if (od_control.baud != 0)
        _com_send_buf(buffer, size);
    if (local_echo)
        for (int i = 0; i < size; ++i)
            phys_putch(uint8_t(buffer[i]));
    od_kernel();
}

void od_disp_str(const char* string)
{
    od_disp(string, int(std::strlen(string)), FALSE);
    phys_cputs(string);
}

void od_putch(int character)
{
    if (!inited)
        od_init();
    phys_putch(uint8_t(character));
    _remotechar(character);
}

// A stream of single characters runs the kernel at most every few ticks, and at once when the
// tick count has gone back to 0 at midnight.
void _remotechar(int character)
{
    if (!inited)
        od_init();
    if (od_control.baud != 0)
        _com_sendchar(char(character));
    int32_t now = int32_t(_bios_ticks());
    if (_last_kernel + KERNEL_EVERY_TICKS <= now || now < _last_kernel)
        od_kernel();
}

void od_clr_scr(void)
{
    if (!inited)
        od_init();
    if (!wants_clear())
        return;
    if (od_control.user_rip) {
        send(RIP_RESET_WINDOWS, int(sizeof RIP_RESET_WINDOWS - 1));
        if (!od_control.od_default_rip_win)
            send(RIP_TEXT_WINDOW, int(sizeof RIP_TEXT_WINDOW - 1));
    }
    send(clearit, int(sizeof clearit - 1));
    phys_clrscr();
    int colour = od_control.od_cur_attrib;
    od_control.od_cur_attrib = NO_ATTRIBUTE;
    od_set_attrib(colour);
}

void od_set_attrib(int colour)
{
    if (!inited)
        od_init();
    if (colour == NO_ATTRIBUTE)
        return;
    if (!od_control.user_avatar && !od_control.user_ansi) {
        od_control.od_error = 2;
        return;
    }
    // Colours set meanwhile by a hook may have reached the caller before this one or after it:
    // what his screen shows is not known, and the program's text goes on in its own colour.
    if (send_attrib(colour) && od_control.od_cur_attrib != colour) {
        od_control.od_cur_attrib = NO_ATTRIBUTE;
        send_attrib(colour);
    }
}

// Builds into `out` the ANSI parameters that take the caller's screen from the attribute it is
// believed to show to `colour`. ANSI has no code that switches bright or flashing off alone,
// so losing either starts from a reset (and the believed attribute becomes unknown). Leaves
// `_yet` TRUE when there is anything to send.
void _ansi_sequence(int colour, char* out)
{
    int cur = od_control.od_cur_attrib;
    bool full = od_control.od_full_colour;
    _yet = FALSE;
    out[0] = 0;
    bool loses_flashing = cur != NO_ATTRIBUTE && (cur & ATTR_FLASHING) && !(colour & ATTR_FLASHING);
    bool loses_bright = cur != NO_ATTRIBUTE && (cur & ATTR_BRIGHT) && !(colour & ATTR_BRIGHT);
    if (loses_flashing || loses_bright)
        cur = od_control.od_cur_attrib = NO_ATTRIBUTE;
    bool unknown = cur == NO_ATTRIBUTE;
    if (unknown || full) {
        add_to_sequence(out, ANSI_RESET);
        if (colour & ATTR_FLASHING)
            add_to_sequence(out, ANSI_FLASHING);
        if (colour & ATTR_BRIGHT)
            add_to_sequence(out, ANSI_BRIGHT);
    } else {
        if ((colour ^ cur) & ATTR_FLASHING)
            add_to_sequence(out, ANSI_FLASHING);
        if ((colour ^ cur) & ATTR_BRIGHT)
            add_to_sequence(out, ANSI_BRIGHT);
    }
    if (unknown || full || ((colour ^ cur) & ATTR_FOREGROUND))
        add_to_sequence(out, ibm2ansii[colour & ATTR_FOREGROUND]);
    if (unknown || full || ((colour ^ cur) & ATTR_BACKGROUND))
        add_to_sequence(out, char(ibm2ansii[(colour >> 4) & 7] + ANSI_BACKGROUND_OFFSET));
    if (_yet)
        std::strncat(out, "m", ANSI_SEQUENCE_SIZE - 1 - std::strlen(out));
}

// The sequence buffer holds ANSI_SEQUENCE_SIZE bytes; a parameter that would not fit is left
// out rather than written past it.
void add_to_sequence(char* sequence, char value)
{
    size_t used = _yet ? std::strlen(sequence) : 0;
    char parameter[8];
    std::snprintf(parameter, sizeof parameter, _yet ? ";%d" : "\x1B[%d", value);
    if (used + std::strlen(parameter) < ANSI_SEQUENCE_SIZE)
        std::memcpy(sequence + used, parameter, std::strlen(parameter) + 1);
    _yet = TRUE;
}

// Polls the serial driver's output queue, giving the time slice away between looks, until it
// is empty, the ticks have passed or the tick count went back to 0 at midnight.
void _waitdrain(int ticks)
{
    if (od_control.baud == 0)
        return;
    int32_t start = int32_t(_bios_ticks());
    for (;;) {
        if (!_com_outbound())
            return;
        int32_t now = int32_t(_bios_ticks());
        if (start + ticks <= now || now < start)
            return;
        giveup_slice();
    }
}
