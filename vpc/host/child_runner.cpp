// A child program is run as system() runs one: the door ignores the keyboard's interrupt and
// quit signals until it has ended, and the child starts with them at their defaults. It
// inherits the lines as blocking descriptors, as a BBS hands a line to a program, and the door
// takes non-blocking reads back afterwards; a line it cannot be handed as it is reaches it
// through a relay, pumped here while it runs and, after it ends, until what it wrote is out.
// Its standard streams are the console's terminal when the door has one, whose foreground goes
// back to the door afterwards, in case an interactive shell left its own process group there.
//
// A hang-up or an order to end that reaches the door meanwhile stops the child (hang-up, then
// terminate, then kill), and the run reports it: the wait never blocks past either, so a caller
// who stopped reading cannot keep the door from hearing it.

#include "vpc/host/child_runner.h"

#include "vpc/host/relay.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace vpc::host {

namespace {

constexpr int RELAY_WAIT_MS = 20;        // the longest the wait sleeps between looks
constexpr int CHILD_STOP_WAIT_MS = 1000; // how long a child is given for each stop signal
constexpr size_t LOG_TIME_SIZE = 32;     // "YYYY-MM-DD HH:MM:SS" and room to spare

volatile sig_atomic_t ending_signal = 0;

void note_ending_signal(int number)
{
    ending_signal = number;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// Each child's part of the log opens with the time it started and its command.
void log_start(int log, const ChildRequest& request)
{
    if (log < 0)
        return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[LOG_TIME_SIZE] = {};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = std::string(stamp);
    for (const std::string& argument : request.arguments)
        line += " " + argument;
    write_all(log, line + "\n");
}

void take_terminal_foreground(int fd)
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

// Asks the child to stop, then tells it, then kills it, with a moment for each.
int stop_child(pid_t pid)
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

class ChildRunner {
public:
    ChildRunner(const ChildLines& lines, const ChildStreams& streams, ResidentInterpreter& resident)
        : lines_(lines), streams_(streams), resident_(resident)
    {
    }

    ChildRun run(const ChildRequest& request)
    {
        ChildRun run;
        set_lines_blocking(true);
        open_relays();
        run.result = spawn_and_wait(request, run.ending_signal);
        for (int port = 0; port < PORT_COUNT; ++port)
            if (relays_[port])
                run.unread[port] = relays_[port]->take_unread();
        relays_ = {};
        set_lines_blocking(false);
        return run;
    }

private:
    // The keyboard's interrupt and quit keys are the child's while it runs; a hang-up or an
    // order to end is noted for the wait. Both are held back but while the wait sleeps, so one
    // can never come between the wait's look at the note and its sleep.
    ChildResult spawn_and_wait(const ChildRequest& request, int& signal_seen)
    {
        struct sigaction ignore = {}, note = {};
        struct sigaction old_interrupt = {}, old_quit = {}, old_hangup = {}, old_terminate = {};
        ignore.sa_handler = SIG_IGN;
        note.sa_handler = note_ending_signal;
        ending_signal = 0;
        sigaction(SIGINT, &ignore, &old_interrupt);
        sigaction(SIGQUIT, &ignore, &old_quit);
        sigaction(SIGHUP, &note, &old_hangup);
        sigaction(SIGTERM, &note, &old_terminate);
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGHUP);
        sigaddset(&ending, SIGTERM);
        sigprocmask(SIG_BLOCK, &ending, &unblocked_);
        ChildResult result = start_and_wait(request);
        sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
        sigaction(SIGINT, &old_interrupt, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGHUP, &old_hangup, nullptr);
        sigaction(SIGTERM, &old_terminate, nullptr);
        signal_seen = ending_signal;
        return result;
    }

    // The door's interpreter is run by its resident; any other program, or the interpreter when
    // the resident cannot, is started with posix_spawn, which does not copy the door's memory
    // map only for exec to throw it away, and reports a program that cannot be run by its error.
    ChildResult start_and_wait(const ChildRequest& request)
    {
        std::vector<std::string> environment = child_environment(request);
        int terminal = open_child_terminal();
        log_start(streams_.error_log, request);
        std::vector<ChildDescriptor> handed = handed_descriptors(terminal);
        pid_t pid = -1;
        int error = 0;
        if (resident_.serves(request.program))
            pid = resident_.start(request.arguments, environment, handed, unblocked_);
        if (pid <= 0)
            error = spawn(request, environment, handed, pid);
        close_child_ends();
        if (error != 0) {
            close_terminal(terminal);
            return {false, error, 0, 0};
        }
        int status = wait_for_child(pid);
        close_terminal(terminal);
        if (WIFSIGNALED(status))
            return {true, 0, 0, WTERMSIG(status)};
        return {true, 0, WEXITSTATUS(status), 0};
    }

    // The child's standard streams on the console's terminal, or the door's own when it has
    // none (one the door does not have open stays closed), and its errors in the log; the lines
    // at their own numbers.
    std::vector<ChildDescriptor> handed_descriptors(int terminal) const
    {
        std::vector<ChildDescriptor> handed;
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
            if (int source = terminal >= 0 ? terminal : stream; fcntl(source, F_GETFD) >= 0)
                handed.push_back({stream, source});
        if (streams_.error_log >= 0)
            handed.push_back({STDERR_FILENO, streams_.error_log});
        for (int port = 0; port < PORT_COUNT; ++port)
            if (int fd = child_line_fd(port); fd >= 0)
                handed.push_back({fd, fd});
        return handed;
    }

    int spawn(const ChildRequest& request, const std::vector<std::string>& environment,
              const std::vector<ChildDescriptor>& handed, pid_t& pid) const
    {
        std::vector<char*> argv = pointers_to(request.arguments);
        std::vector<char*> envp = pointers_to(environment);
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        child_setup(handed, actions, attributes);
        int error = posix_spawn(&pid, request.program.c_str(), &actions, &attributes, argv.data(),
                                envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        return error;
    }

    // The descriptors handed over (one given to itself loses its close-on-exec); the signals
    // the door ignores meanwhile at their defaults.
    void child_setup(const std::vector<ChildDescriptor>& handed,
                     posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) const
    {
        posix_spawn_file_actions_init(&actions);
        for (const ChildDescriptor& descriptor : handed)
            posix_spawn_file_actions_adddup2(&actions, descriptor.source, descriptor.target);
        posix_spawnattr_init(&attributes);
        set_child_signals(attributes, unblocked_);
    }

    // The child's process descriptor wakes the wait the moment it ends, so the door goes on
    // at once rather than at the next look.
    int wait_for_child(pid_t pid)
    {
        int status = 0;
        int ended_fd = int(syscall(SYS_pidfd_open, pid, 0));
        for (;;) {
            if (ending_signal) {
                status = stop_child(pid);
                break;
            }
            pid_t ended = waitpid(pid, &status, WNOHANG);
            if (ended == pid || (ended < 0 && errno != EINTR))
                break;
            if (!pump_relays())
                wait_for_relays(ended_fd);
        }
        if (ended_fd >= 0)
            ::close(ended_fd);
        drain_relays();
        return status;
    }

    // What the child wrote before it ended still goes to the caller, unless the caller hangs
    // up or the door is told to end first (or was: then the child was stopped).
    void drain_relays()
    {
        while (!ending_signal) {
            bool moved = pump_relays();
            if (!moved && !output_pending())
                return;
            if (!moved)
                wait_for_relays();
        }
    }

    bool pump_relays()
    {
        bool moved = streams_.pump && streams_.pump->pump();
        for (auto& relay : relays_)
            if (relay)
                moved |= relay->pump();
        return moved;
    }

    bool output_pending() const
    {
        for (const auto& relay : relays_)
            if (relay && relay->output_pending())
                return true;
        return false;
    }

    // Sleeps until a relay can move, the child has ended or a moment passes; a hang-up or an
    // order to end, held back but while it sleeps, cuts the sleep short.
    void wait_for_relays(int ended_fd = -1)
    {
        std::vector<pollfd> fds;
        for (const auto& relay : relays_)
            if (relay)
                relay->want(fds);
        if (streams_.pump)
            streams_.pump->want(fds);
        if (ended_fd >= 0)
            fds.push_back({ended_fd, POLLIN, 0});
        timespec moment{0, RELAY_WAIT_MS * 1000000L};
        ppoll(fds.data(), fds.size(), &moment, &unblocked_);
    }

    // The child inherits the lines: each line's descriptor stays open across exec and the
    // child is told which it is through VPC_COMn=fd:N.
    std::vector<std::string> child_environment(const ChildRequest& request) const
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
        if (relays_[port])
            return relays_[port]->child_end();
        return lines_[port] ? lines_[port]->child_fd() : -1;
    }

    void open_relays()
    {
        for (int port = 0; port < PORT_COUNT; ++port)
            if (lines_[port] && lines_[port]->needs_relay())
                relays_[port] = Relay::open(*lines_[port]);
    }

    void close_child_ends()
    {
        for (auto& relay : relays_)
            if (relay)
                relay->close_child_end();
    }

    void set_lines_blocking(bool blocking)
    {
        for (Line* l : lines_) {
            int fd = l ? l->child_fd() : -1;
            int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
            if (flags >= 0)
                fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
        }
    }

    // The console is the child's CON: its standard streams, as a DOS child's are. A door
    // without a console hands on its own.
    int open_child_terminal() const
    {
        if (streams_.terminal.empty())
            return -1;
        return ::open(streams_.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }

    static void close_terminal(int terminal)
    {
        if (terminal < 0)
            return;
        take_terminal_foreground(terminal);
        ::close(terminal);
    }

    const ChildLines& lines_;
    const ChildStreams& streams_;
    ResidentInterpreter& resident_;
    std::array<std::unique_ptr<Relay>, PORT_COUNT> relays_;
    sigset_t unblocked_{}; // the signal mask outside the run
};

} // namespace

void set_child_signals(posix_spawnattr_t& attributes, const sigset_t& mask)
{
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGQUIT})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

ChildRun run_child_program(const ChildRequest& request, const ChildLines& lines,
                           const ChildStreams& streams, ResidentInterpreter& resident)
{
    return ChildRunner(lines, streams, resident).run(request);
}

} // namespace vpc::host
