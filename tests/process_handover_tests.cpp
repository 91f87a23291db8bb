// The built door started the ways Linux BBSes start a door, each played as that BBS does it,
// with a real caller on the far end and rz receiving: the caller's socket inherited as fd:N and
// taken back afterwards, a pty in its default cooked mode that is the door's controlling
// terminal and standard streams, a connect-back to the BBS through tcp:, and a caller who
// floods the line.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string DOOR = built("ombrel13");
const std::string CALLER = built("tools/caller");
const std::string BACK_AT_THE_BBS = "back at the BBS";
constexpr size_t FLOOD_CHUNK = 65536;

// A listening socket on a port the system picks; its address as HOST:PORT.
int listen_anywhere(std::string& address)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd, 2) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        return -1;
    address = "127.0.0.1:" + std::to_string(ntohs(where.sin_port));
    return fd;
}

// Takes the next connection, giving up after a while so that a test never hangs on it.
int accept_one(int listener, int flags = 0)
{
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 20000) == 1 ? accept4(listener, nullptr, nullptr, flags) : -1;
}

// The test's end of a line or of a console: read all along on a thread of its own, so that
// the door's writes never wait, and what came is kept; keys are typed into it. With `flood`,
// it also writes request lines to the door without pause, as fast as the line takes them.
// The pump sleeps only in poll, holding no lock: typing wakes it through a pipe, and whatever
// arrives, or the last typed key going out, wakes a test waiting for it.
class FarEnd {
public:
    FarEnd(int fd, bool flood) : fd_(fd)
    {
        signal(SIGPIPE, SIG_IGN); // a door that has gone shows as a write error
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_[0] = wake_[1] = -1;
        pump_ = std::thread([this, flood] { pump(flood); });
    }
    ~FarEnd()
    {
        stop_ = true;
        wake_pump();
        pump_.join();
        for (int fd : {fd_, wake_[0], wake_[1]})
            close(fd);
    }
    void type(const std::string& keys)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            typed_ += keys;
        }
        wake_pump();
    }
    // Whether all that was typed has gone into the line, waiting for it as wait_for does.
    bool wait_typed(std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return progress_.wait_for(lock, limit, [&] { return typed_.empty(); });
    }
    // Whether `text` has come from the door, waiting for it until `limit` has passed.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return progress_.wait_for(lock, limit,
                                  [&] { return read_.find(text) != std::string::npos; });
    }

private:
    void wake_pump() const
    {
        char byte = 0;
        if (write(wake_[1], &byte, 1) < 0)
            return; // the pipe is full: the pump has a wake-up waiting already
    }

    bool has_typed() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return !typed_.empty();
    }

    void pump(bool flood)
    {
        std::string requests;
        while (requests.size() < FLOOD_CHUNK)
            requests += "GET nosuch.htm\r";
        bool open = true;
        while (!stop_) {
            const short wanted = short(POLLIN | (flood || has_typed() ? POLLOUT : 0));
            pollfd p[2] = {{open ? fd_ : -1, wanted, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0)
                continue;
            if (p[1].revents & POLLIN)
                drain_wake_ups();
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
                open = take_what_came();
            if (open && (p[0].revents & POLLOUT))
                open = send_typed() && (!flood || send_some(requests));
        }
    }

    void drain_wake_ups()
    {
        char buffer[64];
        while (read(wake_[0], buffer, sizeof buffer) > 0)
            continue;
    }

    // False once the door has closed its end.
    bool take_what_came()
    {
        char buffer[4096];
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (n == 0)
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            read_.append(buffer, size_t(n));
        }
        progress_.notify_all();
        return true;
    }

    bool send_typed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (typed_.empty())
            return true;
        ssize_t n = write(fd_, typed_.data(), typed_.size());
        if (n > 0)
            typed_.erase(0, size_t(n));
        if (typed_.empty())
            progress_.notify_all();
        return n >= 0 || errno == EAGAIN;
    }

    bool send_some(const std::string& requests)
    {
        return write(fd_, requests.data(), requests.size()) >= 0 || errno == EAGAIN;
    }

    int fd_;
    int wake_[2] = {-1, -1};
    std::thread pump_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable progress_; // something came, or all typed has gone
    std::string read_, typed_;
};

// A pty whose master the test holds as the far end; the slave is for the door.
class Pty {
public:
    explicit Pty(bool flood = false)
    {
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return;
        slave_ = ptsname(master);
        // The slave stays open here too, so the master never reads as hung up in between.
        held_slave_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        far_end_ = std::make_unique<FarEnd>(master, flood);
    }
    ~Pty()
    {
        far_end_.reset();
        close(held_slave_);
    }
    const std::string& slave() const { return slave_; }
    FarEnd& far_end() { return *far_end_; }

private:
    int held_slave_ = -1;
    std::string slave_;
    std::unique_ptr<FarEnd> far_end_;
};

