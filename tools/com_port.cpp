// Resolving VPC_COMn to a descriptor. An inherited descriptor is duplicated rather than used
// directly so that the caller may dup2 it onto standard input or output and close its copy.
#include "tools/com_port.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

// Turns a COM port number into an open descriptor through one environment variable per port,
// looked up again on every query. A port counts as bound when it is in range and its variable is
// not empty. The text is then taken either as fd:N, which gives a duplicate of N, or as an
// absolute path, which is opened. A failure comes back as -1, with the port's name put in front of
// the inner message.
static std::string port_variable(int port)
{
    return "VPC_COM" + std::to_string(port);
}

static std::optional<std::string_view> port_setting(int port)
{
    const char* value = std::getenv(port_variable(port).c_str());
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    // The view points into the environment itself, so it holds only until the variable is changed.
    return std::string_view(value);
}

static std::optional<int> inherited_descriptor(std::string_view setting)
{
    constexpr std::string_view prefix = "fd:";
    if (!setting.starts_with(prefix))
        return std::nullopt;
    setting.remove_prefix(prefix.size());
    int fd = -1;
    const auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), fd);
    // The number must use up the whole text: fd:7 gives 7, while fd:, fd:7x and fd:-1 give nothing
    // and end in open_setting's message about the form.
    if (error != std::errc() || end != setting.data() + setting.size() || fd < 0)
        return std::nullopt;
    return fd;
}

static int open_setting(std::string_view setting, std::string& error)
{
    if (const std::optional<int> fd = inherited_descriptor(setting)) {
        const int copy = fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            error = "descriptor " + std::to_string(*fd) + " is not open: " + std::strerror(errno);
        return copy;
    }
    if (!setting.starts_with("/")) {
        error = "'" + std::string(setting) + "' is neither fd:N nor a device path";
        return -1;
    }
    // O_NOCTTY keeps a terminal device from becoming this process's controlling terminal.
    const int fd = open(std::string(setting).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        error = "cannot open " + std::string(setting) + ": " + std::strerror(errno);
    return fd;
}

bool com_port_is_bound(int port)
{
    // Only the range and the presence of a setting are checked; its form is judged when the port
    // is opened.
    return port >= FIRST_COM_PORT && port <= LAST_COM_PORT && port_setting(port).has_value();
}

std::optional<int> first_bound_com_port()
{
    for (int port = FIRST_COM_PORT; port <= LAST_COM_PORT; ++port)
        if (com_port_is_bound(port))
            return port;
    return std::nullopt;
}

int open_com_port(int port, std::string& error)
{
    if (!com_port_is_bound(port)) {
        error = "COM" + std::to_string(port) + " is not bound to a line (" + port_variable(port) +
                " is not set)";
        return -1;
    }
    const int fd = open_setting(*port_setting(port), error);
    if (fd < 0)
        error = "COM" + std::to_string(port) + ": " + error;
    return fd;
}
