// The built door started as a socket BBS starts it: the caller's TCP connection inherited as a
// descriptor that only DOOR32.SYS names, plain or speaking telnet, no VPC_COM1. The test plays the
// BBS: it accepts the caller, runs the door, and once the door has ended talks to the caller
// on the same socket. The caller is the test caller with rz receiving; the sysop's keys reach
// the door's console in a tmux pane.

#include "tests/support/background.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string EXAMPLES = std::string(OMBREL_SOURCE_DIR) + "/examples";
const std::string INTRO_END = "Hit $ or q";
const std::string BACK_AT_THE_BBS = "Back at the BBS";
constexpr int HANDED_DESCRIPTOR = 7;

struct Ending {
    const char* name;
    const char* comm_type;                 // DOOR32.SYS line 1: 1 a plain line, 2 telnet
    std::vector<std::string> caller_steps; // before the BBS takes the caller back
    const char* sysop_keys;                // typed on the door's console, or null
    int errorlevel;
    bool bbs_goes_on; // the caller is still there for the BBS
    std::vector<std::string> received;
};

void PrintTo(const Ending& c, std::ostream* out)
{
    *out << c.name;
}

class SocketBbs : public ::testing::TestWithParam<Ending> {
protected:
    void SetUp() override
    {
        base = testing_support::make_temporary_directory("ombrel-door32");
        ASSERT_FALSE(base.empty());
        door_dir = base / "node";
        fs::create_directory(door_dir);
        for (const auto& entry : fs::directory_iterator(EXAMPLES))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                fs::copy_file(entry.path(), door_dir / entry.path().filename());
        std::ofstream(door_dir / "DOOR32.SYS", std::ios::binary)
            << GetParam().comm_type << "\n"
            << HANDED_DESCRIPTOR << "\n38400\nSynchronet BBS for Linux  Version 3.19\n"
            << "14\nAda Lovelace\nCountess Ada\n60\n45\n1\n3\n";
        listener = listen_on_loopback(port);
        ASSERT_GE(listener, 0);
    }

    void TearDown() override
    {
        if (caller_socket >= 0)
            close(caller_socket);
        if (listener >= 0)
            close(listener);
        fs::remove_all(base);
    }

    std::vector<std::string> environment(const std::vector<std::string>& more = {}) const
    {
        std::vector<std::string> env{"PATH=" + built("tools") + ":/usr/bin:/bin",
                                     "HOME=" + base.string(), "TERM=tmux-256color"};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }

    Background start_caller(const std::vector<std::string>& steps)
    {
        std::vector<std::string> arguments{"--connect", "127.0.0.1:" + std::to_string(port),
                                           "--into", (base / "got").string()};
        if (std::string(GetParam().comm_type) == "2")
            arguments.push_back("--telnet");
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        Background::Options options;
        options.environment = environment();
        options.pipe_output = true;
        return Background(built("tools/caller"), arguments, options);
    }

    Background start_door(const std::string& console)
    {
        Background::Options options;
        options.environment = environment({"VPC_CONSOLE=" + console});
        options.directory = door_dir.string();
        options.descriptors = {{caller_socket, HANDED_DESCRIPTOR}};
        return Background(built("ombrel13"), {}, options);
    }

    fs::path base, door_dir;
    int listener = -1;
    uint16_t port = 0;
    int caller_socket = -1;
};

