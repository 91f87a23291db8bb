// DOS files on the host file system.
//
// Every drive stands for the host's root directory; the current drive is C: and its current
// directory is the host working directory at boot. A DOS path is split at either slash, made
// absolute against its drive's current directory, and each component is looked up in the host
// directory: an exact match first, then one that differs only in case, so a BBS on Linux may
// write DOOR.SYS or door.sys. A component that does not exist keeps its spelling, for creation.

#include "vpc/dos_files.h"

#include "vpc/boot.h"
#include "vpc/ems.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace vpc {

namespace {

constexpr int DRIVE_COUNT = 26;
constexpr int DRIVE_C = 2;
constexpr int HANDLE_COUNT = 20;
constexpr uint8_t CTRL_Z = 0x1A;
constexpr size_t DOS_DIRECTORY_MAX = 64;
constexpr uint16_t CONSOLE_INFORMATION = 0x80D3; // device: console input and output, fast output
constexpr uint16_t EMM_INFORMATION = 0xC080;     // device that takes IOCTL calls
constexpr uint16_t SECTOR_BYTES = 512;
constexpr uint16_t LARGEST_CLUSTER_SECTORS = 64; // 32 KiB clusters, as a 2 GiB FAT16 disk has
constexpr uint16_t FAT16_MAX_CLUSTERS = 65524;
constexpr int UNIQUE_NAME_ATTEMPTS = 16;

struct Handle {
    std::FILE* file = nullptr;
    bool open = false;
    uint16_t information = 0; // the device information word of AX=4400h
    std::string host_path;    // of a file, for cutting it to length
};

std::array<std::string, DRIVE_COUNT> current_directories; // components joined by '\'
uint8_t current_drive = DRIVE_C;
std::array<Handle, HANDLE_COUNT> handles;
uint8_t* dta = nullptr;
std::array<uint8_t, FIND_BLOCK_SIZE> psp_dta{}; // the default DTA, PSP:80h on a real PC

bool equal_ignoring_case(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i])))
            return false;
    return true;
}

std::vector<std::string> split_components(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// The drive a path names (its "X:" prefix, or the current one) and the rest of the path.
int split_drive(const char* dos_path, std::string& rest)
{
    if (std::isalpha(uint8_t(dos_path[0])) && dos_path[1] == ':') {
        rest = dos_path + 2;
        return std::toupper(uint8_t(dos_path[0])) - 'A';
    }
    rest = dos_path;
    return current_drive;
}

// The absolute components of a DOS path, with "." and ".." taken out.
std::vector<std::string> absolute_components(const char* dos_path)
{
    power_on();
    std::string rest;
    int drive = split_drive(dos_path, rest);
    std::vector<std::string> parts;
    bool rooted = !rest.empty() && (rest[0] == '\\' || rest[0] == '/');
    if (!rooted)
        parts = split_components(current_directories[drive]);
    for (const std::string& part : split_components(rest)) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

// The entry `name` stands for, exact or differing only in case; empty when there is none.
std::string matching_entry(const fs::path& directory, const std::string& name)
{
    std::error_code ec;
    if (fs::exists(directory / name, ec))
        return name;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec))
        if (equal_ignoring_case(entry.path().filename().string(), name))
            return entry.path().filename().string();
    return "";
}

// Linux programs carry no extension: NAME.EXE stands for an executable host file NAME when
// nothing is called NAME.EXE, so a program's search for NAME.COM and then NAME.EXE finds them.
std::string host_program_entry(const fs::path& directory, const std::string& name)
{
    const std::string extension = ".EXE";
    if (name.size() <= extension.size() ||
        !equal_ignoring_case(name.substr(name.size() - extension.size()), extension))
        return "";
    std::string stem = matching_entry(directory, name.substr(0, name.size() - extension.size()));
    std::error_code ec;
    fs::file_status status = fs::status(directory / stem, ec);
    const fs::perms executable =
        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    bool program = !stem.empty() && fs::is_regular_file(status) &&
                   (status.permissions() & executable) != fs::perms::none;
    return program ? stem : "";
}

