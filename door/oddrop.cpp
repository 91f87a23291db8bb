// The text drop files: DORINFOx.DEF, CHAIN.TXT, SFDOORS.DAT, DOOR.SYS in its 5-, 31- and
// 52-line forms, CALLINFO.BBS and DOOR32.SYS, one reader and one writer per format, and the stored
// lines that carry what the door does not interpret from the file read to the file written.
//
// The files are DOS text files read and written through text streams, so CR LF and a bare LF
// both end a line on reading and every line is written with CR LF. A value line counts up to
// its line end, cut to the member's width; a stored line is kept whole, line end included,
// however long, and goes back byte for byte.

#include "door/internal.h"

#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

using vpc::DosFile;

constexpr size_t VALUE_LINE_SIZE = 256;
constexpr uint32_t DOOR_SYS_LOCKED_RATE = 19200;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr uint32_t DOOR32_DEFAULT_RATE = 38400; // the rate a port comes up at
constexpr size_t DOOR32_HANDLE_DIGITS = 9;      // every such number fits a descriptor
constexpr uint32_t DOOR32_ANSI = 1, DOOR32_AVATAR = 2, DOOR32_RIP = 3, DOOR32_MAXGRAPHICS = 4;

char line_buffer[VALUE_LINE_SIZE];
uint32_t stored_length[STORED_LINES];   // bytes of the line, line end included
uint32_t stored_capacity[STORED_LINES]; // bytes of its far block
char short_of_memory = FALSE;           // a line did not fit the far heap

// ---- Reading lines ----

int read_char(DosFile* file)
{
    uint8_t c = 0;
    return vpc::dos_fread(&c, 1, 1, file) == 1 ? c : -1;
}

// The next line without its line end; what does not fit the buffer is skipped. Null when the
// file has ended.
char* value_line(DosFile* file)
{
    int c = read_char(file);
    if (c < 0)
        return nullptr;
    size_t n = 0;
    for (; c >= 0 && c != '\n'; c = read_char(file))
        if (n < sizeof line_buffer - 1)
            line_buffer[n++] = char(c);
    line_buffer[n] = 0;
    return line_buffer;
}

// The character at a 1-based position of the line, 0 past its end.
int char_at(const char* line, size_t position)
{
    return std::strlen(line) >= position ? uint8_t(line[position - 1]) : 0;
}

void to_capitals(char* text)
{
    for (; *text; ++text)
        *text = char(std::toupper(uint8_t(*text)));
}

// A line longer than its block moves to one twice the size. When the far heap cannot give
// it, the line is not stored and the shortage is noted for start-up to report.
char grow_stored_line(int index)
{
    uint32_t capacity = stored_capacity[index] ? stored_capacity[index] * 2 : STORED_LINE_SIZE;
    char* grown = static_cast<char*>(vpc::farmalloc(capacity));
    if (!grown) {
        short_of_memory = TRUE;
        return FALSE;
    }
    if (storestr[index])
        std::memcpy(grown, storestr[index], stored_length[index] + 1);
    vpc::farfree(storestr[index]);
    storestr[index] = grown;
    stored_capacity[index] = capacity;
    return TRUE;
}

char clear_stored_line(int index)
{
    if (!storestr[index] && !grow_stored_line(index))
        return FALSE;
    stored_length[index] = 0;
    storestr[index][0] = 0;
    return TRUE;
}

char append_to_stored_line(int index, char c)
{
    if (stored_length[index] + 2 > stored_capacity[index] && !grow_stored_line(index))
        return FALSE;
    storestr[index][stored_length[index]++] = c;
    storestr[index][stored_length[index]] = 0;
    return TRUE;
}

char stored_line(DosFile* file, int index)
{
    int c = read_char(file);
    if (c < 0 || !clear_stored_line(index))
        return FALSE;
    for (; c >= 0; c = read_char(file)) {
        if (!append_to_stored_line(index, char(c)))
            return FALSE;
        if (c == '\n')
            break;
    }
    return TRUE;
}

char stored_lines(DosFile* file, int first, int last)
{
    for (int index = first; index <= last; ++index)
        if (!stored_line(file, index))
            return FALSE;
    return TRUE;
}

