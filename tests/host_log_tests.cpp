// The door's log on a syslog daemon's socket that comes and goes: the test binds the socket
// itself, as journald binds /dev/log, and keeps the log's clock, so that a hold-off after a
// failed connect passes without waiting for it.

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "vpc/host/system_log.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using vpc::host::LogForm;
using vpc::host::LogSeverity;
using vpc::host::SystemLog;

namespace {

constexpr int WAIT_MS = 2000;
constexpr int64_t HOLD_OFF_PASSED_MS = 1000; // the longest a missing daemon is left untried

int64_t test_now_ms = 0;

int64_t test_clock()
{
    return test_now_ms;
}

// A daemon's socket at `path`, bound while the object lives.
class Daemon {
public:
    explicit Daemon(const fs::path& path) : path_(path)
    {
        fd_ = testing_support::bind_datagram_socket(path);
        bound_ = fd_ >= 0;
    }
    ~Daemon()
    {
        if (fd_ >= 0)
            close(fd_);
        unlink(path_.c_str());
    }

    bool bound() const { return bound_; }

    // The next datagram, or empty when none comes within WAIT_MS.
    std::string next_datagram()
    {
        pollfd p{fd_, POLLIN, 0};
        char buffer[2048];
        if (poll(&p, 1, WAIT_MS) != 1)
            return "";
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : "";
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
};

class SyslogDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_now_ms = 0;
        form.path = (directory.path() / "log").string();
    }

    void open_log()
    {
        std::string error;
        ASSERT_TRUE(log.open(form, error)) << error;
    }

    std::unique_ptr<Daemon> start_daemon()
    {
        auto daemon = std::make_unique<Daemon>(form.path);
        EXPECT_TRUE(daemon->bound());
        return daemon;
    }

    // The datagram ends with the event's text.
    static bool carries(const std::string& datagram, const std::string& text)
    {
        return datagram.size() >= text.size() &&
               datagram.compare(datagram.size() - text.size(), text.size(), text) == 0;
    }

    testing_support::TemporaryDirectory directory{"host-log"};
    LogForm form; // the system's own socket, which may be missing, here in the test's directory
    SystemLog log{test_clock};
};

// No daemon at boot or at the first event; one that starts later gets the events logged once
// the log has waited a while before trying again.
TEST_F(SyslogDaemon, ADaemonThatStartsLaterIsFoundOnceTheHoldOffHasPassed)
{
    open_log();
    log.write(LogSeverity::Notice, "nobody listens");
    std::unique_ptr<Daemon> daemon = start_daemon();
    test_now_ms += HOLD_OFF_PASSED_MS;
    log.write(LogSeverity::Notice, "found");
    EXPECT_TRUE(carries(daemon->next_datagram(), ": found"));
}

// A daemon restarted while the log was connected has a new socket at the same path: the very
// next event reaches it, with no hold-off, on the log's clock standing still.
TEST_F(SyslogDaemon, ADaemonRestartedWhileConnectedGetsTheNextEventAtOnce)
{
    std::unique_ptr<Daemon> daemon = start_daemon();
    open_log();
    log.write(LogSeverity::Notice, "before");
    ASSERT_TRUE(carries(daemon->next_datagram(), ": before"));
    daemon.reset();
    daemon = start_daemon();
    log.write(LogSeverity::Notice, "after");
    EXPECT_TRUE(carries(daemon->next_datagram(), ": after"));
}

} // namespace
