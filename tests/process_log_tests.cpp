// The built door's log as a syslog daemon receives it: the test binds a datagram socket of its
// own, as journald binds /dev/log, names it with VPC_LOG=syslog:PATH and reads every datagram
// the door sent. A whole session gives its start, one line per child and its end; a start-up
// that fails gives one error line that says what to fix; nothing logged holds a secret.

#include "tests/support/door_directory.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string DOOR = built("ombrel13");
const std::string CALLER = built("tools/caller");
const std::string PASSWORD = "PEPPER22"; // line 14 of the example DOOR.SYS

// The syslog header the C library sends to /dev/log: priority (facility user, 8, plus the
// severity), the local time and the program's tag with its process id.
const std::string HEADER = R"(<(\d+)>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d ombrel13\[\d+\]: )";
constexpr int USER_ERROR = 11, USER_WARNING = 12, USER_NOTICE = 13;

// A syslog daemon's socket: every datagram is read as it comes, so that none is lost however
// small the kernel's queue for the socket is.
class SyslogSocket {
public:
    explicit SyslogSocket(const fs::path& path) : path_(path)
    {
        fd_ = testing_support::bind_datagram_socket(path);
        bound_ = fd_ >= 0;
        reader_ = std::thread([this] { read_until_stopped(); });
    }

    ~SyslogSocket()
    {
        datagrams();
        if (fd_ >= 0)
            close(fd_);
    }

    bool bound() const { return bound_; }
    std::string setting() const { return "VPC_LOG=syslog:" + path_.string(); }

    // What came, once the door has ended: whatever is still queued is read first.
    std::vector<std::string> datagrams()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        return received_;
    }

private:
    void read_until_stopped()
    {
        char buffer[2048];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            if (ready == 1) {
                ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
                if (n > 0)
                    received_.emplace_back(buffer, size_t(n));
            } else if (stop_ || ready < 0) {
                return;
            }
        }
    }

    fs::path path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::string> received_;
    std::thread reader_;
};

struct LogLine {
    int priority = -1;
    std::string text;
};

// Each datagram as syslog would file it; one that is not in the form gets priority -1.
std::vector<LogLine> parsed(const std::vector<std::string>& datagrams)
{
    std::vector<LogLine> lines;
    const std::regex form(HEADER + "(.*)");
    for (const std::string& d : datagrams) {
        std::smatch m;
        if (std::regex_match(d, m, form))
            lines.push_back({std::stoi(m[1]), m[2]});
        else
            lines.push_back({-1, d});
    }
    return lines;
}

std::string listed(const std::vector<LogLine>& lines)
{
    std::string text;
    for (const LogLine& line : lines)
        text += "  <" + std::to_string(line.priority) + "> " + line.text + "\n";
    return text;
}

class DoorLog : public DoorDirectory {
protected:
    void SetUp() override
    {
        DoorDirectory::SetUp();
        syslog = std::make_unique<SyslogSocket>(base / "log");
        ASSERT_TRUE(syslog->bound());
    }

    void TearDown() override
    {
        syslog.reset();
        DoorDirectory::TearDown();
    }

    ProcessResult call(const std::vector<std::string>& steps)
    {
        std::vector<std::string> arguments{
            "--run-door", DOOR,         "--door-dir", door_dir.string(),
            "--into",     got.string(), "--env",      syslog->setting()};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        return run_program(CALLER, arguments, environment(), base.string(), 120);
    }

    std::unique_ptr<SyslogSocket> syslog;
};

TEST_F(DoorLog, ASessionLogsItsStartEachChildAndItsEnd)
{
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2",
                            "--get", "GET quit.htm", "--receive", "1", "--wait-exit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<LogLine> lines = parsed(syslog->datagrams());
    ASSERT_EQ(lines.size(), 5u) << listed(lines);
    const std::string drop_file = fs::canonical(door_dir / "DOOR.SYS").string();
    const std::regex expected[] = {
        std::regex("session started on node 1 for John Caller \\(security 30, \\d+ minutes "
                   "left\\) on COM1 at 38400 bps \\(/dev/pts/\\d+\\), drop file " +
                   drop_file),
        std::regex("child program ended with exit status 0 after \\d+\\.\\d+ s: "
                   "\\S+/vpc-command /c zsend bbs\\.htm > NUL"),
        std::regex("child program ended with exit status 0 after \\d+\\.\\d+ s: "
                   "\\S+/vpc-command /c zsend horse\\.gif > NUL"),
        std::regex("child program ended with exit status 0 after \\d+\\.\\d+ s: "
                   "\\S+/vpc-command /c zsend quit\\.htm > NUL"),
        std::regex("session on node 1 ended with errorlevel 0: the door's program ended it"),
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].priority, USER_NOTICE) << listed(lines);
        EXPECT_TRUE(std::regex_match(lines[i].text, expected[i])) << listed(lines);
        EXPECT_EQ(lines[i].text.find(PASSWORD), std::string::npos) << lines[i].text;
    }
}

