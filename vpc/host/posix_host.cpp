// PosixHost. While the console owns the terminal, whatever the door writes to standard output
// or standard error is held back and written out once the terminal is given back, so that a
// critical error is read on a clean screen and never garbles the console. Child programs are
// run by the child runner with the console handed over. A hang-up (SIGHUP) is the loss of every
// line's carrier, and so is an order to end (SIGTERM, or SIGINT from a keyboard), whether a
// child runs or not; after an order to end the process ends by that same signal once the door
// has written its files back and the lines are as the BBS handed them over. A hang-up that only
// the sysop's terminal going away explains (the console reports it, a caller still has carrier)
// leaves the door running headless.
//
// A console on a socket is headless until a sysop attaches: the socket is one more descriptor
// the wait polls, so a door nobody watches costs what a headless one does. A sysop who
// attaches is drawn the whole screen as it stands; one who detaches, or whose client stops
// reading, leaves it headless again, and the session goes on as if nothing had happened.

#include "vpc/host/posix_host.h"

#include "vpc/host/child_runner.h"
#include "vpc/host/console.h"
#include "vpc/host/console_relay.h"
#include "vpc/host/console_socket.h"
#include "vpc/host/helpers.h"
#include "vpc/host/line.h"
#include "vpc/host/resident.h"
#include "vpc/host/system_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vpc {

namespace {

using namespace host;

constexpr int64_t LINE_CHECK_US = 1000;
constexpr int64_t SECONDS_PER_MINUTE = 60;

// Noted by the handlers, taken by the host at its next call: how many hang-ups came, and the
// last order to end.
volatile sig_atomic_t hang_ups = 0;
volatile sig_atomic_t order_to_end = 0;

void (*process_end_handler)(int status) = nullptr;

void note_signal(int number)
{
    if (number == SIGHUP)
        hang_ups = hang_ups + 1;
    else
        order_to_end = number;
}

// A terminal or line whose far end has gone reads as hung up for ever: it is no input to wait on.
bool reports_hang_up(short revents)
{
    return revents & (POLLHUP | POLLERR | POLLNVAL);
}

bool terminal_hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && reports_hang_up(p.revents);
}

constexpr const char* CONTROLLING_TERMINAL = "/dev/tty";
constexpr const char* NO_TERMINAL = "/dev/null";
constexpr const char* COMMAND_INTERPRETER = "vpc-command";

// The door's own interpreter, the one it keeps resident.
std::string command_interpreter()
{
    std::string looked_in;
    return find_helper(COMMAND_INTERPRETER, looked_in);
}

class PosixHost : public Host {
public:
    // A far end that goes away shows as a write error on the line, never as SIGPIPE.
    bool open(const Settings& settings, std::string& error)
    {
        signal(SIGPIPE, SIG_IGN);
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
        struct sigaction noted = {};
        noted.sa_handler = note_signal;
        for (int number : {SIGHUP, SIGTERM, SIGINT})
            sigaction(number, &noted, nullptr);
        return log_.open(settings.log, error) && open_child_log(settings, error) &&
               open_console(settings, error);
    }

    int64_t now_ms() override
    {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
    }

    // The offset changes only when the clocks go forward or back, and they do so on a whole
    // minute: within the minute last asked about, the offset found for it holds. Every BIOS
    // tick read asks, and so the zone is looked up once a minute rather than each time.
    int utc_offset_seconds(int64_t epoch_seconds) override
    {
        int64_t minute =
            epoch_seconds / SECONDS_PER_MINUTE - (epoch_seconds % SECONDS_PER_MINUTE < 0);
        if (minute == offset_minute_)
            return offset_seconds_;
        std::time_t t = std::time_t(epoch_seconds);
        std::tm local{};
        localtime_r(&t, &local);
        offset_minute_ = minute;
        offset_seconds_ = int(local.tm_gmtoff);
        return offset_seconds_;
    }