char skip_lines(DosFile* file, int count)
{
    for (int i = 0; i < count; ++i)
        if (!value_line(file))
            return FALSE;
    return TRUE;
}

// The text of a stored line before its line end, in the value-line buffer.
const char* stored_text(int index)
{
    size_t n = 0;
    for (; n < stored_length[index] && n < sizeof line_buffer - 1; ++n) {
        if (storestr[index][n] == '\n')
            break;
        line_buffer[n] = storestr[index][n];
    }
    line_buffer[n] = 0;
    return line_buffer;
}

// ---- Members from lines ----

template <size_t N> void take_text(char (&member)[N], const char* text, size_t width)
{
    size_t n = std::strlen(text);
    n = n < width ? n : width;
    n = n < N - 1 ? n : N - 1;
    std::memcpy(member, text, n);
    member[n] = 0;
}

template <size_t N> void take_name(char (&member)[N], const char* text, size_t width)
{
    take_text(member, text, width);
    toname(member);
}

template <size_t N> char text_line(DosFile* file, char (&member)[N], size_t width)
{
    const char* line = value_line(file);
    if (line)
        take_text(member, line, width);
    return line != nullptr;
}

template <size_t N> char name_line(DosFile* file, char (&member)[N], size_t width)
{
    const char* line = value_line(file);
    if (line)
        take_name(member, line, width);
    return line != nullptr;
}

// A second part of a name (the last name) joins the first after a blank, when there is one.
template <size_t N> char append_name_line(DosFile* file, char (&member)[N], size_t width)
{
    const char* line = value_line(file);
    if (!line)
        return FALSE;
    char part[VALUE_LINE_SIZE];
    take_name(part, line, width);
    size_t used = std::strlen(member);
    if (part[0] == 0 || used + 1 >= N - 1)
        return TRUE;
    member[used++] = ' ';
    size_t length = std::strlen(part);
    length = length < N - 1 - used ? length : N - 1 - used;
    std::memcpy(member + used, part, length);
    member[used + length] = 0;
    return TRUE;
}

template <typename T> char number_line(DosFile* file, T& member)
{
    const char* line = value_line(file);
    if (line)
        member = T(_read_number(line));
    return line != nullptr;
}

// "COM1" is the first port, 0; "COM0" a local caller, -1.
char com_name_line(DosFile* file)
{
    const char* line = value_line(file);
    if (line)
        od_control.port = int8_t(char_at(line, 4) - '1');
    return line != nullptr;
}

// A port number counted from 1: 1 is the first port, 0 a local caller.
char port_number_line(DosFile* file)
{
    const char* line = value_line(file);
    if (line)
        od_control.port = int8_t(_read_number(line) - 1);
    return line != nullptr;
}

// A flag that is set unless the line starts with `off_char`.
char flag_unless_line(DosFile* file, int8_t& member, char off_char)
{
    const char* line = value_line(file);
    if (line)
        member = char_at(line, 1) != off_char;
    return line != nullptr;
}

// A flag that is set when the line starts with `on_char`.
char flag_if_line(DosFile* file, int8_t& member, char on_char)
{
    const char* line = value_line(file);
    if (line)
        member = char_at(line, 1) == on_char;
    return line != nullptr;
}

// The same in either case: "TRUE" or "true", "Y" or "y".
char either_case_flag_line(DosFile* file, int8_t& member, char on_char)
{
    const char* line = value_line(file);
    if (line)
        member = std::toupper(char_at(line, 1)) == on_char;
    return line != nullptr;
}

// ---- Writing lines ----

void put_line(DosFile* out, const char* text)
{
    vpc::dos_fputs(text, out);
    vpc::dos_fputs("\n", out);
}

template <typename T> void put_number(DosFile* out, T value)
{
    char text[24];
    if constexpr (std::is_unsigned_v<T>)
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
    else
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
    put_line(out, text);
}

void put_flag(DosFile* out, int value, const char* on, const char* off)
{
    put_line(out, value ? on : off);
}

void put_stored(DosFile* out, int first, int last)
{
    for (int index = first; index <= last; ++index)
        if (storestr[index] && stored_length[index] > 0)
            vpc::dos_fwrite(storestr[index], 1, stored_length[index], out);
}