class Handover : public DoorDirectory {
protected:
    // The door's environment with a sysop's console on `console`, where his keys are typed.
    std::vector<std::string> with_console(const Pty& console, std::vector<std::string> more)
    {
        std::vector<std::string> env;
        for (const std::string& variable : environment(more))
            if (variable.rfind("VPC_CONSOLE=", 0) != 0)
                env.push_back(variable);
        env.insert(env.end(), {"TERM=xterm", "VPC_CONSOLE=" + console.slave()});
        return env;
    }
};

struct SocketEnd {
    const char* name;
    std::vector<std::string> caller_steps; // after the intro and the first request
    const char* sysop_keys;                // typed on the console then, or null
    int errorlevel;
    bool hung_up;
};

void PrintTo(const SocketEnd& end, std::ostream* out)
{
    *out << end.name;
}

class InheritedSocket : public Handover, public ::testing::WithParamInterface<SocketEnd> {};

// Synchronet, Maximus, Magicka and Mystic hand the door the caller's socket as a descriptor
// and go on with the caller on it when the door returns: the door hangs up only on the sysop's
// hang-up key, and otherwise leaves the socket to the BBS open, and blocking as it was.
TEST_P(InheritedSocket, TheBbsGetsItsCallerBackUnlessTheDoorHungUp)
{
    const SocketEnd& c = GetParam();
    std::string address;
    int listener = listen_anywhere(address);
    ASSERT_GE(listener, 0);
    std::vector<std::string> steps{"--connect", address, "--into",      got.string(), "--expect",
                                   INTRO_END,   "--get", "GET bbs.htm", "--receive",  "2"};
    steps.insert(steps.end(), c.caller_steps.begin(), c.caller_steps.end());
    if (c.hung_up)
        steps.push_back("--wait-exit");
    else
        steps.insert(steps.end(), {"--expect", BACK_AT_THE_BBS});
    Background caller(CALLER, steps, started_with(environment(), "", true));
    int bbs = accept_one(listener);
    close(listener);
    ASSERT_GE(bbs, 0);
    const int handed_flags = fcntl(bbs, F_GETFL);
    Pty console;
    {
        Background door(
            DOOR, {},
            started_with(with_console(console, {"VPC_COM1=fd:" + std::to_string(bbs)}), door_dir));
        if (c.sysop_keys) {
            ASSERT_TRUE(caller.read_until("received horse.gif")) << caller.output();
            console.far_end().type(c.sysop_keys);
        }
        EXPECT_EQ(door.wait(), c.errorlevel);
    }
    EXPECT_EQ(fcntl(bbs, F_GETFL), handed_flags);
    if (!c.hung_up) {
        const std::string words = BACK_AT_THE_BBS + "\r\n";
        EXPECT_EQ(send(bbs, words.data(), words.size(), MSG_NOSIGNAL), ssize_t(words.size()));
    }
    EXPECT_EQ(caller.wait(), 0) << caller.output();
    caller.read_until("files received");
    EXPECT_EQ(caller.output().find("the door hung up") != std::string::npos, c.hung_up)
        << caller.output();
    expect_received_whole(c.caller_steps.size() == 4
                              ? std::vector<std::string>{"bbs.htm", "horse.gif", "quit.htm"}
                              : std::vector<std::string>{"bbs.htm", "horse.gif"});
    EXPECT_TRUE(drop_file_rewritten());
    close(bbs);
}

