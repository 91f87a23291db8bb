// The built door through the door bridges of two Linux BBSes, each entry set up as the sysop's
// guide's recipe for it says (docs/sysop-guide.md): the BBS's telnet server takes the test caller,
// the caller picks the door from the menu, the BBS writes the drop file and starts the door as it
// does (ENiGMA½ on a pty as node-pty, by stdio or connect-back; Synchronet on a forkpty pty or a
// passthru socket), and carries the bytes as its bridge does, not 8-bit clean. rz, at its defaults,
// takes every page with its image; each session ends with the sender's "OO", so that rz ends at
// once; and after the door the caller is back at the BBS's menu.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string DOOR = built("ombrel13");
const std::string CALLER = built("tools/caller");
const std::string BRIDGE = built("tests/bbs_bridge");
const std::string MENU = "Main menu";
// rz waits 10 s for the "OO" before it gives up on it: one that ends within half that time had
// it, however busy the machine.
constexpr double RECEIVER_ENDED_AT_ONCE_S = 5.0;
const std::vector<std::string> PAGES = {"bbs.htm",    "horse.gif", "texture.htm", "myrrbkg.gif",
                                        "second.htm", "hyper.htm", "bkg4.gif",    "quit.htm"};
// Every page in three requests, the quit page last, which ends the door.
const std::vector<std::string> SESSION = {
    "--expect",  MENU,      "--send",   "D",
    "--expect",  INTRO_END, "--get",    "GET bbs.htm texture.htm",
    "--receive", "4",       "--get",    "GET second.htm hyper.htm",
    "--receive", "3",       "--get",    "GET quit.htm",
    "--receive", "1",       "--expect", MENU,
    "--send",    "Q",       "--expect", "Goodbye"};

struct Recipe {
    const char* name;
    std::vector<std::string> entry;   // how the BBS has the door entry set up
    std::vector<std::string> command; // the entry's command as the guide gives it
    bool logs_children;               // the recipe sends the senders' words to a log
    bool stale_door_sys;              // another program's DOOR.SYS left in the node directory
};

void PrintTo(const Recipe& c, std::ostream* out)
{
    *out << c.name;
}

// The door and the child log where the guide has /usr/local/bin/ombrel13 and
// /bbs/logs/ombrel13.log.
std::vector<std::string> as_built(std::vector<std::string> words, const fs::path& log)
{
    for (std::string& word : words) {
        word = std::regex_replace(word, std::regex("/usr/local/bin/ombrel13"), DOOR);
        word = std::regex_replace(word, std::regex("/bbs/logs/ombrel13.log"), log.string());
    }
    return words;
}

// How long each rz took to end after its sender's ZFIN, as the caller reports it.
std::vector<double> receiver_ends(const std::string& caller_output)
{
    std::vector<double> seconds;
    const std::regex ended("rz ended ([0-9.]+) s after the sender's ZFIN, \"OO\" received");
    for (auto it = std::sregex_iterator(caller_output.begin(), caller_output.end(), ended);
         it != std::sregex_iterator(); ++it)
        seconds.push_back(std::stod((*it)[1]));
    return seconds;
}

// The caller's session through the door came to its end cleanly: every page whole, every
// transfer closed by "OO", and the last receiver ending as soon as its sender's ZFIN came.
void expect_every_page_with_over_and_out(const ProcessResult& r)
{
    const std::vector<double> ends = receiver_ends(r.out);
    ASSERT_EQ(ends.size(), PAGES.size()) << r.out << r.err;
    EXPECT_LT(ends.back(), RECEIVER_ENDED_AT_ONCE_S) << r.out;
    EXPECT_EQ(r.out.find("no \"OO\""), std::string::npos) << r.out;
}

// A node of the BBS, its door entry pointing at the door directory.
class BbsNode : public DoorDirectory {
protected:
    void SetUp() override
    {
        DoorDirectory::SetUp();
        fs::remove(door_dir / "DOOR.SYS");
        make_images_a_kilobyte_or_two();
        node = base / "node";
        fs::create_directory(node);
    }

    // The BBS ends once its caller has gone, and only after its door has: nothing writes in
    // the node while it is removed.
    void TearDown() override
    {
        if (bbs)
            bbs->wait();
        DoorDirectory::TearDown();
    }