// Minutes left as seconds: computed in 32 bits, so a whole day gives 86400.
long limit_seconds()
{
    return long(od_control.user_timelimit) * SECONDS_PER_MINUTE;
}

char written(DosFile* out)
{
    return vpc::dos_ferror(out) == 0;
}

// ---- Lines of one format each ----

// DORINFOx.DEF line 5: "38400 BAUD,N,8,1" and the like.
char dorinfo_rate_line(DosFile* file)
{
    if (!stored_line(file, 0))
        return FALSE;
    od_control.baud = od_control.port == -1 ? 0 : _read_number(storestr[0]);
    return TRUE;
}

// CHAIN.TXT line 16: the seconds left, "    3600.00".
char chain_seconds_line(DosFile* file)
{
    const char* line = value_line(file);
    if (line)
        od_control.user_timelimit = int16_t(int32_t(_read_number(line)) / SECONDS_PER_MINUTE);
    return line != nullptr;
}

// CHAIN.TXT line 6: the caller's sex, one letter.
char chain_sex_line(DosFile* file)
{
    const char* line = value_line(file);
    if (line)
        od_control.user_sex = int8_t(char_at(line, 1));
    return line != nullptr;
}

// SFDOORS.DAT line 15: minutes after midnight at log-in; the line itself goes back as it was.
char sfdoors_login_line(DosFile* file)
{
    if (!stored_line(file, 2))
        return FALSE;
    int minutes = int(int32_t(_read_number(storestr[2])));
    char time[32];
    std::snprintf(time, sizeof time, "%.2d:%.2d", minutes / 60, minutes % 60);
    take_text(od_control.user_logintime, time, sizeof od_control.user_logintime - 1);
    return TRUE;
}

// DOOR.SYS line 5: the rate, or "N" (the rate of line 2, locked) or "Y" (locked at 19200).
char door_sys_rate_line(DosFile* file)
{
    char* line = value_line(file);
    if (!line)
        return FALSE;
    to_capitals(line);
    if (std::strchr(line, 'N')) {
        doorsys_lock = 1;
        od_control.baud = _read_number(storestr[0]);
    } else if (std::strchr(line, 'Y')) {
        doorsys_lock = 2;
        od_control.baud = DOOR_SYS_LOCKED_RATE;
    } else {
        doorsys_lock = 0;
        od_control.baud = _read_number(line);
    }
    if (od_control.port == -1)
        od_control.baud = 0;
    return TRUE;
}

// DOOR.SYS line 20: "RIP", "GR" (ANSI) or "NG" (plain text).
char door_sys_graphics_line(DosFile* file)
{
    char* line = value_line(file);
    if (!line)
        return FALSE;
    to_capitals(line);
    od_control.user_rip = std::strcmp(line, "RIP") == 0;
    od_control.user_ansi = od_control.user_rip || line[0] == 'G';
    return TRUE;
}

// DOOR.SYS line 24: a conference list may run on over lines that all hold commas; the first
// line after line 23 without one is line 24.
char door_sys_line_24(DosFile* file)
{
    do {
        if (!stored_line(file, 10))
            return FALSE;
    } while (std::memchr(storestr[10], ',', stored_length[10]));
    return TRUE;
}

