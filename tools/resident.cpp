// The interpreter kept resident for the door, as COMMAND.COM kept its resident part: for every
// request the door sends, it forks a copy of itself that takes the descriptors, working
// directory, signal mask and environment of the request and runs its command line as if the
// program had just been started with them. The copy is made the door's child, not the
// resident's, so that it is to the door just what a program it had started itself would be:
// its parent, the one it signals and the one that waits for it, and the leader of a process
// group of its own. A copy that cannot be given its descriptors or its directory does not run,
// and the door hears why, as posix_spawn would tell it. The resident ends when the door closes
// the socket, and is killed by the kernel when the door dies without closing it.
#include "tools/path_hash.h"
#include "tools/program_search.h"
#include "tools/programs.h"

#include "vpc/host/resident_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace vpc::host::resident;

// A request as received, kept in the receive buffer: the resident copies nothing out of it, so
// that between one fork and the next it writes to as few pages as it can, each of which the
// kernel has to fault in again after every fork.
struct Request {
    RequestHeader header;
    char* strings = nullptr; // the arguments, then the environment, each ending in NUL
    size_t strings_length = 0;
    int descriptors[MAX_DESCRIPTORS]; // as received: the working directory, then as targets
    size_t descriptor_count = 0;
};

void send_reply(int socket, ReplyKind kind, pid_t pid, int error)
{
    const Reply reply{kind, int32_t(pid), error};
    send(socket, &reply, sizeof reply, MSG_NOSIGNAL);
}

void close_all(const int* descriptors, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        close(descriptors[i]);
}

// Takes `count` strings, each ending in NUL, off the front of `text`, which holds `length`
// characters, adding a pointer to each to `strings` when given; false when it holds fewer.
bool take_strings(char*& text, size_t& length, uint32_t count, std::vector<char*>* strings)
{
    for (uint32_t i = 0; i < count; ++i) {
        char* end = static_cast<char*>(std::memchr(text, '\0', length));
        if (end == nullptr)
            return false;
        if (strings != nullptr)
            strings->push_back(text);
        length -= size_t(end + 1 - text);
        text = end + 1;
    }
    return true;
}

// The descriptors the message carried; false when they were more than a request may have, and
// those beyond are closed at once.
bool keep_descriptors(msghdr& message, Request& request)
{
    bool fits = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, data + i * sizeof fd, sizeof fd);
            if (request.descriptor_count < MAX_DESCRIPTORS) {
                request.descriptors[request.descriptor_count++] = fd;
            } else {
                close(fd);
                fits = false;
            }
        }
    }
    return fits;
}

bool well_formed(const Request& request)
{
    const RequestHeader& header = request.header;
    char* strings = request.strings;
    size_t length = request.strings_length;
    return header.descriptor_count + 1 == request.descriptor_count && header.argument_count != 0 &&
           take_strings(strings, length, header.argument_count, nullptr) &&
           take_strings(strings, length, header.environment_count, nullptr);
}

// The next request into `request`; false when the door has gone, or with `refused` set when it
// could not be read.
bool receive_request(Request& request, bool& refused)
{
    static char buffer[MAX_REQUEST];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)];
    iovec io{buffer, sizeof buffer};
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
        return false;
    request.descriptor_count = 0;
    const bool fits = keep_descriptors(message, request);
    const bool whole = fits && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0;
    if (whole && size_t(length) >= sizeof request.header) {
        std::memcpy(&request.header, buffer, sizeof request.header);
        request.strings = buffer + sizeof request.header;
        request.strings_length = size_t(length) - sizeof request.header;
        if (well_formed(request))
            return true;
    }
    close_all(request.descriptors, request.descriptor_count);
    refused = true;
    return false;
}

bool is_target(const Request& request, int fd)
{
    const int32_t* targets = request.header.targets;
    const int32_t* end = targets + request.header.descriptor_count;
    return std::find(targets, end, fd) != end;
}

