// Multitasker detection, and finding the text drop file: the name table by node, a file named
// by od_control.info_path, the directory search with its newest-wins rule (DOOR32.SYS taking
// part in it), the file-access test, and the safe rewrite
// (through a copy, else in place) that every write-back goes through.

#include "door/internal.h"

#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_paths.h"
#include "vpc/dos_streams.h"

#include <cctype>
#include <cstdio>
#include <cstring>

int8_t _multitasker = MULTITASKER_NONE;

char ipath[DROP_PATH_SIZE];
char exitpath[DROP_PATH_SIZE];
uint8_t doorsys_lock = 0;
int16_t is_sysop = 0;
int16_t is_cosys = 0;
uint8_t _fblk[FIND_BLOCK_BYTES];
uint8_t door32_line = DOOR32_LOCAL;
int32_t door32_handle = -1;

namespace {

constexpr uint8_t OS2_MAJOR_VERSION = 10;
constexpr uint8_t DOS_SET_DATE = 0x2B;
constexpr uint8_t DOS_GET_VERSION = 0x30;
constexpr uint8_t DESQVIEW_CHECK = 0x01;           // AL of the set-date call
constexpr uint16_t DESQVIEW_SIGNATURE_CX = 0x4445; // "DE"
constexpr uint16_t DESQVIEW_SIGNATURE_DX = 0x5351; // "SQ"
constexpr uint8_t DOS_DATE_REFUSED = 0xFF;
constexpr uint16_t WINDOWS_ENHANCED_CHECK = 0x1600;
constexpr uint8_t WINDOWS_ABSENT = 0x00, WINDOWS_ABSENT_ALTERNATE = 0x80;

// access() modes of the C library

constexpr uint16_t FIND_FILES = vpc::ATTR_ARCHIVE;

// The longest name ever joined to a search directory: a directory that cannot take it is
// skipped whole, so that the drop file and EXITINFO.BBS beside it are both reachable.
const char* const LONGEST_NAME = "EXITINFO.BBS";
const char* const ENVIRONMENT_DIRECTORIES[] = {"RA", "QUICK", "PCB", "BBS"};
const char* const CURRENT_DIRECTORY = ".\\";
const char* const NOT_ENOUGH_MEMORY = "Critical Error [Lintel]: Not enough memory.\n";

// The name table, DOOR32.SYS last: where a node holds more than one, the newest is the one the
// BBS has just written for this call (a BBS leaves the files of other programs behind), and
// of two as old as each other the one nearer the top is read, as it always was.
constexpr uint8_t FORMAT_COUNT = 7;
constexpr uint8_t FIRST_TAIL_NAME = 2; // entries 2 to 6 are matched at the end of info_path
constexpr uint8_t DORINFO1_ENTRY = 1;
constexpr size_t DORINFO_NAME_LENGTH = 12; // "DORINFOx.DEF"

char node_file_name[DORINFO_NAME_LENGTH + 1];
const char* drop_names[FORMAT_COUNT] = {node_file_name, "DORINFO1.DEF", "CHAIN.TXT", "SFDOORS.DAT",
                                        "DOOR.SYS",     "CALLINFO.BBS", "DOOR32.SYS"};

// Readers by name-table index: both DORINFO entries read the same format.
char (*const READERS[FORMAT_COUNT])(vpc::DosFile*) = {
    read_dorinfo_def, read_dorinfo_def,  read_chain_txt, read_sfdoors_dat,
    read_door_sys,    read_callinfo_bbs, read_door32_sys};

uint16_t find_word(const uint8_t* block, size_t at)
{
    return uint16_t(block[at] | (block[at + 1] << 8));
}

// Node 0 to 9 has its digit, 10 to 35 a capital letter; any other node falls back to 1.
void fill_node_file_name()
{
    uint16_t node = od_control.od_node;
    if (node <= 9)
        std::snprintf(node_file_name, sizeof node_file_name, "DORINFO%d.DEF", node);
    else if (node <= 35)
        std::snprintf(node_file_name, sizeof node_file_name, "DORINFO%c.DEF", char(node + 55));
    else
        std::snprintf(node_file_name, sizeof node_file_name, "DORINFO1.DEF");
}

int equal_ignoring_case(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i])))
            return FALSE;
    return TRUE;
}

