// PosixHost. While the console owns the terminal, whatever the door writes to standard output
// or standard error is held back and written out once the terminal is given back, so that a
// critical error is read on a clean screen and never garbles the console.
//
// A child program is run as system() runs one: the door ignores the keyboard's interrupt and
// quit signals until it has ended, and the child starts with them at their defaults. Its
// standard streams are the console's terminal when the door has one. It inherits the lines as
// blocking descriptors, as a BBS hands a line to a program, and the door takes non-blocking
// reads back afterwards; the terminal's foreground goes back to the door too, in case an
// interactive shell left its own process group there.

#include "vpc/host/posix_host.h"

#include "vpc/boot.h"
#include "vpc/fossil.h"
#include "vpc/host/console.h"
#include "vpc/host/helpers.h"
#include "vpc/host/line.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vpc {

namespace {

using namespace host;

constexpr int64_t LINE_CHECK_US = 1000;
constexpr size_t RELAY_CHUNK = 4096;     // bytes moved through a child's relay at a time
constexpr int RELAY_WAIT_MS = 20;        // the longest a relay waits for either side
constexpr int CHILD_STOP_WAIT_MS = 1000; // how long a child is given for each stop signal

volatile sig_atomic_t ending_signal = 0; // a hang-up or termination that came during a child

void note_ending_signal(int number)
{
    ending_signal = number;
}

// A hang-up from the terminal or the BBS means the caller is gone: every line loses its carrier,
// so the door ends as it does when a modem drops the line, writing the drop file back.
volatile sig_atomic_t hung_up = 0;

void note_hang_up(int)
{
    hung_up = 1;
}

constexpr const char* CONTROLLING_TERMINAL = "/dev/tty";
constexpr const char* COMMAND_INTERPRETER = "vpc-command";

class PosixHost : public Host {
public:
    // A far end that goes away shows as a write error on the line, never as SIGPIPE.
    bool open(const Settings& settings, std::string& error)
    {
        signal(SIGPIPE, SIG_IGN);
        struct sigaction hangup = {};
        hangup.sa_handler = note_hang_up;
        sigaction(SIGHUP, &hangup, nullptr);
        for (int port = 0; port < PORT_COUNT; ++port) {
            if (settings.lines[port].empty())
                continue;
            std::string why;
            lines_[port] = Line::open(settings.lines[port], why);
            if (!lines_[port]) {
                error = "vpc: VPC_COM" + std::to_string(port + 1) + "=" + settings.lines[port] +
                        ": " + why;
                return false;
            }
        }
        return open_console(settings, error);
    }

    int64_t now_ms() override
    {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }

    int utc_offset_seconds(int64_t epoch_seconds) override
    {
        std::time_t t = std::time_t(epoch_seconds);
        std::tm local{};
        localtime_r(&t, &local);
        return int(local.tm_gmtoff);
    }

    void console_present(const ScreenImage& screen) override
    {
        if (console_)
            console_->present(screen);
    }

    std::optional<uint16_t> console_key() override
    {
        return console_ ? console_->read_key() : std::nullopt;
    }

    bool console_shown() override { return console_ != nullptr; }

    void console_bell() override
    {
        if (console_)
            console_->bell();
    }

    void write_stdout(std::string_view text) override { emit(1, text); }
    void write_stderr(std::string_view text) override { emit(2, text); }

    bool line_bound(int port) override { return line(port) != nullptr; }

    bool line_open(int port, const std::string& form, std::string& error) override
    {
        if (port < 0 || port >= PORT_COUNT || lines_[port]) {
            error = "the port has a line already";
            return false;
        }
        lines_[port] = Line::open(form, error);
        return lines_[port] != nullptr;
    }

    // The virtual PC looks at its lines at every safe point; the lines themselves are asked
    // at most once a millisecond, and at once when a wait saw something happen on them.
    size_t line_read(int port, uint8_t* buffer, size_t size) override
    {
        Line* l = line(port);
        if (!l || !watches_[port].due_for_read())
            return 0;
        size_t got = l->read(buffer, size);
        watches_[port].readable = got == size; // a full read may have left more behind
        return got;
    }

