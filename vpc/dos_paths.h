// DOS paths on the host file system: the drive table with each drive's current directory, drive
// prefixes, either slash, and components matched against the host directory without regard to
// case. The file services of dos_files.h and the program loader find their host files here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vpc {

constexpr size_t DOS_DIRECTORY_MAX = 64; // AH=47h's buffer: 63 characters and the NUL

void paths_boot(); // the drives as DOS comes up: C: current, in the host working directory
// The environment as the door sees it: a variable naming a host directory too deep for DOS
// names it as C:\ and its joined short name. After paths_boot.
std::vector<std::string> join_deep_directories(const std::vector<std::string>& environment);
// A value of that environment as the host knows it: a joined name back to the host directory.
std::string host_value(std::string_view value);

// The host path a DOS path stands for: each existing component found without regard to case.
std::string host_path(const char* dos_path);
// The same with what finding it told of it, so that the caller need not look again.
struct HostFile {
    std::string path;
    bool in_directory = false;           // the directory it is or would be in exists
    std::filesystem::file_status status; // not_found when there is no such file
    uintmax_t size = 0;                  // of a regular file
    int64_t written_seconds = 0;         // last written, since 1970 UTC
};
HostFile host_file(const char* dos_path);
int path_drive(const char* dos_path);        // the drive a path names, 0 = A
std::string path_name(const char* dos_path); // its last component; empty for a root
std::string
host_current_directory(uint8_t drive); // behind a drive's current one: 0 = current, 1 = A
bool same_ignoring_case(std::string_view a, std::string_view b);

uint8_t dos_current_drive();                            // INT 21h AH=19h: 0 = A
int dos_select_drive(uint8_t drive);                    // INT 21h AH=0Eh
int dos_current_directory(uint8_t drive, char* buffer); // INT 21h AH=47h: 64-byte buffer
int dos_change_directory(const char* path);             // INT 21h AH=3Bh

} // namespace vpc