INSTANTIATE_TEST_SUITE_P(
    Handover, InheritedSocket,
    ::testing::Values(
        SocketEnd{"Dollar", {"--send", "$"}, nullptr, 0, false},
        SocketEnd{"QuitPage", {"--get", "GET quit.htm", "--receive", "1"}, nullptr, 0, false},
        SocketEnd{"DropToBbs",
                  {},
                  "\x1b"
                  "d",
                  5,
                  false},
        SocketEnd{"SysopHangsUp",
                  {},
                  "\x1b"
                  "h",
                  2,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sysop's key typed while a sender runs waits in his terminal, whose keys are the child's
// meanwhile, and is acted on as soon as that sender ends: the caller is dropped back to the
// BBS before the page's next file. The sender here starts only once the key is in.
TEST_F(Handover, ASysopsKeyTypedWhileASenderRunsActsWhenItEnds)
{
    std::ofstream(door_dir / "held.sh") << "touch running\n"
                                           "while [ ! -e go ]; do sleep 0.01; done\n"
                                           "exec zsend \"$@\"\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh held.sh\r\n";
    std::string address;
    int listener = listen_anywhere(address);
    ASSERT_GE(listener, 0);
    Background caller(CALLER,
                      {"--connect", address, "--into", got.string(), "--expect", INTRO_END, "--get",
                       "GET bbs.htm", "--receive", "1", "--expect", BACK_AT_THE_BBS},
                      started_with(environment(), "", true));
    int bbs = accept_one(listener);
    close(listener);
    ASSERT_GE(bbs, 0);
    Pty console;
    {
        Background door(
            DOOR, {},
            started_with(with_console(console, {"VPC_COM1=fd:" + std::to_string(bbs)}), door_dir));
        ASSERT_TRUE(
            wait_until([&] { return fs::exists(door_dir / "running"); }, std::chrono::seconds(60)));
        console.far_end().type("\x1b"
                               "d");
        ASSERT_TRUE(console.far_end().wait_typed());
        std::ofstream(door_dir / "go").close();
        EXPECT_EQ(door.wait(), 5);
    }
    const std::string words = BACK_AT_THE_BBS + "\r\n";
    EXPECT_EQ(send(bbs, words.data(), words.size(), MSG_NOSIGNAL), ssize_t(words.size()));
    EXPECT_EQ(caller.wait(), 0) << caller.output();
    expect_received_whole({"bbs.htm"});
    EXPECT_TRUE(drop_file_rewritten());
    close(bbs);
}

class CookedTerminal : public Handover, public ::testing::WithParamInterface<const char*> {};

// Synchronet and ENiGMA start a native door on a pty of their own, left cooked: the door's
// controlling terminal and standard streams. Named as stdio or as fd:0, the line is raw for the
// session (nothing echoed, no CR added, "$" alone reaches the door, Zmodem passes), no console
// is drawn on it, and it is cooked again once the door ends.
TEST_P(CookedTerminal, IsRawForTheSessionWithoutAConsoleAndCookedAfterwards)
{
    std::vector<std::string> env;
    // The senders' errors and progress lines go to a log: the door's standard error is the
    // caller's line here.
    const std::string child_log = "VPC_CHILD_LOG=" + (base / "children.log").string();
    for (const std::string& variable : environment({"TERM=xterm", child_log}))
        if (variable.rfind("VPC_CONSOLE=", 0) != 0)
            env.push_back(variable);
    const fs::path text = base / "text";
    ProcessResult r = run_program(CALLER,
                                  {"--run-door",
                                   DOOR,
                                   "--as-terminal",
                                   "--env",
                                   std::string("VPC_COM1=") + GetParam(),
                                   "--door-dir",
                                   door_dir.string(),
                                   "--into",
                                   got.string(),
                                   "--text-log",
                                   text.string(),
                                   "--expect",
                                   INTRO_END,
                                   "--get",
                                   "GET bbs.htm",
                                   "--receive",
                                   "2",
                                   "--send",
                                   "$",
                                   "--wait-exit"},
                                  env, base.string(), 120);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the terminal's mode is as it was"), std::string::npos) << r.out;
    expect_received_whole({"bbs.htm", "horse.gif"});
    const std::string sent = read_file(text);
    EXPECT_NE(sent.find("Tarnwick Software web server"), std::string::npos);
    EXPECT_EQ(sent.find("GET bbs.htm"), std::string::npos) << "echoed";
    EXPECT_EQ(sent.find("\r\r"), std::string::npos) << "a CR added to the door's own";
    EXPECT_EQ(sent.find("Security:"), std::string::npos) << "the console on the caller's line";
    EXPECT_EQ(sent.find("\x1b[?1049h"), std::string::npos) << "the console on the caller's line";
}

INSTANTIATE_TEST_SUITE_P(Handover, CookedTerminal, ::testing::Values("stdio", "fd:0"),
                         [](const auto& info) {
                             return std::string(info.param) == "stdio" ? "Stdio" : "Fd0";
                         });

class AfterAChild : public Handover, public ::testing::WithParamInterface<const char*> {};

// A child is handed a relay's end, not the pty: the first sender here tries to set its line
// cooked with flow control (`stty sane`) and sends nothing, and finds no terminal to set; the
// next one's file arrives whole on the line, raw as before.
TEST_P(AfterAChild, TheLineIsRawAgainForTheNextChild)
{
    std::ofstream(door_dir / "modes.sh")
        << "fd=${VPC_COM1#fd:}\n"
           "if [ \"$1\" = bbs.htm ]; then stty sane <&$fd 2>stty.txt; exit 0; fi\n"
           "exec zsend \"$@\"\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh modes.sh\r\n";
    ProcessResult r =
        run_program(CALLER,
                    {"--run-door", DOOR, "--env", GetParam(), "--door-dir", door_dir.string(),
                     "--into", got.string(), "--expect", INTRO_END, "--get", "GET bbs.htm",
                     "--receive", "1", "--send", "$", "--wait-exit"},
                    environment(), base.string(), 120);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"horse.gif"});
    EXPECT_NE(read_file(door_dir / "stty.txt").find("Inappropriate ioctl"), std::string::npos)
        << read_file(door_dir / "stty.txt");
}

INSTANTIATE_TEST_SUITE_P(Handover, AfterAChild, ::testing::Values("VPC_FOSSIL=1", "VPC_FOSSIL=0"),
                         [](const auto& info) {
                             return std::string(info.param) == "VPC_FOSSIL=1" ? "Fossil" : "Uart";
                         });

// Carries bytes both ways between two connections until either side closes, as a BBS does
// between its caller and a door that connected back to it; then closes both.
void relay_until_closed(int a, int b)
{
    for (;;) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, 20000) <= 0)
            break;
        char buffer[4096];
        int from = (p[0].revents & (POLLIN | POLLHUP)) ? a : b;
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n <= 0 || write(from == a ? b : a, buffer, size_t(n)) != n)
            break;
    }
    close(a);
    close(b);
}

