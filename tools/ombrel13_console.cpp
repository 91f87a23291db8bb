// ombrel13-console: attaches the sysop's terminal to a door's console socket. The terminal is
// put raw, so every key reaches the door as the terminal sends it (Alt as ESC and the key);
// the door's screen comes back as the terminal stream it would draw on a terminal of its own.
// The client tells the door its terminal's size in xterm's own report of its text area, once
// the door draws its screen and whenever the window changes while it does: never while a
// program the door runs has the terminal, whose keys the report would join, nor to a door that
// refuses the client, which would then close on a report it never read. Ctrl-] detaches; the door
// ending detaches too. Either way the terminal is left as it was found.
//
//   ombrel13-console PATH
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int EXIT_DETACHED = 0;
constexpr int EXIT_CANNOT_ATTACH = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_DOOR_CLOSED = 3;
constexpr char DETACH_KEY = 0x1D; // Ctrl-]
constexpr size_t CHUNK = 4096;

const char* const USAGE = "usage: ombrel13-console PATH\n"
                          "Attaches this terminal to the console of the door whose VPC_CONSOLE "
                          "is socket:PATH;\nCtrl-] detaches. See ombrel13-console(1).\n";
const char* const VERSION = "ombrel13-console (Ombrel 1.3)\n";

// What the door's drawing (for xterm-256color) may leave on the terminal when the connection
// ends under it: attributes and a hidden cursor, and the alternate screen it may have entered.
constexpr std::string_view UNDO_DRAWING = "\x1b[0m\x1b[?25h";
constexpr std::string_view ENTER_ALTERNATE = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALTERNATE = "\x1b[?1049l";

volatile sig_atomic_t window_changed = 1; // the door is owed the size from the start
volatile sig_atomic_t told_to_end = 0;

void note_window_changed(int)
{
    window_changed = 1;
}

void note_end(int)
{
    told_to_end = 1;
}

// Whether the door's stream has left the terminal on its alternate screen, a sequence split
// between two reads included: the door's own drawing is on it, and a program the door runs
// for the sysop is not.
class AlternateScreenWatch {
public:
    void see(std::string_view bytes)
    {
        const std::string text = tail_ + std::string(bytes);
        const size_t entered = text.rfind(ENTER_ALTERNATE);
        const size_t left = text.rfind(LEAVE_ALTERNATE);
        if (entered != std::string::npos || left != std::string::npos)
            on_ = entered != std::string::npos && (left == std::string::npos || entered > left);
        tail_ = text.substr(text.size() - std::min(text.size(), ENTER_ALTERNATE.size() - 1));
    }
    bool on() const { return on_; }

private:
    std::string tail_;
    bool on_ = false;
};

AlternateScreenWatch alternate_screen;

void complain(const std::string& message)
{
    std::fprintf(stderr, "ombrel13-console: %s\n", message.c_str());
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

std::string why_not(const std::string& path, int error)
{
    std::string why = "cannot attach to " + path + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM)
        why += " (only the door's own user, or its console group, may attach)";
    if (error == ECONNREFUSED || error == ENOENT)
        why += " (no door is running with its console there)";
    return why;
}

int connect_to(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        complain(path + ": a socket path is at most " +
                 std::to_string(sizeof address.sun_path - 1) + " bytes long");
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        complain(why_not(path, errno));
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// xterm's report of its text area: ESC [ 8 ; rows ; columns t.
bool report_size(int terminal, int door)
{
    winsize size{};
    if (ioctl(terminal, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return true;
    return write_all(door, "\x1b[8;" + std::to_string(size.ws_row) + ";" +
                               std::to_string(size.ws_col) + "t");
}

// The sysop's keys go to the door up to the detach key; false once he has detached or the
// door's end refuses them.
bool pass_keys(int terminal, int door, bool& detached)
{
    char keys[CHUNK];
    const ssize_t got = ::read(terminal, keys, sizeof keys);
    if (got <= 0)
        return got < 0 && errno == EINTR;
    const std::string_view typed(keys, size_t(got));
    const size_t detach = typed.find(DETACH_KEY);
    detached = detach != std::string_view::npos;
    return write_all(door, typed.substr(0, detach)) && !detached;
}

bool pass_screen(int door, int terminal)
{
    char screen[CHUNK];
    const ssize_t got = ::read(door, screen, sizeof screen);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0)
        return false;
    alternate_screen.see(std::string_view(screen, size_t(got)));
    return write_all(terminal, std::string_view(screen, size_t(got)));
}

// Carries keys and screen until the sysop detaches, the door closes or a signal ends it.
int attached(int door)
{
    const int terminal = STDIN_FILENO;
    sigset_t held;
    sigset_t waiting;
    sigemptyset(&held);
    for (int number : {SIGWINCH, SIGTERM, SIGHUP})
        sigaddset(&held, number);
    sigprocmask(SIG_BLOCK, &held, &waiting);
    sigdelset(&waiting, SIGWINCH);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGHUP);
    bool detached = false;
    bool open = true;
    while (open && !told_to_end) {
        if (window_changed && alternate_screen.on()) {
            window_changed = 0;
            open = report_size(terminal, door);
        }
        pollfd fds[] = {{terminal, POLLIN, 0}, {door, POLLIN, 0}};
        if (ppoll(fds, 2, nullptr, &waiting) < 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            open = pass_keys(terminal, door, detached);
        if (open && fds[1].revents & (POLLIN | POLLHUP | POLLERR))
            open = pass_screen(door, STDOUT_FILENO);
    }
    return detached || told_to_end ? EXIT_DETACHED : EXIT_DOOR_CLOSED;
}

void catch_signals()
{
    struct sigaction on_window {};
    on_window.sa_handler = note_window_changed;
    sigemptyset(&on_window.sa_mask);
    sigaction(SIGWINCH, &on_window, nullptr);
    struct sigaction on_end {};
    on_end.sa_handler = note_end;
    sigemptyset(&on_end.sa_mask);
    sigaction(SIGTERM, &on_end, nullptr);
    sigaction(SIGHUP, &on_end, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view argument = argc == 2 ? argv[1] : "";
    if (argument == "--help" || argument == "--version") {
        std::fputs(argument == "--help" ? USAGE : VERSION, stdout);
        return EXIT_DETACHED;
    }
    if (argument.empty() || argument[0] == '-') {
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    const std::string path = argv[1];
    const int terminal = STDIN_FILENO;
    termios saved{};
    if (!isatty(terminal) || tcgetattr(terminal, &saved) != 0) {
        complain("standard input is not a terminal to attach");
        return EXIT_CANNOT_ATTACH;
    }
    const int door = connect_to(path);
    if (door < 0)
        return EXIT_CANNOT_ATTACH;
    catch_signals();
    std::printf("ombrel13-console: attached to %s; press Ctrl-] to detach.\n", path.c_str());
    std::fflush(stdout);
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSADRAIN, &raw);
    const int outcome = attached(door);
    write_all(STDOUT_FILENO, UNDO_DRAWING);
    if (alternate_screen.on())
        write_all(STDOUT_FILENO, LEAVE_ALTERNATE);
    tcsetattr(terminal, TCSADRAIN, &saved);
    ::close(door);
    if (outcome == EXIT_DOOR_CLOSED)
        std::printf("\nombrel13-console: the door closed its console at %s.\n", path.c_str());
    else
        std::printf("ombrel13-console: detached from %s.\n", path.c_str());
    return outcome;
}
