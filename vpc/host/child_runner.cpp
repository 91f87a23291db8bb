// A child program runs in a process group of its own, so that whatever it starts in turn is
// stopped with it. It inherits the lines as blocking descriptors, as a BBS hands a line to a
// program, and the door takes non-blocking reads back afterwards; a line it cannot be handed as
// it is reaches it through a relay, pumped here while it runs and, after it ends, until what it
// wrote is out. It is handed only what is meant for it: its standard streams (the console's
// terminal when the door has one, else the door's own, but never the caller's line for its
// errors), its lines, and nothing else the door was given. A terminal whose foreground the door
// holds goes to the child's group while it runs, so that the keyboard's interrupt and quit keys
// are the child's, and comes back to the door afterwards.
//
// The door keeps its watch meanwhile. A hang-up or an order to end (SIGHUP, SIGTERM, or SIGINT
// from a keyboard elsewhere) that reaches the door, the caller's line losing its carrier, or
// the child's time running out stops the child's group (hang-up, then terminate, then kill),
// and the run reports it: the wait never blocks past any of them, so a caller who stopped
// reading cannot hold the node.

#include "vpc/host/child_runner.h"

#include "vpc/host/child_log.h"
#include "vpc/host/relay.h"
#include "vpc/host/resident.h"
#include "vpc/host/wait_set.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace vpc::host {

namespace {

constexpr int RELAY_WAIT_MS = 20;        // the longest the wait sleeps between looks
constexpr int CHILD_STOP_WAIT_MS = 1000; // how long a child is given for each stop signal
constexpr const char* CONTROLLING_TERMINAL = "/dev/tty";
constexpr const char* NOWHERE = "/dev/null";
constexpr size_t PROC_STAT_SIZE = 512; // the stat line's start, past the name, is enough

volatile sig_atomic_t ending_signal = 0;

void note_ending_signal(int number)
{
    ending_signal = number;
}

int64_t monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

bool is_file(int fd, const struct stat& file)
{
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

void take_terminal_foreground(int fd)
{
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ignore, &previous);
    tcsetpgrp(fd, getpgrp());
    sigaction(SIGTTOU, &previous, nullptr);
}

// Whether process `pid` runs in the group led by `leader`, as its /proc stat line says.
bool runs_in_group(const char* pid, pid_t leader)
{
    char text[PROC_STAT_SIZE] = {};
    int fd = ::open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        ::close(fd);
    const char* name_end = n > 0 ? std::strrchr(text, ')') : nullptr;
    char state = 0;
    long group = 0;
    return name_end && std::sscanf(name_end + 1, " %c %*d %ld", &state, &group) == 2 &&
           group == leader && state != 'Z';
}

// Whether a process of the group led by `leader` still runs. One that has ended but waits for
// a parent that never reaps it counts as gone, and so /proc is read: kill() would find it.
bool group_left(pid_t leader)
{
    if (kill(-leader, 0) != 0)
        return false;
    DIR* processes = opendir("/proc");
    if (!processes)
        return true;
    bool left = false;
    for (dirent* entry = readdir(processes); entry && !left; entry = readdir(processes))
        left = std::isdigit(static_cast<unsigned char>(entry->d_name[0])) &&
               runs_in_group(entry->d_name, leader);
    closedir(processes);
    return left;
}

// Asks the child's group to stop, then tells it, then kills it, with a moment for each; the
// child's status once it and every process of its group have gone.
int stop_group(pid_t leader)
{
    int status = 0;
    bool reaped = false;
    for (int number : {SIGHUP, SIGTERM, SIGKILL}) {
        kill(-leader, number);
        kill(leader, number); // the leader itself, should it have left its group
        for (int waited_ms = 0; waited_ms < CHILD_STOP_WAIT_MS; waited_ms += RELAY_WAIT_MS) {
            reaped = reaped || waitpid(leader, &status, WNOHANG) == leader;
            if (reaped && !group_left(leader))
                return status;
            usleep(RELAY_WAIT_MS * 1000);
        }
    }
    if (!reaped)
        waitpid(leader, &status, 0);
    return status;
}

// The terminals whose foreground the door holds (the console's, and the door's controlling
// terminal, which may be the caller's line) go to the child's group while it runs; but not the
// controlling terminal while the door relays, since it may read that terminal itself then.
class Foreground {
public:
    Foreground(int console_terminal, bool relaying)
    {
        int controlling =
            relaying ? -1 : ::open(CONTROLLING_TERMINAL, O_RDWR | O_NOCTTY | O_CLOEXEC);
        owned_ = controlling;
        for (int fd : {console_terminal, controlling})
            if (fd >= 0 && isatty(fd) && tcgetpgrp(fd) == getpgrp())
                held_.push_back(fd);
    }
    ~Foreground()
    {
        for (int fd : held_)
            take_terminal_foreground(fd);
        if (owned_ >= 0)
            ::close(owned_);
    }
    Foreground(const Foreground&) = delete;
    Foreground& operator=(const Foreground&) = delete;

