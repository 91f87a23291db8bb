// DOS files and disks on the host file system: the disk transfer area and find-first, handles,
// free space and device information. Paths and drives are in dos_paths.h, the C library's
// streams over the handles in dos_streams.h.
#pragma once

#include "vpc/dos_paths.h"
#include "vpc/dos_streams.h"

#include <cstddef>
#include <cstdint>

namespace vpc {

constexpr int DOS_ERR_FILE_NOT_FOUND = 2;
constexpr int DOS_ERR_PATH_NOT_FOUND = 3;
constexpr int DOS_ERR_TOO_MANY_FILES = 4;
constexpr int DOS_ERR_ACCESS_DENIED = 5;
constexpr int DOS_ERR_INVALID_HANDLE = 6;
constexpr int DOS_ERR_INVALID_DRIVE = 15;
constexpr int DOS_ERR_NO_MORE_FILES = 18;
constexpr int DOS_ERR_FILE_EXISTS = 80;
constexpr int DRIVE_COUNT = 26;

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;

// The 43-byte find block that find-first leaves in the disk transfer area.
constexpr size_t FIND_BLOCK_SIZE = 43;
constexpr size_t FIND_ATTRIBUTE = 21; // byte
constexpr size_t FIND_TIME = 22;      // word, DOS packed time
constexpr size_t FIND_DATE = 24;      // word, DOS packed date
constexpr size_t FIND_SIZE = 26;      // dword
constexpr size_t FIND_NAME = 30;      // 13 bytes, NUL-terminated

uint8_t* dos_get_dta();                                         // INT 21h AH=2Fh
void dos_set_dta(uint8_t* dta);                                 // INT 21h AH=1Ah
int dos_find_first(const char* path, uint16_t attributes);      // INT 21h AH=4Eh: 0 or DOS error
int dos_get_attributes(const char* path, uint16_t& attributes); // INT 21h AX=4300h

int dos_delete(const char* path);                 // INT 21h AH=41h
int dos_rename(const char* from, const char* to); // INT 21h AH=56h

// Handles: INT 21h AH=3Ch create, 5Bh create new, 3Dh open, 3Eh close, 3Fh read, 40h write
// (of no bytes: the file ends at the handle's position), 42h seek. Each returns 0 or a DOS error.
constexpr uint8_t OPEN_READ = 0, OPEN_WRITE = 1, OPEN_READ_WRITE = 2;
constexpr int STDIN_HANDLE = 0, STDOUT_HANDLE = 1, STDERR_HANDLE = 2;
constexpr uint8_t SEEK_FROM_START = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2;
int dos_create(const char* path, uint16_t attributes, int& handle);
int dos_create_new(const char* path, uint16_t attributes, int& handle);
// INT 21h AH=5Ah: a new file under a name of 8 hex digits made up in `directory` (empty, a
// drive, or ending in '\'), which the name is appended to; `size` is the buffer's.
constexpr size_t UNIQUE_NAME_SIZE = 13;
int dos_create_unique(char* directory, size_t size, uint16_t attributes, int& handle);
int dos_open(const char* path, uint8_t access, int& handle);
int dos_close(int handle);
int dos_read(int handle, void* buffer, uint16_t count, uint16_t& done);
int dos_write(int handle, const void* data, uint16_t count, uint16_t& done);
int dos_seek(int handle, int32_t offset, uint8_t origin, uint32_t& position);

// INT 21h AX=4400h: the device information word; bit 7 set for a device, else the file's drive
// in bits 0-5. AX=4407h: whether the handle is ready for output.
constexpr uint16_t DEVICE_INFO_IS_DEVICE = 0x0080;
int dos_device_information(int handle, uint16_t& information);
int dos_output_ready(int handle, bool& ready);

// INT 21h AH=36h for drive 0 (the current one), 1 = A, ...: the free space of the host file
// system under the drive's current directory, in 512-byte sectors and clusters of a FAT disk.
struct DiskSpace {
    uint16_t sectors_per_cluster = 0, free_clusters = 0, bytes_per_sector = 0, total_clusters = 0;
};
int dos_disk_space(uint8_t drive, DiskSpace& space);

} // namespace vpc
