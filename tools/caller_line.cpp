// Setting up the caller's line. For a door the caller starts itself, a pty pair is the null
// modem: the caller keeps the master, the door gets the slave, already raw as a serial line is,
// so nothing the caller sends is echoed or translated. The caller also holds the slave open, so
// the master never reports a hang-up merely because the door has not opened its end yet.
#include "tools/caller_line.h"

#include "tools/child_process.h"
#include "tools/fd_io.h"
#include "tools/program_search.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Applies to each address tried, not to the whole call: a host with three unresponsive addresses
// can take 30 seconds.
constexpr int CONNECT_TIMEOUT_MS = 10'000;
// The longest hang_up waits for a door to end by itself before stopping it.
constexpr int HANG_UP_GRACE_MS = 3'000;

// Reads errno, so it must be called before anything else, such as close, can change it.
std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Sets eight data bits, no parity and one stop bit and leaves the speed alone. CLOCAL makes the
// line ignore the modem control signals, and CREAD turns the receiver on.
bool make_raw(int fd)
{
    termios modes{};
    if (tcgetattr(fd, &modes) != 0)
        return false;
    cfmakeraw(&modes);
    modes.c_cflag &= ~(CSTOPB | PARENB);
    modes.c_cflag |= CS8 | CLOCAL | CREAD;
    return tcsetattr(fd, TCSANOW, &modes) == 0;
}

// Quotes have no meaning here: an argument written as "a b" becomes two words, each with one quote
// mark. Runs of blanks count as one, and a blank command gives an empty list, which run_door
// refuses.
std::vector<std::string> split_on_blanks(const std::string& command)
{
    std::istringstream words(command);
    std::vector<std::string> result;
    for (std::string word; words >> word;)
        result.push_back(word);
    return result;
}

// The door runs in its own directory, so a relative program path is taken from ours first.
std::optional<std::string> door_program(const std::string& name)
{
    // A bare name is looked up on the search path, as a shell would do. A name with a slash is
    // made absolute by realpath, which also fails if the file does not exist.
    if (name.find('/') == std::string::npos)
        return find_on_path({name});
    char resolved[PATH_MAX] = {};
    if (realpath(name.c_str(), resolved) == nullptr || !is_executable_file(resolved))
        return std::nullopt;
    return std::string(resolved);
}

// Returns the master, which the caller then owns, and fills in slave_path; on failure it returns
// -1 with error set and nothing left open.
int open_pty_master(std::string& slave_path, std::string& error)
{
    // Close-on-exec keeps the master out of the door. A copy held there would keep the pty alive
    // after the caller closes its own, and the hang-up would not happen.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = system_error("cannot create a pty");
        if (master >= 0)
            close(master);
        return -1;
    }
    char name[PATH_MAX] = {};
    if (ptsname_r(master, name, sizeof name) != 0) {
        error = system_error("cannot name the pty");
        close(master);
        return -1;
    }
    slave_path = name;
    return master;
}

