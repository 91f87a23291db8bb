// The control record and door start-up. od_init gives the record its defaults, finds the caller
// information, settles the node and the time limit, brings up the serial line, the local screen
// and the status line, and installs the exit handler through which the door ends when the
// program returns. Every program-facing operation runs it first when the door is not started.

#include "door/internal.h"

#include "vpc/bios_data.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/machine.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

od_control_type od_control;

int8_t inited = 0;
int8_t _preset = 1;
uint32_t _forced_bps = 1;
int8_t _forced_port = -1;
int32_t door_start = 0;
char* storestr[STORED_LINES];
uint16_t _in_buf_size = 0;
uint8_t* input_buffer = nullptr;
char* input_remote = nullptr;
int16_t start_remaining = 0;
uint32_t _file_bps = 0;
int32_t next_statup = 0;
int32_t last_activity = 0;
int32_t next_minute = 0;
char last_status = 0;
void (*current_status_function)(unsigned char code) = nullptr;

namespace {

char starting = FALSE; // od_init is under way

constexpr int DEFAULT_RING_SIZE = 256;
constexpr int DEFAULT_LOCAL_MINUTES = 60;
constexpr int DEFAULT_PROGRAM_MINUTES = 30;
constexpr int MAXTIME_LIMIT = 1440;

const char* const DEFAULT_COLOUR_NAMES[12] = {"BLACK", "BLUE",    "GREEN",  "CYAN",
                                              "RED",   "MAGENTA", "YELLOW", "WHITE",
                                              "BROWN", "GREY",    "BRIGHT", "FLASHING"};

const char* const NOT_ENOUGH_MEMORY = "Critical Error [Lintel]: Not enough memory.\n";
const char* const NO_DROP_FILE_MESSAGE =
    "Critical Error [Lintel]: Unable to read door information (drop) file.\n";

// The status-line templates: row 24 background, the caller line (name, location, rate), row 25.
const char* const STATUS_NODE =
    "                                                                     [Node:     ";
const char* const STATUS_CALLER = "%s of %s at %lu BPS";
const char* const STATUS_SECURITY =
    "Security:        Time:                                               [F9]=Help ";
const char* const HELP_TEXT =
    "  Alt: [C]hat [H]angup [L]ockout [J]Dos [K]eyboard-Off [D]rop to BBS            ";
const char* const HELP_TEXT2 =
    "  Lintel 1.0 door runtime for Linux   Ombrel 1.3 page server   [F1]=Status     ";

// A text member takes as much of `text` as it has room for.
void copy_member(char* member, size_t size, const char* text)
{
    size_t length = strnlen(text, size - 1);
    std::memcpy(member, text, length);
    member[length] = 0;
}

void fill_colour_names()
{
    for (int i = 0; i < 12; ++i)
        if (od_control.od_colour_names[i][0] == 0)
            copy_member(od_control.od_colour_names[i], sizeof od_control.od_colour_names[i],
                        DEFAULT_COLOUR_NAMES[i]);
}

void allocate_stored_lines()
{
    if (!_allocate_stored_lines())
        _critical_error(NOT_ENOUGH_MEMORY);
}

void settle_node()
{
    const char* task = vpc::dos_getenv("TASK");
    if (task)
        od_control.od_node = uint16_t(_read_number(task));
    else if (od_control.od_node == 0)
        od_control.od_node = 1;
}

void display_defaults()
{
    if (od_control.od_info_type != INFO_FROM_PROGRAM) {
        od_control.user_ansi = 0;
        od_control.user_avatar = 0;
        od_control.user_rip = 0;
        od_control.user_attribute = 6;
        od_control.user_screen_length = 23;
        return;
    }
    if (od_control.user_timelimit == 0)
        od_control.user_timelimit = DEFAULT_PROGRAM_MINUTES;
    if (od_control.port == -1)
        od_control.baud = 0;
}

void allocate_input_ring()
{
    _in_buf_size = od_control.od_in_buf_size ? od_control.od_in_buf_size : DEFAULT_RING_SIZE;
    vpc::farfree(input_buffer); // a door started again after its exit returned
    vpc::farfree(input_remote);
    input_buffer = static_cast<uint8_t*>(vpc::farmalloc(_in_buf_size));
    input_remote = static_cast<char*>(vpc::farmalloc(_in_buf_size));
    if (!input_buffer || !input_remote)
        _critical_error(NOT_ENOUGH_MEMORY);
}

void forced_local_mode()
{
    od_control.od_info_type = NO_DROP_FILE;
    od_control.baud = 0;
    od_control.user_ansi = 1;
    od_control.user_timelimit = DEFAULT_LOCAL_MINUTES;
    const char* location = od_control.system_name[0] ? od_control.system_name : "Unknown Location";
    copy_member(od_control.user_location, sizeof od_control.user_location, location);
}

// Returns TRUE in forced local mode, where an empty caller name later becomes the sysop's.
int read_caller_information()
{
    if (od_control.od_disable & DISABLE_DROP_FILE) {
        od_control.od_info_type = NO_DROP_FILE;
        return FALSE;
    }
    if (od_control.od_force_local) {
        forced_local_mode();
        return TRUE;
    }
    if (od_control.od_info_type == INFO_FROM_PROGRAM)
        return FALSE;
    if (!_read_drop_file()) {
        od_control.od_info_type = NO_DROP_FILE;
        if (od_control.od_no_file_func)
            (*od_control.od_no_file_func)();
        if (od_control.od_force_local) {
            forced_local_mode();
            return TRUE;
        }
        if (od_control.od_info_type == NO_DROP_FILE)
            _critical_error(NO_DROP_FILE_MESSAGE);
    }
    _read_exitinfo();
    return FALSE;
}

// Texts and keys this door never shows or reads, reset all the same.
void unread_text_defaults()
{
    od_control.od_chat_reason = nullptr;
    od_control.od_day = nullptr;
    od_control.od_month = nullptr;
    od_control.od_no_sysop = nullptr;
    od_control.od_no_response = nullptr;
    od_control.od_offline = nullptr;
    od_control.od_paging = nullptr;
    od_control.od_press_key = nullptr;
    od_control.od_sending_rip = nullptr;
    od_control.od_continue = nullptr;
    od_control.od_continue_yes = 0;
    od_control.od_continue_no = 0;
    od_control.od_continue_nonstop = 0;
}

void text_defaults()
{
    od_control.od_after_chat = "\n\rChat mode ended.\n\r\n\r";
    od_control.od_after_shell = "\n\r...Thanks for waiting\n\r\n\r";
    od_control.od_before_chat =
        "\n\rThe system operator has placed you in chat mode to talk with you:\n\r\n\r";
    od_control.od_before_shell = "\n\rPlease wait a moment...\n\r";
    od_control.od_hanging_up = "Terminating Call";
    od_control.od_help_text = HELP_TEXT;
    od_control.od_help_text2 = HELP_TEXT2;
    od_control.od_inactivity_timeout =
        "\n\rMaximum user inactivity time has elapsed, please call again.\n\r\n\r";
    od_control.od_inactivity_warning = "\n\rWARNING: Inactivity timeout in 5 seconds, press a "
                                       "key now to remain online.\n\r\n\r";
    od_control.od_no_keyboard = "[Keyboard]";
    od_control.od_no_time = "\n\rSorry, you have used up of your time for this session.\n\r\n\r";
    od_control.od_status_line[0] = STATUS_NODE;
    od_control.od_status_line[1] = STATUS_CALLER;
    od_control.od_status_line[2] = STATUS_SECURITY;
    od_control.od_sysop_next = "[SN] ";
    od_control.od_time_left = "%d mins   ";
    od_control.od_time_warning =
        "\n\rWARNING: You only have %d minute(s) remaining for this session.\n\r\n\r";
    od_control.od_want_chat = "[Want-Chat]";
    unread_text_defaults();
}

void remaining_defaults()
{
    od_control.od_cur_attrib = -1;
    od_control.od_colour_char = 0x40;
    od_control.od_colour_delimiter = 0x60;
    od_control.od_clear_on_exit = 1;
    od_control.od_inactivity = 200;
    od_control.od_inactive_warning = 10;
    od_control.od_noexit = 0;
    if (od_control.od_chat_colour1 == 0)
        od_control.od_chat_colour1 = 0x0C;
    if (od_control.od_chat_colour2 == 0)
        od_control.od_chat_colour2 = 0x0F;
    text_defaults();
}

void cap_time_limit()
{
    start_remaining = od_control.user_timelimit;
    od_control.od_maxtime_deduction = 0; // an earlier session's deduction was given back at exit
    uint16_t cap = od_control.od_maxtime;
    if (cap >= 1 && cap <= MAXTIME_LIMIT && od_control.user_timelimit > int16_t(cap)) {
        od_control.od_maxtime_deduction = int16_t(od_control.user_timelimit - cap);
        od_control.user_timelimit = int16_t(cap);
    }
}

void settle_names(int forced_local)
{
    if (od_control.sysop_name[0] == 0)
        copy_member(od_control.sysop_name, sizeof od_control.sysop_name, "Sysop");
    if (forced_local && od_control.user_name[0] == 0)
        copy_member(od_control.user_name, sizeof od_control.user_name, od_control.sysop_name);
}

void start_kernel_timers()
{
    int32_t now = _clock_seconds();
    next_statup = now + 3;
    last_activity = now;
    next_minute = now + 60;
}

void start_status_line()
{
    current_status_function =
        od_control.od_default_personality ? od_control.od_default_personality : pdef_lintel;
    (*current_status_function)(20);
    status_line =
        NO_STATUS_LINE; // as at load: a door started again draws view 0 on its cleared screen
    od_set_statusline(0);
}

} // namespace

