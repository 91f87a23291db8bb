// Running a built program as a BBS would: in a directory, with an environment, capturing what it
// writes to standard output and standard error, and its exit code. Never waits forever.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exit_code = -1; // -1 when it had to be killed
    std::string out, err;
};

ProcessResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, const std::string& directory,
                          int timeout_seconds = 30);

// The built door and tools.
std::string built(const std::string& relative);

// A listening TCP socket on an ephemeral loopback port, as a BBS's telnet server; -1 if none.
int listen_on_loopback(uint16_t& port);
// A datagram socket bound at `path`, as a syslog daemon's; -1 if it cannot be bound.
int bind_datagram_socket(const std::string& path);
// The next connection on `listener` within `timeout_ms`, or -1.
int accept_within(int listener, int timeout_ms);

// Whether a process, or every process of a group, has ended: one that has ended but not been
// waited for yet counts as ended, since an orphan waits for the system's first process, which
// may reap it seconds later.
bool has_ended(pid_t pid);
bool group_has_ended(pid_t group);

} // namespace testing_support