    // A line that took less than it was offered is full: a wait listens for room on it too.
    size_t line_write(int port, const uint8_t* data, size_t size) override
    {
        if (!line(port))
            return size;
        size_t taken = line(port)->write(data, size);
        watches_[port].full = taken < size;
        return taken;
    }

    bool line_carrier(int port) override
    {
        Line* l = line(port);
        if (!l || hung_up)
            return false;
        LineWatch& watch = watches_[port];
        if (watch.due_for_carrier())
            watch.carrier = l->carrier();
        return watch.carrier;
    }

    void line_set_dtr(int port, bool on) override
    {
        if (!line(port))
            return;
        line(port)->set_dtr(on);
        watches_[port].stirred();
    }

    void line_set_rate(int port, uint32_t bps) override
    {
        if (line(port))
            line(port)->set_rate(bps);
    }

    void line_restore_mode(int port) override
    {
        if (line(port))
            line(port)->restore_mode();
    }

    bool line_has_wire(int port) override { return line(port) && line(port)->has_wire(); }
    size_t line_unsent(int port) override { return line(port) ? line(port)->unsent() : 0; }

    void wait_for_input(int timeout_ms) override
    {
        std::vector<pollfd> fds;
        if (console_) {
            fds.push_back({console_->input_fd(), POLLIN, 0});
            if (auto deadline = console_->escape_deadline_ms())
                timeout_ms = std::min(timeout_ms, std::max(0, *deadline));
        }
        std::vector<int> ports;
        for (int port = 0; port < PORT_COUNT; ++port) {
            if (line(port) && line(port)->read_fd() >= 0) {
                fds.push_back({line(port)->read_fd(), POLLIN, 0});
                ports.push_back(port);
            }
            if (line(port) && watches_[port].full && line(port)->write_fd() >= 0) {
                fds.push_back({line(port)->write_fd(), POLLOUT, 0});
                ports.push_back(port);
            }
        }
        if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
            return;
        if (console_ && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
            lose_console();
        size_t first_line = fds.size() - ports.size();
        for (size_t i = 0; i < ports.size(); ++i)
            if (fds[first_line + i].revents)
                watches_[ports[i]].stirred();
    }

    ChildResult run_child(const ChildRequest& request) override
    {
        if (console_)
            console_->suspend();
        release_held_output();
        set_lines_blocking(true);
        open_relays();
        ChildResult result = spawn_and_wait(request);
        close_relays();
        set_lines_blocking(false);
        if (console_) {
            take_terminal_foreground(console_->input_fd());
            console_->resume();
        }
        return result;
    }

    // The sysop's terminal went away (its far end closed): the door goes on headless, as with
    // VPC_CONSOLE=none, instead of being woken by the dead terminal over and over.
    void lose_console()
    {
        console_.reset();
        release_held_output();
    }

    // The lines go back to the BBS as it handed them over, for it to go on with its caller.
    void shutdown() override
    {
        console_.reset();
        release_held_output();
        for (auto& l : lines_)
            if (l)
                l->hand_back();
    }

    [[noreturn]] void end_process(int code) override
    {
        shutdown();
        std::exit(code);
    }

private:
    Line* line(int port) { return port >= 0 && port < PORT_COUNT ? lines_[port].get() : nullptr; }

    bool open_console(const Settings& settings, std::string& error)
    {
        std::string wanted = settings.console;
        std::string device = (wanted.empty() || wanted == "tty") ? "" : wanted;
        if (wanted == "none" || line_is_sysops_terminal(device))
            return true;
        std::string why;
        console_ = Console::open(device, why);
        console_device_ = device.empty() ? CONTROLLING_TERMINAL : device;
        if (!console_ && !wanted.empty()) {
            error = "vpc: VPC_CONSOLE=" + wanted + ": " + why;
            return false;
        }
        return true; // no terminal to be had: run headless
    }

    // A line on the terminal the console would use, or on the door's own standard streams
    // when the console is left to its default, is the caller's: no console is drawn on it.
    bool line_is_sysops_terminal(const std::string& console_device) const
    {
        std::vector<dev_t> sysops;
        int terminal =
            ::open(console_device.empty() ? CONTROLLING_TERMINAL : console_device.c_str(),
                   O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (terminal >= 0) {
            sysops.push_back(terminal_device_of(terminal));
            ::close(terminal);
        }
        if (console_device.empty())
            for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
                sysops.push_back(terminal_device_of(stream));
        for (const auto& l : lines_)
            if (l && l->terminal_device() != 0 &&
                std::find(sysops.begin(), sysops.end(), l->terminal_device()) != sysops.end())
                return true;
        return false;
    }

    static dev_t terminal_device_of(int fd)
    {
        struct stat st {};
        return isatty(fd) && fstat(fd, &st) == 0 ? st.st_rdev : 0;
    }

    void emit(int fd, std::string_view text)
    {
        if (console_) {
            held_.push_back({fd, std::string(text)});
            return;
        }
        while (!text.empty()) {
            ssize_t n = ::write(fd, text.data(), text.size());
            if (n <= 0)
                return;
            text.remove_prefix(size_t(n));
        }
    }

    void release_held_output()
    {
        std::vector<std::pair<int, std::string>> held;
        held.swap(held_);
        for (auto& [fd, text] : held)
            emit(fd, text);
    }

    // The child inherits the lines: each line's descriptor stays open across exec and the
    // child is told which it is through VPC_COMn=fd:N.
    std::vector<std::string> child_environment(const ChildRequest& request)
    {
        std::vector<std::string> environment;
        for (const std::string& s : request.environment)
            if (!(s.size() > 8 && s.rfind("VPC_COM", 0) == 0 && s[8] == '='))
                environment.push_back(s);
        for (int port = 0; port < PORT_COUNT; ++port)
            if (int fd = child_line_fd(port); fd >= 0)
                environment.push_back("VPC_COM" + std::to_string(port + 1) +
                                      "=fd:" + std::to_string(fd));
        return environment;
    }

    // What the child is handed as the line of `port`: the line itself, or its relay's end.
    int child_line_fd(int port) const
    {
        for (const ChildRelay& relay : relays_)
            if (relay.port == port)
                return relay.child_end;
        const Line* l = lines_[port].get();
        return l ? l->child_fd() : -1;
    }

    // A child cannot speak telnet: it gets one end of a socket pair, and the door carries the
    // bytes between the other end and the line, with the telnet escapes, while it runs.
    void open_relays()
    {
        for (int port = 0; port < PORT_COUNT; ++port) {
            int ends[2];
            if (!line(port) || !line(port)->needs_relay() ||
                socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
                continue;
            fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
            relays_.push_back({port, ends[0], ends[1]});
        }
    }

    void close_child_ends()
    {
        for (ChildRelay& relay : relays_)
            if (relay.child_end >= 0)
                ::close(std::exchange(relay.child_end, -1));
    }

    void close_relays()
    {
        close_child_ends();
        for (ChildRelay& relay : relays_)
            ::close(relay.door_end);
        relays_.clear();
    }

    // Moves what is waiting each way through every relay; true when anything moved.
    bool pump_relays()
    {
        bool moved = false;
        for (const ChildRelay& relay : relays_) {
            Line& l = *lines_[relay.port];
            uint8_t buffer[RELAY_CHUNK];
            ssize_t n = ::read(relay.door_end, buffer, sizeof buffer);
            if (n > 0)
                moved |= l.write(buffer, size_t(n)) > 0;
            size_t got = l.read(buffer, sizeof buffer);
            for (size_t done = 0; done < got;) {
                ssize_t w = ::write(relay.door_end, buffer + done, got - done);
                if (w <= 0) {
                    pollfd room{relay.door_end, POLLOUT, 0};
                    if (poll(&room, 1, RELAY_WAIT_MS) <= 0)
                        break;
                    continue;
                }
                done += size_t(w);
            }
            moved |= got > 0;
        }
        return moved;
    }

    // Waits for the child, carrying its relays' bytes meanwhile, and then what it wrote last.
    int wait_for_child(pid_t pid)
    {
        int status = 0;
        for (;;) {
            if (ending_signal)
                return stop_child(pid);
            pid_t ended = waitpid(pid, &status, relays_.empty() ? 0 : WNOHANG);
            if (ended == pid || (ended < 0 && errno != EINTR))
                break;
            if (ended == 0 && !pump_relays()) {
                std::vector<pollfd> fds;
                for (const ChildRelay& relay : relays_) {
                    fds.push_back({relay.door_end, POLLIN, 0});
                    fds.push_back({lines_[relay.port]->read_fd(), POLLIN, 0});
                }
                poll(fds.data(), fds.size(), RELAY_WAIT_MS);
            }
        }
        while (pump_relays()) {
        }
        return status;
    }

    // Asks the child to stop, then tells it, then kills it, with a moment for each.
    static int stop_child(pid_t pid)
    {
        int status = 0;
        for (int number : {SIGHUP, SIGTERM, SIGKILL}) {
            kill(pid, number);
            for (int waited_ms = 0; waited_ms < CHILD_STOP_WAIT_MS; waited_ms += RELAY_WAIT_MS) {
                if (waitpid(pid, &status, WNOHANG) == pid)
                    return status;
                usleep(RELAY_WAIT_MS * 1000);
            }
        }
        waitpid(pid, &status, 0);
        return status;
    }

    void set_lines_blocking(bool blocking)
    {
        for (auto& l : lines_) {
            int fd = l ? l->child_fd() : -1;
            int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
            if (flags >= 0)
                fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
        }
    }

    static void take_terminal_foreground(int fd)
    {
        if (fd < 0 || !isatty(fd))
            return;
        struct sigaction ignore = {};
        struct sigaction previous = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTTOU, &ignore, &previous);
        tcsetpgrp(fd, getpgrp());
        sigaction(SIGTTOU, &previous, nullptr);
    }

    // The keyboard's interrupt and quit keys are the child's while it runs. A hang-up or an
    // order to end that reaches the door meanwhile is passed on to the child, and then comes to
    // the door as it would have: a hang-up as the loss of the carrier, an order to end as its end.
    ChildResult spawn_and_wait(const ChildRequest& request)
    {
        struct sigaction ignore = {}, note = {};
        struct sigaction old_interrupt = {}, old_quit = {}, old_hangup = {}, old_terminate = {};
        ignore.sa_handler = SIG_IGN;
        note.sa_handler = note_ending_signal; // no SA_RESTART: the wait must hear of it
        ending_signal = 0;
        sigaction(SIGINT, &ignore, &old_interrupt);
        sigaction(SIGQUIT, &ignore, &old_quit);
        sigaction(SIGHUP, &note, &old_hangup);
        sigaction(SIGTERM, &note, &old_terminate);
        ChildResult result = fork_and_wait(request);
        sigaction(SIGINT, &old_interrupt, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGHUP, &old_hangup, nullptr);
        sigaction(SIGTERM, &old_terminate, nullptr);
        if (ending_signal)
            raise(ending_signal);
        return result;
    }

    static std::vector<char*> pointers_to(const std::vector<std::string>& texts)
    {
        std::vector<char*> pointers;
        for (const std::string& text : texts)
            pointers.push_back(const_cast<char*>(text.c_str()));
        pointers.push_back(nullptr);
        return pointers;
    }

    // The console is the child's CON: its standard streams, as a DOS child's are. A door
    // without a console hands on its own.
    int open_child_terminal() const
    {
        if (!console_)
            return -1;
        return ::open(console_device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    ChildResult fork_and_wait(const ChildRequest& request)
    {
        std::vector<std::string> environment = child_environment(request);
        std::vector<char*> argv = pointers_to(request.arguments);
        std::vector<char*> envp = pointers_to(environment);
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return {false, errno, 0, 0};
        int terminal = open_child_terminal();
        pid_t pid = fork();
        if (pid == 0)
            exec_child(request.program, argv.data(), envp.data(), terminal, report[1]);
        int fork_error = errno;
        if (terminal >= 0)
            ::close(terminal);
        close_child_ends();
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            return {false, fork_error, 0, 0};
        }
        int exec_error = 0;
        ssize_t got = ::read(report[0], &exec_error, sizeof exec_error);
        ::close(report[0]);
        int status = wait_for_child(pid);
        if (got == sizeof exec_error)
            return {false, exec_error, 0, 0};
        if (WIFSIGNALED(status))
            return {true, 0, 0, WTERMSIG(status)};
        return {true, 0, WEXITSTATUS(status), 0};
    }

    [[noreturn]] void exec_child(const std::string& program, char** argv, char** envp, int terminal,
                                 int report)
    {
        for (int stream = STDIN_FILENO; terminal >= 0 && stream <= STDERR_FILENO; ++stream)
            dup2(terminal, stream);
        for (int port = 0; port < PORT_COUNT; ++port)
            if (int fd = child_line_fd(port); fd >= 0)
                fcntl(fd, F_SETFD, 0);
        for (int number : {SIGPIPE, SIGINT, SIGQUIT})
            signal(number, SIG_DFL);
        execve(program.c_str(), argv, envp);
        int error = errno;
        ssize_t ignored = ::write(report, &error, sizeof error);
        (void)ignored;
        _exit(127);
    }

    // When a line was last asked for input and for its carrier.
    struct LineWatch {
        int64_t next_read_us = 0;
        int64_t next_carrier_us = 0;
        bool readable = false;
        bool carrier = false;
        bool full = false; // the last write left bytes behind

        static int64_t now_us()
        {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
        }
        bool due(int64_t& next)
        {
            int64_t now = now_us();
            if (now < next)
                return false;
            next = now + LINE_CHECK_US;
            return true;
        }
        bool due_for_read() { return due(next_read_us) || std::exchange(readable, false); }
        bool due_for_carrier() { return due(next_carrier_us); }
        void stirred()
        {
            readable = true;
            next_carrier_us = 0;
        }
    };

    std::array<std::unique_ptr<Line>, PORT_COUNT> lines_;
    std::array<LineWatch, PORT_COUNT> watches_;
    std::string console_device_;
    std::unique_ptr<Console> console_;
    std::vector<std::pair<int, std::string>> held_;
    struct ChildRelay {
        int port;
        int door_end;
        int child_end;
    };
    std::vector<ChildRelay> relays_;
};

// A program that returns from main ends through the C library's exit: the door's exit
// handlers run first, with the console still up; what the serial ports still hold goes out,
// as the hardware would have sent it after the program; then the terminal is given back.
void at_process_exit()
{
    run_exit_handlers();
    serial_finish_sending();
    the_host().shutdown();
}

} // namespace

namespace host {

std::unique_ptr<Host> make_posix_host(const Settings& settings, std::string& error)
{
    auto host = std::make_unique<PosixHost>();
    if (!host->open(settings, error))
        return nullptr;
    return host;
}

std::vector<std::string> dos_environment(const std::vector<std::string>& linux_environment,
                                         std::string* missing_helper)
{
    std::vector<std::string> environment;
    bool comspec = false;
    for (std::string variable : linux_environment) {
        if (variable.rfind("PATH=", 0) == 0)
            for (size_t i = 5; i < variable.size(); ++i)
                if (variable[i] == ':')
                    variable[i] = ';';
        comspec |= variable.rfind("COMSPEC=", 0) == 0;
        environment.push_back(variable);
    }
    if (comspec)
        return environment;
    std::string looked_in;
    std::string interpreter = find_helper(COMMAND_INTERPRETER, looked_in);
    if (interpreter.empty() && missing_helper)
        *missing_helper = std::string("vpc: the command interpreter ") + COMMAND_INTERPRETER +
                          " is not in " + looked_in + ", so no program can be run\n";
    environment.push_back("COMSPEC=" + (interpreter.empty() ? COMMAND_INTERPRETER : interpreter));
    return environment;
}

} // namespace host

bool boot_from_process_environment(std::string& error)
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    Settings settings;
    if (!read_settings(environment, settings, error))
        return false;
    std::unique_ptr<Host> host = host::make_posix_host(settings, error);
    if (!host)
        return false;
    std::string missing_helper;
    std::vector<std::string> dos = host::dos_environment(environment, &missing_helper);
    if (!missing_helper.empty())
        host->write_stderr(missing_helper);
    boot(std::move(host), settings, dos);
    std::atexit(at_process_exit);
    return true;
}

} // namespace vpc