    // Starts the BBS with the door entry `entry` running `command`; its port, or 0.
    uint16_t start_bbs(const std::vector<std::string>& entry,
                       const std::vector<std::string>& command)
    {
        std::vector<std::string> arguments = entry;
        arguments.insert(arguments.end(),
                         {"--node-dir", node.string(), "--cwd", door_dir.string(), "--"});
        for (const std::string& word : as_built(command, child_log))
            arguments.push_back(word);
        std::vector<std::string> bbs_environment;
        for (const std::string& variable : environment({"TERM=xterm"}))
            if (variable.rfind("VPC_CONSOLE=", 0) != 0)
                bbs_environment.push_back(variable);
        bbs = std::make_unique<Background>(BRIDGE, arguments,
                                           started_with(bbs_environment, "", true));
        unsigned port = 0;
        if (!bbs->read_until("\n") ||
            std::sscanf(bbs->output().c_str(), "listening on %u", &port) != 1)
            return 0;
        return uint16_t(port);
    }

    // The caller, by telnet, plays `session`.
    ProcessResult call(uint16_t port, const std::vector<std::string>& session)
    {
        std::vector<std::string> steps{"--connect", "127.0.0.1:" + std::to_string(port), "--telnet",
                                       "--into", got.string()};
        steps.insert(steps.end(), session.begin(), session.end());
        return run_program(CALLER, steps, environment(), base.string(), 120);
    }

    fs::path node;
    fs::path child_log;
    std::unique_ptr<Background> bbs;
};

class BbsRecipe : public BbsNode, public ::testing::WithParamInterface<Recipe> {};