std::string find_entry(const fs::path& directory, const std::string& name)
{
    std::string found = matching_entry(directory, name);
    if (found.empty())
        found = host_program_entry(directory, name);
    return found.empty() ? name : found;
}

fs::path resolve(const std::vector<std::string>& parts)
{
    fs::path path = "/";
    for (const std::string& part : parts)
        path /= find_entry(path, part);
    return path;
}

// DOS wildcards: '?' matches one character, '*' the rest of the name or extension.
bool wildcard_match(const char* pattern, const char* name)
{
    for (; *pattern; ++pattern) {
        if (*pattern == '*') {
            while (*name && *name != '.')
                ++name;
            continue;
        }
        if (!*name && *pattern == '.')
            continue;
        if (!*name)
            return false;
        if (*pattern != '?' && std::toupper(uint8_t(*pattern)) != std::toupper(uint8_t(*name)))
            return false;
        ++name;
    }
    return *name == 0;
}

uint16_t packed_time(const std::tm& t)
{
    return uint16_t((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
}

uint16_t packed_date(const std::tm& t)
{
    int year = std::max(0, t.tm_year + 1900 - 1980);
    return uint16_t((year << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

std::tm local_time_of(const fs::path& path)
{
    std::error_code ec;
    auto stamp = fs::last_write_time(path, ec);
    auto system = std::chrono::file_clock::to_sys(stamp);
    int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    seconds += the_host().utc_offset_seconds(seconds);
    std::time_t t = std::time_t(seconds);
    std::tm result{};
    gmtime_r(&t, &result);
    return result;
}

void put_word(uint8_t* p, uint16_t v)
{
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}

void fill_find_block(uint8_t* block, const fs::directory_entry& entry)
{
    std::error_code ec;
    bool directory = entry.is_directory(ec);
    std::tm stamp = local_time_of(entry.path());
    uint32_t size = directory ? 0 : uint32_t(entry.file_size(ec));
    block[FIND_ATTRIBUTE] = directory ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    put_word(block + FIND_TIME, packed_time(stamp));
    put_word(block + FIND_DATE, packed_date(stamp));
    put_word(block + FIND_SIZE, size & 0xFFFF);
    put_word(block + FIND_SIZE + 2, size >> 16);
    std::memset(block + FIND_NAME, 0, 13);
    std::strncpy(reinterpret_cast<char*>(block + FIND_NAME),
                 entry.path().filename().string().c_str(), 12);
}

int free_handle()
{
    for (int h = STDERR_HANDLE + 1; h < HANDLE_COUNT; ++h)
        if (!handles[h].open)
            return h;
    return -1;
}

// DOS finds a device by its name in any directory and with any extension.
bool names_device(const char* path, const char* device)
{
    std::vector<std::string> parts = split_components(path);
    if (parts.empty())
        return false;
    std::string name = parts.back().substr(0, parts.back().find('.'));
    if (name.size() > 2 && name[1] == ':')
        name = name.substr(2);
    return equal_ignoring_case(name, device);
}

int open_host_file(const char* path, const char* host_mode, int& handle)
{
    int h = free_handle();
    if (h < 0)
        return DOS_ERR_TOO_MANY_FILES;
    if (ems_present() && names_device(path, EMS_DEVICE_NAME)) {
        handles[h] = {nullptr, true, EMM_INFORMATION, ""};
        handle = h;
        return 0;
    }
    fs::path target = host_path(path);
    std::error_code ec;
    if (!fs::is_directory(target.parent_path(), ec))
        return DOS_ERR_PATH_NOT_FOUND;
    if (fs::is_directory(target, ec))
        return DOS_ERR_ACCESS_DENIED;
    bool create_new = std::strchr(host_mode, 'x') != nullptr;
    std::FILE* f = create_new ? the_host().create_private_file(target.string())
                              : std::fopen(target.c_str(), host_mode);
    if (!f) {
        if (errno == ENOENT)
            return DOS_ERR_FILE_NOT_FOUND;
        return errno == EEXIST ? DOS_ERR_FILE_EXISTS : DOS_ERR_ACCESS_DENIED;
    }
    std::string rest;
    handles[h] = {f, true, uint16_t(split_drive(path, rest)), target.string()};
    handle = h;
    return 0;
}

// A write of no bytes sets the file's end at the handle's position.
int cut_at_position(const Handle& h)
{
    std::error_code ec;
    long position = std::fflush(h.file) == 0 ? std::ftell(h.file) : -1;
    if (position >= 0)
        fs::resize_file(h.host_path, uintmax_t(position), ec);
    return (position < 0 || ec) ? DOS_ERR_ACCESS_DENIED : 0;
}

// The geometry of a FAT16 disk as large as the host file system, or of a 2 GiB one when it
// is larger, which is all a DOS program can be told through AH=36h.
DiskSpace fat_geometry(uintmax_t capacity, uintmax_t available)
{
    DiskSpace space;
    space.bytes_per_sector = SECTOR_BYTES;
    space.sectors_per_cluster = 1;
    while (space.sectors_per_cluster < LARGEST_CLUSTER_SECTORS &&
           capacity / (uintmax_t(SECTOR_BYTES) * space.sectors_per_cluster) > FAT16_MAX_CLUSTERS)
        space.sectors_per_cluster *= 2;
    uintmax_t cluster_bytes = uintmax_t(SECTOR_BYTES) * space.sectors_per_cluster;
    uintmax_t total = std::min<uintmax_t>(capacity / cluster_bytes, FAT16_MAX_CLUSTERS);
    space.total_clusters = uint16_t(total);
    space.free_clusters = uint16_t(std::min<uintmax_t>(available / cluster_bytes, total));
    return space;
}

} // namespace

void files_boot()
{
    for (Handle& h : handles)
        if (h.open && h.file)
            std::fclose(h.file);
    handles = {};
    for (int h = 0; h <= STDERR_HANDLE; ++h)
        handles[h] = {nullptr, true, CONSOLE_INFORMATION, ""};
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    std::string dos_cwd;
    for (const std::string& part : split_components(cwd))
        dos_cwd += (dos_cwd.empty() ? "" : "\\") + part;
    current_directories.fill(dos_cwd);
    current_drive = DRIVE_C;
    psp_dta.fill(0);
    dta = psp_dta.data();
}

std::string host_path(const char* dos_path)
{
    return resolve(absolute_components(dos_path));
}

uint8_t* dos_get_dta()
{
    power_on();
    return dta;
}

void dos_set_dta(uint8_t* new_dta)
{
    power_on();
    dta = new_dta;
}

// Plain files are always found; directories only when the mask asks for them. Hidden and
// system files do not exist on the host.
int dos_find_first(const char* path, uint16_t attributes)
{
    std::vector<std::string> parts = absolute_components(path);
    if (parts.empty())
        return DOS_ERR_NO_MORE_FILES;
    std::string pattern = parts.back();
    parts.pop_back();
    fs::path directory = resolve(parts);
    std::error_code ec;
    if (!fs::is_directory(directory, ec))
        return DOS_ERR_PATH_NOT_FOUND;
    std::string exact = find_entry(directory, pattern);
    if (pattern.find_first_of("*?") == std::string::npos) {
        fs::directory_entry entry(directory / exact, ec);
        if (!entry.exists(ec) || (entry.is_directory(ec) && !(attributes & ATTR_DIRECTORY)))
            return DOS_ERR_FILE_NOT_FOUND;
        fill_find_block(dta, entry);
        return 0;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec)) {
        if (entry.is_directory(ec) && !(attributes & ATTR_DIRECTORY))
            continue;
        if (wildcard_match(pattern.c_str(), entry.path().filename().c_str())) {
            fill_find_block(dta, entry);
            return 0;
        }
    }
    return DOS_ERR_NO_MORE_FILES;
}

int dos_get_attributes(const char* path, uint16_t& attributes)
{
    std::error_code ec;
    fs::path target = host_path(path);
    if (!fs::exists(target, ec))
        return DOS_ERR_FILE_NOT_FOUND;
    attributes = fs::is_directory(target, ec) ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    return 0;
}

uint8_t dos_current_drive()
{
    power_on();
    return current_drive;
}

int dos_select_drive(uint8_t drive)
{
    power_on();
    if (drive >= DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    current_drive = drive;
    std::error_code ec;
    fs::current_path(resolve(split_components(current_directories[drive])), ec);
    return 0;
}

int dos_current_directory(uint8_t drive, char* buffer)
{
    power_on();
    int d = drive == 0 ? current_drive : drive - 1;
    if (d >= DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    std::snprintf(buffer, DOS_DIRECTORY_MAX, "%s", current_directories[d].c_str());
    return 0;
}

int dos_change_directory(const char* path)
{
    std::string rest;
    int drive = split_drive(path, rest);
    std::vector<std::string> parts = absolute_components(path);
    fs::path target = resolve(parts);
    std::error_code ec;
    if (!fs::is_directory(target, ec))
        return DOS_ERR_PATH_NOT_FOUND;
    std::string joined;
    for (const std::string& part : split_components(target.string()))
        joined += (joined.empty() ? "" : "\\") + part;
    if (joined.size() >= DOS_DIRECTORY_MAX)
        return DOS_ERR_PATH_NOT_FOUND;
    current_directories[drive] = joined;
    if (drive == current_drive)
        fs::current_path(target, ec);
    return 0;
}

int dos_disk_space(uint8_t drive, DiskSpace& space)
{
    power_on();
    int d = drive == 0 ? current_drive : drive - 1;
    if (d >= DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    std::error_code ec;
    fs::space_info info = fs::space(resolve(split_components(current_directories[d])), ec);
    space = ec ? fat_geometry(0, 0) : fat_geometry(info.capacity, info.available);
    return 0;
}

int dos_delete(const char* path)
{
    std::error_code ec;
    fs::path target = host_path(path);
    if (!fs::is_regular_file(target, ec))
        return DOS_ERR_FILE_NOT_FOUND;
    return fs::remove(target, ec) ? 0 : DOS_ERR_ACCESS_DENIED;
}

// The host's rename replaces an existing target in one step, so a file rewritten through a
// temporary copy is never missing or half-written. The copy takes over the old file's owner
// and mode first; where it cannot, the old file stays as it is.
int dos_rename(const char* from, const char* to)
{
    std::error_code ec;
    fs::path source = host_path(from);
    fs::path target = host_path(to);
    if (!fs::exists(source, ec))
        return DOS_ERR_FILE_NOT_FOUND;
    if (fs::is_regular_file(target, ec) &&
        !the_host().take_file_access(source.string(), target.string()))
        return DOS_ERR_ACCESS_DENIED;
    fs::rename(source, target, ec);
    return ec ? DOS_ERR_ACCESS_DENIED : 0;
}

int dos_create(const char* path, uint16_t, int& handle)
{
    return open_host_file(path, "w+b", handle);
}

// A new file is the program's own work file: made by this call, readable by its owner only.
int dos_create_new(const char* path, uint16_t, int& handle)
{
    return open_host_file(path, "w+bx", handle);
}

// DOS makes the name up from the clock; here it comes from a random source, so that no one can
// put a file or a link under it beforehand.
int dos_create_unique(char* directory, size_t size, uint16_t attributes, int& handle)
{
    size_t length = std::strlen(directory);
    if (length + UNIQUE_NAME_SIZE > size)
        return DOS_ERR_PATH_NOT_FOUND;
    std::random_device source;
    int error = DOS_ERR_FILE_EXISTS;
    for (int attempt = 0; attempt < UNIQUE_NAME_ATTEMPTS && error == DOS_ERR_FILE_EXISTS;
         ++attempt) {
        std::snprintf(directory + length, UNIQUE_NAME_SIZE, "%08X", unsigned(source()));
        error = dos_create_new(directory, attributes, handle);
    }
    if (error)
        directory[length] = 0;
    return error;
}

int dos_open(const char* path, uint8_t access, int& handle)
{
    const char* modes[] = {"rb", "r+b", "r+b"};
    return open_host_file(path, modes[access % 3], handle);
}

int dos_close(int handle)
{
    power_on();
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].open)
        return DOS_ERR_INVALID_HANDLE;
    if (handles[handle].file)
        std::fclose(handles[handle].file);
    handles[handle] = {};
    return 0;
}

int dos_read(int handle, void* buffer, uint16_t count, uint16_t& done)
{
    power_on();
    done = 0;
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].open)
        return DOS_ERR_INVALID_HANDLE;
    if (!handles[handle].file)
        return 0; // the door reads no standard input
    done = uint16_t(std::fread(buffer, 1, count, handles[handle].file));
    return std::ferror(handles[handle].file) ? DOS_ERR_ACCESS_DENIED : 0;
}

int dos_write(int handle, const void* data, uint16_t count, uint16_t& done)
{
    power_on();
    done = 0;
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].open)
        return DOS_ERR_INVALID_HANDLE;
    std::string_view text(static_cast<const char*>(data), count);
    if (handle == STDOUT_HANDLE || handle == STDERR_HANDLE) {
        handle == STDOUT_HANDLE ? the_host().write_stdout(text) : the_host().write_stderr(text);
        done = count;
        return 0;
    }
    if (!handles[handle].file)
        return DOS_ERR_ACCESS_DENIED;
    if (count == 0)
        return cut_at_position(handles[handle]);
    std::FILE* f = handles[handle].file;
    std::fseek(f, 0, SEEK_CUR); // a write may follow a read on the same handle
    done = uint16_t(std::fwrite(data, 1, count, f));
    return (std::fflush(f) != 0 || done != count) ? DOS_ERR_ACCESS_DENIED : 0;
}

