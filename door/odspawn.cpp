// Child programs. od_spawn runs a command line through the command interpreter; od_spawnvpe
// hands the child the serial port and the local screen and takes them back afterwards, with
// the working directory and the caller's time put right; _spawnvpe finds the program on PATH
// and copies the swap settings; _spawnve supplies a missing .com or .exe and calls the
// executor, which may swap the door out while the child runs. _accessmode, the file-access
// test, serves the drop-file and swap-file searches as well.

#include "door/internal.h"

#include "vpc/cpu.h"
#include "vpc/dos_exec.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int16_t _swap = 0;
int16_t _useems = 0;
char* _swappath = nullptr;

namespace {

constexpr int SCREEN_COPY_BYTES = SCREEN_WIDTH * SCREEN_HEIGHT * 2;
constexpr int DIRECTORY_BUFFER_BYTES = 256;
constexpr int NAME_BUFFER_SIZE = 80;   // a program name with its extension and terminator
constexpr size_t PATH_ENTRY_MAX = 66;  // longer PATH entries are skipped
constexpr uint8_t CHILD_ATTRIBUTE = 7; // grey on black
// A child may run past the caller's time by this much, so that a transfer that was nearly
// done when the time ran out still ends well.
constexpr int32_t CHILD_TIME_MARGIN_SECONDS = 30;
// Find-first for the access test finds read-only files and directories too.
constexpr uint16_t FIND_ANY = vpc::ATTR_READ_ONLY | vpc::ATTR_DIRECTORY | vpc::ATTR_ARCHIVE;

// INT 21h.
constexpr uint8_t DOS_SELECT_DISK = 0x0E;
constexpr uint8_t DOS_CURRENT_DISK = 0x19;

bool is_root_directory(const char* path)
{
    return std::strcmp(path, "\\") == 0 ||
           (std::strlen(path) == 3 && path[1] == ':' && path[2] == '\\');
}

uint8_t current_drive()
{
    vpc::Regs r;
    r.ax = uint16_t(DOS_CURRENT_DISK << 8);
    vpc::int86(vpc::DOS_INTERRUPT, r);
    return r.al();
}

void select_drive(uint8_t drive)
{
    vpc::Regs r;
    r.ax = uint16_t(DOS_SELECT_DISK << 8);
    r.dx = drive;
    vpc::int86(vpc::DOS_INTERRUPT, r);
}

// "X:\" and then the current directory of the default drive (INT 21h AH=47h), which leaves
// out the drive and the leading backslash.
void save_directory(char* directory)
{
    std::snprintf(directory, DIRECTORY_BUFFER_BYTES, "%c:\\", 'A' + current_drive());
    vpc::dos_current_directory(0, directory + 3);
}

// INT 21h AH=0Eh, then AH=3Bh; a drive and directory the child left as they were are not
// set again.
void restore_directory(const char* directory)
{
    char now[DIRECTORY_BUFFER_BYTES];
    save_directory(now);
    if (std::strcmp(now, directory) == 0)
        return;
    select_drive(uint8_t(directory[0] - 'A'));
    vpc::dos_change_directory(directory);
}

void save_screen(uint8_t* screen)
{
    store_cursor();
    phys_window(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT);
    phys_gettext(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT, screen);
    phys_setattrib(CHILD_ATTRIBUTE);
    if (od_control.od_clear_on_exit)
        phys_clrscr();
    else
        phys_gotoxy(1, 1);
}

void restore_screen(const uint8_t* screen)
{
    phys_puttext(1, 1, SCREEN_WIDTH, SCREEN_HEIGHT, screen);
    restore_cursor();
}

// The child's whole minutes are charged here, unless it was the sysop's shell or the clock is
// frozen; either way the kernel's next minute moves on by the child's time, or the kernel
// would charge the same minutes once more, one per pass, as it caught up with the clock.
void charge_time(int32_t start, int32_t now)
{
    int32_t elapsed = now - start;
    next_minute += elapsed;
    if (!is_shell && !od_control.od_spawn_freeze_time)
        od_control.user_timelimit = int16_t(od_control.user_timelimit - elapsed / 60);
}

// The seconds until the kernel finds the caller's time used up.
int32_t seconds_left(int32_t now)
{
    if (od_control.user_timelimit <= 0)
        return 0;
    return (od_control.user_timelimit - 1) * 60 + (next_minute > now ? next_minute - now : 0);
}

// While a caller's child runs, the machine keeps the door's watch on his line and his time, so
// that a caller who hangs up or stops reading cannot hold the node. The sysop's own shell is
// his: neither is watched.
void watch_child(int32_t now)
{
    if (is_shell) {
        vpc::dos_exec_watch(-1, 0);
        return;
    }
    bool bounded = !(od_control.od_disable & DISABLE_TIME_LIMIT);
    vpc::dos_exec_watch(od_control.baud != 0 ? od_control.port : -1,
                        bounded ? seconds_left(now) + CHILD_TIME_MARGIN_SECONDS : 0);
}

int run_child(int mode, char* path, char** argv, char** envp)
{
    int32_t start = _clock_seconds();
    _waitdrain(DRAIN_TICKS);
    _com_close();
    watch_child(start);
    int result = _spawnvpe(mode, path, argv, envp);
    int child_errno = errno;
    _com_ini();
    int32_t now = _clock_seconds();
    charge_time(start, now);
    if (vpc::dos_child_overran())
        od_control.user_timelimit = 0; // the kernel's next pass ends the session for it
    last_activity = now;
    errno = child_errno;
    return result;
}

bool searched_on_path(const char* path)
{
    return path[0] != '\\' && path[0] != '/' && !(path[0] != 0 && path[1] == ':');
}

bool exists(const char* path)
{
    return _accessmode(path, ACCESS_EXISTS) == 0;
}

// Whether the name part, after the last backslash or slash, has an extension.
bool has_extension(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/')
            name = p + 1;
    return std::strchr(name, '.') != nullptr;
}

int not_found()
{
    errno = ENOENT;
    return -1;
}

// One PATH entry with the program name after it; false when the two do not fit the buffer.
bool path_candidate(char* candidate, const char* entry, size_t entry_length, const char* path)
{
    bool separator = entry[entry_length - 1] != '\\' && entry[entry_length - 1] != '/';
    int written = std::snprintf(candidate, NAME_BUFFER_SIZE, "%.*s%s%s", int(entry_length), entry,
                                separator ? "\\" : "", path);
    return written >= 0 && written < NAME_BUFFER_SIZE;
}

int search_path(const char* search, int mode, char* path, char** argv, char** envp)
{
    const char* entry = search;
    for (;;) {
        const char* end = std::strchr(entry, ';');
        size_t length = end ? size_t(end - entry) : std::strlen(entry);
        if (length > PATH_ENTRY_MAX && !end)
            return not_found();
        char candidate[NAME_BUFFER_SIZE];
        if (length > 0 && length <= PATH_ENTRY_MAX &&
            path_candidate(candidate, entry, length, path)) {
            int result = _spawnve(mode, candidate, argv, envp);
            if (result != -1 || errno != ENOENT)
                return result;
        }
        if (!end)
            return not_found();
        entry = end + 1;
    }
}

} // namespace