char door_sys_lines_2_to_31(DosFile* file)
{
    return stored_lines(file, 0, 1)                            // 2, 3: rate, data bits
           && number_line(file, od_control.od_node)            // 4: node
           && door_sys_rate_line(file)                         // 5: rate or N / Y
           && stored_lines(file, 3, 5)                         // 6 to 8: screen, printer, bell
           && stored_line(file, 22)                            // 9: caller alarm
           && name_line(file, od_control.user_name, 35)        // 10: caller's name
           && text_line(file, od_control.user_location, 25)    // 11: location
           && name_line(file, od_control.user_homephone, 12)   // 12: home phone
           && name_line(file, od_control.user_dataphone, 12)   // 13: data phone
           && text_line(file, od_control.user_password, 15)    // 14: password
           && number_line(file, od_control.user_security)      // 15: security level
           && number_line(file, od_control.user_numcalls)      // 16: times on
           && name_line(file, od_control.user_lastdate, 8)     // 17: last date on
           && skip_lines(file, 1)                              // 18: seconds left
           && number_line(file, od_control.user_timelimit)     // 19: minutes left
           && door_sys_graphics_line(file)                     // 20: RIP, GR or NG
           && number_line(file, od_control.user_screen_length) // 21: screen length
           && stored_lines(file, 8, 9)                         // 22, 23: expert, conferences
           && door_sys_line_24(file)                           // 24: conference exited from
           && name_line(file, od_control.user_subdate, 8)      // 25: expiry date
           && number_line(file, od_control.user_num)           // 26: user record number
           && stored_line(file, 6)                             // 27: default protocol
           && number_line(file, od_control.user_uploads)       // 28: uploads
           && number_line(file, od_control.user_downloads)     // 29: downloads
           && number_line(file, od_control.user_todayk)        // 30: K downloaded today
           && stored_line(file, 21);                           // 31: daily K limit
}

// Lines 32 to 36 only count when all five are there; three members come out of them before
// lines 39 to 41 take their stored lines over.
char door_sys_lines_32_to_36(DosFile* file)
{
    if (!stored_line(file, 7) || !stored_lines(file, 11, 14))
        return FALSE;
    take_text(od_control.user_birthday, stored_text(7), 8); // 32: birthday
    take_name(od_control.sysop_name, stored_text(13), 39);  // 35: sysop's name
    take_name(od_control.user_handle, stored_text(14), 35); // 36: caller's alias
    return TRUE;
}

char door_sys_lines_37_to_52(DosFile* file)
{
    return text_line(file, od_control.event_starttime, 5)                  // 37: next event
           && either_case_flag_line(file, od_control.user_error_free, 'Y') // 38: error-free
           && stored_line(file, 7)                                         // 39: ANSI in NG mode
           && stored_lines(file, 13, 16)                                   // 40 to 43
           && text_line(file, od_control.user_logintime, 5)                // 44: log-in time
           && text_line(file, od_control.user_lasttime, 5)                 // 45: last log-in time
           && stored_lines(file, 18, 19)                   // 46, 47: files a day, today
           && number_line(file, od_control.user_upk)       // 48: K uploaded
           && number_line(file, od_control.user_downk)     // 49: K downloaded
           && text_line(file, od_control.user_comment, 79) // 50: sysop's comment
           && stored_line(file, 20)                        // 51: doors opened
           && number_line(file, od_control.user_messages); // 52: messages left
}

char door_sys_long(DosFile* file, const char* first_line)
{
    od_control.od_info_type = DOOR_SYS_31;
    od_control.port = int8_t(char_at(first_line, 4) - '1'); // 1: COMn:, COM0: for local
    if (!door_sys_lines_2_to_31(file))
        return FALSE;
    if (door_sys_lines_32_to_36(file) && door_sys_lines_37_to_52(file))
        od_control.od_info_type = DOOR_SYS_52;
    return TRUE;
}

char door_sys_short(DosFile* file, const char* first_line)
{
    od_control.od_info_type = DOOR_SYS_5;
    take_name(od_control.user_name, first_line, 35); // 1: caller's name
    const char* line = value_line(file);             // 2: port from 1, 0 for local
    if (!line)
        return FALSE;
    od_control.port = int8_t(char_at(line, 1) - '1');
    if (!number_line(file, od_control.baud)) // 3: rate
        return FALSE;
    if (od_control.port == -1)
        od_control.baud = 0;
    return number_line(file, od_control.user_timelimit)      // 4: minutes left
           && flag_if_line(file, od_control.user_ansi, 'G'); // 5: G for ANSI, M mono
}

