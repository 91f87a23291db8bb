// What the whole-process benchmarks share: a node directory as a BBS leaves it, a server (the
// door or a bare stand-in) started on a pty of its own with a caller at the far end, the request
// they all make, and what a process has cost the machine so far.
#pragma once

#include "tools/caller_line.h"
#include "tools/caller_session.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// The request every benchmark makes, and the files it brings, in the order sent.
inline const std::string REQUEST = "GET bbs.htm texture.htm\r";
inline const std::vector<std::string> SENT = {"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif"};

// The door, and the bare server that sends the same files by running sz once a file, or with
// `one_session` once for them all.
std::string door_command(const fs::path& build);
std::string bare_server_command(const fs::path& build, bool one_session);

struct Server {
    std::string command;
    std::vector<std::string> environment; // NAME=VALUE entries beyond PATH
    std::unique_ptr<CallerLine> line;
    std::unique_ptr<CallerSession> session;
    fs::path into; // where the caller's rz puts what arrives
    std::string failure;
};

// A fresh directory under the system's temporary one; removed by the caller.
fs::path make_scratch(const std::string& prefix);

// A node directory BASE/NAME: the example pages, settings and a DOOR.SYS for a pty.
fs::path make_node(const fs::path& base, const std::string& name);

// Starts the server in `node`, with the build's tools first on its PATH; false, with
// `server.failure` set, when it cannot. `launch` and `wait_for_prompt` are `start` in two steps,
// for a benchmark that times the start itself.
bool launch(Server& server, const fs::path& node, const fs::path& build, const fs::path& base,
            int timeout_seconds);
bool wait_for_prompt(Server& server);
bool start(Server& server, const fs::path& node, const fs::path& build, const fs::path& base,
           int timeout_seconds);

// Sends REQUEST and waits for every file of it; then lets the line settle and clears the files.
bool request_pages(Server& server);
void clear_received(Server& server);

// The caller quits, and the server is given a moment to end.
void quit(Server& server);

// CPU seconds (user and system) of a process and the children it has waited for; with
// `living_children_too`, also of its children still running (a door's resident interpreter).
// The kernel's accounting gives them in clock ticks.
double cpu_seconds(pid_t pid, bool living_children_too = false);

// What a server uses of the CPU from now on, with its children living now (a door's resident
// interpreter) and every process any of them starts later, counted by the kernel to the
// nanosecond: a task clock that each new child inherits and adds in when it ends. A clock tick
// is as long as a whole file's sending, so that only a count this fine tells a round's CPU.
// Where the kernel will not count for this user, the accounting in clock ticks stands in.
class CpuMeter {
public:
    explicit CpuMeter(pid_t server);
    ~CpuMeter();
    CpuMeter(const CpuMeter&) = delete;
    CpuMeter& operator=(const CpuMeter&) = delete;

    double seconds(); // so far, noting the children the server has now
    // So far, once the server has done with what it was asked since then: it sleeps, waiting
    // for what comes next, and has no children but those it had then.
    double seconds_once_idle();
    bool precise() const { return !counters_.empty(); }

private:
    double counted_seconds() const;

    pid_t server_;
    size_t children_ = 0; // as the last reading found them
    std::vector<int> counters_;
};

// Where the figures go: to what standard output was. From then on standard output, the
// callers' running commentary, goes nowhere, and with `senders_too` so does standard error,
// the senders' progress reports.
std::FILE* figures_report(bool senders_too);

} // namespace bench
