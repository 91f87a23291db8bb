// Child processes for process-level tests: fork, exec, read both pipes until they close, wait;
// a program that outlives its time is hung up on, then terminated, then killed.

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace testing_support {

namespace {

// Each signal gets 20 looks 50 ms apart, about a second, before the next harder one, so the whole
// takes about three seconds at most. waitpid also reaps the child, so the caller must not wait for
// it again.
void stop(pid_t pid)
{
    for (int signal : {SIGHUP, SIGTERM, SIGKILL}) {
        kill(pid, signal);
        for (int i = 0; i < 20; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
            usleep(50000);
        }
    }
}

} // namespace

std::string built(const std::string& relative)
{
    return std::string(OMBREL_BINARY_DIR) + "/" + relative;
}

int listen_on_loopback(uint16_t& port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero from the initialiser, so bind lets the kernel pick a free one and
    // getsockname tells which. `port` is left untouched on failure.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

int bind_datagram_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int accept_within(int listener, int timeout_ms)
{
    pollfd p{listener, POLLIN, 0};
    // accept4 alone would block without limit; it is called only once poll reports a connection
    // waiting.
    return poll(&p, 1, timeout_ms) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

ProcessResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, const std::string& directory,
                          int timeout_seconds)
{
    int out[2], err[2];
    // Close-on-exec keeps the pipes' original descriptors out of the program. A write end
    // inherited there, or by another child, would hold off the end of file the read loop waits
    // for.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // The first argument is the program's path as given. The environment list replaces the
        // test's own entirely, so a variable such as PATH is there only when the caller passes it.
        std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string& e : environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        setsid(); // no controlling terminal: the door runs headless
        if (chdir(directory.c_str()) == 0)
            execve(program.c_str(), argv.data(), envp.data());
        // _exit leaves out the exit handlers and stdio flushing of the test process this child is
        // a copy of. 127 reports a failed chdir or exec alike.
        _exit(127);
    }
    // While the parent held a write end, its reads would never see end of file and each run would
    // last until the deadline.
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        // Watching both pipes at once keeps a program that fills one from blocking while we wait
        // on the other. The 100 ms limit brings a silent program back to the deadline check.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers have gone may report POLLHUP without POLLIN; the read then
            // returns 0 and closes it below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                // poll passes over negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int status = 0;
    // A pipe still open means the time ran out. The output gathered so far is returned, with the
    // exit code left at -1.
    if (open_pipes > 0) {
        stop(pid);
        return result;
    }
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and gives -1 too.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

struct ProcessState {
    char state = 0;
    pid_t group = 0;
};

// From /proc/PID/stat: "pid (command) state parent group ...", the command in brackets being
// free text; state 0 when the process is gone.
ProcessState state_of(const std::filesystem::path& process)
{
    std::ifstream file(process / "stat");
    std::string text;
    std::getline(file, text);
    ProcessState found;
    const size_t after_command = text.rfind(')');
    if (after_command == std::string::npos)
        return found;
    std::istringstream fields(text.substr(after_command + 1));
    pid_t parent = 0;
    if (!(fields >> found.state >> parent >> found.group))
        return {};
    return found;
}

constexpr char ZOMBIE = 'Z';

} // namespace

bool has_ended(pid_t pid)
{
    const char state = state_of("/proc/" + std::to_string(pid)).state;
    return state == 0 || state == ZOMBIE;
}

bool group_has_ended(pid_t group)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const ProcessState process = state_of(entry.path());
        if (process.group == group && process.state != ZOMBIE)
            return false;
    }
    return true;
}

} // namespace testing_support