int dos_seek(int handle, int32_t offset, uint8_t origin, uint32_t& position)
{
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].file)
        return DOS_ERR_INVALID_HANDLE;
    const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    std::FILE* f = handles[handle].file;
    if (origin > 2 || std::fseek(f, offset, whence[origin]) != 0)
        return DOS_ERR_ACCESS_DENIED;
    position = uint32_t(std::ftell(f));
    return 0;
}

int dos_device_information(int handle, uint16_t& information)
{
    power_on();
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].open)
        return DOS_ERR_INVALID_HANDLE;
    information = handles[handle].information;
    return 0;
}

// Files, the console and the memory manager's device always take output.
int dos_output_ready(int handle, bool& ready)
{
    power_on();
    if (handle < 0 || handle >= HANDLE_COUNT || !handles[handle].open)
        return DOS_ERR_INVALID_HANDLE;
    ready = true;
    return 0;
}

// ---- Streams ----

struct DosFile {
    int handle = -1;
    bool text = true;
    bool append = false;
    bool error = false;
    bool end = false;
    int pushed = -1; // one byte read ahead while looking for the LF of a CR LF pair
};

namespace {

int raw_getc(DosFile* file)
{
    if (file->pushed >= 0) {
        int c = file->pushed;
        file->pushed = -1;
        return c;
    }
    uint8_t byte = 0;
    uint16_t done = 0;
    if (dos_read(file->handle, &byte, 1, done) != 0)
        file->error = true;
    return done == 1 ? byte : EOF;
}

int stream_getc(DosFile* file)
{
    if (file->end)
        return EOF;
    int c = raw_getc(file);
    if (file->text && c == CTRL_Z)
        c = EOF;
    if (file->text && c == '\r') {
        int next = raw_getc(file);
        if (next == '\n')
            c = '\n';
        else if (next != EOF)
            file->pushed = next;
    }
    if (c == EOF)
        file->end = true;
    return c;
}

bool stream_write(DosFile* file, const char* data, size_t size)
{
    if (file->append) {
        uint32_t position = 0;
        dos_seek(file->handle, 0, 2, position);
    }
    std::string out;
    out.reserve(size + size / 8);
    for (size_t i = 0; i < size; ++i) {
        if (file->text && data[i] == '\n')
            out += '\r';
        out += data[i];
    }
    for (size_t at = 0; at < out.size();) {
        uint16_t chunk = uint16_t(std::min<size_t>(out.size() - at, 0x8000));
        uint16_t done = 0;
        if (dos_write(file->handle, out.data() + at, chunk, done) != 0 || done != chunk) {
            file->error = true;
            return false;
        }
        at += chunk;
    }
    return true;
}

} // namespace

