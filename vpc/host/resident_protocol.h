// What the door and its resident command interpreter say to each other over their socket, a
// SOCK_SEQPACKET pair, one message to a packet. The door asks for one run at a time. A request
// is a RequestHeader followed by the program's arguments and then its environment, each string
// ending in NUL; as SCM_RIGHTS it carries the run's working directory first and then the
// descriptors the run is handed, in the order of `targets`, which gives the number each is to
// have in the run. The run itself answers, on the socket it shares with the interpreter, Started
// with its process id, or Failed with the errno of what it could not be given (its descriptors,
// its directory) and its process id, ending at once; the interpreter answers Refused with an
// errno when it could not fork or read the request. The run is the door's own child, as any
// program it starts is, so the door waits for it and hears how it ended itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <signal.h>

namespace vpc::host::resident {

constexpr const char* OPTION = "--resident"; // how the interpreter is told to stay resident
constexpr int SOCKET_FD = 3;                 // where it finds its end of the socket
constexpr int MAX_DESCRIPTORS = 12;          // three streams, four lines, an error log, spare
constexpr size_t MAX_REQUEST = 128 * 1024;   // a DOS environment is at most 32 KiB

struct RequestHeader {
    uint32_t argument_count = 0;
    uint32_t environment_count = 0;
    uint32_t descriptor_count = 0; // the working directory's not counted
    int32_t targets[MAX_DESCRIPTORS] = {};
    sigset_t mask{}; // the run's signal mask
};

enum class ReplyKind : int32_t { Started = 1, Refused = 2, Failed = 3 };

struct Reply {
    ReplyKind kind = ReplyKind::Refused;
    int32_t pid = 0;
    int32_t error = 0;
};

} // namespace vpc::host::resident
