// The command interpreter kept resident, as DOS kept COMMAND.COM's resident part in memory: it
// is started once, at the interpreter's first run, and every run is a fork of it that runs the
// command line, so the interpreter's program is not loaded again for each file the door sends.
// The fork is the door's own child, waited for as any other. A resident that is gone costs only
// that saving: the run is then started as any other program is, and the next one starts a new
// resident; one that cannot fork for the door is not asked again. It never outlives the door,
// however the door ends: the kernel kills it the moment the door has gone.
#pragma once

#include "vpc/host/child_runner.h"

#include <signal.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vpc::host {

class ResidentInterpreter {
public:
    explicit ResidentInterpreter(std::string program); // empty: there is none to keep
    ~ResidentInterpreter();
    ResidentInterpreter(const ResidentInterpreter&) = delete;
    ResidentInterpreter& operator=(const ResidentInterpreter&) = delete;

    // Whether `program` is the interpreter this keeps resident (the very same file).
    bool serves(const std::string& program) const;

    // Starts a run of the interpreter with these arguments, environment, descriptors and signal
    // mask, in the current directory, as a child of this process and the leader of a process
    // group of its own; its process id, or -1: with `error` set when the run could not be
    // given what it was to have (as posix_spawn would say), else because the resident could not.
    pid_t start(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment,
                const std::vector<ChildDescriptor>& descriptors, const sigset_t& mask, int& error);

private:
    bool running(const sigset_t& mask);
    bool send_request(const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment,
                      const std::vector<ChildDescriptor>& descriptors, const sigset_t& mask);
    void lose();

    std::string program_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int socket_ = -1;
    pid_t pid_ = -1; // the resident's
};

} // namespace vpc::host
