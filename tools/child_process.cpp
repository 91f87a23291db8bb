// Fork and exec for the test caller. Everything the child needs is built before the fork, so that
// the child only has to rearrange descriptors and exec. It is started with vfork: the caller may
// be large and run many threads (a benchmark's hundred callers), and a fork would copy all of
// its memory map for each rz only for exec to throw it away, and hold its other threads back
// meanwhile.
#include "tools/child_process.h"

#include "tools/program_search.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts a child with fork and exec, watches it with non-blocking waits and stops it with ever
// stronger signals. Whatever allocates memory is done in the parent; the child then sets up its
// session, streams and directory before execve. A failure after the fork reaches the parent only
// as exit code 127, never through `error`. A wait status can be collected once, so whoever gets it
// must keep it.
extern char** environ;

namespace {

constexpr int EXIT_EXEC_FAILED = 127;
constexpr int STOP_GRACE_MS = 1000;
constexpr int STOP_POLL_MS = 20;

std::string_view variable_name(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

// An addition replaces an inherited entry of the same name, and a later addition an earlier one:
// HOME=/h and PATH=/a with the addition PATH=/b give HOME=/h, PATH=/b.
std::vector<std::string> merged_environment(const std::vector<std::string>& additions)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    for (const std::string& addition : additions) {
        auto same_name = [&](const std::string& entry) {
            return variable_name(entry) == variable_name(addition);
        };
        std::erase_if(environment, same_name);
        environment.push_back(addition);
    }
    return environment;
}

// What the child says on standard error when it cannot go on, made before the fork: the child
// shares the caller's memory until it execs, so it writes only what is ready.
struct ChildComplaints {
    std::string cannot_enter;
    std::string cannot_run;
};

[[noreturn]] void complain_and_exit(const std::string& complaint)
{
    const char* reason = strerrordesc_np(errno);
    (void)!write(STDERR_FILENO, complaint.data(), complaint.size());
    (void)!write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(EXIT_EXEC_FAILED);
}

[[noreturn]] void become_child(const ChildSpec& wanted, char** argv, char** envp,
                               const ChildComplaints& complaints)
{
    if (wanted.own_process_group)
        setsid();
    if (wanted.terminal_fd >= 0) {
        ioctl(wanted.terminal_fd, TIOCSCTTY, 0);
        for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(wanted.terminal_fd, stream);
    }
    if (wanted.input_fd >= 0)
        dup2(wanted.input_fd, STDIN_FILENO);
    if (wanted.output_fd >= 0)
        dup2(wanted.output_fd, STDOUT_FILENO);
    for (const int fd : wanted.inherited_fds)
        fcntl(fd, F_SETFD, 0);
    signal(SIGPIPE, SIG_DFL);
    if (!wanted.directory.empty() && chdir(wanted.directory.c_str()) != 0)
        complain_and_exit(complaints.cannot_enter);
    execve(wanted.path.c_str(), argv, envp);
    complain_and_exit(complaints.cannot_run);
}

void sleep_ms(int milliseconds)
{
    // The nanosecond field must stay below one second, so `milliseconds` must be under 1000.
    const timespec pause{0, milliseconds * 1'000'000L};
    nanosleep(&pause, nullptr);
}

// A child that has not yet made its own process group is signalled alone.
void signal_child(pid_t pid, int signal_number)
{
    if (kill(-pid, signal_number) != 0)
        kill(pid, signal_number);
}

} // namespace

pid_t spawn_child(const ChildSpec& wanted, std::string& error)
{
    std::vector<std::string> arguments = wanted.arguments;
    std::vector<std::string> environment = merged_environment(wanted.environment);
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<char*> envp = pointers_to(environment);
    const ChildComplaints complaints{"caller: cannot enter " + wanted.directory + ": ",
                                     "caller: cannot run " + wanted.path + ": "};
    const pid_t pid = vfork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        return -1;
    }
    if (pid == 0)
        become_child(wanted, argv.data(), envp.data(), complaints);
    return pid;
}

// The child's process descriptor wakes the wait the moment it ends: a child that closed its
// output a moment before it exited is not waited for a whole look longer.
std::optional<int> wait_for_child(pid_t pid, int milliseconds)
{
    const int ended = int(syscall(SYS_pidfd_open, pid, 0));
    std::optional<int> status = child_exit_status(pid);
    // Counts rounds, not measured time: 1000 ms is at most 50 rounds of 20 ms. With 0 only the
    // check above is made.
    for (int waited = 0; !status && waited < milliseconds; waited += STOP_POLL_MS) {
        pollfd p{ended, POLLIN, 0};
        // Without a process descriptor, or when poll fails, a plain sleep keeps the loop from
        // spinning.
        if (ended < 0 || poll(&p, 1, STOP_POLL_MS) < 0)
            sleep_ms(STOP_POLL_MS);
        status = child_exit_status(pid);
    }
    if (ended >= 0)
        close(ended);
    return status;
}

std::optional<int> child_exit_status(pid_t pid)
{
    int status = 0;
    const pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid)
        return status;
    // Covers both a child still running (0) and a failed wait (-1), such as for one already
    // reaped.
    return std::nullopt;
}

int stop_child(pid_t pid)
{
    for (const int signal_number : std::array{SIGHUP, SIGTERM}) {
        signal_child(pid, signal_number);
        if (const std::optional<int> status = wait_for_child(pid, STOP_GRACE_MS))
            return *status;
    }
    // SIGKILL cannot be caught or ignored, so the wait that follows may block.
    signal_child(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string describe_exit(int status)
{
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with code " + std::to_string(WEXITSTATUS(status));
}