// ENiGMA's socket doors: the BBS listens, the door connects back to it, and the BBS carries
// its caller's bytes to and from the door.
TEST_F(Handover, ADoorConnectsBackToTheBbs)
{
    std::string door_address, caller_address;
    int door_listener = listen_anywhere(door_address);
    int caller_listener = listen_anywhere(caller_address);
    ASSERT_GE(door_listener, 0);
    ASSERT_GE(caller_listener, 0);
    Background caller(CALLER,
                      {"--connect", caller_address, "--into", got.string(), "--expect", INTRO_END,
                       "--get", "GET bbs.htm", "--receive", "2", "--send", "$", "--wait-exit"},
                      started_with(environment(), "", true));
    int to_caller = accept_one(caller_listener, SOCK_CLOEXEC);
    Background door(DOOR, {},
                    started_with(environment({"VPC_COM1=tcp:" + door_address}), door_dir));
    int to_door = accept_one(door_listener, SOCK_CLOEXEC);
    close(door_listener);
    close(caller_listener);
    ASSERT_GE(to_caller, 0);
    ASSERT_GE(to_door, 0);
    std::thread bbs(relay_until_closed, to_door, to_caller);
    EXPECT_EQ(door.wait(), 0);
    bbs.join();
    EXPECT_EQ(caller.wait(), 0) << caller.output();
    expect_received_whole({"bbs.htm", "horse.gif"});
    EXPECT_TRUE(drop_file_rewritten());
}

struct FloodEnd {
    const char* name;
    const char* sysop_keys; // typed on the console while the flood goes on, or null
    int signal;             // sent to the door meanwhile, or 0
    int errorlevel;
};

void PrintTo(const FloodEnd& end, std::ostream* out)
{
    *out << end.name;
}

class Flood : public Handover, public ::testing::WithParamInterface<FloodEnd> {};

// A caller who sends request lines faster than the door reads them, for as long as the door
// runs, holds none of its watch back: his last minute taken by the sysop's less-time key runs
// out, the sysop's hang-up key and the BBS's hang-up signal end the door while the flood goes
// on. (The minute charged by the clock is the kernel's own test; here it would cost a minute.)
TEST_P(Flood, TheDoorsWatchGoesOnWhileTheCallerFloodsTheLine)
{
    const FloodEnd& c = GetParam();
    set_drop_file_line(18, "60"); // seconds left
    set_drop_file_line(19, "1");  // minutes left
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    FarEnd caller(ends[0], true);
    Pty console;
    Background door(
        DOOR, {},
        started_with(with_console(console, {"VPC_COM1=fd:" + std::to_string(ends[1])}), door_dir));
    close(ends[1]);
    ASSERT_TRUE(caller.wait_for(INTRO_END));
    if (c.sysop_keys)
        console.far_end().type(c.sysop_keys);
    if (c.signal)
        kill(door.pid(), c.signal);
    EXPECT_EQ(door.wait(), c.errorlevel);
    EXPECT_TRUE(drop_file_rewritten());
}

