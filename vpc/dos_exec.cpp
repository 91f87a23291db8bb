// The environment block and program execution. The door's environment block is the one its
// prefix names; a child gets a copy of it, or the block the caller built, turned back into a
// Linux environment (PATH's ';' becomes ':', a joined deep directory its host path again). The
// child is a host process: its name is the DOS path of the program, its arguments the command
// tail split at blanks with double quotes grouping, and while it runs the console and the lines
// are its.
//
// The lines are hardware the child drives itself. Before it starts, what the program wrote to
// the ports leaves the UARTs and the FOSSIL's buffer, as a real chip would have sent it within
// milliseconds; once it has ended, what the far end sent and the child left unread is gone, as
// it would have been lost in the UART's overrun while no driver listened.

#include "vpc/dos_exec.h"

#include "vpc/bios_video.h"
#include "vpc/boot.h"
#include "vpc/dos_files.h"
#include "vpc/dos_memory.h"
#include "vpc/dos_paths.h"
#include "vpc/fossil.h"
#include "vpc/uart.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace vpc {

namespace {

constexpr uint8_t TERMINATED_NORMALLY = 0;
constexpr uint8_t TERMINATED_BY_CTRL_C = 1;
constexpr int64_t MS_PER_SECOND = 1000;

uint16_t last_return_code = 0;
int watched_port = -1;
int32_t time_limit_seconds = 0;
bool last_child_overran = false;

// A deep directory the door knows by its joined name goes to the child as the host path.
std::string linux_variable(const std::string& variable)
{
    size_t equals = variable.find('=');
    if (equals == std::string::npos)
        return variable;
    std::string converted = variable.substr(0, equals + 1);
    converted += host_value(std::string_view(variable).substr(equals + 1));
    if (converted.rfind("PATH=", 0) != 0)
        return converted;
    for (size_t i = 5; i < converted.size(); ++i)
        if (converted[i] == ';')
            converted[i] = ':';
    return converted;
}

int dos_error_of(int error)
{
    switch (error) {
    case ENOENT:
        return DOS_ERR_FILE_NOT_FOUND;
    case EACCES:
        return DOS_ERR_ACCESS_DENIED;
    case ENOEXEC:
        return DOS_ERR_BAD_FORMAT;
    case E2BIG:
        return DOS_ERR_BAD_ENVIRONMENT;
    default:
        return DOS_ERR_NOT_ENOUGH_MEMORY;
    }
}

void forget_line_input()
{
    for (int port = 0; port < host::PORT_COUNT; ++port)
        uart_purge_received(port);
}

} // namespace

uint16_t environment_segment()
{
    return peek_word(door_psp(), PSP_ENVIRONMENT);
}

std::vector<std::string> environment_strings(uint16_t segment)
{
    std::vector<std::string> strings;
    const char* p = reinterpret_cast<const char*>(far_pointer(segment, 0));
    const char* end = p + ENVIRONMENT_MAX;
    while (p < end && *p) {
        size_t length = strnlen(p, size_t(end - p));
        strings.emplace_back(p, length);
        p += length + 1;
    }
    return strings;
}

const char* dos_getenv(const char* name)
{
    power_on();
    size_t length = std::strlen(name);
    const char* p = reinterpret_cast<const char*>(far_pointer(environment_segment(), 0));
    const char* end = p + ENVIRONMENT_MAX;
    while (p < end && *p) {
        if (std::strncmp(p, name, length) == 0 && p[length] == '=')
            return p + length + 1;
        p += strnlen(p, size_t(end - p)) + 1;
    }
    return nullptr;
}

std::vector<std::string> split_command_tail(const std::string& tail)
{
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : tail) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word)
        words.push_back(word);
    return words;
}

int dos_exec(const char* program, const uint8_t* command_tail, uint16_t environment)
{
    HostFile file = host_file(program);
    if (!std::filesystem::is_regular_file(file.status))
        return DOS_ERR_FILE_NOT_FOUND;
    host::ChildRequest request;
    request.program = file.path;
    request.arguments.push_back(file.path);
    std::string tail(reinterpret_cast<const char*>(command_tail + 1), command_tail[0]);
    for (std::string& word : split_command_tail(tail))
        request.arguments.push_back(word);
    for (const std::string& s :
         environment_strings(environment ? environment : environment_segment()))
        request.environment.push_back(linux_variable(s));
    request.watched_port = std::exchange(watched_port, -1);
    request.time_limit_ms = int64_t(std::exchange(time_limit_seconds, 0)) * MS_PER_SECOND;
    host::ChildResult result;
    serial_finish_sending();
    int error = dos_child_block(program, [&](uint32_t bytes) {
        request.environment.push_back(std::string(CHILD_MEMORY_VARIABLE) + "=" +
                                      std::to_string(bytes));
        result = the_host().run_child(request);
    });
    forget_line_input();
    if (error)
        return error;
    video_redraw();
    if (!result.started)
        return dos_error_of(result.error);
    last_child_overran = result.overran;
    last_return_code = result.signal
                           ? uint16_t(TERMINATED_BY_CTRL_C << 8)
                           : uint16_t((TERMINATED_NORMALLY << 8) | (result.exit_code & 0xFF));
    return 0;
}

void dos_exec_watch(int port, int32_t seconds)
{
    watched_port = port;
    time_limit_seconds = seconds > 0 ? seconds : 0;
}

bool dos_child_overran()
{
    return std::exchange(last_child_overran, false);
}

uint16_t dos_return_code()
{
    uint16_t code = last_return_code;
    last_return_code = 0; // DOS hands the code out once
    return code;
}

} // namespace vpc