// The session runs on the handed socket with no line setting at all; once the door has ended
// the BBS goes on with its caller on that socket, its flags as it handed them over, unless the
// sysop hung up, which the caller sees as the connection closed.
TEST_P(SocketBbs, TheDoorServesTheCallerAndHandsTheSocketBack)
{
    const Ending& c = GetParam();
    std::vector<std::string> steps = c.caller_steps;
    if (c.bbs_goes_on)
        steps.insert(steps.end(), {"--expect", BACK_AT_THE_BBS});
    else
        steps.push_back("--wait-exit");
    Background caller = start_caller(steps);
    caller_socket = accept_within(listener, 10000);
    ASSERT_GE(caller_socket, 0);
    int flags = fcntl(caller_socket, F_GETFL);
    Tmux tmux;
    tmux.start("exec sleep 600");
    std::string pane = tmux.command("display-message -p '#{pane_tty}'");
    pane.erase(pane.find_last_not_of("\n") + 1);
    Background door = start_door(pane);
    if (c.sysop_keys) {
        ASSERT_TRUE(caller.read_until(INTRO_END)) << caller.output();
        ASSERT_TRUE(tmux.wait_for_screen("Security:")) << tmux.screen();
        tmux.send_keys(c.sysop_keys);
    }
    EXPECT_EQ(door.wait(std::chrono::seconds(60)), c.errorlevel) << caller.output();
    std::string bbs_text = "\r\n" + BACK_AT_THE_BBS + "\r\n";
    if (c.bbs_goes_on) {
        EXPECT_EQ(fcntl(caller_socket, F_GETFL), flags);
        EXPECT_EQ(send(caller_socket, bbs_text.data(), bbs_text.size(), MSG_NOSIGNAL),
                  ssize_t(bbs_text.size()));
    }
    EXPECT_EQ(caller.wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(caller.read_until("files received:")) << caller.output();
    if (!c.bbs_goes_on) {
        EXPECT_NE(caller.output().find("the door hung up"), std::string::npos) << caller.output();
    }
    for (const std::string& name : c.received)
        EXPECT_EQ(read_file(base / "got" / name), read_file(door_dir / name)) << name;
    EXPECT_EQ(read_file(door_dir / "DOOR32.SYS").substr(1, 3), "\n7\n") << "not rewritten";
}

INSTANTIATE_TEST_SUITE_P(
    Door32, SocketBbs,
    ::testing::Values(
        Ending{"Dollar",
               "1",
               {"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2", "--send", "$"},
               nullptr,
               0,
               true,
               {"bbs.htm", "horse.gif"}},
        Ending{"QuitPage",
               "1",
               {"--expect", INTRO_END, "--get", "GET texture.htm quit.htm", "--receive", "3"},
               nullptr,
               0,
               true,
               {"texture.htm", "myrrbkg.gif", "quit.htm"}},
        Ending{"TelnetPages",
               "2",
               {"--expect", INTRO_END, "--get", "GET bbs.htm texture.htm", "--receive", "4",
                "--send", "$"},
               nullptr,
               0,
               true,
               {"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif"}},
        Ending{"AltD", "2", {"--expect", INTRO_END}, "M-d", 5, true, {}},
        Ending{"AltH", "2", {"--expect", INTRO_END}, "M-h", 2, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A handle that is not open is named in one clear line, and nothing of the node is touched.
TEST(SocketBbsDropFile, AHandleThatIsNotOpenIsACriticalError)
{
    fs::path node = testing_support::make_temporary_directory("ombrel-door32");
    ASSERT_FALSE(node.empty());
    std::string drop = "2\r\n213\r\n38400\r\nMystic BBS v1.12 A48\r\n3\r\nGrace Brewster Hopper\r\n"
                       "Amazing Grace\r\n255\r\n120\r\n1\r\n2\r\n";
    std::ofstream(node / "DOOR32.SYS", std::ios::binary) << drop;
    std::ofstream(node / "ombrel13.ini", std::ios::binary) << "zmodem protocol driver\r\nzsend\r\n";
    ProcessResult r = run_program(built("ombrel13"), {}, {"PATH=/usr/bin:/bin", "VPC_CONSOLE=none"},
                                  node.string());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Critical Error [Lintel]: Unable to use the line DOOR32.SYS names "
                     "(descriptor 213 is not open).\n\n");
    EXPECT_EQ(read_file(node / "DOOR32.SYS"), drop);
    fs::remove_all(node);
}

class StdioBbs : public ::testing::TestWithParam<int> {};

// A BBS that starts the door on a pty of its own as its standard streams and names handle 0
// or 1 in DOOR32.SYS: that terminal is the caller's line, so no console is drawn on it, and the
// caller gets the intro and his pages, and the dollar ends the door.
TEST_P(StdioBbs, AHandleOfTheDoorsOwnStreamsIsTheCallersLineWithNoConsoleOnIt)
{
    fs::path base = testing_support::make_temporary_directory("ombrel-door32");
    ASSERT_FALSE(base.empty());
    fs::path node = base / "node";
    fs::create_directory(node);
    for (const auto& entry : fs::directory_iterator(EXAMPLES))
        if (entry.is_regular_file() && entry.path().filename() != "README.md")
            fs::copy_file(entry.path(), node / entry.path().filename());
    std::ofstream(node / "DOOR32.SYS", std::ios::binary)
        << "1\n"
        << GetParam() << "\n38400\nA stdio BBS\n14\nAda Lovelace\nCountess Ada\n60\n45\n1\n3\n";
    const fs::path text = base / "text";
    ProcessResult r = run_program(
        built("tools/caller"),
        {"--run-door", built("ombrel13"), "--as-terminal", "--door-dir", node.string(), "--into",
         (base / "got").string(), "--text-log", text.string(), "--expect", INTRO_END, "--get",
         "GET bbs.htm", "--receive", "2", "--send", "$", "--wait-exit"},
        {"PATH=" + built("tools") + ":/usr/bin:/bin", "HOME=" + base.string(), "TERM=xterm"},
        base.string(), 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    for (const char* name : {"bbs.htm", "horse.gif"})
        EXPECT_EQ(read_file(base / "got" / name), read_file(node / name)) << name;
    const std::string sent = read_file(text);
    EXPECT_EQ(sent.find("Security:"), std::string::npos) << "the console on the caller's line";
    EXPECT_EQ(sent.find("\x1b[?1049h"), std::string::npos) << "the console on the caller's line";
    fs::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Door32, StdioBbs, ::testing::Values(0, 1),
                         [](const auto& info) { return "Handle" + std::to_string(info.param); });

} // namespace