void write_door_sys_lines_1_to_31(DosFile* out)
{
    char port_name[16];
    std::snprintf(port_name, sizeof port_name, "COM%d:", od_control.port + 1);
    put_line(out, od_control.baud == 0 ? "COM0:" : port_name); // 1: port
    put_stored(out, 0, 1);                                     // 2, 3
    put_number(out, od_control.od_node);                       // 4: node
    if (doorsys_lock == 1 || doorsys_lock == 2)                // 5: rate or N / Y
        put_line(out, doorsys_lock == 1 ? "N" : "Y");
    else
        put_number(out, od_control.baud);
    put_stored(out, 3, 5);   // 6 to 8
    put_stored(out, 22, 22); // 9
    to_capitals(od_control.user_name);
    put_line(out, od_control.user_name);         // 10: name in capitals
    put_line(out, od_control.user_location);     // 11
    put_line(out, od_control.user_homephone);    // 12
    put_line(out, od_control.user_dataphone);    // 13
    put_line(out, od_control.user_password);     // 14
    put_number(out, od_control.user_security);   // 15
    put_number(out, od_control.user_numcalls);   // 16
    put_line(out, od_control.user_lastdate);     // 17
    put_number(out, limit_seconds());            // 18: seconds left
    put_number(out, od_control.user_timelimit);  // 19: minutes left
    put_line(out, od_control.user_rip    ? "RIP" // 20
                  : od_control.user_ansi ? "GR"
                                         : "NG");
    put_number(out, od_control.user_screen_length); // 21
    put_stored(out, 8, 10);                         // 22 to 24
    put_line(out, od_control.user_subdate);         // 25
    put_number(out, od_control.user_num);           // 26
    put_stored(out, 6, 6);                          // 27
    put_number(out, od_control.user_uploads);       // 28
    put_number(out, od_control.user_downloads);     // 29
    put_number(out, od_control.user_todayk);        // 30
    put_stored(out, 21, 21);                        // 31
}

void write_door_sys_lines_32_to_52(DosFile* out)
{
    put_line(out, od_control.user_birthday); // 32
    put_stored(out, 11, 12);                 // 33, 34
    put_line(out, od_control.sysop_name);    // 35
    to_capitals(od_control.user_handle);
    put_line(out, od_control.user_handle);               // 36: alias in capitals
    put_line(out, od_control.event_starttime);           // 37
    put_flag(out, od_control.user_error_free, "Y", "N"); // 38
    put_stored(out, 7, 7);                               // 39
    put_stored(out, 13, 16);                             // 40 to 43
    put_line(out, od_control.user_logintime);            // 44
    put_line(out, od_control.user_lasttime);             // 45
    put_stored(out, 18, 19);                             // 46, 47
    put_number(out, od_control.user_upk);                // 48
    put_number(out, od_control.user_downk);              // 49
    put_line(out, od_control.user_comment);              // 50
    put_stored(out, 20, 20);                             // 51
    put_number(out, od_control.user_messages);           // 52
}

} // namespace

// ---- Stored lines ----

// A start-up after an exit that kept its lines gives those back first.
char _allocate_stored_lines(void)
{
    _free_stored_lines();
    short_of_memory = FALSE;
    for (int index = 0; index < STORED_LINES; ++index) {
        storestr[index] = static_cast<char*>(vpc::farmalloc(STORED_LINE_SIZE));
        if (!storestr[index])
            return FALSE;
        stored_capacity[index] = STORED_LINE_SIZE;
        stored_length[index] = 0;
        storestr[index][0] = 0;
    }
    return TRUE;
}

char _stored_lines_short(void)
{
    return short_of_memory;
}

void _free_stored_lines(void)
{
    for (int index = 0; index < STORED_LINES; ++index) {
        vpc::farfree(storestr[index]);
        storestr[index] = nullptr;
        stored_capacity[index] = 0;
        stored_length[index] = 0;
    }
}

// ---- DORINFOx.DEF: read only ----

char read_dorinfo_def(DosFile* file)
{
    od_control.od_info_type = DORINFO_DEF;
    return text_line(file, od_control.system_name, 39)          // 1: BBS name
           && name_line(file, od_control.sysop_name, 19)        // 2: sysop's first name
           && append_name_line(file, od_control.sysop_name, 19) // 3: sysop's last name
           && com_name_line(file)                               // 4: COMn, COM0 local
           && dorinfo_rate_line(file)                           // 5: rate and framing
           && stored_line(file, 1)                              // 6: not used
           && name_line(file, od_control.user_name, 17)         // 7: first name
           && append_name_line(file, od_control.user_name, 17)  // 8: last name
           && name_line(file, od_control.user_location, 25)     // 9: location
           && flag_unless_line(file, od_control.user_ansi, '0') // 10: 0 plain, else ANSI
           && number_line(file, od_control.user_security)       // 11: security level
           && number_line(file, od_control.user_timelimit);     // 12: minutes left
}