DosFile* dos_fopen(const char* path, const char* mode)
{
    bool plus = std::strchr(mode, '+') != nullptr;
    int handle = -1;
    int error = 0;
    switch (mode[0]) {
    case 'r':
        error = dos_open(path, plus ? OPEN_READ_WRITE : OPEN_READ, handle);
        break;
    case 'w':
        error = dos_create(path, 0, handle);
        break;
    case 'a':
        error = dos_open(path, OPEN_READ_WRITE, handle);
        if (error == DOS_ERR_FILE_NOT_FOUND)
            error = dos_create(path, 0, handle);
        break;
    default:
        return nullptr;
    }
    return error ? nullptr : dos_fdopen(handle, mode);
}

DosFile* dos_fdopen(int handle, const char* mode)
{
    DosFile* file = new DosFile;
    file->handle = handle;
    file->text = std::strchr(mode, 'b') == nullptr;
    file->append = mode[0] == 'a';
    return file;
}

// The console device is the Linux terminal or whatever the BBS made of standard output, where
// a line ends in LF alone: these two streams pass text through untranslated.
DosFile* dos_stdout()
{
    static DosFile out{STDOUT_HANDLE, false};
    return &out;
}

DosFile* dos_stderr()
{
    static DosFile err{STDERR_HANDLE, false};
    return &err;
}

