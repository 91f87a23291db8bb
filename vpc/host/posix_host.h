// The real machine: the controlling terminal (or another terminal device) as the sysop's
// console, the lines of VPC_COM1..4, the system clock and Linux processes for child programs.
#pragma once

#include "vpc/host/host.h"
#include "vpc/machine.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vpc::host {

// Opens everything the settings name; null with one line in `error` naming the setting that
// could not be used.
std::unique_ptr<Host> make_posix_host(const Settings& settings, std::string& error);

// A start-up that failed before there was a machine, logged as its last event to the log that
// VPC_LOG in `environment` names, or to the system's log when it names none that can be used.
void log_failed_start(const std::vector<std::string>& environment, std::string_view text);

// Runs `handler` with the status the process ends with, when it ends through the C library's
// exit or a return from main.
void at_process_end(void (*handler)(int status));

// The process's own environment as NAME=value strings.
std::vector<std::string> process_environment();

// The DOS environment a Linux environment gives: PATH with ';', and COMSPEC set to the command
// interpreter stand-in when the caller did not set it; when the stand-in is nowhere to be
// found, `missing_helper` gets a line that says where it was looked for.
std::vector<std::string> dos_environment(const std::vector<std::string>& linux_environment,
                                         std::string* missing_helper = nullptr);

} // namespace vpc::host