INSTANTIATE_TEST_SUITE_P(Handover, Flood,
                         ::testing::Values(FloodEnd{"TimeRunsOut", "\x1b[B", 0, 3},
                                           FloodEnd{"SysopHangsUp",
                                                    "\x1b"
                                                    "h",
                                                    0, 2},
                                           FloodEnd{"BbsHangsUp", nullptr, SIGHUP, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SignalEnd {
    const char* name;
    int signal;
    int errorlevel; // -1: the door ends by the signal itself, for the BBS to see
};

void PrintTo(const SignalEnd& end, std::ostream* out)
{
    *out << end.name;
}

class Signalled : public Handover, public ::testing::WithParamInterface<SignalEnd> {};

// A BBS that hangs up (SIGHUP) or ends the door (SIGTERM, or SIGINT from a keyboard) between
// children gets its tty line back in the mode it handed over, and the drop file written back.
TEST_P(Signalled, TheLineGoesBackAsHandedOverAndTheDropFileIsWritten)
{
    const SignalEnd& c = GetParam();
    Pty line;
    int slave = open(line.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    termios handed{};
    ASSERT_EQ(tcgetattr(slave, &handed), 0);
    Background::Options options = started_with(environment({"VPC_COM1=fd:5"}), door_dir);
    options.descriptors = {{slave, 5}};
    Background door(DOOR, {}, options);
    ASSERT_TRUE(line.far_end().wait_for(INTRO_END));
    door.signal(c.signal);
    int errorlevel = door.wait();
    if (c.errorlevel < 0)
        EXPECT_EQ(door.ending_signal(), c.signal);
    else
        EXPECT_EQ(errorlevel, c.errorlevel);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_iflag, handed.c_iflag);
    EXPECT_EQ(after.c_oflag, handed.c_oflag);
    EXPECT_EQ(after.c_cflag, handed.c_cflag);
    EXPECT_EQ(after.c_lflag, handed.c_lflag);
    EXPECT_TRUE(drop_file_rewritten());
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Handover, Signalled,
                         ::testing::Values(SignalEnd{"HangUp", SIGHUP, 1},
                                           SignalEnd{"Terminate", SIGTERM, -1},
                                           SignalEnd{"Interrupt", SIGINT, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the process has its own handler for `number` yet, as /proc shows it.
bool catches(pid_t pid, int number)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
}

// A local session held on the caller's pty, which is the door's controlling terminal and its
// only terminal: the caller hanging up (the BBS closes the pty) ends the door at once as a
// lost carrier, though a local session watches no carrier.
TEST_F(Handover, ALocalSessionOnItsOnlyTerminalEndsWhenTheTerminalHangsUp)
{
    set_drop_file_line(1, "COM0:");
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::vector<std::string> env = environment({"VPC_COM1=stdio"});
    std::vector<char*> envp;
    for (std::string& variable : env)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int terminal = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        for (int stream = 0; stream < 3; ++stream)
            dup2(terminal, stream);
        if (chdir(door_dir.c_str()) == 0)
            execle(DOOR.c_str(), DOOR.c_str(), nullptr, envp.data());
        _exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return catches(pid, SIGHUP); }));
    close(master);
    int status = 0;
    bool ended =
        wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20));
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// The sysop's terminal (a tmux pane) goes away while a caller is on a line: the terminal's
// hang-up is not the caller's, and the door goes on serving him headless.
TEST_F(Handover, ASysopsTerminalThatGoesAwayLeavesTheCallerServed)
{
    std::string address;
    int listener = listen_anywhere(address);
    ASSERT_GE(listener, 0);
    std::string command = "cd " + shell_quoted(door_dir.string()) + " && exec env TERM=xterm";
    for (const std::string& variable : environment({"VPC_COM1=tcp:" + address}))
        if (variable.rfind("VPC_CONSOLE=", 0) != 0)
            command += " " + shell_quoted(variable);
    Tmux tmux;
    tmux.start(command + " " + shell_quoted(DOOR));
    const pid_t door = pid_t(std::atol(tmux.pane_flag("pane_pid").c_str()));
    const pid_t server = pid_t(std::atol(tmux.command("display -p '#{pid}'").c_str()));
    int line = accept_one(listener, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(line, 0);
    ASSERT_GT(door, 0);
    ASSERT_GT(server, 0);
    FarEnd caller(line, false);
    ASSERT_TRUE(caller.wait_for(INTRO_END));
    ASSERT_TRUE(tmux.wait_for_screen("Security"));
    tmux.command("kill-server");
    ASSERT_TRUE(wait_until([&] { return has_ended(server); }));
    caller.type("GET bbs.htm\r");
    EXPECT_TRUE(caller.wait_for("**\x18"
                                "B00"));
    kill(door, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return has_ended(door); }));
}

} // namespace