// "DORINFO", any one character, ".DEF": the last twelve characters of the path.
int is_dorinfo_name(const char* path)
{
    size_t length = std::strlen(path);
    if (length < DORINFO_NAME_LENGTH)
        return FALSE;
    const char* name = path + length - DORINFO_NAME_LENGTH;
    return equal_ignoring_case(name, "DORINFO", 7) && equal_ignoring_case(name + 8, ".DEF", 4);
}

// The format of a drop file that info_path names itself, or NO_INFOFILE.
uint8_t named_file_format(const char* path)
{
    if (_accessmode(path, ACCESS_READ) != 0)
        return NO_INFOFILE;
    if (is_dorinfo_name(path))
        return 0;
    for (uint8_t i = FIRST_TAIL_NAME; i < FORMAT_COUNT; ++i)
        if (_strmatchtail(path, drop_names[i]))
            return i;
    return NO_INFOFILE;
}

// The program may fill info_path to its last byte, without a NUL.
constexpr size_t INFO_PATH_TEXT = sizeof od_control.info_path + 1;

void copy_info_path(char (&text)[INFO_PATH_TEXT])
{
    std::snprintf(text, sizeof text, "%.*s", int(sizeof od_control.info_path),
                  od_control.info_path);
}

uint8_t locate_drop_file()
{
    char named[INFO_PATH_TEXT];
    copy_info_path(named);
    uint8_t index = named[0] ? named_file_format(named) : NO_INFOFILE;
    if (index != NO_INFOFILE) {
        std::snprintf(ipath, sizeof ipath, "%s", named);
        exitpath[0] = 0;
        return index;
    }
    return search_for_infofile(drop_names, FORMAT_COUNT, ipath, exitpath);
}

// A directory that makepath cannot join with every name within its 80 bytes is passed over;
// it could not fit exitpath's 120 bytes either way.
uint8_t search_directory(const char* dir, const char** names, uint8_t name_count, char* path_out,
                         char* dir_out)
{
    if (!makepath(dir, LONGEST_NAME))
        return NO_INFOFILE;
    uint8_t index = search_in_dir(names, name_count, path_out, dir);
    if (index != NO_INFOFILE && dir_out)
        std::snprintf(dir_out, DROP_PATH_SIZE, "%s", dir);
    return index;
}

constexpr size_t COPY_CHUNK = 512;

// Why a file could not be rewritten, in the words of the host's own messages.
const char* const NOT_THERE = "No such file or directory";
const char* const NOT_WRITABLE = "Permission denied";
const char* const DISK_FULL = "No space left on device";

// The directory part of a path with its separator: where a file beside it is made.
int directory_length(const char* path)
{
    int length = 0;
    for (int i = 0; path[i]; ++i)
        if (path[i] == '\\' || path[i] == '/' || path[i] == ':')
            length = i + 1;
    return length;
}

// Over the old content from its start, then cut at the new end by a write of no bytes. Null
// when done, else why not.
const char* rewrite_in_place(const char* path, const char* mode,
                             char (*write_content)(vpc::DosFile* out))
{
    vpc::DosFile* out = vpc::dos_fopen(path, std::strchr(mode, 'b') ? "r+b" : "r+");
    if (!out)
        return NOT_WRITABLE;
    uint16_t done = 0;
    int written = (*write_content)(out) && !vpc::dos_ferror(out) &&
                  vpc::dos_write(vpc::dos_fileno(out), nullptr, 0, done) == 0;
    return vpc::dos_fclose(out) == 0 && written ? nullptr : DISK_FULL;
}

// The copy that could not take the old file's place, while it goes over the old file.
const char* finished_copy = nullptr;

char write_finished_copy(vpc::DosFile* out)
{
    vpc::DosFile* copy = vpc::dos_fopen(finished_copy, "rb");
    if (!copy)
        return FALSE;
    char ok = _copy_stream(copy, out);
    vpc::dos_fclose(copy);
    return ok;
}