// ---- CHAIN.TXT ----

char read_chain_txt(DosFile* file)
{
    od_control.od_info_type = CHAIN_TXT;
    return number_line(file, od_control.user_num)              // 1: user number
           && name_line(file, od_control.user_handle, 34)      // 2: alias
           && name_line(file, od_control.user_name, 34)        // 3: real name
           && name_line(file, od_control.user_callsign, 11)    // 4: call sign
           && stored_line(file, 0)                             // 5: age
           && chain_sex_line(file)                             // 6: sex
           && stored_line(file, 1)                             // 7: gold
           && text_line(file, od_control.user_lastdate, 8)     // 8: last date on
           && number_line(file, od_control.user_screenwidth)   // 9: screen columns
           && number_line(file, od_control.user_screen_length) // 10: screen lines
           && number_line(file, od_control.user_security)      // 11: security level
           && number_line(file, is_sysop)                      // 12: sysop flag
           && number_line(file, is_cosys)                      // 13: co-sysop flag
           && number_line(file, od_control.user_ansi)          // 14: ANSI
           && skip_lines(file, 1)                              // 15: remote flag
           && chain_seconds_line(file)                         // 16: seconds left
           && stored_lines(file, 3, 5)                         // 17 to 19: dirs, log
           && number_line(file, od_control.baud)               // 20: rate, KB local
           && port_number_line(file)                           // 21: port from 1
           && stored_line(file, 6)                             // 22: BBS name
           && name_line(file, od_control.user_password, 14)    // 23: password
           && stored_line(file, 2)                             // 24: log-on time
           && stored_lines(file, 7, 12);                       // 25 to 30: counters
}

char write_chain_txt(DosFile* out)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "    %ld.00", limit_seconds());
    put_number(out, od_control.user_num);    // 1
    put_line(out, od_control.user_handle);   // 2
    put_line(out, od_control.user_name);     // 3
    put_line(out, od_control.user_callsign); // 4
    put_stored(out, 0, 0);                   // 5
    char sex[2] = {char(od_control.user_sex), 0};
    put_line(out, sex);                             // 6
    put_stored(out, 1, 1);                          // 7
    put_line(out, od_control.user_lastdate);        // 8
    put_number(out, od_control.user_screenwidth);   // 9
    put_number(out, od_control.user_screen_length); // 10
    put_number(out, od_control.user_security);      // 11
    put_number(out, is_sysop);                      // 12
    put_number(out, is_cosys);                      // 13
    put_number(out, od_control.user_ansi);          // 14
    put_flag(out, od_control.baud != 0, "1", "0");  // 15: remote
    put_line(out, seconds);                         // 16: seconds left
    put_stored(out, 3, 5);                          // 17 to 19
    if (od_control.baud == 0)                       // 20: rate
        put_line(out, "KB");
    else
        put_number(out, od_control.baud);
    put_number(out, od_control.port + 1);    // 21: port from 1
    put_stored(out, 6, 6);                   // 22
    put_line(out, od_control.user_password); // 23: password
    put_stored(out, 2, 2);                   // 24
    put_stored(out, 7, 12);                  // 25 to 30
    return written(out);
}

// ---- SFDOORS.DAT ----