// Every page arrives byte for byte, each transfer ends with "OO" and no receiver waits, the
// door ends with errorlevel 0 at the quit page, and the BBS goes on with its caller.
TEST_P(BbsRecipe, EveryPageArrivesAndTheBbsGoesOn)
{
    const Recipe& c = GetParam();
    child_log = base / "children.log";
    const std::string stale = read_file(EXAMPLES + "/drop/pty/DOOR.SYS");
    if (c.stale_door_sys) {
        std::ofstream(node / "DOOR.SYS", std::ios::binary) << stale;
        fs::last_write_time(node / "DOOR.SYS",
                            fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    const uint16_t port = start_bbs(c.entry, c.command);
    ASSERT_NE(port, 0) << bbs->output();
    ProcessResult r = call(port, SESSION);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole(PAGES);
    expect_every_page_with_over_and_out(r);
    EXPECT_TRUE(bbs->read_until("door ended with exit code 0")) << bbs->output();
    EXPECT_EQ(bbs->wait(std::chrono::seconds(20)), 0);
    if (c.logs_children)
        expect_clean_transfers_in(child_log, PAGES.size());
    if (c.stale_door_sys) {
        EXPECT_EQ(read_file(node / "DOOR.SYS"), stale) << "the stale DOOR.SYS was read";
    }
}

const std::vector<std::string> ENIGMA_STDIO = {"/usr/bin/env",
                                               "BBS={dropFileDir}",
                                               "TASK={node}",
                                               "VPC_COM1=stdio",
                                               "VPC_CHILD_LOG=/bbs/logs/ombrel13.log",
                                               "/usr/local/bin/ombrel13"};
const std::vector<std::string> ENIGMA_SOCKET = {"/usr/bin/env", "BBS={dropFileDir}", "TASK={node}",
                                                "VPC_COM1=tcp:127.0.0.1:{srvPort}",
                                                "/usr/local/bin/ombrel13"};
const std::vector<std::string> SYNCHRONET_STDIO = {
    "/usr/bin/env VPC_COM1=stdio VPC_CHILD_LOG=/bbs/logs/ombrel13.log BBS=%G "
    "/usr/local/bin/ombrel13"};
const std::vector<std::string> SYNCHRONET_SOCKET = {
    "/usr/bin/env VPC_COM1=fd:%H BBS=%G /usr/local/bin/ombrel13"};
const std::vector<std::string> SYNCHRONET_SOCKET_NODE_DIR = {
    "/usr/bin/env VPC_COM1=fd:%H BBS=%N /usr/local/bin/ombrel13"};

std::vector<std::string> enigma(const char* io, const char* drop, const char* node = "2")
{
    return {"--bbs", "enigma", "--io", io, "--drop", drop, "--node", node};
}

std::vector<std::string> synchronet(const char* io, const char* drop, bool in_temp = true)
{
    std::vector<std::string> entry{"--bbs",  "synchronet", "--io",   io,
                                   "--drop", drop,         "--node", "1"};
    if (in_temp)
        entry.push_back("--drop-in-temp");
    return entry;
}

INSTANTIATE_TEST_SUITE_P(
    Bbs, BbsRecipe,
    ::testing::Values(
        Recipe{"EnigmaStdioDoorSys", enigma("stdio", "DOOR"), ENIGMA_STDIO, true, false},
        Recipe{"EnigmaStdioDoor32Sys", enigma("stdio", "DOOR32"), ENIGMA_STDIO, true, false},
        Recipe{"EnigmaStdioDorinfo", enigma("stdio", "DORINFO"), ENIGMA_STDIO, true, false},
        Recipe{"EnigmaSocketDoorSys", enigma("socket", "DOOR"), ENIGMA_SOCKET, false, false},
        Recipe{"EnigmaSocketDoor32Sys", enigma("socket", "DOOR32"), ENIGMA_SOCKET, false, false},
        Recipe{"EnigmaSocketDorinfo", enigma("socket", "DORINFO"), ENIGMA_SOCKET, false, false},
        Recipe{"EnigmaNode10Door32Sys", enigma("stdio", "DOOR32", "10"), ENIGMA_STDIO, true, false},
        Recipe{"SynchronetStdio", synchronet("stdio", "DOOR"), SYNCHRONET_STDIO, true, false},
        Recipe{"SynchronetSocket", synchronet("socket", "DOOR32"), SYNCHRONET_SOCKET, false, false},
        Recipe{"SynchronetSocketStaleDoorSys", synchronet("socket", "DOOR32", false),
               SYNCHRONET_SOCKET_NODE_DIR, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Why the Synchronet recipes say "Translate Character Set: No": translating, Synchronet copies
// a standard-I/O door's output to the caller without doubling the byte 255, the caller's
// telnet takes each for a command, and no image arrives, whatever the sender escapes. The
// image's one 255 comes before a command that telnet takes whole (NOP), so that rz finds the
// data short at once and gives up, rather than after time-outs behind a subnegotiation that
// swallows the line for as long as the random bytes of another image decide. The files' times
// are fixed too: sz sends them in its file header, whose check bytes may hold a 255 as well,
// and so lose even the page at one time of day and not at another.
TEST_F(BbsNode, SynchronetTranslatingLosesTheImages)
{
    constexpr char TELNET_IAC = '\xff', TELNET_NOP = '\xf1';
    child_log = base / "children.log";
    std::ofstream(door_dir / "horse.gif", std::ios::binary)
        << std::string(600, 'x') << TELNET_IAC << TELNET_NOP << std::string(600, 'x');
    const auto fixed_time = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{1996} / 7 / 1}});
    for (const char* file : {"bbs.htm", "horse.gif"})
        fs::last_write_time(door_dir / file, fixed_time);
    std::vector<std::string> entry = synchronet("stdio", "DOOR");
    entry.push_back("--translate");
    const uint16_t port = start_bbs(entry, SYNCHRONET_STDIO);
    ASSERT_NE(port, 0) << bbs->output();
    ProcessResult r = call(port, {"--expect", MENU, "--send", "D", "--expect", INTRO_END, "--get",
                                  "GET bbs.htm", "--receive", "2"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(got / "bbs.htm"), read_file(door_dir / "bbs.htm"));
    EXPECT_FALSE(fs::exists(got / "horse.gif"));
}

class PtyLine : public DoorDirectory {};

// A settings file may name a sender of the sysop's own that runs sz on the line it is handed.
// On a pty line that loses nothing either: sz's closing "OO" reaches the caller, though sz
// flushes its terminal as it ends.
TEST_F(PtyLine, ASenderOfTheSysopsOwnLosesNothing)
{
    std::ofstream(door_dir / "send.sh") << "fd=${VPC_COM1#fd:}\nexec sz -b -e \"$@\" <&$fd >&$fd\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh send.sh\r\n";
    ProcessResult r =
        run_program(CALLER,
                    {"--run-door", DOOR, "--door-dir", door_dir.string(), "--into", got.string(),
                     "--expect", INTRO_END, "--get", "GET bbs.htm texture.htm", "--receive", "4",
                     "--send", "$", "--wait-exit"},
                    environment(), base.string(), 120);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif"});
    const std::vector<double> ends = receiver_ends(r.out);
    ASSERT_EQ(ends.size(), 4u) << r.out;
    EXPECT_LT(ends.back(), RECEIVER_ENDED_AT_ONCE_S) << r.out;
}

} // namespace