// The content goes to a new file beside the old one, under a name made up for it, and that
// file then takes the old one's place in one step: the BBS finds either the old file or the
// complete new one, never a part of it. A copy that cannot take the old file's place (its
// owner or mode cannot be given to it) goes over the old file's content instead. Either way
// the content is written once: a writer may give up its records as it writes them.
const char* replace_through_copy(const char* path, int handle, const char* temporary,
                                 const char* mode, char (*write_content)(vpc::DosFile* out))
{
    vpc::DosFile* out = vpc::dos_fdopen(handle, mode);
    int written = (*write_content)(out) && !vpc::dos_ferror(out);
    written = vpc::dos_fclose(out) == 0 && written;
    const char* why = DISK_FULL;
    if (written && vpc::dos_rename(temporary, path) == 0)
        return nullptr;
    if (written) {
        finished_copy = temporary;
        why = rewrite_in_place(path, "wb", write_finished_copy);
        finished_copy = nullptr;
    }
    vpc::dos_delete(temporary);
    return why;
}

// A file the door may write in a directory it may not is rewritten in place instead, so that
// what the session changed is never lost. Null when the file was replaced, else why not.
const char* replace(const char* path, const char* mode, char (*write_content)(vpc::DosFile* out))
{
    if (_accessmode(path, ACCESS_EXISTS) != 0)
        return NOT_THERE;
    if (_accessmode(path, ACCESS_READ_WRITE) != 0)
        return NOT_WRITABLE;
    char temporary[DROP_PATH_SIZE + vpc::UNIQUE_NAME_SIZE];
    std::snprintf(temporary, sizeof temporary, "%.*s", directory_length(path), path);
    int handle = -1;
    if (vpc::dos_create_unique(temporary, sizeof temporary, 0, handle) != 0)
        return rewrite_in_place(path, mode, write_content);
    return replace_through_copy(path, handle, temporary, mode, write_content);
}

// INT 21h AH=30h
uint8_t dos_major_version()
{
    vpc::Regs r;
    r.ax = uint16_t(DOS_GET_VERSION << 8);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.al();
}

// INT 21h AX=2B01h with CX:DX "DESQ": a date DOS would refuse, which DESQview answers.
bool desqview_answers()
{
    vpc::Regs r;
    r.ax = uint16_t(DOS_SET_DATE << 8 | DESQVIEW_CHECK);
    r.cx = DESQVIEW_SIGNATURE_CX;
    r.dx = DESQVIEW_SIGNATURE_DX;
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.al() != DOS_DATE_REFUSED;
}

// INT 2Fh AX=1600h: AL 00h or 80h when no enhanced-mode Windows is running.
bool windows_enhanced_mode()
{
    vpc::Regs r;
    r.ax = WINDOWS_ENHANCED_CHECK;
    vpc::int86(vpc::MULTIPLEX_INTERRUPT, r);
    return r.al() != WINDOWS_ABSENT && r.al() != WINDOWS_ABSENT_ALTERNATE;
}

} // namespace

// The DOS version tells OS/2 (10 and up); DESQview answers its signed set-date call and wins
// over OS/2; Windows in enhanced mode is asked only when nothing was found.
void _mt_init(void)
{
    if (dos_major_version() >= OS2_MAJOR_VERSION)
        _multitasker = MULTITASKER_OS2;
    if (desqview_answers())
        _multitasker = MULTITASKER_DESQVIEW;
    if (_multitasker == MULTITASKER_NONE && windows_enhanced_mode())
        _multitasker = MULTITASKER_WINDOWS;
}

// INT 21h AH=2Fh, 1Ah, 4Eh, 1Ah: the search goes through the caller's own block and the
// program's disk transfer address is put back afterwards.
int _odfindfirst(const char* path, uint8_t* find_block, uint16_t attributes)
{
    uint8_t* old_dta = vpc::dos_get_dta();
    vpc::dos_set_dta(find_block);
    int error = vpc::dos_find_first(path, attributes);
    vpc::dos_set_dta(old_dta);
    return error == 0 ? 0 : -1;
}

int _strmatchtail(const char* text, const char* tail)
{
    size_t text_length = std::strlen(text);
    size_t tail_length = std::strlen(tail);
    if (text_length < tail_length)
        return FALSE;
    return equal_ignoring_case(text + text_length - tail_length, tail, tail_length);
}