char read_sfdoors_dat(DosFile* file)
{
    od_control.od_info_type = SFDOORS_DAT;
    stored_length[15] = 0; // line 33 is written back only when the file has one
    char complete =
        number_line(file, od_control.user_num)                          // 1: user number
        && name_line(file, od_control.user_name, 35)                    // 2: name
        && name_line(file, od_control.user_password, 15)                // 3: password
        && stored_line(file, 0)                                         // 4: first name
        && number_line(file, od_control.baud)                           // 5: rate
        && port_number_line(file)                                       // 6: port from 1
        && number_line(file, od_control.user_timelimit)                 // 7: minutes left
        && stored_lines(file, 13, 14)                                   // 8, 9
        && either_case_flag_line(file, od_control.user_ansi, 'T')       // 10: ANSI
        && number_line(file, od_control.user_security)                  // 11: security level
        && number_line(file, od_control.user_uploads)                   // 12: uploads
        && number_line(file, od_control.user_downloads)                 // 13: downloads
        && stored_line(file, 1)                                         // 14
        && sfdoors_login_line(file)                                     // 15: log-in minute
        && stored_line(file, 3)                                         // 16
        && either_case_flag_line(file, od_control.sysop_next, 'T')      // 17: sysop next
        && stored_lines(file, 4, 6)                                     // 18 to 20
        && either_case_flag_line(file, od_control.user_error_free, 'T') // 21: error-free link
        && number_line(file, od_control.user_msg_area)                  // 22: message area
        && number_line(file, od_control.user_file_area)                 // 23: file area
        && number_line(file, od_control.od_node)                        // 24: node
        && stored_lines(file, 10, 12)                                   // 25 to 27
        && number_line(file, od_control.user_todayk)                    // 28: K today
        && number_line(file, od_control.user_upk)                       // 29: K uploaded
        && number_line(file, od_control.user_downk)                     // 30: K downloaded
        && name_line(file, od_control.user_homephone, 12)               // 31: phone
        && name_line(file, od_control.user_location, 25);               // 32: location
    if (complete)
        stored_line(file, 15); // 33: optional
    return complete;
}

char write_sfdoors_dat(DosFile* out)
{
    put_number(out, od_control.user_num);                       // 1
    put_line(out, od_control.user_name);                        // 2
    put_line(out, od_control.user_password);                    // 3
    put_stored(out, 0, 0);                                      // 4
    put_number(out, od_control.baud);                           // 5
    put_number(out, od_control.port + 1);                       // 6
    put_number(out, od_control.user_timelimit);                 // 7
    put_stored(out, 13, 14);                                    // 8, 9
    put_flag(out, od_control.user_ansi, "TRUE", "FALSE");       // 10
    put_number(out, od_control.user_security);                  // 11
    put_number(out, od_control.user_uploads);                   // 12
    put_number(out, od_control.user_downloads);                 // 13
    put_stored(out, 1, 3);                                      // 14 to 16
    put_flag(out, od_control.sysop_next, "TRUE", "FALSE");      // 17
    put_stored(out, 4, 6);                                      // 18 to 20
    put_flag(out, od_control.user_error_free, "TRUE", "FALSE"); // 21
    put_number(out, od_control.user_msg_area);                  // 22
    put_number(out, od_control.user_file_area);                 // 23
    put_number(out, od_control.od_node);                        // 24
    put_stored(out, 10, 12);                                    // 25 to 27
    put_number(out, od_control.user_todayk);                    // 28
    put_number(out, od_control.user_upk);                       // 29
    put_number(out, od_control.user_downk);                     // 30
    put_line(out, od_control.user_homephone);                   // 31
    put_line(out, od_control.user_location);                    // 32
    put_stored(out, 15, 15);                                    // 33, when there was one
    return written(out);
}

// ---- DOOR.SYS ----

// "COMn:" on line 1 marks the long forms; anything else is the caller's name of the 5-line
// form.
char read_door_sys(DosFile* file)
{
    const char* first_line = value_line(file);
    if (!first_line)
        return FALSE;
    if (std::strncmp(first_line, "COM", 3) == 0 && char_at(first_line, 5) == ':')
        return door_sys_long(file, first_line);
    return door_sys_short(file, first_line);
}

char write_door_sys(DosFile* out)
{
    write_door_sys_lines_1_to_31(out);
    if (od_control.od_info_type == DOOR_SYS_52)
        write_door_sys_lines_32_to_52(out);
    return written(out);
}

char write_door_sys_5(DosFile* out)
{
    put_line(out, od_control.user_name); // 1
    if (od_control.baud == 0)            // 2: port from 1
        put_line(out, "-1");
    else
        put_number(out, od_control.port + 1);
    put_number(out, od_control.baud);              // 3
    put_number(out, od_control.user_timelimit);    // 4
    put_flag(out, od_control.user_ansi, "G", "M"); // 5
    return written(out);
}

