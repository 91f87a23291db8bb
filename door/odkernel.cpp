// The kernel: one short pass of the door's watchdog and keyboard pump, run from every input and
// output call, from the serial driver's waits and from the program. In a fixed order it calls
// the program's hook, watches the carrier, the caller's inactivity and time limit, reads the
// sysop's keyboard through INT 16h and acts on his hot keys, keeps the status line fresh and
// moves the caller's keys into the input ring. Every end of a session it finds goes through
// od_exit with its errorlevel. Giving the time slice away to a multitasker also lives here.

#include "door/internal.h"

#include "vpc/cpu.h"
#include "vpc/dos_exec.h"

#include <cstdio>

char kernal_active = FALSE;
int last_inactivity_setting = 0;
char warned = FALSE;
char _force_update = FALSE;
char _sfunc_pending = 0;
char _doing_cs_hook = FALSE;
char sysop_key = 0;
char _exitreason = 0;
int32_t _last_kernel = 0;
char is_shell = FALSE;

namespace {

// Why the kernel ends a session: the errorlevel itself, or an index into od_errorlevel[2..6].
constexpr char EXIT_CARRIER = 1;
constexpr char EXIT_SYSOP_HANGUP = 2;
constexpr char EXIT_TIME_UP = 3;
constexpr char EXIT_INACTIVE = 4;
constexpr char EXIT_DROP_TO_BBS = 5;

constexpr char PENDING_CHAT = 0x01;
constexpr int MOST_MINUTES = 1440;
constexpr int LOW_TIME_MINUTES = 3;
constexpr uint8_t ESC = 27;
constexpr int HOT_KEY_SLOTS = 16;
constexpr int STATUS_KEY_SLOTS = 9;
constexpr unsigned char HOT_KEY_NOTICE = 21;
constexpr unsigned char REFRESH_CODE = 10;
constexpr int STATUS_REFRESH_SECONDS = 3;

// INT 16h: the BIOS keyboard.
constexpr uint8_t READ_KEY = 0x00;
constexpr uint8_t KEY_STATUS = 0x01;

constexpr const char* DEFAULT_SHELL = "COMMAND.COM";
constexpr int SHELL_PATH_SIZE = 256;

// Giving the time slice away, by the multitasker found at start-up.
constexpr uint16_t DESQVIEW_RELEASE = 0x1000;
constexpr uint16_t WINDOWS_RELEASE = 0x1680;

// The text handed to od_time_msg_func, which takes a writable string: the formatted time
// warning, or a copy of a fixed message. Large enough for every default message (the
// inactivity warning alone is 81 characters); anything longer is cut, never overrun.
constexpr int MESSAGE_SIZE = 160;
char message_text[MESSAGE_SIZE];

// What the keyboard loop does after one local key.
enum class KeyOutcome { CarryOn, RefreshNow, SessionEnded };

void show_message(const char* text)
{
    if (!text)
        return;
    if (!od_control.od_time_msg_func) {
        od_disp_str(text);
        return;
    }
    if (text != message_text)
        std::snprintf(message_text, sizeof message_text, "%s", text);
    (*od_control.od_time_msg_func)(message_text);
}

// The errorlevel is the reason itself unless the program asked for its own table. When the
// program set od_noexit, od_exit comes back: a chat still running above this pass ends too.
void end_session(char reason, char hang_up)
{
    _exitreason = reason;
    int errorlevel = od_control.od_errorlevel[0] ? od_control.od_errorlevel[reason + 1] : reason;
    od_exit(errorlevel, hang_up);
    od_control.od_chat_active = FALSE;
}

bool carrier_lost()
{
    if (od_control.baud == 0 || (od_control.od_disable & DISABLE_CARRIER_WATCH) || _com_carrier())
        return false;
    end_session(EXIT_CARRIER, FALSE);
    return true;
}

// Switching the watch on starts the idle clock then, not at the last key before.
bool caller_inactive(int32_t now)
{
    if (od_control.od_inactivity != last_inactivity_setting) {
        if (last_inactivity_setting == 0)
            last_activity = now;
        last_inactivity_setting = od_control.od_inactivity;
    }
    int32_t deadline = last_activity + od_control.od_inactivity;
    if (deadline < now) {
        if (od_control.od_inactivity == 0)
            return false;
        show_message(od_control.od_inactivity_timeout);
        end_session(EXIT_INACTIVE, TRUE);
        return true;
    }
    if (deadline < now + od_control.od_inactive_warning) {
        if (!warned && od_control.od_inactivity != 0) {
            show_message(od_control.od_inactivity_warning);
            warned = TRUE;
        }
    } else {
        warned = FALSE;
    }
    return false;
}

// One minute per pass at most, however far the clock has moved.
void charge_time(int32_t now)
{
    if (now < next_minute)
        return;
    next_minute += 60;
    _force_update = TRUE;
    --od_control.user_timelimit;
    if (od_control.user_timelimit > LOW_TIME_MINUTES ||
        (od_control.od_disable & DISABLE_TIME_LIMIT) || !od_control.od_time_warning)
        return;
    std::snprintf(message_text, sizeof message_text, od_control.od_time_warning,
                  int(od_control.user_timelimit));
    show_message(message_text);
}

void sysop_shell()
{
    _run_cs_hook(od_control.od_cbefore_shell);
    if (od_control.od_before_shell)
        od_disp_str(od_control.od_before_shell);
    const char* comspec = vpc::dos_getenv("COMSPEC");
    char shell[SHELL_PATH_SIZE];
    int length = std::snprintf(shell, sizeof shell, "%s", comspec ? comspec : DEFAULT_SHELL);
    if (length < int(sizeof shell)) { // a path cut short would start some other program
        is_shell = TRUE;
        od_spawnvpe(0, shell, nullptr, nullptr);
        is_shell = FALSE;
    }
    if (od_control.od_after_shell)
        od_disp_str(od_control.od_after_shell);
    _run_cs_hook(od_control.od_cafter_shell);
}

// While a chat or shell hook runs the key only toggles a request, served after the hook.
KeyOutcome chat_key()
{
    if (_doing_cs_hook) {
        _sfunc_pending ^= PENDING_CHAT;
        return KeyOutcome::CarryOn;
    }
    if (od_control.od_chat_active) {
        od_control.od_chat_active = FALSE;
        return KeyOutcome::CarryOn;
    }
    kernal_active = FALSE;
    od_chat();
    kernal_active = TRUE;
    return inited ? KeyOutcome::CarryOn : KeyOutcome::SessionEnded;
}

bool status_key(uint16_t key)
{
    for (int i = 0; i < STATUS_KEY_SLOTS; ++i) {
        if (key != od_control.key_status[i])
            continue;
        if (i != status_line && od_control.od_status_on)
            od_set_statusline(char(i));
        return true;
    }
    return false;
}

// The program's hot keys are signed in the record; the BIOS codes they hold are 16-bit.
bool hot_key(uint16_t key)
{
    int count = od_control.od_num_keys < HOT_KEY_SLOTS ? od_control.od_num_keys : HOT_KEY_SLOTS;
    for (int i = 0; i < count; ++i) {
        if (key != uint16_t(od_control.od_hot_key[i]))
            continue;
        od_control.od_last_hot = od_control.od_hot_key[i];
        (*current_status_function)(HOT_KEY_NOTICE);
        if (od_control.od_hot_function[i])
            (*od_control.od_hot_function[i])();
        return true;
    }
    return false;
}

// A key without a character takes two places in the ring: 0, then its scan code.
void ordinary_local_key(uint16_t key)
{
    if (od_control.od_local_input)
        (*od_control.od_local_input)(key);
    if (od_control.od_disable & DISABLE_LOCAL_KEYS)
        return;
    if ((key & 0xFF) == 0) {
        add_to_buffer(0, TRUE);
        add_to_buffer(char(key >> 8), TRUE);
    } else {
        add_to_buffer(char(key & 0xFF), TRUE);
    }
    sysop_key = 1;
}

KeyOutcome more_time()
{
    if (od_control.user_timelimit < MOST_MINUTES)
        ++od_control.user_timelimit;
    return KeyOutcome::RefreshNow;
}

KeyOutcome less_time()
{
    if (od_control.user_timelimit > 0)
        --od_control.user_timelimit;
    return KeyOutcome::RefreshNow;
}

KeyOutcome toggle(int8_t& flag)
{
    flag = !flag;
    return KeyOutcome::RefreshNow;
}

KeyOutcome end_by_key(char reason, char hang_up)
{
    end_session(reason, hang_up);
    return KeyOutcome::SessionEnded;
}

// The sysop's keys, compared in this order; the first match acts.
KeyOutcome local_key(uint16_t key)
{
    if (key == od_control.key_hangup)
        return end_by_key(EXIT_SYSOP_HANGUP, TRUE);
    if (key == od_control.key_drop2bbs)
        return end_by_key(EXIT_DROP_TO_BBS, FALSE);
    if (key == od_control.key_dosshell) {
        if (!_doing_cs_hook)
            sysop_shell();
        return KeyOutcome::CarryOn;
    }
    if (key == od_control.key_chat)
        return chat_key();
    if (key == od_control.key_sysopnext)
        return toggle(od_control.sysop_next);
    if ((key & 0xFF) == ESC && od_control.od_chat_active) {
        od_control.od_chat_active = FALSE;
        return KeyOutcome::CarryOn;
    }
    if (key == od_control.key_lockout) {
        od_control.user_security = 0;
        return end_by_key(EXIT_SYSOP_HANGUP, TRUE);
    }
    if (key == od_control.key_keyboardoff)
        return toggle(od_control.od_user_keyboard_on);
    if (key == od_control.key_moretime)
        return more_time();
    if (key == od_control.key_lesstime)
        return less_time();
    if (!status_key(key) && !hot_key(key))
        ordinary_local_key(key);
    return KeyOutcome::CarryOn;
}

// INT 16h AH=01h: ZF clear when a key waits.
bool bios_key_waiting()
{
    vpc::Regs r;
    r.set_ah(KEY_STATUS);
    vpc::int86(vpc::KEYBOARD_INTERRUPT, r);
    return !r.zero;
}

uint16_t bios_read_key()
{
    vpc::Regs r;
    r.set_ah(READ_KEY);
    vpc::int86(vpc::KEYBOARD_INTERRUPT, r);
    return r.ax;
}

// The sysop shell and chat run inside this loop and may take many minutes: the rest of the
// pass goes on at the time they ended, so that a key typed meanwhile starts its idle period then.
bool takes_time(uint16_t key)
{
    return key == od_control.key_dosshell || key == od_control.key_chat;
}

KeyOutcome read_local_keys(int32_t& now)
{
    for (;;) {
        if ((_sfunc_pending & PENDING_CHAT) && !_doing_cs_hook) {
            _sfunc_pending &= ~PENDING_CHAT;
            KeyOutcome outcome = chat_key();
            now = _clock_seconds();
            if (outcome == KeyOutcome::SessionEnded)
                return KeyOutcome::SessionEnded;
        }
        if (!bios_key_waiting())
            return KeyOutcome::CarryOn;
        uint16_t key = bios_read_key();
        last_activity = now;
        KeyOutcome outcome = local_key(key);
        if (takes_time(key))
            now = _clock_seconds();
        if (outcome != KeyOutcome::CarryOn)
            return outcome;
    }
}

// Scrolling is off while the fields are drawn, as when a view is drawn, so that a text that
// runs to the end of row 25 cannot scroll the whole screen.
void refresh_status_line()
{
    if (!od_control.od_status_on || status_line == NO_STATUS_LINE)
        return;
    store_cursor();
    phys_window(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT);
    phys_cursor(0);
    phys_setscroll(0);
    (*current_status_function)(static_cast<unsigned char>(REFRESH_CODE + status_line));
    phys_setscroll(1);
    restore_cursor();
    phys_cursor(1);
}

// A sysop key that changed what the status line shows redraws it at once.
void update_status_line(int32_t now, bool at_once)
{
    if (!at_once) {
        if (od_control.od_status_on != last_status) {
            od_set_statusline(0);
            last_status = od_control.od_status_on;
        }
        if (od_control.od_update_status_now) {
            od_set_statusline(status_line);
            od_control.od_update_status_now = FALSE;
        }
    }
    if (!(now > next_statup || _force_update || at_once))
        return;
    next_statup = now + STATUS_REFRESH_SECONDS;
    _force_update = FALSE;
    refresh_status_line();
}

// Every byte counts as the caller's activity, even one dropped while his keyboard is off. A
// pass takes at most what the input ring has room for (an input ring's worth while his
// keyboard is off), so a caller who sends without pause cannot hold the door inside one pass,
// away from its carrier, key and time checks, and no byte of his is lost: the rest waits in
// the serial driver for the next pass.
void read_remote_keys(int32_t now)
{
    if (od_control.baud == 0)
        return;
    uint16_t room = od_control.od_user_keyboard_on ? buffer_room() : _in_buf_size;
    for (uint16_t taken = 0; taken < room && _com_inbound(); ++taken) {
        last_activity = now;
        int key = _com_getchar();
        if (!od_control.od_user_keyboard_on)
            continue;
        add_to_buffer(char(key), FALSE);
        sysop_key = 0;
    }
}

bool time_used_up()
{
    if (od_control.user_timelimit > 0 || (od_control.od_disable & DISABLE_TIME_LIMIT))
        return false;
    show_message(od_control.od_no_time);
    end_session(EXIT_TIME_UP, FALSE);
    return true;
}

// One reading of the clock serves the whole pass, unless a shell or chat ran in it.
void kernel_pass()
{
    if (od_control.od_ker_exec)
        (*od_control.od_ker_exec)();
    int32_t now = _clock_seconds();
    if (carrier_lost() || caller_inactive(now))
        return;
    charge_time(now);
    KeyOutcome keys = read_local_keys(now);
    if (keys == KeyOutcome::SessionEnded)
        return;
    update_status_line(now, keys == KeyOutcome::RefreshNow);
    read_remote_keys(now);
    time_used_up();
}

} // namespace

void _run_cs_hook(od_hook hook)
{
    if (!hook)
        return;
    char was_running = _doing_cs_hook;
    _doing_cs_hook = TRUE;
    (*hook)();
    _doing_cs_hook = was_running;
}

void od_kernel(void)
{
    if (!inited)
        od_init();
    if (kernal_active)
        return;
    kernal_active = TRUE;
    kernel_pass();
    _last_kernel = int32_t(_bios_ticks());
    kernal_active = FALSE;
}

// INT 15h AX=1000h is DESQview's release, INT 2Fh AX=1680h that of Windows; DOS alone, and
// OS/2's DOS box, take the idle interrupt INT 28h.
void giveup_slice(void)
{
    vpc::Regs r;
    switch (_multitasker) {
    case MULTITASKER_DESQVIEW:
        r.ax = DESQVIEW_RELEASE;
        vpc::int86(vpc::SYSTEM_INTERRUPT, r);
        break;
    case MULTITASKER_WINDOWS:
        r.ax = WINDOWS_RELEASE;
        vpc::int86(vpc::MULTIPLEX_INTERRUPT, r);
        break;
    default:
        vpc::int86(vpc::DOS_IDLE_INTERRUPT, r);
        break;
    }
}