void od_init(void)
{
    if (inited)
        return;
    inited = TRUE;
    starting = TRUE;
    fill_colour_names();
    if (od_control.baud != 0)
        _forced_bps = od_control.baud;
    if (od_control.port != 0)
        _forced_port = od_control.port;
    _mt_init();
    door_start = _clock_seconds();
    allocate_stored_lines();
    settle_node();
    display_defaults();
    allocate_input_ring();
    od_control.user_wantchat = 0;
    od_control.od_user_keyboard_on = 1;
    od_control.sysop_next = 0;
    od_control.user_reasonforchat[0] = 0;
    int forced_local = read_caller_information();
    remaining_defaults();
    cap_time_limit();
    settle_names(forced_local);
    _file_bps = od_control.baud;
    _com_ini();
    start_kernel_timers();
    od_control.od_status_on = 1;
    last_status = 1;
    phys_init();
    phys_window(1, 1, SCREEN_WIDTH, SESSION_BOTTOM);
    start_status_line();
    if (_preset) {
        vpc::atexit(_preexit);
        _preset = 0;
    }
    starting = FALSE;
    if (od_control.user_rip)
        od_clr_scr();
}

int32_t _clock_seconds(void)
{
    return int32_t(vpc::calendar_seconds());
}

// The C library's atol: leading blanks, an optional sign, digits up to the first non-digit;
// no digits give 0. The value wraps instead of overflowing, so a caller keeps its low bits.
uint32_t _read_number(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint32_t value = 0;
    while (std::isdigit(uint8_t(*text)))
        value = value * 10 + uint32_t(*text++ - '0');
    return negative ? 0u - value : value;
}

