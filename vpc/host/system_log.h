// The log a sysop reads after the fact: one line per event, to the system's log through its
// socket (the journal on a systemd machine), appended to a file of the sysop's, or nowhere, as
// VPC_LOG chooses. Each line is made safe to read first: a caller's name from a drop file can
// hold anything, and no byte of it may start a line of its own or move a terminal's cursor.
#pragma once

#include "vpc/host/host.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vpc::host {

const char* log_severity_name(LogSeverity severity); // "error", "warning", "notice"

// A log file of the sysop's, appended to, made readable by its owner only when it is new (what
// the door logs can name callers and their files); -1 with errno set when it cannot be opened.
int open_log_file(const std::string& path);

class SystemLog {
public:
    using Clock = int64_t (*)(); // milliseconds, steady

    explicit SystemLog(Clock clock = steady_ms) : clock_(clock) {}
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;
    ~SystemLog();

    // A file or a socket the setting names must be there at boot, so that a log that cannot
    // be written is known before any caller is served; the system's own socket may be missing
    // (a machine without a syslog daemon), and is then tried again at the first event a second
    // after the last try: a missing daemon costs no attempt per event. A daemon restarted
    // while the door was connected is found again at once.
    bool open(const LogForm& form, std::string& error);
    void write(LogSeverity severity, std::string_view text);

private:
    static int64_t steady_ms();
    bool connect_socket();
    bool connect_unless_held_off();
    bool open_socket();
    void send_datagram(const std::string& datagram);

    LogForm form_;
    int fd_ = -1;
    Clock clock_;
    int64_t next_connect_ms_ = 0; // after a failed connect
};

} // namespace vpc::host
