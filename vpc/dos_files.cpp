// DOS files and disks on the host file system: the disk transfer area and find-first with the
// 43-byte find block, handles, deletion and renaming, free space and device information. The
// host file behind every DOS path comes from dos_paths.cpp.

#include "vpc/dos_files.h"

#include "vpc/bios_data.h"
#include "vpc/boot.h"
#include "vpc/ems.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace vpc {

namespace {

constexpr int HANDLE_COUNT = 20;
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

std::array<Handle, HANDLE_COUNT> handles;
uint8_t* dta = nullptr;
std::array<uint8_t, FIND_BLOCK_SIZE> psp_dta{}; // the default DTA, PSP:80h on a real PC

// The DOS packed time and date of a file: 2-second resolution, years from 1980.
struct PackedStamp {
    uint16_t time = 0, date = 0;
};

PackedStamp packed_stamp_of(int64_t written_seconds)
{
    using namespace std::chrono;
    int64_t local = local_seconds(written_seconds);
    sys_days day = floor<days>(sys_seconds(seconds(local)));
    year_month_day date(day);
    hh_mm_ss<seconds> time(seconds(local) - day.time_since_epoch());
    int year = std::max(0, int(date.year()) - 1980);
    PackedStamp packed;
    packed.time = uint16_t((time.hours().count() << 11) | (time.minutes().count() << 5) |
                           (time.seconds().count() / 2));
    packed.date = uint16_t((year << 9) | (unsigned(date.month()) << 5) | unsigned(date.day()));
    return packed;
}

void put_word(uint8_t* p, uint16_t v)
{
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}

// A file with no size of its own (a device, a pipe) shows the largest, as the C++ library's
// file_size tells it.
uint32_t find_size(const HostFile& file)
{
    if (fs::is_directory(file.status))
        return 0;
    return fs::is_regular_file(file.status) ? uint32_t(file.size) : UINT32_MAX;
}

void fill_find_block(uint8_t* block, const HostFile& file)
{
    fs::path path = file.path;
    bool directory = fs::is_directory(file.status);
    PackedStamp stamp = packed_stamp_of(file.written_seconds);
    uint32_t size = find_size(file);
    block[FIND_ATTRIBUTE] = directory ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    put_word(block + FIND_TIME, stamp.time);
    put_word(block + FIND_DATE, stamp.date);
    put_word(block + FIND_SIZE, size & 0xFFFF);
    put_word(block + FIND_SIZE + 2, size >> 16);
    std::memset(block + FIND_NAME, 0, 13);
    std::strncpy(reinterpret_cast<char*>(block + FIND_NAME), path.filename().c_str(), 12);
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
    std::string name = path_name(path);
    return same_ignoring_case(name.substr(0, name.find('.')), device);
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
    HostFile target = host_file(path);
    if (!target.in_directory)
        return DOS_ERR_PATH_NOT_FOUND;
    if (fs::is_directory(target.status))
        return DOS_ERR_ACCESS_DENIED;
    bool create_new = std::strchr(host_mode, 'x') != nullptr;
    std::FILE* f = create_new ? the_host().create_private_file(target.path)
                              : std::fopen(target.path.c_str(), host_mode);
    if (!f) {
        if (errno == ENOENT)
            return DOS_ERR_FILE_NOT_FOUND;
        return errno == EEXIST ? DOS_ERR_FILE_EXISTS : DOS_ERR_ACCESS_DENIED;
    }
    handles[h] = {f, true, uint16_t(path_drive(path)), target.path};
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
    paths_boot();
    for (Handle& h : handles)
        if (h.open && h.file)
            std::fclose(h.file);
    handles = {};
    for (int h = 0; h <= STDERR_HANDLE; ++h)
        handles[h] = {nullptr, true, CONSOLE_INFORMATION, ""};
    psp_dta.fill(0);
    dta = psp_dta.data();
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
    if (path_name(path).empty())
        return DOS_ERR_NO_MORE_FILES;
    HostFile target = host_file(path);
    if (!target.in_directory)
        return DOS_ERR_PATH_NOT_FOUND;
    if (!fs::exists(target.status) ||
        (fs::is_directory(target.status) && !(attributes & ATTR_DIRECTORY)))
        return DOS_ERR_FILE_NOT_FOUND;
    fill_find_block(dta, target);
    return 0;
}

int dos_get_attributes(const char* path, uint16_t& attributes)
{
    HostFile target = host_file(path);
    if (!fs::exists(target.status))
        return DOS_ERR_FILE_NOT_FOUND;
    attributes = fs::is_directory(target.status) ? ATTR_DIRECTORY : ATTR_ARCHIVE;
    return 0;
}

int dos_disk_space(uint8_t drive, DiskSpace& space)
{
    if (drive > DRIVE_COUNT)
        return DOS_ERR_INVALID_DRIVE;
    uintmax_t capacity = 0, available = 0;
    if (!the_host().disk_space(host_current_directory(drive), capacity, available))
        capacity = available = 0;
    space = fat_geometry(capacity, available);
    return 0;
}

int dos_delete(const char* path)
{
    std::error_code ec;
    HostFile target = host_file(path);
    if (!fs::is_regular_file(target.status))
        return DOS_ERR_FILE_NOT_FOUND;
    return fs::remove(target.path, ec) ? 0 : DOS_ERR_ACCESS_DENIED;
}

// The host's rename replaces an existing target in one step, so a file rewritten through a
// temporary copy is never missing or half-written. The copy takes over the old file's owner
// and mode first; where it cannot, the old file stays as it is.
int dos_rename(const char* from, const char* to)
{
    std::error_code ec;
    HostFile source = host_file(from);
    HostFile target = host_file(to);
    if (!fs::exists(source.status))
        return DOS_ERR_FILE_NOT_FOUND;
    if (fs::is_regular_file(target.status) &&
        !the_host().take_file_access(source.path, target.path))
        return DOS_ERR_ACCESS_DENIED;
    fs::rename(source.path, target.path, ec);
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
    std::FILE* f = handles[handle].file;
    std::clearerr(f); // each call answers for itself, as DOS does
    done = uint16_t(std::fread(buffer, 1, count, f));
    return std::ferror(f) ? DOS_ERR_ACCESS_DENIED : 0;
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
    std::clearerr(f);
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
    if (origin > SEEK_FROM_END || std::fseek(f, offset, whence[origin]) != 0)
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

} // namespace vpc
