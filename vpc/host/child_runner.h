// A Linux program run for the door while it waits: its environment, the lines it is handed (a
// relay stands in for a line that cannot be handed as it is), its standard streams, the wait,
// and its stop when the door is hung up on or told to end meanwhile, when the caller hangs up
// or when its time is up.
#pragma once

#include "vpc/host/host.h"
#include "vpc/host/line.h"

#include <array>
#include <cstdint>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <vector>

namespace vpc::host {

class ResidentInterpreter;

using ChildLines = std::array<Line*, PORT_COUNT>; // null where a port has no line

// What the door carries for the child's standard streams while it runs, as a relay does for
// a line: a console on a client's terminal hands the child a pty and carries between the two.
class StreamPump {
public:
    virtual ~StreamPump() = default;
    virtual bool pump() = 0;                               // true when anything moved
    virtual void want(std::vector<pollfd>& fds) const = 0; // what to wait for until it can move
};

// A descriptor a child is handed: the door's `source` becomes the child's `target`.
struct ChildDescriptor {
    int target;
    int source;
};

// Where the child's standard streams go.
struct ChildStreams {
    std::string terminal; // the device they are opened on; empty: the door's own are inherited
    int error_log = -1;   // a descriptor standard error is appended to instead; -1 for none
    StreamPump* pump = nullptr; // pumped while the child runs, when the terminal needs it
};

// How a run went: the child's result, a hang-up (SIGHUP) or an order to end (SIGTERM, SIGINT)
// that reached the door meanwhile and stopped the child, and what the caller sent on each
// relayed line that the child never took, to be read by the door as the line's input.
struct ChildRun {
    ChildResult result;
    int ending_signal = 0;
    std::array<std::vector<uint8_t>, PORT_COUNT> unread;
};

// The signals a child starts with: the interrupt, quit and broken-pipe signals at their
// defaults, whatever the door does with them, and `mask` blocked.
void set_child_signals(posix_spawnattr_t& attributes, const sigset_t& mask);

// The interpreter `resident` keeps is run by it; any other program is started afresh.
ChildRun run_child_program(const ChildRequest& request, const ChildLines& lines,
                           const ChildStreams& streams, ResidentInterpreter& resident);

} // namespace vpc::host
