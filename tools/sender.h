// How lrzsz's sz is run on the caller's line, by the sender adapter and by anything that is
// measured against it.
#pragma once

#include <string>
#include <vector>

// Binary, every control character escaped. A BBS's door bridge is seldom 8-bit clean: one
// that writes the door's output through its terminal layer turns every LF into CR LF, and
// Zmodem's binary headers carry the frame type ZDATA as an LF, so only a stream without bare
// control characters comes through whole, whatever the receiver asks for. Not -q: sz's
// progress lines on standard error are what the sysop sees of a transfer.
inline const std::vector<std::string> SENDER_OPTIONS{"-b", "-e"};

// Runs the sender at `path` with `arguments` (argv[0] first) on a terminal `line`, and returns
// its exit code, or -1 when it could not be run. sz flushes its terminal as it ends, which on a
// pty throws away what the far end has not read yet, its closing "OO" among it: so it gets a
// socket pair instead, whose other end is carried to the line and back until it has ended.
// Its standard error is `error_fd`.
int run_sender_relayed(const std::string& path, const std::vector<std::string>& arguments, int line,
                       int error_fd);