int dos_fclose(DosFile* file)
{
    if (!file)
        return EOF;
    int result = (dos_close(file->handle) == 0 && !file->error) ? 0 : EOF;
    delete file;
    return result;
}

char* dos_fgets(char* buffer, int size, DosFile* file)
{
    if (size <= 0)
        return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = stream_getc(file);
        if (c == EOF)
            break;
        buffer[n++] = char(c);
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    return n > 0 ? buffer : nullptr;
}

int dos_fputs(const char* text, DosFile* file)
{
    return stream_write(file, text, std::strlen(text)) ? 0 : EOF;
}

size_t dos_fread(void* buffer, size_t size, size_t count, DosFile* file)
{
    if (size == 0)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t total = size * count, n = 0;
    for (; n < total; ++n) {
        int c = stream_getc(file);
        if (c == EOF)
            break;
        out[n] = uint8_t(c);
    }
    return n / size;
}

size_t dos_fwrite(const void* data, size_t size, size_t count, DosFile* file)
{
    if (size == 0 || count == 0)
        return 0;
    return stream_write(file, static_cast<const char*>(data), size * count) ? count : 0;
}

int dos_fseek(DosFile* file, long offset, int origin)
{
    uint32_t position = 0;
    file->pushed = -1;
    file->end = false;
    return dos_seek(file->handle, int32_t(offset), uint8_t(origin), position) == 0 ? 0 : -1;
}

long dos_ftell(DosFile* file)
{
    uint32_t position = 0;
    if (dos_seek(file->handle, 0, 1, position) != 0)
        return -1;
    return long(position) - (file->pushed >= 0 ? 1 : 0);
}

int dos_fflush(DosFile*)
{
    return 0;
}

int dos_ferror(DosFile* file)
{
    return file->error ? 1 : 0;
}

int dos_fileno(DosFile* file)
{
    return file->handle;
}

} // namespace vpc
