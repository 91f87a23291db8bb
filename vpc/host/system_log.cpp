// The door's log. To the system's log each event goes as one datagram in the form the C
// library's syslog(3) sends to /dev/log (RFC 3164 without the host name, which the daemon
// adds): "<PRI>Mmm dd hh:mm:ss TAG[PID]: text", facility user. The socket is ours rather than
// syslog(3)'s so that a setting can name another daemon's, and so that a daemon that has
// stopped reading never holds the caller up: a line it has no room for within a second is
// dropped. A file gets "YYYY-MM-DD hh:mm:ss TAG[PID] severity: text" lines.

#include "vpc/host/system_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vpc::host {

namespace {

constexpr int FACILITY_USER = 1;
constexpr size_t TEXT_MAX = 900;     // a whole datagram stays within RFC 3164's 1024 bytes
constexpr int DAEMON_WAIT_MS = 1000; // for a daemon whose queue is full
constexpr int64_t RECONNECT_HOLD_OFF_MS = 1000; // after a failed connect
constexpr mode_t LOG_FILE_MODE = 0600;

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool has_control_character(std::string_view text)
{
    return std::any_of(
        text.begin(), text.end(),
        [](char c) { return static_cast<unsigned char>(c) < ' ' || c == '\x7f'; });
}

std::string readable(std::string_view text)
{
    std::string line(text.substr(0, TEXT_MAX));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < ' ' || c == '\x7f')
            c = '?';
    return line;
}

std::tm local_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

std::string tag()
{
    return std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]";
}

std::string syslog_datagram(LogSeverity severity, std::string_view text)
{
    std::tm t = local_now();
    char stamp[32] = {};
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", MONTHS[t.tm_mon % 12], t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    int priority = FACILITY_USER * 8 + int(severity);
    return "<" + std::to_string(priority) + ">" + stamp + " " + tag() + ": " + readable(text);
}

std::string file_line(LogSeverity severity, std::string_view text)
{
    std::tm t = local_now();
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    return std::string(stamp) + " " + tag() + " " + log_severity_name(severity) + ": " +
           readable(text) + "\n";
}

} // namespace

bool parse_log_form(std::string_view text, LogForm& form, std::string& error)
{
    form = LogForm{};
    if (has_control_character(text)) {
        error = "a control character in it";
        return false;
    }
    if (text == "syslog")
        return true;
    if (text == "none") {
        form.kind = LogForm::Kind::None;
        return true;
    }
    for (auto [prefix, kind] : {std::pair{std::string_view("syslog:"), LogForm::Kind::Syslog},
                                std::pair{std::string_view("file:"), LogForm::Kind::File}}) {
        if (text.substr(0, prefix.size()) != prefix)
            continue;
        form.kind = kind;
        form.path = std::string(text.substr(prefix.size()));
        form.named = true;
        if (form.path.empty())
            error = "no path after " + std::string(prefix);
        return !form.path.empty();
    }
    error = "syslog, syslog:PATH, file:PATH or none";
    return false;
}

const char* log_severity_name(LogSeverity severity)
{
    switch (severity) {
    case LogSeverity::Error:
        return "error";
    case LogSeverity::Warning:
        return "warning";
    default:
        return "notice";
    }
}

int open_log_file(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
}

SystemLog::~SystemLog()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool SystemLog::open(const LogForm& form, std::string& error)
{
    form_ = form;
    bool opened = true;
    if (form.kind == LogForm::Kind::File) {
        fd_ = open_log_file(form.path);
        opened = fd_ >= 0;
    } else if (form.kind == LogForm::Kind::Syslog) {
        opened = connect_socket() || !form.named;
    }
    if (!opened)
        error =
            "vpc: VPC_LOG=" + std::string(form.kind == LogForm::Kind::File ? "file:" : "syslog:") +
            form.path + ": " + std::strerror(errno);
    return opened;
}

void SystemLog::write(LogSeverity severity, std::string_view text)
{
    if (form_.kind == LogForm::Kind::Syslog) {
        if (fd_ >= 0 || connect_unless_held_off())
            send_datagram(syslog_datagram(severity, text));
        return;
    }
    if (form_.kind != LogForm::Kind::File || fd_ < 0)
        return;
    // One write of the whole line: with O_APPEND, nodes sharing one file never mix their lines.
    // A full disk loses the line, never the session.
    std::string line = file_line(severity, text);
    if (::write(fd_, line.data(), line.size()) < 0)
        return;
}

int64_t SystemLog::steady_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A failed connect holds the next one off, so that a machine without a daemon costs one
// attempt a second rather than one per event.
bool SystemLog::connect_socket()
{
    if (open_socket())
        return true;
    int error = errno;
    next_connect_ms_ = clock_() + RECONNECT_HOLD_OFF_MS;
    errno = error; // for the caller's report
    return false;
}

bool SystemLog::connect_unless_held_off()
{
    return clock_() >= next_connect_ms_ && connect_socket();
}

bool SystemLog::open_socket()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (form_.path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, form_.path.c_str(), form_.path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    return true;
}

// A daemon that was restarted has a new socket at the same path: one reconnection, made at
// once, finds it.
void SystemLog::send_datagram(const std::string& datagram)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0 && !connect_socket())
            return;
        if (::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, DAEMON_WAIT_MS) == 1)
                ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace vpc::host