// Returns a connected socket, still non-blocking, or -1 with errno telling why.
int connect_with_timeout(const addrinfo& address)
{
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
    if (fd < 0)
        return -1;
    if (connect(fd, address.ai_addr, address.ai_addrlen) == 0)
        return fd;
    pollfd waiting{fd, POLLOUT, 0};
    int failure = errno;
    if (failure == EINPROGRESS && poll(&waiting, 1, CONNECT_TIMEOUT_MS) == 1) {
        // A socket turns writable when the attempt ends, whether well or badly. SO_ERROR tells
        // which: it overwrites failure with 0 on success or with the error, such as ECONNREFUSED.
        socklen_t length = sizeof failure;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    } else if (failure == EINPROGRESS) {
        failure = ETIMEDOUT;
    }
    if (failure != 0) {
        close(fd);
        // Put back after close, which may have changed errno, because connect_tcp builds its
        // message from it.
        errno = failure;
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<CallerLine> CallerLine::run_door(const DoorLaunch& launch, std::string& error)
{
    const std::vector<std::string> words = split_on_blanks(launch.command);
    const std::optional<std::string> program =
        words.empty() ? std::nullopt : door_program(words[0]);
    if (!program) {
        error = "cannot find the door program '" + launch.command + "'";
        return nullptr;
    }
    std::string slave_path;
    const int master = open_pty_master(slave_path, error);
    if (master < 0)
        return nullptr;
    // From here the line owns the master, and soon the slave, so each early return below closes
    // them through the destructor.
    std::unique_ptr<CallerLine> line(new CallerLine(master));
    line->slave_fd_ = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios modes{};
    // The modes are read before make_raw can change them. With as_terminal the slave keeps them,
    // so the door finds an ordinary cooked terminal.
    if (line->slave_fd_ < 0 || tcgetattr(line->slave_fd_, &modes) != 0 ||
        (!launch.as_terminal && !make_raw(line->slave_fd_)) || !make_non_blocking(master)) {
        error = system_error("cannot set up the pty " + slave_path);
        return nullptr;
    }
    ChildSpec door{.path = *program,
                   .arguments = words,
                   .environment = launch.environment,
                   .directory = launch.directory};
    door.own_process_group = true;
    if (launch.as_terminal) {
        // Kept for terminal_mode_kept to compare against. It is set only on this path, so the
        // other kinds of line have no mode to report.
        line->handed_modes_ = modes;
        door.terminal_fd = line->slave_fd_;
        line->door_pid_ = spawn_child(door, error);
        return line->door_pid_ > 0 ? std::move(line) : nullptr;
    }
    if (std::getenv("VPC_CONSOLE") == nullptr) {
        // The caller's own report goes to the terminal; a door drawing its console there
        // would garble it.
        door.environment.insert(door.environment.begin(), "VPC_CONSOLE=none");
    }
    // The door learns its serial port from this variable: "fd:5" if the slave is descriptor 5 and
    // is passed on, otherwise the path of the slave for the door to open itself.
    door.environment.push_back("VPC_COM1=" + (launch.pass_descriptor
                                                  ? "fd:" + std::to_string(line->slave_fd_)
                                                  : slave_path));
    if (launch.pass_descriptor)
        door.inherited_fds.push_back(line->slave_fd_);
    // Keeps the door from reading the caller's own standard input. The caller's copy of the
    // descriptor is closed once the door has been spawned.
    door.input_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    line->door_pid_ = spawn_child(door, error);
    close(door.input_fd);
    return line->door_pid_ > 0 ? std::move(line) : nullptr;
}

std::optional<bool> CallerLine::terminal_mode_kept() const
{
    termios now{};
    // No answer if the door was not given the pty as its terminal, or if the slave is already
    // closed; hence this has to be called before hang_up.
    if (!handed_modes_ || tcgetattr(slave_fd_, &now) != 0)
        return std::nullopt;
    const termios& was = *handed_modes_;
    return now.c_iflag == was.c_iflag && now.c_oflag == was.c_oflag && now.c_cflag == was.c_cflag &&
           now.c_lflag == was.c_lflag &&
           std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(was.c_cc));
}

std::unique_ptr<CallerLine> CallerLine::open_device(const std::string& device, std::string& error)
{
    // Without O_NONBLOCK, opening a serial device can block until a carrier appears. O_NOCTTY
    // keeps the device from becoming the caller's controlling terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = system_error("cannot open " + device);
        return nullptr;
    }
    std::unique_ptr<CallerLine> line(new CallerLine(fd));
    // Something that is not a terminal, such as a FIFO, has no modes to set and is used as it is.
    if (isatty(fd) && !make_raw(fd)) {
        error = system_error("cannot set " + device + " to raw 8N1");
        return nullptr;
    }
    return line;
}

std::unique_ptr<CallerLine> CallerLine::connect_tcp(const std::string& address, std::string& error)
{
    // Splitting at the last colon lets an IPv6 host keep its own: "::1:2323" gives host "::1" and
    // port "2323". An empty host or port is refused.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        error = "'" + address + "' is not HOST:PORT";
        return nullptr;
    }
    const std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int failure = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); failure != 0) {
        error = "cannot resolve " + address + ": " + gai_strerror(failure);
        return nullptr;
    }
    int fd = -1;
    // Tries the addresses in the order the resolver gave them and stops at the first that
    // connects. The family is left open in the hints, so IPv4 and IPv6 addresses can both be among
    // them.
    for (const addrinfo* candidate = found; candidate != nullptr && fd < 0;
         candidate = candidate->ai_next)
        fd = connect_with_timeout(*candidate);
    freeaddrinfo(found);
    if (fd < 0) {
        error = system_error("cannot connect to " + address);
        return nullptr;
    }
    return std::unique_ptr<CallerLine>(new CallerLine(fd));
}

CallerLine::~CallerLine()
{
    // Ends a door that is still running, without the grace time. After an explicit hang_up there
    // is nothing left to do, because the descriptors are -1 and the status is known.
    hang_up(false);
}

// Gives nullopt while the door runs and when there is no door. Once known, the status is kept and
// the child is not asked again, since a process's exit status can be collected only once.
std::optional<int> CallerLine::door_status()
{
    if (!door_status_ && door_pid_ > 0)
        door_status_ = child_exit_status(door_pid_);
    return door_status_;
}

std::optional<int> CallerLine::hang_up(bool give_door_time)
{
    // The line is closed before any waiting, because losing the line is what tells the door to
    // leave. Setting each descriptor to -1 makes a second call harmless.
    for (int* fd : {&fd_, &slave_fd_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (door_pid_ > 0 && !door_status() && give_door_time)
        door_status_ = wait_for_child(door_pid_, HANG_UP_GRACE_MS);
    // Reached by a door that outlasted its grace time or was given none. A door that has already
    // ended keeps the status it left with.
    if (door_pid_ > 0 && !door_status())
        door_status_ = stop_child(door_pid_);
    return door_status_;
}
