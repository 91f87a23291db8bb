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
