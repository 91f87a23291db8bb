// Door exit: settles the caller's time, writes the drop files back for the BBS, hangs up when
// asked (with a box on the sysop's screen while it does), puts the local screen in order,
// closes the port and ends the process with the errorlevel that tells the BBS how the session
// ended. Also the exit handler that start-up puts in the C library's exit list, which ends the
// session when the program returns from main.

#include "door/internal.h"

#include "vpc/dos_memory.h"
#include "vpc/machine.h"

#include <cstring>

int8_t _preorexit = 0;

namespace {

constexpr int32_t CARRIER_WAIT_S = 5; // for the modem to notice DTR has dropped
constexpr uint8_t BOX_TOP = 10, BOX_BOTTOM = 14, BOX_TEXT_ROW = 12;
constexpr uint8_t BOX_ATTRIBUTE = 0x19; // bright blue on blue
constexpr int SCREEN_CENTRE = 40;
struct HangUpBox {
    uint8_t left = 0, right = 0;
    void* saved = nullptr;
};

// Gives back what the time cap took away, then charges the caller the minutes the sysop took
// away during the session (negative when he gave some).
void settle_time()
{
    od_control.user_timelimit =
        int16_t(od_control.user_timelimit + od_control.od_maxtime_deduction);
    uint32_t minutes = 0;
    _ulongdiv(&minutes, nullptr, uint32_t(_clock_seconds() - door_start), 60);
    od_control.user_time_used = uint16_t(od_control.user_time_used + start_remaining -
                                         od_control.user_timelimit - int16_t(minutes));
}

// A text too wide for a box on the 80-column screen gets no box.
HangUpBox show_hang_up_box(const char* text)
{
    HangUpBox box;
    int width = int(std::strlen(text)) + 4;
    int left = SCREEN_CENTRE - width / 2;
    if (left < 1 || left + width - 1 > SCREEN_WIDTH)
        return box;
    box.left = uint8_t(left);
    box.right = uint8_t(left + width - 1);
    box.saved =
        phys_createwin(box.left, BOX_TOP, box.right, BOX_BOTTOM, BOX_ATTRIBUTE, "", BOX_ATTRIBUTE);
    if (!box.saved)
        return box;
    phys_gotoxy(uint8_t(SCREEN_CENTRE + 2 - width / 2), BOX_TEXT_ROW);
    phys_cputs(text);
    restore_cursor();
    return box;
}

void write_back_drop_files()
{
    if (od_control.od_extended_info)
        _write_exitinfo();
    switch (od_control.od_info_type) {
    case CHAIN_TXT:
    case SFDOORS_DAT:
    case DOOR_SYS_31:
    case DOOR_SYS_5:
    case DOOR_SYS_52:
        _write_drop_file();
        break;
    default:
        break;
    }
    _free_stored_lines();
}

// Lets the caller's last output leave, drops DTR and waits for the modem to lose the carrier,
// then raises DTR again for the BBS.
void hang_up()
{
    _waitdrain(DRAIN_TICKS);
    _com_dtr(FALSE);
    int32_t deadline = _clock_seconds() + CARRIER_WAIT_S;
    while (_com_carrier() && _clock_seconds() <= deadline)
        giveup_slice();
    _com_dtr(TRUE);
}

void reset_local_screen()
{
    phys_window(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT);
    phys_setattrib(7);
    if (od_control.od_clear_on_exit)
        phys_clrscr();
    else
        phys_gotoxy(1, 1);
}

} // namespace

void od_exit(int errorlevel, char term_call)
{
    if (!inited)
        od_init();
    settle_time();
    od_control.baud = _file_bps;
    if (od_control.od_before_exit)
        (*od_control.od_before_exit)();
    HangUpBox box;
    if (term_call && od_control.od_hanging_up)
        box = show_hang_up_box(od_control.od_hanging_up);
    write_back_drop_files();
    if (od_control.baud != 0 && term_call)
        hang_up();
    phys_delwin(box.left, BOX_TOP, box.right, BOX_BOTTOM, box.saved);
    reset_local_screen();
    _com_close();
    inited = FALSE;
    if (!od_control.od_noexit && !_preorexit)
        vpc::exit(errorlevel);
}

// Runs from the C library's exit list. The code passed here is not the process's: exit is
// already under way with the code the program gave.
void _preexit(void)
{
    if (!inited)
        return;
    _preorexit = TRUE;
    od_exit(od_control.od_errorlevel[0] ? od_control.od_errorlevel[7] : 6, FALSE);
}

char _ulongdiv(uint32_t* quotient_out, uint32_t* remainder_out, uint32_t dividend, uint32_t divisor)
{
    if (divisor == 0)
        return FALSE;
    if (quotient_out)
        *quotient_out = dividend / divisor;
    if (remainder_out)
        *remainder_out = dividend % divisor;
    return TRUE;
}
