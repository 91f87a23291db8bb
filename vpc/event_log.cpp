// The door's events go out through the host as they happen, so that the last line before a
// crash is in the log; nothing is kept in the machine.

#include "vpc/event_log.h"

#include "vpc/boot.h"

#include <cstdarg>
#include <cstdio>

namespace vpc {

namespace {

constexpr size_t EVENT_SIZE = 512;

} // namespace

void log_event(host::LogSeverity severity, const char* format, ...)
{
    power_on();
    char text[EVENT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    the_host().write_log(severity, text);
}

} // namespace vpc
