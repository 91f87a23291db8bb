// The programs the one binary vpc-command holds, chosen by the name it is run as: the sender
// adapter as zsend (a link to it), the command interpreter stand-in under any other name. The
// interpreter runs a program that is this very binary without loading it again.
#pragma once

constexpr const char* SENDER_ADAPTER = "zsend";

int program_main(int argc, char** argv); // runs the program argv[0] names
int command_main(int argc, char** argv);
int zsend_main(int argc, char** argv);

// Serves the door as its resident interpreter on the socket at descriptor 3, running every
// request with program_main in a fork of this process; returns once the door has gone.
int serve_as_resident();