    void console_present(const ScreenImage& screen) override
    {
        if (console_socket_ && screen.cells != nullptr) {
            std::copy_n(screen.cells, SCREEN_BYTES, screen_.begin());
            presented_ = screen;
            presented_.cells = screen_.data();
        }
        if (console())
            console_->present(screen);
        if (console_ && console_->client_stalled())
            lose_console();
    }

    std::optional<uint16_t> console_key() override
    {
        return console() ? console_->read_key() : std::nullopt;
    }

    bool console_shown() override { return console() != nullptr; }

    void console_bell() override
    {
        if (console())
            console_->bell();
    }

    void write_stdout(std::string_view text) override { emit(1, text); }
    void write_stderr(std::string_view text) override { emit(2, text); }
    void write_log(LogSeverity severity, std::string_view text) override
    {
        log_.write(severity, text);
    }

    bool line_bound(int port) override { return line(port) != nullptr; }

    bool line_open(int port, const std::string& form, std::string& error) override
    {
        if (port < 0 || port >= PORT_COUNT || lines_[port]) {
            error = "the port has a line already";
            return false;
        }
        lines_[port] = Line::open(form, error);
        if (lines_[port] && console_ && !console_socket_ &&
            line_is_sysops_terminal(console_setting_))
            give_up_console(); // the caller's line: no console is drawn on it
        return lines_[port] != nullptr;
    }

    // The virtual PC looks at its lines at every safe point; the lines themselves are asked
    // at most once a millisecond, and at once when a wait saw something happen on them.
    size_t line_read(int port, uint8_t* buffer, size_t size) override
    {
        Line* l = line(port);
        if (l && !unread_[port].empty())
            return take_unread(port, buffer, size);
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
        watches_[port].next_unsent_us = 0;
        return taken;
    }

    bool line_carrier(int port) override
    {
        Line* l = line(port);
        if (!l || hung_up())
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
        watches_[port].mode_set = false;
    }

    void line_set_rate(int port, uint32_t bps) override
    {
        if (!line(port))
            return;
        line(port)->set_rate(bps);
        watches_[port].mode_set = true;
    }

    // The port is opened after every child, and the line's mode set again by each call that
    // programs it: once is enough until a child has had the line or DTR has moved.
    void line_restore_mode(int port) override
    {
        if (!line(port) || std::exchange(watches_[port].mode_set, true))
            return;
        line(port)->restore_mode();
    }

    bool line_has_wire(int port) override { return line(port) && line(port)->has_wire(); }
    // The line is asked at most once a millisecond, as for its input, and at once after a write.
    size_t line_unsent(int port) override
    {
        Line* l = line(port);
        if (!l)
            return 0;
        LineWatch& watch = watches_[port];
        if (watch.due_for_unsent())
            watch.unsent = l->unsent();
        return watch.unsent;
    }

