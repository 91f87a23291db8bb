#include "vpc/host/resident.h"

#include "vpc/host/child_runner.h"
#include "vpc/host/resident_protocol.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace vpc::host {

namespace {

using namespace resident;

constexpr int REPLY_WAIT_MS = 2000; // a fork is answered at once; longer means it is stuck
constexpr int END_WAIT_MS = 500;    // how long a resident told to end is given
constexpr int END_LOOK_MS = 1;

void append_strings(std::string& payload, const std::vector<std::string>& strings)
{
    // Each string keeps an ending NUL, so "a" and "bc" take five bytes; the counts in the header
    // tell where arguments stop and environment begins.
    for (const std::string& text : strings) {
        payload += text;
        payload += '\0';
    }
}

// The socket's receive is given up after REPLY_WAIT_MS, so that a reply is waited for and read
// in one call.
bool bound_reply_wait(int socket)
{
    const timeval wait{REPLY_WAIT_MS / 1000, (REPLY_WAIT_MS % 1000) * 1000};
    return setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

bool receive_reply(int socket, Reply& reply)
{
    ssize_t length = -1;
    do
        length = recv(socket, &reply, sizeof reply, 0);
    while (length < 0 && errno == EINTR);
    return length == ssize_t(sizeof reply);
}

} // namespace

ResidentInterpreter::ResidentInterpreter(std::string program) : program_(std::move(program))
{
    struct stat info {};
    if (!program_.empty() && stat(program_.c_str(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    } else {
        program_.clear();
    }
}

// The resident ends when it reads the end of its socket; one that does not is not waited for.
ResidentInterpreter::~ResidentInterpreter()
{
    if (socket_ < 0)
        return;
    ::close(socket_);
    // Up to 500 looks about a millisecond apart; the waitpid that finds it ended also reaps it.
    for (int waited_ms = 0; waited_ms < END_WAIT_MS; waited_ms += END_LOOK_MS) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(END_LOOK_MS * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool ResidentInterpreter::serves(const std::string& program) const
{
    struct stat info {};
    // Comparing device and inode lets another path or a symbolic link to the same file match.
    return !program_.empty() && stat(program.c_str(), &info) == 0 && info.st_dev == device_ &&
           info.st_ino == inode_;
}

// Started as any child is, but with nothing of the door's but its socket, so that it holds no
// line open; in the door's process group, so that it is the door's for a BBS that ends that.
bool ResidentInterpreter::running(const sigset_t& mask)
{
    if (socket_ >= 0)
        return true;
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    if (!bound_reply_wait(ends[0])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], SOCKET_FD);
    posix_spawn_file_actions_addclosefrom_np(&actions, SOCKET_FD + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    set_child_signals(attributes, mask);
    std::string option = OPTION;
    char* argv[] = {program_.data(), option.data(), nullptr};
    int error = posix_spawn(&pid_, program_.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        return false;
    }
    socket_ = ends[0];
    return true;
}

bool ResidentInterpreter::send_request(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       const std::vector<ChildDescriptor>& descriptors,
                                       const sigset_t& mask)
{
    if (descriptors.size() >= MAX_DESCRIPTORS) // and the working directory's
        return false;
    const int directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0)
        return false;
    RequestHeader header;
    header.argument_count = uint32_t(arguments.size());
    header.environment_count = uint32_t(environment.size());
    header.descriptor_count = uint32_t(descriptors.size());
    header.mask = mask;
    std::vector<int> fds{directory};
    for (const ChildDescriptor& handed : descriptors) {
        header.targets[fds.size() - 1] = handed.target;
        fds.push_back(handed.source);
    }
    std::string payload(reinterpret_cast<const char*>(&header), sizeof header);
    append_strings(payload, arguments);
    append_strings(payload, environment);

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS)] = {};
    iovec io{payload.data(), payload.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    const bool whole = payload.size() <= MAX_REQUEST &&
                       sendmsg(socket_, &message, MSG_NOSIGNAL) == ssize_t(payload.size());
    ::close(directory);
    return whole;
}

pid_t ResidentInterpreter::start(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 const std::vector<ChildDescriptor>& descriptors,
                                 const sigset_t& mask, int& error)
{
    error = 0;
    if (program_.empty() || !running(mask))
        return -1;
    Reply reply;
    bool answered =
        send_request(arguments, environment, descriptors, mask) && receive_reply(socket_, reply);
    if (answered && reply.kind == ReplyKind::Started)
        return pid_t(reply.pid);
    if (answered && reply.kind == ReplyKind::Failed) {
        waitpid(pid_t(reply.pid), nullptr, 0);
        error = reply.error;
        return -1;
    }
    lose();
    if (answered)
        program_.clear();
    return -1;
}

void ResidentInterpreter::lose()
{
    // With no resident held, pid_ may be -1, and kill would then signal every process it could
    // reach.
    if (socket_ < 0)
        return;
    ::close(std::exchange(socket_, -1));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace vpc::host