char od_spawn(char* command_line)
{
    char* comspec = const_cast<char*>(vpc::dos_getenv("COMSPEC"));
    char slash_c[] = "/c";
    char interpreter[] = "command.com";
    char* argv[] = {comspec, slash_c, command_line, nullptr};
    if (comspec) {
        if (od_spawnvpe(0, comspec, argv, nullptr) != -1)
            return TRUE;
        if (errno != ENOENT)
            return FALSE;
    }
    argv[0] = interpreter;
    return od_spawnvpe(0, interpreter, argv, nullptr) == -1 ? FALSE : TRUE;
}

int od_spawnvpe(int mode, char* path, char** argv, char** envp)
{
    if (!inited)
        od_init();
    uint8_t* screen = static_cast<uint8_t*>(vpc::farmalloc(SCREEN_COPY_BYTES));
    if (!screen) {
        errno = ENOMEM;
        return -1;
    }
    char* directory = static_cast<char*>(vpc::farmalloc(DIRECTORY_BUFFER_BYTES));
    if (!directory) {
        vpc::farfree(screen);
        errno = ENOMEM;
        return -1;
    }
    save_screen(screen);
    save_directory(directory);
    int result = run_child(mode, path, argv, envp);
    int child_errno = errno;
    restore_screen(screen);
    od_clear_keybuffer();
    restore_directory(directory);
    vpc::farfree(directory);
    vpc::farfree(screen);
    errno = child_errno;
    return result;
}

int _spawnvpe(int mode, char* path, char** argv, char** envp)
{
    _swappath = od_control.od_swapping_path[0] ? od_control.od_swapping_path : nullptr;
    _useems = od_control.od_swapping_noems;
    _swap = od_control.od_swapping_disable;
    int result = _spawnve(mode, path, argv, envp);
    if (result != -1 || errno != ENOENT || !searched_on_path(path))
        return result;
    const char* search = vpc::dos_getenv("PATH");
    if (!search)
        return result;
    return search_path(search, mode, path, argv, envp);
}

int _spawnve(int mode, char* path, char** argv, char** envp)
{
    if (mode != 0) {
        errno = EINVAL;
        return -1;
    }
    if (has_extension(path))
        return exists(path) ? _doxspawn(path, argv, envp) : not_found();
    char name[NAME_BUFFER_SIZE];
    int length = std::snprintf(name, sizeof name, "%s.com", path);
    if (length < 0 || length >= int(sizeof name))
        return not_found();
    if (exists(name))
        return _doxspawn(name, argv, envp);
    std::memcpy(std::strrchr(name, '.'), ".exe", 4);
    return exists(name) ? _doxspawn(name, argv, envp) : not_found();
}

// A root directory cannot be found by find-first; only its existence can be asked of DOS.
int _accessmode(const char* path, int mode)
{
    if (is_root_directory(path)) {
        uint16_t attributes = 0;
        return mode == ACCESS_EXISTS && vpc::dos_get_attributes(path, attributes) == 0 ? 0 : -1;
    }
    if (_odfindfirst(path, _fblk, FIND_ANY) != 0)
        return -1;
    if (mode == ACCESS_EXISTS)
        return 0;
    const char* open_mode = mode == ACCESS_APPEND ? "a" : mode == ACCESS_READ ? "r" : "r+";
    vpc::DosFile* file = vpc::dos_fopen(path, open_mode);
    if (!file)
        return -1;
    vpc::dos_fclose(file);
    return 0;
}
