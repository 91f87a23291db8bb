// DOS programs: the environment block that the prefix names at PSP:2Ch, and program load and
// execute (INT 21h AX=4B00h) with its return code (AH=4Dh). A child program is a host process
// given the command tail split into arguments, the environment converted back for Linux, the
// console and the lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vpc {

constexpr int DOS_ERR_BAD_ENVIRONMENT = 10;
constexpr int DOS_ERR_BAD_FORMAT = 11;
constexpr size_t ENVIRONMENT_MAX = 32768; // DOS keeps an environment within 32 KiB

const char* dos_getenv(const char* name); // a variable of the door's environment block
uint16_t environment_segment();           // the block the door's prefix names
std::vector<std::string> environment_strings(uint16_t segment); // NAME=value of a block

// INT 21h AX=4B00h: runs `program` with the command tail (length byte, text, CR) and the
// environment block at `environment` (0: a copy of the door's). Returns 0 or a DOS error.
int dos_exec(const char* program, const uint8_t* command_tail, uint16_t environment);
uint16_t dos_return_code(); // INT 21h AH=4Dh: termination type high, exit code low

// The machine's watch over the next child, which DOS never kept: the caller's port (-1 for
// none), whose carrier going stops the child, and the seconds it may run before it is stopped
// (0 for no bound). It holds for one child.
void dos_exec_watch(int port, int32_t seconds);
bool dos_child_overran(); // the last child was stopped at its bound

// The arguments a command tail splits into: blanks separate, double quotes group.
std::vector<std::string> split_command_tail(const std::string& tail);

} // namespace vpc