// The message goes to standard output with one more line end, and the process ends with the
// start-up errorlevel; exit handlers installed by an earlier start-up still run.
// A start-up that fails has no session to end: the door counts as not started, so the exit
// handler of an earlier session in this process writes no drop file from the lines it lacks.
// A session that fails later (the port not opening again after a child) ends as sessions do.
void _critical_error(const char* message)
{
    if (starting)
        inited = FALSE;
    vpc::dos_fputs(message, vpc::dos_stdout());
    vpc::dos_fputs("\n", vpc::dos_stdout());
    vpc::exit(od_control.od_errorlevel[1]);
}

void _report_to_sysop(const char* format, ...)
{
    char line[REPORT_LINE_SIZE];
    int length = std::snprintf(line, sizeof line, "Lintel: ");
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line + length, sizeof line - size_t(length) - 1, format, arguments);
    va_end(arguments);
    std::strcat(line, "\n");
    uint16_t done = 0;
    vpc::dos_write(vpc::STDERR_HANDLE, line, uint16_t(std::strlen(line)), done);
}

// A joined path that would not fit the 80-byte result is refused: the answer is then null.
char* makepath(const char* dir, const char* name)
{
    static char path[MAKEPATH_SIZE];
    size_t dir_length = std::strlen(dir);
    bool separator = dir_length > 0 && dir[dir_length - 1] != '\\';
    size_t total = dir_length + (separator ? 1 : 0) + std::strlen(name);
    if (total >= sizeof path)
        return nullptr;
    std::snprintf(path, sizeof path, "%s%s%s", dir, separator ? "\\" : "", name);
    return path;
}

char* c2pasc(char* dest, uint8_t max_len, const char* src)
{
    size_t length = std::strlen(src);
    uint8_t n = uint8_t(length < max_len ? length : max_len);
    dest[0] = char(n);
    std::memcpy(dest + 1, src, n);
    return dest;
}

char* pasc2c(char* dest, const char* src, uint8_t max_len)
{
    uint8_t n = uint8_t(src[0]);
    if (n > max_len)
        n = 0;
    std::memcpy(dest, src + 1, n);
    dest[n] = 0;
    return dest;
}
