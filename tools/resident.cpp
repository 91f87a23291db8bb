// The interpreter kept resident for the door, as COMMAND.COM kept its resident part: for every
// request the door sends, it forks a copy of itself that takes the descriptors, working
// directory, signal mask and environment of the request and runs its command line as if the
// program had just been started with them. The copy is made the door's child, not the
// resident's, so that it is to the door just what a program it had started itself would be:
// its parent, the one it signals and the one that waits for it. The resident ends when the door
// closes the socket.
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
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace vpc::host::resident;

struct Request {
    RequestHeader header;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<int> descriptors; // as received, in the order of header.targets
};

void send_reply(ReplyKind kind, int value)
{
    const Reply reply{kind, value};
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
    if (header.descriptor_count != request.descriptors.size() || header.argument_count == 0)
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
// that none is written over before it has been moved. Standard streams the door did not hand
// over are closed, as they were in the door, and so is the socket.
void take_descriptors(const Request& request)
{
    const int32_t* targets = request.header.targets;
    const int32_t* end = targets + request.descriptors.size();
    const int clear = std::max(SOCKET_FD, *std::max_element(targets, end)) + 1;
    std::vector<int> moved;
    for (int fd : request.descriptors) {
        moved.push_back(fcntl(fd, F_DUPFD_CLOEXEC, clear));
        close(fd);
    }
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, SOCKET_FD})
        if (std::find(targets, end, fd) == end)
            close(fd);
    for (size_t i = 0; i < moved.size(); ++i)
        if (targets[i] == CURRENT_DIRECTORY)
            (void)!fchdir(moved[i]);
        else
            dup2(moved[i], targets[i]);
    close_all(moved);
}

[[noreturn]] void run(Request& request)
{
    take_descriptors(request);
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

} // namespace

int serve_as_resident()
{
    fcntl(SOCKET_FD, F_SETFD, FD_CLOEXEC);
    for (;;) {
        bool refused = false;
        std::optional<Request> request = receive_request(refused);
        if (refused) {
            send_reply(ReplyKind::Refused, EINVAL);
            continue;
        }
        if (!request)
            return EXIT_SUCCESS;
        const pid_t child = fork_for_the_door();
        if (child == 0)
            run(*request);
        const int error = errno;
        close_all(request->descriptors);
        send_reply(child > 0 ? ReplyKind::Started : ReplyKind::Refused, child > 0 ? child : error);
    }
}
