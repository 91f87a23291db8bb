// The console's socket file is bound under a umask that leaves it to its owner alone, and only
// then given to the group, so it is never more open than it is meant to be. A connection is let
// through when its process runs as the door's user, or has the group among its groups; the
// group check reads the groups the process really holds, as the kernel checks the file's mode.
#include "vpc/host/console_socket.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace vpc::host {

namespace {

constexpr int BACKLOG = 4;
constexpr mode_t OWNER_ONLY_UMASK = 0177;
constexpr mode_t GROUP_MODE = 0660;
constexpr size_t GROUP_LOOKUP_BUFFER = 16384;
constexpr size_t FEW_GROUPS = 64;
constexpr size_t DRAIN_CHUNK = 256;

const char* const NOT_YOURS = "This console is not yours: only the door's own user";
const char* const TAKEN = "Another sysop is attached to this console; try again once they detach.";

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool address_of(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool group_id(const std::string& name, gid_t& id)
{
    std::vector<char> buffer(GROUP_LOOKUP_BUFFER);
    group entry{};
    group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    id = found->gr_gid;
    return true;
}

// What is at `path` already: nothing, a socket no process listens on any more (left by a door
// that died), or something that must not be touched, which `error` then names.
bool clear_stale_socket(const std::string& path, const sockaddr_un& address, std::string& error)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = system_error(path);
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        error = path + " is there already and is not a socket; remove it or name another path";
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int why = connected ? 0 : errno;
    ::close(probe);
    if (why == ECONNREFUSED) {
        if (unlink(path.c_str()) == 0)
            return true;
        error = system_error("cannot replace the stale socket " + path);
        return false;
    }
    if (why == 0 || why == EAGAIN)
        error = "another door is serving its console on " + path;
    else
        error = path + ": " + std::strerror(why);
    return false;
}

// The supplementary groups of the connected process; asked again with room for all of them
// when the first answer says there are more.
bool among_peer_groups(int connection, gid_t group)
{
    std::vector<gid_t> groups(FEW_GROUPS);
    socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
    int answer = getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    if (answer != 0 && errno == ERANGE) {
        groups.resize(size / sizeof(gid_t));
        answer = getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    }
    if (answer != 0)
        return false;
    groups.resize(size / sizeof(gid_t));
    for (gid_t held : groups)
        if (held == group)
            return true;
    return false;
}

} // namespace

std::unique_ptr<ConsoleSocket> ConsoleSocket::open(const std::string& path,
                                                   const std::string& group, std::string& error)
{
    gid_t id = 0;
    if (!group.empty() && !group_id(group, id)) {
        error = "there is no group named " + group + " (VPC_CONSOLE_GROUP)";
        return nullptr;
    }
    std::unique_ptr<ConsoleSocket> console(new ConsoleSocket(path, group, id));
    if (!console->listen(error))
        return nullptr;
    return console;
}

ConsoleSocket::ConsoleSocket(std::string path, std::string group_name, gid_t group)
    : path_(std::move(path)), group_name_(std::move(group_name)), group_(group)
{
}

bool ConsoleSocket::listen(std::string& error)
{
    sockaddr_un address{};
    if (!address_of(path_, address)) {
        error = "a socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
                " bytes long";
        return false;
    }
    if (!clear_stale_socket(path_, address, error))
        return false;
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const mode_t previous_umask = umask(OWNER_ONLY_UMASK);
    const bool bound =
        bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(previous_umask);
    if (!bound) {
        error = system_error("cannot make the socket " + path_);
        return false;
    }
    struct stat st {};
    lstat(path_.c_str(), &st);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (!group_name_.empty() &&
        (lchown(path_.c_str(), uid_t(-1), group_) != 0 || chmod(path_.c_str(), GROUP_MODE) != 0)) {
        error = system_error("cannot give the socket " + path_ + " to group " + group_name_);
        return false;
    }
    if (::listen(listen_fd_, BACKLOG) != 0) {
        error = system_error("cannot listen on " + path_);
        return false;
    }
    return true;
}

ConsoleSocket::~ConsoleSocket()
{
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    struct stat st {};
    if (inode_ != 0 && lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ &&
        st.st_ino == inode_)
        unlink(path_.c_str());
}

int ConsoleSocket::accept_sysop(bool one_attached)
{
    const int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection < 0)
        return -1;
    if (!may_attach(connection)) {
        refuse(connection, std::string(NOT_YOURS) +
                               (group_name_.empty() ? "" : " or group " + group_name_) +
                               " may attach.");
        return -1;
    }
    if (one_attached) {
        refuse(connection, TAKEN);
        return -1;
    }
    return connection;
}

void ConsoleSocket::refuse(int connection, const std::string& why)
{
    const std::string line = why + "\r\n";
    if (::write(connection, line.data(), line.size()) < 0)
        errno = 0; // the client has gone already: nothing to tell
    // Closed with what it sent still unread, the connection would be reset, the line unread.
    shutdown(connection, SHUT_WR);
    std::array<char, DRAIN_CHUNK> unread{};
    while (::read(connection, unread.data(), unread.size()) > 0)
        continue;
    ::close(connection);
}

bool ConsoleSocket::may_attach(int connection) const
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    if (peer.uid == geteuid())
        return true;
    return !group_name_.empty() && (peer.gid == group_ || among_peer_groups(connection, group_));
}

} // namespace vpc::host
