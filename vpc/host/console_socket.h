// The Unix socket a sysop attaches to the console through (VPC_CONSOLE=socket:PATH). Only the
// door's own user may connect, or also the members of one group: the socket's mode keeps
// everyone else out, and the credentials of each connecting process are checked as well. The
// socket is made at boot and taken away at the end; one left by a door that has died is
// replaced, one a running door listens on is never taken from it.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace vpc::host {

class ConsoleSocket {
public:
    // Listens at `path`; `group`, when not empty, names the group whose members may attach too.
    // Null with `error` saying why when it cannot.
    static std::unique_ptr<ConsoleSocket> open(const std::string& path, const std::string& group,
                                               std::string& error);
    ~ConsoleSocket();
    ConsoleSocket(const ConsoleSocket&) = delete;
    ConsoleSocket& operator=(const ConsoleSocket&) = delete;

    // The descriptor to poll() for a sysop connecting.
    int listen_fd() const { return listen_fd_; }
    // Takes the next connection: its descriptor (non-blocking) when `one_attached` is false and
    // its process may attach, else -1, the connection told why in one line and closed.
    int accept_sysop(bool one_attached);
    // Tells a connection why it is not attached, in one line, and closes it.
    static void refuse(int connection, const std::string& why);

private:
    ConsoleSocket(std::string path, std::string group_name, gid_t group);
    bool listen(std::string& error);
    bool may_attach(int connection) const;

    std::string path_;
    std::string group_name_; // empty: the door's user alone
    gid_t group_ = 0;
    int listen_fd_ = -1;
    dev_t device_ = 0; // the socket file made, so that only that one is taken away
    ino_t inode_ = 0;
};

} // namespace vpc::host