// Moves `fd` above every number the request uses, when another descriptor is to have its
// number; 0, or the errno of the move.
int clear_of_targets(const Request& request, int& fd, int own_target, int clear)
{
    if (fd == own_target || !is_target(request, fd))
        return 0;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, clear);
    if (moved < 0)
        return errno;
    close(std::exchange(fd, moved));
    return 0;
}

// Every descriptor to the number it is to have, moving out of the way first only those that
// sit where another is to go, `report` too. Standard streams the door did not hand over are
// closed, as they were in the door; so is the socket once the report is made. 0, or the errno
// of what could not be done.
int take_descriptors(Request& request, int& report)
{
    const int32_t* targets = request.header.targets;
    int* sources = request.descriptors + 1;
    const size_t count = request.header.descriptor_count;
    int clear = report + 1;
    for (size_t i = 0; i < request.descriptor_count; ++i)
        clear = std::max(clear, request.descriptors[i] + 1);
    for (size_t i = 0; i < count; ++i)
        clear = std::max(clear, targets[i] + 1);
    if (const int error = clear_of_targets(request, report, -1, clear); error != 0)
        return error; // the report can still be made where it is
    int error = clear_of_targets(request, request.descriptors[0], -1, clear);
    for (size_t i = 0; i < count && error == 0; ++i)
        error = clear_of_targets(request, sources[i], targets[i], clear);
    if (error == 0 && fchdir(request.descriptors[0]) != 0)
        error = errno;
    for (size_t i = 0; i < count && error == 0; ++i)
        if (sources[i] == targets[i] ? fcntl(sources[i], F_SETFD, 0) < 0
                                     : dup2(sources[i], targets[i]) < 0)
            error = errno;
    for (size_t i = 0; i < request.descriptor_count; ++i)
        if (i == 0 || sources[i - 1] != targets[i - 1])
            close(request.descriptors[i]);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (!is_target(request, fd))
            close(fd);
    return error;
}

// The copy itself answers the door on the socket, so that the resident has nothing to wait
// for: Failed with the errno when it cannot start, else Started.
[[noreturn]] void run(Request& request)
{
    setpgid(0, 0);
    int report = SOCKET_FD;
    if (const int error = take_descriptors(request, report); error != 0) {
        send_reply(report, ReplyKind::Failed, getpid(), error);
        _exit(EXIT_FAILURE);
    }
    send_reply(report, ReplyKind::Started, getpid(), 0);
    close(report);
    sigprocmask(SIG_SETMASK, &request.header.mask, nullptr);
    // The strings are used where they were received; std::exit does not unwind, so these
    // outlast the run and environ may point into them.
    char* strings = request.strings;
    size_t length = request.strings_length;
    std::vector<char*> arguments, environment;
    take_strings(strings, length, request.header.argument_count, &arguments);
    take_strings(strings, length, request.header.environment_count, &environment);
    arguments.push_back(nullptr);
    environment.push_back(nullptr);
    environ = environment.data();
    std::exit(program_main(int(arguments.size() - 1), arguments.data()));
}

// A fork whose parent is the resident's own parent, the door. Nothing else runs in the
// resident, so the copy needs none of what fork() does beyond the system call.
pid_t fork_for_the_door()
{
    return pid_t(syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

void start_run(Request& request)
{
    const pid_t child = fork_for_the_door();
    if (child == 0)
        run(request);
    const int fork_error = errno;
    close_all(request.descriptors, request.descriptor_count);
    if (child < 0)
        send_reply(SOCKET_FD, ReplyKind::Refused, 0, fork_error);
}

} // namespace

int serve_as_resident()
{
    fcntl(SOCKET_FD, F_SETFD, FD_CLOEXEC);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    share_path_hash();
    know_this_program();
    Request request;
    for (;;) {
        bool refused = false;
        if (receive_request(request, refused))
            start_run(request);
        else if (refused)
            send_reply(SOCKET_FD, ReplyKind::Refused, 0, EINVAL);
        else
            return EXIT_SUCCESS;
    }
}
