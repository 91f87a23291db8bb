// The interpreter kept resident for the door, as COMMAND.COM kept its resident part: for every
// request the door sends, it forks a copy of itself that takes the descriptors, working
// directory, signal mask and environment of the request and runs its command line as if the
// program had just been started with them. The copy is made the door's child, not the
// resident's, so that it is to the door just what a program it had started itself would be:
// its parent, the one it signals and the one that waits for it, and the leader of a process
// group of its own. A copy that cannot be given its descriptors or its directory does not run,
// and the door hears why, as posix_spawn would tell it. The resident ends when the door closes
// the socket, and is killed by the kernel when the door dies without closing it.
#include "tools/program_search.h"
#include "tools/programs.h"

#include "vpc/host/resident_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace vpc::host::resident;

struct Request {
    RequestHeader header;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<int> descriptors; // as received: the working directory, then as header.targets
};

void send_reply(ReplyKind kind, pid_t pid, int error)
{
    const Reply reply{kind, int32_t(pid), error};
    send(SOCKET_FD, &reply, sizeof reply, MSG_NOSIGNAL);
}

void close_all(const std::vector<int>& descriptors)
{
    for (int fd : descriptors)
        close(fd);
}

// Takes `count` strings, each ending in NUL, off the front of `text`; false when it holds fewer.
bool take_strings(std::string_view& text, uint32_t count, std::vector<std::string>& strings)
{
    for (uint32_t i = 0; i < count; ++i) {
        const size_t end = text.find('\0');
        if (end == std::string_view::npos)
            return false;
        strings.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return true;
}

std::vector<int> received_descriptors(msghdr& message)
{
    std::vector<int> descriptors;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        descriptors.insert(descriptors.end(), fds, fds + count);
    }
    return descriptors;
}

bool well_formed(Request& request, std::string_view payload)
{
    const RequestHeader& header = request.header;
    if (header.descriptor_count + 1 != request.descriptors.size() ||
        header.descriptor_count >= MAX_DESCRIPTORS || header.argument_count == 0)
        return false;
    payload.remove_prefix(sizeof header);
    return take_strings(payload, header.argument_count, request.arguments) &&
           take_strings(payload, header.environment_count, request.environment);
}

// The next request; empty when the door has gone, or `refused` when it could not be read.
std::optional<Request> receive_request(bool& refused)
{
    static std::vector<char> buffer(MAX_REQUEST);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)] = {};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length = -1;
    do
        length = recvmsg(SOCKET_FD, &message, MSG_CMSG_CLOEXEC);
    while (length < 0 && errno == EINTR);
    refused = false;
    if (length <= 0)
        return std::nullopt;
    Request request;
    request.descriptors = received_descriptors(message);
    const bool whole = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (whole && size_t(length) >= sizeof request.header) {
        std::memcpy(&request.header, buffer.data(), sizeof request.header);
        if (well_formed(request, std::string_view(buffer.data(), size_t(length))))
            return request;
    }
    close_all(request.descriptors);
    refused = true;
    return std::nullopt;
}

// Every descriptor to the number it is to have: first all out of the way of the numbers, so
// that none is written over before it has been moved, `report` too. Standard streams the door
// did not hand over are closed, as they were in the door, and so is the socket. 0, or the errno
// of what could not be done.
int take_descriptors(const Request& request, int& report)
{
    const int32_t* targets = request.header.targets;
    const int32_t* end = targets + request.header.descriptor_count;
    int clear = std::max(SOCKET_FD, report) + 1;
    for (const int32_t* target = targets; target < end; ++target)
        clear = std::max(clear, *target + 1);
    std::vector<int> moved;
    int error = 0;
    for (int fd : request.descriptors) {
        moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, clear));
        error = moved.back() < 0 ? errno : error;
        close(fd);
    }
    const int moved_report = fcntl(report, F_DUPFD_CLOEXEC, clear);
    if (moved_report < 0) // the report can still be made where it is
        return errno;
    close(std::exchange(report, moved_report));
    if (error != 0)
        return error;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, SOCKET_FD})
        if (std::find(targets, end, fd) == end)
            close(fd);
    error = fchdir(moved.front()) == 0 ? 0 : errno;
    for (size_t i = 1; i < moved.size() && error == 0; ++i)
        if (dup2(moved[i], targets[i - 1]) < 0)
            error = errno;
    close_all(moved);
    return error;
}

// The copy tells the resident it could not start by writing the errno on `report`, and that it
// did by closing it.
[[noreturn]] void run(Request& request, int report)
{
    setpgid(0, 0);
    if (const int error = take_descriptors(request, report); error != 0) {
        (void)!write(report, &error, sizeof error);
        _exit(EXIT_FAILURE);
    }
    close(report);
    sigprocmask(SIG_SETMASK, &request.header.mask, nullptr);
    static std::vector<char*> environment = pointers_to(request.environment);
    environ = environment.data();
    std::exit(program_main(int(request.arguments.size()), pointers_to(request.arguments).data()));
}

// A fork whose parent is the resident's own parent, the door. Nothing else runs in the
// resident, so the copy needs none of what fork() does beyond the system call.
pid_t fork_for_the_door()
{
    return pid_t(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

// How a copy's start went, as it reported on `report`: 0 when it runs.
int start_error(int report)
{
    int error = 0;
    ssize_t n = -1;
    do
        n = read(report, &error, sizeof error);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof error) ? error : 0;
}

void start_run(Request& request)
{
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        send_reply(ReplyKind::Refused, 0, errno);
        return;
    }
    const pid_t child = fork_for_the_door();
    if (child == 0) {
        close(report[0]);
        run(request, report[1]);
    }
    const int fork_error = errno;
    close(report[1]);
    close_all(request.descriptors);
    if (child < 0)
        send_reply(ReplyKind::Refused, 0, fork_error);
    else if (const int error = start_error(report[0]); error != 0)
        send_reply(ReplyKind::Failed, child, error);
    else
        send_reply(ReplyKind::Started, child, 0);
    close(report[0]);
}

} // namespace

int serve_as_resident()
{
    fcntl(SOCKET_FD, F_SETFD, FD_CLOEXEC);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        bool refused = false;
        std::optional<Request> request = receive_request(refused);
        if (refused) {
            send_reply(ReplyKind::Refused, 0, EINVAL);
            continue;
        }
        if (!request)
            return EXIT_SUCCESS;
        start_run(*request);
    }
}
