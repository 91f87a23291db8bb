// The machine's log of what happened on the node: the door reports the events of its session
// here (its start, each child program, its end, the errors that stop it), and the host writes
// each as one line to the log the sysop chose with VPC_LOG.
#pragma once

#include "vpc/host/host.h"

namespace vpc {

constexpr host::LogSeverity EVENT_NOTICE = host::LogSeverity::Notice;
constexpr host::LogSeverity EVENT_WARNING = host::LogSeverity::Warning;
constexpr host::LogSeverity EVENT_ERROR = host::LogSeverity::Error;

// One event, formatted as printf formats it, at most one line of about 500 characters.
void log_event(host::LogSeverity severity, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

} // namespace vpc