// ---- CALLINFO.BBS: read only ----

// DOOR32.SYS line 1, how the caller is connected, and line 2, the handle of that connection:
// a descriptor the BBS left open for the door. A handle that is not a plain number names no
// descriptor at all.
char door32_comm_lines(DosFile* file)
{
    const char* line = value_line(file);
    if (!line)
        return FALSE;
    uint32_t comm_type = _read_number(line);
    door32_line = comm_type == DOOR32_SERIAL || comm_type == DOOR32_TELNET ? uint8_t(comm_type)
                                                                           : DOOR32_LOCAL;
    line = value_line(file);
    if (!line)
        return FALSE;
    size_t digits = std::strspn(line, "0123456789");
    int plain = digits > 0 && digits <= DOOR32_HANDLE_DIGITS && line[digits] == 0;
    door32_handle = plain ? int32_t(_read_number(line)) : -1;
    return TRUE;
}

// DOOR32.SYS line 3: a local caller has no rate; a connected one whose rate is given as 0
// still needs one, or the door would take it for a local session.
char door32_rate_line(DosFile* file)
{
    if (!number_line(file, od_control.baud))
        return FALSE;
    od_control.port = door32_line == DOOR32_LOCAL ? -1 : 0;
    if (door32_line == DOOR32_LOCAL)
        od_control.baud = 0;
    else if (od_control.baud == 0)
        od_control.baud = DOOR32_DEFAULT_RATE;
    return TRUE;
}

// DOOR32.SYS line 10: 0 ASCII, 1 ANSI, 2 AVATAR, 3 RIP, 4 MaxGraphics. Terminals that show
// AVATAR or RIP show ANSI too, and MaxGraphics is a subset of ANSI.
char door32_emulation_line(DosFile* file)
{
    const char* line = value_line(file);
    if (!line)
        return FALSE;
    uint32_t emulation = _read_number(line);
    od_control.user_ansi = emulation >= DOOR32_ANSI && emulation <= DOOR32_MAXGRAPHICS;
    od_control.user_avatar = emulation == DOOR32_AVATAR;
    od_control.user_rip = emulation == DOOR32_RIP;
    return TRUE;
}

char read_callinfo_bbs(DosFile* file)
{
    od_control.od_info_type = CALLINFO_BBS;
    return name_line(file, od_control.user_name, 35)            // 1: name
           && skip_lines(file, 1)                               // 2: rate code
           && name_line(file, od_control.user_location, 25)     // 3: location
           && number_line(file, od_control.user_security)       // 4: security level
           && number_line(file, od_control.user_timelimit)      // 5: minutes left
           && flag_unless_line(file, od_control.user_ansi, 'M') // 6: MONO or COLOR
           && name_line(file, od_control.user_password, 15)     // 7: password
           && skip_lines(file, 9)                               // 8 to 16
           && name_line(file, od_control.user_homephone, 12)    // 17: phone
           && skip_lines(file, 5)                               // 18 to 22
           && number_line(file, od_control.user_screen_length)  // 23: screen lines
           && skip_lines(file, 5)                               // 24 to 28
           && com_name_line(file)                               // 29: COMn
           && skip_lines(file, 1)                               // 30
           && number_line(file, od_control.baud);               // 31: rate
}

// The names are taken as the BBS wrote them: it keeps them in their proper case already.
char read_door32_sys(DosFile* file)
{
    od_control.od_info_type = DOOR32_SYS;
    return door32_comm_lines(file)                         // 1, 2: comm type and handle
           && door32_rate_line(file)                       // 3: rate
           && skip_lines(file, 1)                          // 4: BBS software and version
           && number_line(file, od_control.user_num)       // 5: user record number
           && text_line(file, od_control.user_name, 35)    // 6: real name
           && text_line(file, od_control.user_handle, 35)  // 7: alias
           && number_line(file, od_control.user_security)  // 8: security level
           && number_line(file, od_control.user_timelimit) // 9: minutes left
           && door32_emulation_line(file)                  // 10: emulation
           && number_line(file, od_control.od_node);       // 11: node number
}