// The newest file wins on the DOS packed date, then time; of equal stamps the earlier name.
// DOS keeps file times to two seconds, so files written a moment apart may compare equal.
uint8_t search_in_dir(const char** names, uint8_t name_count, char* path_out, const char* dir)
{
    uint8_t chosen = NO_INFOFILE;
    uint16_t chosen_date = 0, chosen_time = 0;
    int node_file_found = FALSE;
    for (uint8_t i = 0; i < name_count; ++i) {
        if (i == DORINFO1_ENTRY && node_file_found)
            continue;
        const char* path = makepath(dir, names[i]);
        if (!path || _odfindfirst(path, _fblk, FIND_FILES) != 0)
            continue;
        if (i == 0)
            node_file_found = TRUE;
        uint16_t date = find_word(_fblk, vpc::FIND_DATE);
        uint16_t time = find_word(_fblk, vpc::FIND_TIME);
        int newer = date > chosen_date || (date == chosen_date && time > chosen_time);
        if (chosen != NO_INFOFILE && !newer)
            continue;
        if (_accessmode(path, ACCESS_READ) != 0)
            continue;
        chosen = i;
        chosen_date = date;
        chosen_time = time;
    }
    if (chosen != NO_INFOFILE)
        std::snprintf(path_out, DROP_PATH_SIZE, "%s", makepath(dir, names[chosen]));
    return chosen;
}

// info_path, the current directory, then the BBS packages' own variables; the first
// directory holding any of the names decides, newer files elsewhere notwithstanding.
uint8_t search_for_infofile(const char** names, uint8_t name_count, char* path_out, char* dir_out)
{
    char named[INFO_PATH_TEXT];
    copy_info_path(named);
    uint8_t index = NO_INFOFILE;
    if (named[0])
        index = search_directory(named, names, name_count, path_out, dir_out);
    if (index == NO_INFOFILE)
        index = search_directory(CURRENT_DIRECTORY, names, name_count, path_out, dir_out);
    for (const char* variable : ENVIRONMENT_DIRECTORIES) {
        if (index != NO_INFOFILE)
            break;
        const char* dir = vpc::dos_getenv(variable);
        if (dir)
            index = search_directory(dir, names, name_count, path_out, dir_out);
    }
    return index;
}

char _read_drop_file(void)
{
    fill_node_file_name();
    door32_line = DOOR32_LOCAL;
    door32_handle = -1;
    uint8_t index = locate_drop_file();
    if (index == NO_INFOFILE)
        return FALSE;
    vpc::DosFile* file = vpc::dos_fopen(ipath, "r");
    if (!file)
        return FALSE;
    char ok = (*READERS[index])(file);
    vpc::dos_fclose(file);
    if (_stored_lines_short())
        _critical_error(NOT_ENOUGH_MEMORY);
    return ok;
}

void _write_drop_file(void)
{
    char (*writer)(vpc::DosFile*) = nullptr;
    switch (od_control.od_info_type) {
    case CHAIN_TXT:
        writer = write_chain_txt;
        break;
    case SFDOORS_DAT:
        writer = write_sfdoors_dat;
        break;
    case DOOR_SYS_31:
    case DOOR_SYS_52:
        writer = write_door_sys;
        break;
    case DOOR_SYS_5:
        writer = write_door_sys_5;
        break;
    default:
        return;
    }
    _replace_file(ipath, "w", writer);
}

char _copy_stream(vpc::DosFile* from, vpc::DosFile* to)
{
    uint8_t chunk[COPY_CHUNK];
    size_t got = 0;
    char ok = TRUE;
    while (ok && (got = vpc::dos_fread(chunk, 1, sizeof chunk, from)) > 0)
        ok = vpc::dos_fwrite(chunk, 1, got, to) == got;
    return ok && !vpc::dos_ferror(from);
}

// The BBS would read stale lines without knowing it: the sysop is told which file and why.
char _replace_file(const char* path, const char* mode, char (*write_content)(vpc::DosFile* out))
{
    const char* why = replace(path, mode, write_content);
    if (why)
        _report_to_sysop("cannot rewrite %s: %s (left as the BBS wrote it)",
                         vpc::host_path(path).c_str(), why);
    return why ? FALSE : TRUE;
}