    void wait_for_input(int timeout_ms) override
    {
        std::vector<pollfd> fds;
        if (console()) {
            fds.push_back({console_->input_fd(), POLLIN, 0});
            if (auto deadline = console_->escape_deadline_ms())
                timeout_ms = std::min(timeout_ms, std::max(0, *deadline));
        }
        const size_t listener = fds.size();
        if (console_socket_)
            fds.push_back({console_socket_->listen_fd(), POLLIN, 0});
        if (console_ && console_->output_fd() >= 0)
            fds.push_back({console_->output_fd(), POLLOUT, 0});
        for (const std::vector<uint8_t>& unread : unread_)
            if (!unread.empty())
                timeout_ms = 0;
        std::vector<int> ports;
        for (int port = 0; port < PORT_COUNT; ++port) {
            if (watches_[port].gone)
                continue;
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
        if (console_ && listener > 0 && reports_hang_up(fds[0].revents))
            lose_console();
        if (console_socket_)
            serve_console_socket(fds[listener].revents);
        size_t first_line = fds.size() - ports.size();
        for (size_t i = 0; i < ports.size(); ++i) {
            LineWatch& watch = watches_[ports[i]];
            if (fds[first_line + i].revents)
                watch.stirred();
            watch.gone |= reports_hang_up(fds[first_line + i].revents);
        }
    }

    bool hung_up() override
    {
        take_signals();
        return hung_up_;
    }

    ChildResult run_child(const ChildRequest& request) override
    {
        if (console())
            console_->suspend();
        release_held_output();
        ChildLines lines{};
        for (int port = 0; port < PORT_COUNT; ++port)
            lines[port] = line(port);
        std::unique_ptr<ConsoleRelay> relay = console_relay();
        ChildStreams streams{child_terminal(relay.get()), child_log_, relay.get()};
        for (LineWatch& watch : watches_)
            watch.mode_set = false;
        ChildRun run = run_child_program(request, lines, streams, resident_);
        for (int port = 0; port < PORT_COUNT; ++port)
            unread_[port].insert(unread_[port].end(), run.unread[port].begin(),
                                 run.unread[port].end());
        if (run.ending_signal != 0)
            hung_up_ = true;
        if (run.ending_signal != 0 && run.ending_signal != SIGHUP)
            ending_signal_ = run.ending_signal;
        if (console_ && relay && relay->reported_size())
            console_->report_client_size(*relay->reported_size());
        relay.reset();
        if (console_)
            console_->resume();
        return run.result;
    }

    // A console on a socket lends a child a pty, whether a sysop is attached or attaches
    // while it runs or not.
    std::unique_ptr<ConsoleRelay> console_relay()
    {
        if (!console_socket_)
            return nullptr;
        const int connection = console_ ? console_->client_connection() : -1;
        const WindowSize size =
            console_ ? console_->client_size() : WindowSize{SCREEN_ROWS, SCREEN_COLUMNS};
        return ConsoleRelay::open(connection, size, console_socket_->listen_fd(),
                                  [this] { return attach_sysop(true); });
    }

    // The console's terminal is the child's. On a socket, that is the pty the console lends
    // it; without one the child has nothing (its standard streams on /dev/null): the door's
    // own may be the caller's line, never to be handed to a program for the sysop.
    std::string child_terminal(const ConsoleRelay* relay) const
    {
        if (console_socket_)
            return relay ? relay->terminal() : NO_TERMINAL;
        return console_ ? console_device_ : "";
    }

    // A sysop connecting is attached, or told why not; what waits for an attached client goes
    // on to it, and a client that has stopped reading is let go.
    void serve_console_socket(short listener_events)
    {
        if (listener_events & POLLIN)
            attach_sysop(false);
        if (!console_)
            return;
        console_->send_output();
        if (console_->client_stalled())
            lose_console();
    }

    // The connection of a sysop let in, or -1. While a child has the console (`lent`), he is
    // drawn the screen once it ends.
    int attach_sysop(bool lent)
    {
        if (console_ && terminal_hung_up(console_->input_fd()))
            lose_console(); // the last one left while a child had the console
        const int connection = console_socket_->accept_sysop(console_ != nullptr);
        if (connection < 0)
            return -1;
        std::string why;
        console_ = Console::attach(connection, lent, why);
        if (!console_) {
            ConsoleSocket::refuse(connection, "The console cannot be drawn: " + why);
            return -1;
        }
        if (presented_.cells != nullptr)
            console_->present(presented_);
        return connection;
    }

    // The sysop's terminal went away (its far end closed): the door goes on headless, as with
    // VPC_CONSOLE=none, instead of being woken by the dead terminal over and over.
    void lose_console()
    {
        give_up_console();
        hang_up_owed_ = console_is_controlling_;
    }

    void give_up_console()
    {
        console_.reset();
        release_held_output();
    }

    // The lines go back to the BBS as it handed them over, for it to go on with its caller.
    void shutdown() override
    {
        console_pending_ = false;
        console_.reset();
        console_socket_.reset();
        release_held_output();
        for (auto& l : lines_)
            if (l)
                l->hand_back();
        if (ending_signal_) {
            signal(ending_signal_, SIG_DFL);
            raise(ending_signal_);
        }
    }

    [[noreturn]] void end_process(int code) override
    {
        shutdown();
        std::exit(code);
    }

private:
    Line* line(int port) { return port >= 0 && port < PORT_COUNT ? lines_[port].get() : nullptr; }

    void take_signals()
    {
        if (order_to_end) {
            ending_signal_ = order_to_end;
            hung_up_ = true;
        }
        if (hang_ups_taken_ == hang_ups)
            return;
        hang_ups_taken_ = hang_ups;
        if (!hang_up_is_the_consoles())
            hung_up_ = true;
    }

    // The kernel hangs up the controlling terminal's session when the terminal goes away: when
    // that terminal is the console's and a caller still has carrier, the hang-up is the
    // sysop's terminal's, not the caller's. It explains one hang-up; another is the BBS's.
    bool hang_up_is_the_consoles()
    {
        if (console_ && terminal_hung_up(console_->input_fd()))
            lose_console();
        if (!std::exchange(hang_up_owed_, false))
            return false;
        for (const auto& l : lines_)
            if (l && l->carrier())
                return true;
        return false;
    }

    // Every child's standard error is appended to the log the sysop named, kept open from boot
    // so that a log that cannot be written is known before any caller is served.
    bool open_child_log(const Settings& settings, std::string& error)
    {
        if (settings.child_log.empty())
            return true;
        child_log_ = open_log_file(settings.child_log);
        if (child_log_ < 0)
            error = "vpc: VPC_CHILD_LOG=" + settings.child_log + ": " + std::strerror(errno);
        return child_log_ >= 0;
    }

    size_t take_unread(int port, uint8_t* buffer, size_t size)
    {
        std::vector<uint8_t>& unread = unread_[port];
        size_t n = std::min(size, unread.size());
        std::copy(unread.begin(), unread.begin() + n, buffer);
        unread.erase(unread.begin(), unread.begin() + n);
        return n;
    }

    // A console the sysop named is taken at boot, so that one he cannot have stops the door
    // before any caller is served. The default one is taken when it is first needed, by then
    // the drop file has bound the caller's line, which may be the very terminal (a DOOR32.SYS
    // naming the door's own standard input or output): then there is none.
    bool open_console(const Settings& settings, std::string& error)
    {
        std::string wanted = settings.console;
        if (wanted.rfind(CONSOLE_SOCKET_PREFIX, 0) == 0)
            return open_console_socket(wanted, settings.console_group, error);
        if (!settings.console_group.empty()) {
            error = "vpc: VPC_CONSOLE_GROUP=" + settings.console_group +
                    ": only a console on a socket (VPC_CONSOLE=socket:PATH) has a group";
            return false;
        }
        console_setting_ = (wanted.empty() || wanted == "tty") ? "" : wanted;
        if (wanted == "none")
            return true;
        if (wanted.empty()) {
            console_pending_ = true;
            return true;
        }
        std::string why;
        if (!start_console(why) && !line_is_sysops_terminal(console_setting_)) {
            error = "vpc: VPC_CONSOLE=" + wanted + ": " + why;
            return false;
        }
        return true;
    }

    // The console, taken now if it is still to be.
    Console* console()
    {
        if (std::exchange(console_pending_, false)) {
            std::string why;
            start_console(why); // no terminal to be had: run headless
        }
        return console_.get();
    }

    bool start_console(std::string& why)
    {
        if (line_is_sysops_terminal(console_setting_))
            return false;
        console_ = Console::open(console_setting_, why);
        console_device_ = console_setting_.empty() ? CONTROLLING_TERMINAL : console_setting_;
        console_is_controlling_ =
            console_ && terminal_device_of(console_->input_fd()) != 0 &&
            terminal_device_of(console_->input_fd()) == device_of_path(CONTROLLING_TERMINAL);
        return console_ != nullptr;
    }

    bool open_console_socket(const std::string& wanted, const std::string& group,
                             std::string& error)
    {
        std::string why;
        console_socket_ =
            ConsoleSocket::open(wanted.substr(CONSOLE_SOCKET_PREFIX.size()), group, why);
        if (!console_socket_)
            error = "vpc: VPC_CONSOLE=" + wanted + ": " + why;
        return console_socket_ != nullptr;
    }

    // A line on the terminal the console would use, or on the door's own standard streams
    // when the console is left to its default, is the caller's: no console is drawn on it.
    bool line_is_sysops_terminal(const std::string& console_device) const
    {
        std::vector<dev_t> sysops{
            device_of_path(console_device.empty() ? CONTROLLING_TERMINAL : console_device.c_str())};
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

    static dev_t device_of_path(const char* path)
    {
        int fd = ::open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 0;
        dev_t device = terminal_device_of(fd);
        ::close(fd);
        return device;
    }

    void emit(int fd, std::string_view text)
    {
        if (console_ && !console_socket_) {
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

    // When a line was last asked for input and for its carrier.
    struct LineWatch {
        int64_t next_read_us = 0;
        int64_t next_carrier_us = 0;
        int64_t next_unsent_us = 0;
        size_t unsent = 0;
        bool readable = false;
        bool carrier = false;
        bool full = false;     // the last write left bytes behind
        bool gone = false;     // its far end hung up: never waited on again
        bool mode_set = false; // the session's mode, set since the last child or DTR change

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
        bool due_for_unsent() { return due(next_unsent_us); }
        void stirred()
        {
            readable = true;
            next_carrier_us = 0;
        }
    };

    std::array<std::unique_ptr<Line>, PORT_COUNT> lines_;
    std::array<LineWatch, PORT_COUNT> watches_;
    std::string console_setting_; // the terminal VPC_CONSOLE names; empty: the controlling one
    std::string console_device_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<ConsoleSocket> console_socket_;
    std::array<uint8_t, SCREEN_BYTES> screen_{};  // the last screen presented, for a sysop
    ScreenImage presented_{nullptr, 0, 0, false}; // attaching to a console on a socket
    bool console_pending_ = false;                // the default console, not taken yet
    std::vector<std::pair<int, std::string>> held_;
    std::array<std::vector<uint8_t>, PORT_COUNT> unread_; // what a relay's child never took
    int child_log_ = -1;
    SystemLog log_;
    ResidentInterpreter resident_{command_interpreter()};
    bool hung_up_ = false;  // every line has lost its carrier
    int ending_signal_ = 0; // the order to end that the process ends by
    sig_atomic_t hang_ups_taken_ = 0;
    bool console_is_controlling_ = false;
    bool hang_up_owed_ = false;         // the console went away: a hang-up of its own will follow
    int64_t offset_minute_ = INT64_MIN; // the minute whose offset from UTC is known
    int offset_seconds_ = 0;
};

} // namespace

namespace host {

std::unique_ptr<Host> make_posix_host(const Settings& settings, std::string& error)
{
    auto host = std::make_unique<PosixHost>();
    if (!host->open(settings, error))
        return nullptr;
    return host;
}

void log_failed_start(const std::vector<std::string>& environment, std::string_view text)
{
    LogForm form;
    std::string why;
    for (const std::string& variable : environment)
        if (variable.rfind("VPC_LOG=", 0) == 0 && !parse_log_form(variable.substr(8), form, why))
            form = LogForm{};
    SystemLog log;
    if (!log.open(form, why) && !log.open(LogForm{}, why))
        return;
    log.write(LogSeverity::Error, text);
}

void at_process_end(void (*handler)(int status))
{
    process_end_handler = handler;
    on_exit([](int status, void*) { process_end_handler(status); }, nullptr);
}

std::vector<std::string> process_environment()
{
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        environment.emplace_back(*e);
    return environment;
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

} // namespace vpc