    // A child that read its terminal before it was given it was stopped: it goes on.
    void hand_to(pid_t group) const
    {
        for (int fd : held_)
            tcsetpgrp(fd, group);
        if (!held_.empty())
            kill(-group, SIGCONT);
    }

private:
    std::vector<int> held_;
    int owned_ = -1;
};

class ChildRunner {
public:
    ChildRunner(const ChildLines& lines, const ChildStreams& streams, ResidentInterpreter& resident)
        : lines_(lines), streams_(streams), resident_(resident)
    {
    }

    ChildRun run(const ChildRequest& request)
    {
        ChildRun run;
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
            door_streams_[stream] = fcntl(stream, F_GETFD) >= 0; // before anything is opened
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
    // A hang-up or an order to end is noted for the wait; a quit from the keyboard is the
    // child's. Those noted are held back but while the wait sleeps, so one can never come
    // between the wait's look at the note and its sleep.
    ChildResult spawn_and_wait(const ChildRequest& request, int& signal_seen)
    {
        constexpr int NOTED[] = {SIGHUP, SIGTERM, SIGINT};
        struct sigaction ignore = {}, note = {};
        struct sigaction old_quit = {}, old_noted[std::size(NOTED)] = {};
        ignore.sa_handler = SIG_IGN;
        note.sa_handler = note_ending_signal;
        ending_signal = 0;
        sigaction(SIGQUIT, &ignore, &old_quit);
        sigset_t ending;
        sigemptyset(&ending);
        for (size_t i = 0; i < std::size(NOTED); ++i) {
            sigaction(NOTED[i], &note, &old_noted[i]);
            sigaddset(&ending, NOTED[i]);
        }
        sigprocmask(SIG_BLOCK, &ending, &unblocked_);
        ChildResult result = start_and_wait(request);
        sigprocmask(SIG_SETMASK, &unblocked_, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        for (size_t i = 0; i < std::size(NOTED); ++i)
            sigaction(NOTED[i], &old_noted[i], nullptr);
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
        ChildLog log(streams_.error_log, request);
        std::optional<int> nowhere;
        if (terminal < 0 && log.child_end() < 0 && errors_go_to_a_line())
            nowhere = ::open(NOWHERE, O_RDWR | O_CLOEXEC);
        std::vector<ChildDescriptor> handed = handed_descriptors(terminal, log, nowhere);
        ChildResult result = start_and_wait(request, environment, handed, terminal, log);
        if (nowhere && *nowhere >= 0)
            ::close(*nowhere);
        if (terminal >= 0)
            ::close(terminal);
        return result;
    }

    ChildResult start_and_wait(const ChildRequest& request,
                               const std::vector<std::string>& environment,
                               const std::vector<ChildDescriptor>& handed, int terminal,
                               ChildLog& log)
    {
        Foreground foreground(terminal, relaying());
        pid_t pid = -1;
        int error = 0;
        if (resident_.serves(request.program))
            pid = resident_.start(request.arguments, environment, handed, unblocked_, error);
        if (pid <= 0 && error == 0)
            error = spawn(request, environment, handed, pid);
        close_child_ends();
        log.close_child_end();
        if (error != 0)
            return {false, error, 0, 0, false};
        setpgid(pid, pid); // as the child does itself, so that it is so before either goes on
        foreground.hand_to(pid);
        bool overran = false;
        int status = wait_for_child(pid, request, log, overran);
        if (WIFSIGNALED(status))
            return {true, 0, 0, WTERMSIG(status), overran};
        return {true, 0, WEXITSTATUS(status), 0, overran};
    }

    // The child's standard streams on the console's terminal, or the door's own when it has
    // none (one the door does not have open stays closed); its errors in the log, and never on
    // the caller's line (`nowhere` is set when they would go there); the lines at their own
    // numbers.
    std::vector<ChildDescriptor> handed_descriptors(int terminal, const ChildLog& log,
                                                    std::optional<int> nowhere) const
    {
        std::vector<ChildDescriptor> handed;
        for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
            if (terminal >= 0 || door_streams_[stream])
                handed.push_back({stream, terminal >= 0 ? terminal : stream});
        if (log.child_end() >= 0)
            handed.push_back({STDERR_FILENO, log.child_end()});
        else if (nowhere)
            handed.push_back({STDERR_FILENO, *nowhere});
        for (int port = 0; port < PORT_COUNT; ++port)
            if (int fd = line_source(port); fd >= 0)
                handed.push_back({child_line_fd(port), fd});
        return handed;
    }

    bool errors_go_to_a_line() const
    {
        struct stat errors {};
        if (fstat(STDERR_FILENO, &errors) != 0)
            return false;
        for (Line* line : lines_)
            if (line && (is_file(line->read_fd(), errors) || (line->write_fd() != line->read_fd() &&
                                                              is_file(line->write_fd(), errors))))
                return true;
        return false;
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

    // The descriptors handed over, each first put out of the way at a number nothing uses, so
    // that none is written over before it has been moved; every other the door holds open
    // across exec closed; the
    // signals the door ignores meanwhile at their defaults; a process group of its own.
    void child_setup(const std::vector<ChildDescriptor>& handed,
                     posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) const
    {
        posix_spawn_file_actions_init(&actions);
        std::vector<int> open = open_descriptors();
        std::vector<int> scratch = free_numbers(open, handed);
        for (size_t i = 0; i < handed.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, handed[i].source, scratch[i]);
        for (size_t i = 0; i < handed.size(); ++i)
            posix_spawn_file_actions_adddup2(&actions, scratch[i], handed[i].target);
        for (size_t i = 0; i < handed.size(); ++i)
            posix_spawn_file_actions_addclose(&actions, scratch[i]);
        for (int fd : open)
            if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0 &&
                std::none_of(handed.begin(), handed.end(),
                             [fd](const ChildDescriptor& d) { return d.target == fd; }))
                posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawnattr_init(&attributes);
        set_child_signals(attributes, unblocked_);
        short flags = 0;
        posix_spawnattr_getflags(&attributes, &flags);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, short(flags | POSIX_SPAWN_SETPGROUP));
    }

    // As many of the lowest descriptor numbers as there are descriptors handed, none open in
    // the door and none a number the child is to have one at.
    static std::vector<int> free_numbers(const std::vector<int>& open,
                                         const std::vector<ChildDescriptor>& handed)
    {
        std::vector<int> numbers;
        for (int fd = 0; numbers.size() < handed.size(); ++fd)
            if (!std::binary_search(open.begin(), open.end(), fd) &&
                std::none_of(handed.begin(), handed.end(),
                             [fd](const ChildDescriptor& d) { return d.target == fd; }))
                numbers.push_back(fd);
        return numbers;
    }

    // Every descriptor the door has open, lowest first.
    static std::vector<int> open_descriptors()
    {
        std::vector<int> fds;
        DIR* directory = opendir("/proc/self/fd");
        if (!directory)
            return fds;
        for (dirent* entry = readdir(directory); entry; entry = readdir(directory)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (*end == '\0' && end != entry->d_name && fd != dirfd(directory))
                fds.push_back(int(fd));
        }
        closedir(directory);
        std::sort(fds.begin(), fds.end());
        return fds;
    }

    // The child's process descriptor wakes the wait the moment it ends, so the door goes on
    // at once rather than at the next look; without one, the child is asked after at each wake.
    int wait_for_child(pid_t pid, const ChildRequest& request, ChildLog& log, bool& overran)
    {
        int status = 0;
        int ended_fd = int(syscall(SYS_pidfd_open, pid, 0));
        bool may_have_ended = ended_fd < 0;
        Watch watch(request, lines_);
        for (;;) {
            if (watch.says_stop(overran)) {
                status = stop_group(pid);
                break;
            }
            pid_t ended = may_have_ended ? waitpid(pid, &status, WNOHANG) : 0;
            if (ended == pid || (ended < 0 && errno != EINTR))
                break;
            log.pump();
            if (!pump_relays(watch.looked()))
                may_have_ended = wait_for_relays(log, ended_fd) || ended_fd < 0;
        }
        if (ended_fd >= 0)
            ::close(ended_fd);
        drain_relays(watch, log);
        log.finish();
        return status;
    }

    // What stops a child: an order to end or a hang-up that reached the door, the caller's
    // line losing its carrier, or the child's time running out. The carrier is looked at once
    // a wait's moment, and the relays look at their own lines then too.
    class Watch {
    public:
        Watch(const ChildRequest& request, const ChildLines& lines)
            : deadline_ms_(request.time_limit_ms > 0 ? monotonic_ms() + request.time_limit_ms : 0)
        {
            if (request.watched_port >= 0 && request.watched_port < PORT_COUNT)
                line_ = lines[request.watched_port];
        }

        bool says_stop(bool& overran)
        {
            looked_ = false;
            if (ending_signal)
                return true;
            int64_t now = monotonic_ms();
            overran = deadline_ms_ > 0 && now >= deadline_ms_;
            if (overran)
                return true;
            if (now < next_look_ms_)
                return false;
            next_look_ms_ = now + RELAY_WAIT_MS;
            looked_ = true;
            return line_ && !line_->carrier();
        }

        bool looked() const { return looked_; } // the last question was a moment's look

    private:
        Line* line_ = nullptr;
        int64_t deadline_ms_;
        int64_t next_look_ms_ = 0;
        bool looked_ = false;
    };

    // What the child wrote before it ended still goes to the caller, unless the watch says
    // stop first: a caller who hung up or stopped reading is not waited for.
    void drain_relays(Watch& watch, ChildLog& log)
    {
        for (auto& relay : relays_)
            if (relay)
                relay->child_ended();
        bool overran = false;
        while (!watch.says_stop(overran)) {
            bool moved = pump_relays(watch.looked());
            if (!moved && !output_pending())
                return;
            if (!moved)
                wait_for_relays(log);
        }
    }

    bool pump_relays(bool look_at_carriers)
    {
        bool moved = streams_.pump && streams_.pump->pump();
        for (auto& relay : relays_)
            if (relay)
                moved |= relay->pump(look_at_carriers);
        return moved;
    }

    bool relaying() const
    {
        for (const auto& relay : relays_)
            if (relay)
                return true;
        return false;
    }

    bool output_pending() const
    {
        for (const auto& relay : relays_)
            if (relay && relay->output_pending())
                return true;
        return false;
    }

    // Sleeps until a relay can move, the child writes to its log or has ended, or a moment
    // passes; a hang-up or an order to end, held back but while it sleeps, cuts the sleep short.
    // Whether the child has ended, as its process descriptor says.
    bool wait_for_relays(ChildLog& log, int ended_fd = -1)
    {
        std::vector<pollfd> fds;
        for (const auto& relay : relays_)
            if (relay)
                relay->want(fds);
        if (streams_.pump)
            streams_.pump->want(fds);
        log.want(fds);
        if (ended_fd >= 0)
            fds.push_back({ended_fd, POLLIN, 0});
        timespec moment{0, RELAY_WAIT_MS * 1000000L};
        if (ppoll(fds.data(), fds.size(), &moment, &unblocked_) <= 0)
            return false;
        for (const auto& relay : relays_)
            if (relay)
                relay->heard(fds);
        log.heard(fds);
        return found_on(fds, ended_fd) != 0;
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
    int line_source(int port) const
    {
        if (relays_[port])
            return relays_[port]->child_end();
        return lines_[port] ? lines_[port]->child_fd() : -1;
    }

    // The number the child has the line of `port` at: its own, but for a line on one of the
    // standard streams, which the child's interpreter redirects; that one gets a number no
    // other line has.
    int child_line_fd(int port) const
    {
        int fd = line_source(port);
        if (fd < 0 || fd > STDERR_FILENO)
            return fd;
        int number = STDERR_FILENO + 1 + port;
        for (bool taken = true; taken; number += taken ? PORT_COUNT : 0) {
            taken = false;
            for (int other = 0; other < PORT_COUNT; ++other)
                taken |= line_source(other) == number;
        }
        return number;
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

    const ChildLines& lines_;
    const ChildStreams& streams_;
    ResidentInterpreter& resident_;
    std::array<std::unique_ptr<Relay>, PORT_COUNT> relays_;
    sigset_t unblocked_{};               // the signal mask outside the run
    std::array<bool, 3> door_streams_{}; // which standard streams the door has open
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
