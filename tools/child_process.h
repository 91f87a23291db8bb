// Child processes of the test caller: the door it runs and each rz it starts. Children are
// started without a shell, watched without blocking, and stopped the way a line hang-up would
// stop a door: hang-up first, then terminate, then kill.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildSpec {
    std::string path;                       // program to run, already found
    std::vector<std::string> arguments{};   // argv, argv[0] first
    std::vector<std::string> environment{}; // NAME=VALUE entries added to (or replacing) ours
    std::string directory;                  // working directory; empty keeps ours
    int input_fd = -1;                      // becomes standard input when not -1
    int output_fd = -1;                     // becomes standard output when not -1
    std::vector<int> inherited_fds{};       // kept open across exec
    bool own_process_group = false;         // leads a new session, so it can be stopped whole
    int terminal_fd = -1; // a terminal that becomes the session's controlling terminal and
                          // all three standard streams (needs own_process_group)
};

// Starts the child; -1 with `error` set when it could not be forked.
pid_t spawn_child(const ChildSpec& wanted, std::string& error);

// The wait status of a child that has ended (reaping it), or nothing while it still runs.
std::optional<int> child_exit_status(pid_t pid);

// Waits at most `milliseconds` for the child to end; its wait status, or nothing.
std::optional<int> wait_for_child(pid_t pid, int milliseconds);

// Stops a running child (and its process group when it leads one) by SIGHUP, SIGTERM, SIGKILL,
// giving each a moment to work, and returns its wait status.
int stop_child(pid_t pid);

// "exited with code N" or "was killed by signal N".
std::string describe_exit(int status);