// A sender that fails is a warning the sysop can find, with its exit status.
TEST_F(DoorLog, AChildThatFailsIsLoggedAsAWarning)
{
    std::ofstream(door_dir / "ombrel13.ini") << "zmodem protocol driver\r\nfalse\r\n";
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET second.htm quit.htm", "--wait-exit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<LogLine> lines = parsed(syslog->datagrams());
    ASSERT_EQ(lines.size(), 4u) << listed(lines);
    EXPECT_EQ(lines[1].priority, USER_WARNING);
    EXPECT_TRUE(std::regex_match(lines[1].text,
                                 std::regex("child program ended with exit status 1 after .* "
                                            "/c false second\\.htm > NUL")))
        << listed(lines);
}

// A caller's name comes from a file the BBS wrote from what the caller typed: nothing in it
// may start a line of its own in the log or reach the terminal of a sysop reading it.
TEST_F(DoorLog, ACallersNameCannotForgeOrColourALine)
{
    set_drop_file_line(10, "JOHN \x1b[31mCALLER\x0b<11>FORGED");
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET quit.htm", "--receive", "1", "--wait-exit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> datagrams = syslog->datagrams();
    ASSERT_FALSE(datagrams.empty());
    EXPECT_NE(datagrams[0].find("?[31m"), std::string::npos) << datagrams[0];
    for (const std::string& d : datagrams)
        for (char c : d)
            EXPECT_FALSE(static_cast<unsigned char>(c) < ' ') << d;
}

struct StartUpFailure {
    const char* name;
    std::vector<std::string> settings;
    const char* removed; // a file of the door directory taken away first, or null
    const char* logged;  // a regular expression for the one error line
};

void PrintTo(const StartUpFailure& c, std::ostream* out)
{
    *out << c.name;
}

class AFailedStart : public DoorLog, public ::testing::WithParamInterface<StartUpFailure> {};

// The door that did not start leaves one error line behind, saying what is wrong and what the
// sysop does about it, as the last and only event of its process.
TEST_P(AFailedStart, IsLoggedWithWhatToFix)
{
    const StartUpFailure& c = GetParam();
    if (c.removed)
        fs::remove(door_dir / c.removed);
    std::vector<std::string> settings = c.settings;
    settings.push_back(syslog->setting());
    ProcessResult r = run_program(DOOR, {}, environment(settings), door_dir.string());
    std::vector<LogLine> lines = parsed(syslog->datagrams());
    ASSERT_EQ(lines.size(), 1u) << listed(lines) << r.out << r.err;
    EXPECT_EQ(lines[0].priority, USER_ERROR);
    std::string logged =
        std::regex_replace(c.logged, std::regex("DOOR_DIR"), fs::canonical(door_dir).string());
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(logged))) << lines[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Log, AFailedStart,
    ::testing::Values(
        StartUpFailure{"NoDropFile",
                       {},
                       "DOOR.SYS",
                       R"(Critical Error \[Lintel\]: Unable to read door information \(drop\) )"
                       R"(file\. Fix: have the BBS write the caller's drop file .* into the node )"
                       R"(directory and name that directory with BBS=; the door looked in )"
                       R"(DOOR_DIR \(BBS is not set\))"},
        StartUpFailure{"NoLineBehindThePort",
                       {},
                       nullptr,
                       R"(Critical Error \[Lintel\]: Serial port address unknown\. Fix: the drop )"
                       R"(file names COM1; set VPC_COM1 to the caller's line .*)"},
        StartUpFailure{"NoSettingsFile",
                       {},
                       "ombrel13.ini",
                       R"(Ombrel: unable to open the settings file ombrel13\.ini in the door's )"
                       R"(directory; no session was started\. Fix: start the door in its )"
                       R"(directory, or put the settings file there: DOOR_DIR/ombrel13\.ini)"},
        StartUpFailure{"AnUnusableSetting",
                       {"VPC_UART=16551"},
                       nullptr,
                       R"(the door did not start: VPC_UART=16551 cannot be used \(.*\); correct )"
                       R"(it where the BBS starts the door)"}),
    [](const auto& info) { return std::string(info.param.name); });

// VPC_LOG=file:PATH gets the same events as lines of a file only its owner can read.
TEST_F(DoorLog, ALogFileGetsTheSameEvents)
{
    fs::path log = base / "door.log";
    fs::remove(door_dir / "DOOR.SYS");
    run_program(DOOR, {}, environment({"VPC_LOG=file:" + log.string()}), door_dir.string());
    std::string text = read_file(log);
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ombrel13\[\d+\] error: Critical )"
                         R"(Error \[Lintel\]: Unable to read door information)")))
        << text;
    struct stat s {};
    ASSERT_EQ(stat(log.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
}

} // namespace
