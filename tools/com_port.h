// The caller's line as the door hands it to a child program: VPC_COM1..VPC_COM4 in the
// environment name the line behind each serial port, normally `fd:N` for a descriptor the child
// inherited, or a device path when a sysop runs a tool by hand on a serial or pty device.
#pragma once

#include <optional>
#include <string>

// Serial ports the door can bind, COM1 to COM4.
constexpr int FIRST_COM_PORT = 1;
constexpr int LAST_COM_PORT = 4;

// True when VPC_COMn names a line this process can use.
bool com_port_is_bound(int port);

// The lowest-numbered port that is bound, if any.
std::optional<int> first_bound_com_port();

// A new descriptor for the line behind COMn (a duplicate of the inherited one, or the device
// opened for reading and writing); -1 with `error` set when the port is not bound or unusable.
int open_com_port(int port, std::string& error);
