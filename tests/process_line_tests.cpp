// The built page server with a caller on the line, as a BBS starts it: the example door
// directory with a DOOR.SYS for COM1 at 38400, the line a pty (or a socat null modem, or a TCP
// connection), lrzsz's rz receiving every page the door sends with the real sz. Through the
// FOSSIL driver and through the door's own UART driver; a caller who hangs up, a sysop who
// hangs up or takes a shell on the console (tmux), and senders that fail.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string DOOR = built("ombrel13");
const std::string CALLER = built("tools/caller");

// Where each text is found in `text`, or npos: to check an order.
std::vector<size_t> positions(const std::string& text, const std::vector<std::string>& parts)
{
    std::vector<size_t> found;
    for (const std::string& part : parts)
        found.push_back(text.find(part));
    return found;
}

class DoorOnALine : public DoorDirectory {
protected:
    // The caller runs the door on a pty of its own and plays `steps`; `runner` (a program and
    // its arguments) runs the caller, when given.
    ProcessResult call(const std::vector<std::string>& steps,
                       const std::vector<std::string>& door_environment = {},
                       std::vector<std::string> runner = {})
    {
        std::vector<std::string> arguments{"--run-door",      door_program, "--door-dir",
                                           door_dir.string(), "--into",     got.string()};
        for (const std::string& variable : door_environment)
            arguments.insert(arguments.end(), {"--env", variable});
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        if (runner.empty())
            return run_program(caller_program, arguments, environment(), base.string(), 120);
        runner.push_back(caller_program);
        runner.insert(runner.end(), arguments.begin(), arguments.end());
        std::string program = runner.front();
        runner.erase(runner.begin());
        return run_program(program, runner, environment(), base.string(), 120);
    }

    // Root may write anywhere, so as root the caller and the door (copies of them, which
    // nobody can reach wherever the build is) run as nobody: the runner for `call`.
    std::vector<std::string> as_nobody_when_root()
    {
        if (geteuid() != 0)
            return {};
        fs::permissions(base, fs::perms::others_exec, fs::perm_options::add);
        door_program = (base / "ombrel13").string();
        caller_program = (base / "caller").string();
        fs::copy_file(DOOR, door_program);
        fs::copy_file(CALLER, caller_program);
        fs::create_directory(got);
        EXPECT_EQ(chown(got.c_str(), NOBODY, NOBODY), 0);
        return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }

    void make_door_dir_read_only(bool with_drop_file)
    {
        const fs::perms write =
            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        fs::permissions(door_dir, write, fs::perm_options::remove);
        if (with_drop_file)
            fs::permissions(door_dir / "DOOR.SYS", write, fs::perm_options::remove);
    }

    void make_door_dir_writable()
    {
        fs::permissions(door_dir, fs::perms::owner_write, fs::perm_options::add);
    }

    static constexpr uid_t NOBODY = 65534;
    std::string door_program = DOOR, caller_program = CALLER;
};

class BothDrivers : public DoorOnALine, public ::testing::WithParamInterface<const char*> {};

// The intro comes in its colours; the pages of a request line come with their images, in order
// and byte for byte; the quit page is sent and ends the door with errorlevel 0 and the drop file
// written back.
TEST_P(BothDrivers, PagesArriveWholeAndTheQuitPageEndsTheDoor)
{
    ProcessResult r = call({"--expect", "\\e[0;1;34;40m\\r\\nTarnwick Software web server",
                            "--expect", "\\e[36mThis program (Ombrel version 1.3)", "--expect",
                            "\\e[5;31mIN TERMINAL MODE:", "--expect", INTRO_END, "--get",
                            "GET bbs.htm texture.htm", "--receive", "4", "--get", "GET quit.htm",
                            "--receive", "1", "--wait-exit"},
                           {GetParam()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<size_t> order =
        positions(r.out, {"received bbs.htm", "received horse.gif", "received texture.htm",
                          "received myrrbkg.gif", "received quit.htm", "door exited with code 0"});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos)
        << r.out;
    expect_received_whole({"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif", "quit.htm"});
    EXPECT_TRUE(drop_file_rewritten());
}

TEST_P(BothDrivers, ADollarEndsTheDoorAtOnce)
{
    ProcessResult r =
        call({"--expect", INTRO_END, "--send", "GET bbs.htm $", "--wait-exit"}, {GetParam()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    expect_received_whole({});
}

// The far end closing the line is carrier lost: errorlevel 1, drop file written back.
TEST_P(BothDrivers, TheCallerHangingUpEndsTheDoorWithErrorlevelOne)
{
    ProcessResult r = call({"--expect", INTRO_END}, {GetParam()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("hung up; door exited with code 1"), std::string::npos) << r.out;
    EXPECT_TRUE(drop_file_rewritten());
}

// A session with no time left ends at the first kernel pass, its message to the caller the
// last thing the door sends: it still reaches the caller before the door has gone.
TEST_P(BothDrivers, TheLastWordsBeforeTheEndReachTheCaller)
{
    set_drop_file_line(18, "0"); // seconds left
    set_drop_file_line(19, "0"); // minutes left
    ProcessResult r =
        call({"--expect", "Sorry, you have used up of your time for this session.", "--wait-exit"},
             {GetParam()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 3"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Line, BothDrivers, ::testing::Values("VPC_FOSSIL=1", "VPC_FOSSIL=0"),
                         [](const auto& info) {
                             return std::string(info.param) == "VPC_FOSSIL=1" ? "Fossil" : "Uart";
                         });

struct TroubleCase {
    const char* name;
    const char* settings; // ombrel13.ini, or null for the example's
    const char* missing;  // a page file taken away, or null
    std::vector<std::string> received;
    const char* message; // what the sysop reads on standard error
};

void PrintTo(const TroubleCase& c, std::ostream* out)
{
    *out << c.name;
}

class Trouble : public DoorOnALine, public ::testing::WithParamInterface<TroubleCase> {};

// A sender that cannot run, or a page file that is not there, costs that transfer only: the
// door goes on through the request line, to the quit page and a normal end.
TEST_P(Trouble, ATransferThatFailsLosesNothingElse)
{
    const TroubleCase& c = GetParam();
    if (c.settings)
        std::ofstream(door_dir / "ombrel13.ini", std::ios::binary) << c.settings;
    if (c.missing)
        fs::remove(door_dir / c.missing);
    std::vector<std::string> steps{"--expect", INTRO_END, "--get",
                                   "GET bbs.htm texture.htm quit.htm"};
    if (!c.received.empty())
        steps.insert(steps.end(), {"--receive", std::to_string(c.received.size())});
    steps.push_back("--wait-exit");
    ProcessResult r = call(steps);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    expect_received_whole(c.received);
    EXPECT_TRUE(drop_file_rewritten());
}

INSTANTIATE_TEST_SUITE_P(Line, Trouble,
                         ::testing::Values(TroubleCase{"NoSuchSender",
                                                       "zmodem protocol driver\r\nnosuch\r\n",
                                                       nullptr,
                                                       {},
                                                       "Bad command or file name: nosuch"},
                                           TroubleCase{"MissingImage",
                                                       nullptr,
                                                       "horse.gif",
                                                       {"bbs.htm", "texture.htm", "myrrbkg.gif",
                                                        "quit.htm"},
                                                       "cannot send horse.gif"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
    const char* name;
    const char* ems;       // VPC_EMS
    bool swap_file_wanted; // the image goes to a file in the door's directory
    bool deep;             // the door's directory is 120 characters deep, past DOS's 63
};

void PrintTo(const SwapCase& c, std::ostream* out)
{
    *out << c.name;
}

class SwappedOut : public DoorOnALine, public ::testing::WithParamInterface<SwapCase> {
protected:
    // Cut to DOS's 63 characters, this path would name one of its parents: the worst a cut
    // can do, since the door would then live on there after its first child.
    void move_door_deep()
    {
        fs::path deep = base;
        if (base.string().size() < 63)
            deep /= std::string(63 - base.string().size(), 'x');
        while (deep.string().size() < 114)
            deep /= "level-of-a-long-node-path";
        deep /= "node1";
        fs::create_directories(deep.parent_path());
        fs::rename(door_dir, deep);
        door_dir = deep;
        ASSERT_GE(door_dir.string().size(), 120u);
    }
};

// Every sender runs with the door swapped out: to expanded memory, or to a swap file beside the
// pages when the PC has none; from a node directory of an ordinary depth and from one deeper
// than DOS can name. A small script in front of the sender notes what it finds: the
// memory it was given and any swap file; afterwards no swap file is left.
TEST_P(SwappedOut, ThePagesArriveWhileTheDoorIsSwappedOut)
{
    if (GetParam().deep)
        move_door_deep();
    std::ofstream(door_dir / "note.sh") << "ls swp* >> seen.txt 2>/dev/null\n"
                                           "echo \"$VPC_CHILD_MEMORY\" >> memory.txt\n"
                                           "exec zsend \"$@\"\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh note.sh\r\n";
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm texture.htm", "--receive",
                            "4", "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
                           {std::string("VPC_EMS=") + GetParam().ems});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif", "quit.htm"});
    EXPECT_TRUE(drop_file_rewritten());
    std::istringstream memory(read_file(door_dir / "memory.txt"));
    int children = 0;
    for (long bytes = 0; memory >> bytes; ++children)
        EXPECT_GT(bytes, 600 * 1024) << "a child got only " << bytes << " bytes";
    EXPECT_EQ(children, 5);
    std::string seen = read_file(door_dir / "seen.txt");
    EXPECT_EQ(seen.find("swp") != std::string::npos, GetParam().swap_file_wanted) << seen;
    for (const auto& entry : fs::directory_iterator(door_dir))
        EXPECT_NE(entry.path().filename().string().rfind("swp", 0), 0u) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Line, SwappedOut,
                         ::testing::Values(SwapCase{"ToExpandedMemory", "256", false, false},
                                           SwapCase{"ToDisk", "0", true, false},
                                           SwapCase{"ToExpandedMemoryFromADeepNode", "256", false,
                                                    true},
                                           SwapCase{"ToDiskFromADeepNode", "0", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A node directory that is not as the door left it ----

// Each sender's run on the pty ends as the good transfer it was: the sysop's log says so.
TEST_F(DoorOnALine, EveryGoodTransferOnAPtyIsReportedGood)
{
    make_images_a_kilobyte_or_two();
    const fs::path log = base / "children.log";
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm texture.htm quit.htm",
                            "--receive", "5", "--wait-exit"},
                           {"VPC_CHILD_LOG=" + log.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif", "quit.htm"});
    expect_clean_transfers_in(log, 5);
}

// The processes that run the command interpreter kept resident for a door in `directory`.
std::vector<std::string> residents_in(const fs::path& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        std::string command = read_file(entry.path() / "cmdline");
        if (command.find("--resident") != std::string::npos &&
            fs::read_symlink(entry.path() / "cwd", ec) == directory)
            found.push_back(entry.path().filename().string());
    }
    return found;
}

// The interpreter the door keeps resident for its transfers ends with the door.
TEST_F(DoorOnALine, TheResidentInterpreterEndsWithTheDoor)
{
    ProcessResult r = call(
        {"--expect", INTRO_END, "--get", "GET bbs.htm quit.htm", "--receive", "3", "--wait-exit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif", "quit.htm"});
    std::vector<std::string> left;
    EXPECT_TRUE(wait_until([&] { return (left = residents_in(fs::canonical(door_dir))).empty(); },
                           std::chrono::seconds(30)))
        << left.front();
}

// Links planted at the names a door might make its work files under, the drop file's copy in
// either case and the swap files, some to a file of the sysop's and some to nowhere: the door
// never writes through one, and DOOR.SYS comes back a file of its own, rewritten.
TEST_F(DoorOnALine, LinksPlantedAtTheWorkFileNamesLeadNowhere)
{
    const fs::path victim = base / "victim", nowhere = base / "made-through-a-link";
    std::ofstream(victim) << "the sysop's own";
    for (const char* name : {"DOOR.$$$", "swp2", "SWP4"})
        fs::create_symlink(victim, door_dir / name);
    for (const char* name : {"door.$$$", "swp3", "Door.tmp"})
        fs::create_symlink(nowhere, door_dir / name);
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2",
                            "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
                           {"VPC_EMS=0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif", "quit.htm"});
    EXPECT_EQ(read_file(victim), "the sysop's own");
    EXPECT_FALSE(fs::exists(nowhere));
    EXPECT_FALSE(fs::is_symlink(door_dir / "DOOR.SYS"));
    EXPECT_TRUE(drop_file_rewritten());
    for (const char* name : {"DOOR.$$$", "swp2", "SWP4", "door.$$$", "swp3", "Door.tmp"})
        EXPECT_TRUE(fs::is_symlink(door_dir / name)) << name;
}

// A drop file only its owner may read keeps its owner and mode through the rewrite (as root,
// one of another user's too); the swap file is readable by the door's user alone.
TEST_F(DoorOnALine, TheDropFileKeepsItsOwnerAndModeAndTheSwapFileIsPrivate)
{
    const fs::path drop = door_dir / "DOOR.SYS";
    const uid_t owner = geteuid() == 0 ? NOBODY : geteuid();
    const gid_t group = geteuid() == 0 ? NOBODY : getegid();
    ASSERT_EQ(chown(drop.c_str(), owner, group), 0);
    fs::permissions(drop, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(door_dir / "note.sh") << "stat -c %a swp* > modes.txt\nexec zsend \"$@\"\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh note.sh\r\n";
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
             {"VPC_EMS=0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(drop_file_rewritten());
    struct stat now = {};
    ASSERT_EQ(stat(drop.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(now.st_uid, owner);
    EXPECT_EQ(now.st_gid, group);
    EXPECT_EQ(read_file(door_dir / "modes.txt"), "600\n");
}

// A drop file the door may write in a directory it may not is rewritten all the same.
TEST_F(DoorOnALine, ADropFileInADirectoryTheDoorCannotWriteIsRewritten)
{
    std::vector<std::string> runner = as_nobody_when_root();
    if (!runner.empty()) {
        ASSERT_EQ(chown((door_dir / "DOOR.SYS").c_str(), NOBODY, NOBODY), 0);
    }
    make_door_dir_read_only(false);
    ProcessResult r = call({"--expect", INTRO_END, "--send", "GET $", "--wait-exit"}, {}, runner);
    make_door_dir_writable();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    EXPECT_TRUE(drop_file_rewritten());
}

// Neither the drop file nor its directory may be written: the file stays as the BBS wrote it,
// and the sysop is told so on standard error.
TEST_F(DoorOnALine, ADropFileThatCannotBeRewrittenIsNamedAndLeftAsItWas)
{
    std::vector<std::string> runner = as_nobody_when_root();
    make_door_dir_read_only(true);
    const std::string before = read_file(door_dir / "DOOR.SYS");
    ProcessResult r = call({"--expect", INTRO_END, "--send", "GET $", "--wait-exit"}, {}, runner);
    make_door_dir_writable();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(door_dir / "DOOR.SYS"), before);
    EXPECT_NE(r.err.find("Lintel: cannot rewrite " + (door_dir / "DOOR.SYS").string() +
                         ": Permission denied (left as the BBS wrote it)\n"),
              std::string::npos)
        << r.err;
}

// A node directory named by BBS= and deeper than DOS can name is reached under a short name:
// its drop file is read and written back there, and a child is told the host path.
TEST_F(DoorOnALine, ADeepNodeDirectoryNamedByTheEnvironmentIsServed)
{
    fs::path node = base;
    while (node.string().size() < 114)
        node /= "level-of-a-long-node-path";
    node /= "node1";
    fs::create_directories(node);
    ASSERT_GE(node.string().size(), 120u);
    fs::rename(door_dir / "DOOR.SYS", node / "DOOR.SYS");
    std::ofstream(door_dir / "note.sh") << "echo \"$BBS\" > bbs.txt\nexec zsend \"$@\"\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh note.sh\r\n";
    ProcessResult r = call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2",
                            "--get", "GET quit.htm", "--receive", "1", "--wait-exit"},
                           {"BBS=" + node.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 0"), std::string::npos) << r.out;
    expect_received_whole({"bbs.htm", "horse.gif", "quit.htm"});
    EXPECT_TRUE(drop_file_rewritten_in(node));
    EXPECT_FALSE(fs::exists(door_dir / "DOOR.SYS"));
    EXPECT_EQ(read_file(door_dir / "bbs.txt"), node.string() + "\n");
}

// An order to end that comes while the door is swapped out to disk: the door comes back for
// it, so its swap file goes with it.
TEST_F(DoorOnALine, AnOrderToEndWhileSwappedToDiskLeavesNoSwapFile)
{
    std::ofstream(door_dir / "end.sh") << "ls swp* > seen.txt\nkill -TERM $PPID\nexec sleep 30\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh end.sh\r\n";
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--wait-exit"}, {"VPC_EMS=0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door was killed by signal 15"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(door_dir / "seen.txt").rfind("swp", 0), 0u);
    for (const auto& entry : fs::directory_iterator(door_dir))
        EXPECT_NE(entry.path().filename().string().rfind("swp", 0), 0u) << entry.path();
}

struct DamageCase {
    const char* name;
    const char* source; // what the swap file is overwritten with
};

void PrintTo(const DamageCase& c, std::ostream* out)
{
    *out << c.name;
}

class DamagedSwapFile : public DoorOnALine, public ::testing::WithParamInterface<DamageCase> {};

// The swap file is written over while the door is out in it: the door does not come back on
// what it finds there. It ends with "spawn error" and 1, the drop file as the BBS wrote it and
// no swap file left behind.
TEST_P(DamagedSwapFile, EndsTheDoorWithSpawnErrorAndLeavesTheDropFile)
{
    std::ofstream(door_dir / "damage.sh")
        << "for f in swp*; do head -c $(stat -c %s $f) " << GetParam().source << " > $f; done\n";
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nsh damage.sh\r\n";
    ProcessResult r =
        call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--wait-exit"}, {"VPC_EMS=0"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("door exited with code 1"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("spawn error"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(door_dir / "DOOR.SYS"), read_file(EXAMPLES + "/drop/pty/DOOR.SYS"));
    for (const auto& entry : fs::directory_iterator(door_dir))
        EXPECT_NE(entry.path().filename().string().rfind("swp", 0), 0u) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Line, DamagedSwapFile,
                         ::testing::Values(DamageCase{"Zeroed", "/dev/zero"},
                                           DamageCase{"Random", "/dev/urandom"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two ptys linked by socat are a null modem: the door on one end, the caller as a terminal
// on the other. A terminal does not see the door end: the door's own exit code tells.
TEST_F(DoorOnALine, ATerminalOnANullModemIsServed)
{
    fs::path door_end = base / "com1", caller_end = base / "terminal";
    Background socat(
        "/usr/bin/socat",
        {"pty,raw,echo=0,link=" + door_end.string(), "pty,raw,echo=0,link=" + caller_end.string()},
        started_with(environment()));
    ASSERT_TRUE(wait_until([&] { return fs::exists(door_end) && fs::exists(caller_end); }));
    Background door(DOOR, {},
                    started_with(environment({"VPC_COM1=" + door_end.string()}), door_dir));
    ProcessResult r =
        run_program(CALLER,
                    {"--line", caller_end.string(), "--into", got.string(), "--expect", INTRO_END,
                     "--get", "GET bbs.htm quit.htm", "--receive", "3"},
                    environment(), base.string(), 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(door.wait(), 0);
    expect_received_whole({"bbs.htm", "horse.gif", "quit.htm"});
}

uint16_t free_tcp_port()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// A door waiting on listen: takes one caller; a plain socat client sees the intro, and its "$"
// ends the door.
TEST_F(DoorOnALine, ATcpCallerThroughListenIsServed)
{
    std::string address = "127.0.0.1:" + std::to_string(free_tcp_port());
    Background door(DOOR, {}, started_with(environment({"VPC_COM1=listen:" + address}), door_dir));
    Background client("/usr/bin/socat", {"-", "TCP:" + address + ",retry=100,interval=0.05"},
                      started_with(environment(), "", true));
    ASSERT_TRUE(client.read_until("Emergency stop file transfers")) << client.output();
    EXPECT_NE(client.output().find("Tarnwick Software web server"), std::string::npos);
    client.write("$");
    EXPECT_EQ(door.wait(), 0);
    client.close_input();
    EXPECT_EQ(client.wait(), 0);
}

// The sysop's side on a real terminal: the caller runs in a tmux pane and starts the door with
// that pane as its console, writing its own report to a file.
class SysopOnTheConsole : public DoorOnALine {
protected:
    void start(const std::vector<std::string>& steps)
    {
        std::string command = "cd " + shell_quoted(base.string()) + " && env";
        for (const std::string& variable : environment({"SHELL=/bin/sh", "TERM=tmux-256color"}))
            if (variable.rfind("VPC_CONSOLE=", 0) != 0)
                command += " " + shell_quoted(variable);
        command += " VPC_CONSOLE=$(tty) " + shell_quoted(CALLER) + " --run-door " +
                   shell_quoted(DOOR) + " --door-dir " + shell_quoted(door_dir.string()) +
                   " --into " + shell_quoted(got.string());
        for (const std::string& step : steps)
            command += " " + shell_quoted(step);
        command += " > report 2>&1; echo $? > status";
        tmux.start(command);
        ASSERT_TRUE(tmux.wait_for_screen("Security:")) << tmux.screen();
    }

    // The caller's exit code and report once it has ended.
    int finished(std::string& report) const
    {
        fs::path status = base / "status";
        if (!wait_until([&] { return fs::exists(status) && fs::file_size(status) > 0; },
                        std::chrono::seconds(60)))
            return -1;
        report = read_file(base / "report");
        return std::stoi(read_file(status));
    }

    Tmux tmux;
};

TEST_F(SysopOnTheConsole, AltHHangsUpWithErrorlevelTwo)
{
    start({"--expect", INTRO_END, "--wait-exit"});
    tmux.send_keys("M-h");
    std::string report;
    EXPECT_EQ(finished(report), 0);
    EXPECT_NE(report.find("door exited with code 2"), std::string::npos) << report;
    EXPECT_TRUE(drop_file_rewritten());
}

size_t row_of(const std::vector<std::string>& rows, const std::string& text)
{
    for (size_t row = 0; row < rows.size(); ++row)
        if (rows[row].find(text) != std::string::npos)
            return row;
    return rows.size();
}

// The caller reads the door's texts while the sysop is in the shell. When the sysop leaves it,
// the door's screen is back as it was, scrolled up by the two texts at its foot, with the
// status line unchanged; the sysop's "$" then ends the door.
TEST_F(SysopOnTheConsole, AltJGivesTheSysopAShellAndTheScreenBack)
{
    const std::string last_intro_line = "Emergency stop file transfers";
    start({"--expect", INTRO_END, "--expect", "Please wait a moment...", "--expect",
           "...Thanks for waiting", "--wait-exit"});
    ASSERT_TRUE(tmux.wait_for_screen(last_intro_line));
    std::vector<std::string> before = tmux.rows();
    tmux.send_keys("M-j");
    ASSERT_TRUE(tmux.wait_for_screen("Type exit to return to the door.")) << tmux.screen();
    tmux.send_keys("-l exit");
    tmux.send_keys("Enter");
    ASSERT_TRUE(tmux.wait_for_screen("...Thanks for waiting")) << tmux.screen();
    std::vector<std::string> after = tmux.rows();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.end()[-2], before.end()[-2]) << "status line: caller and rate";
    EXPECT_EQ(after.end()[-1], before.end()[-1]) << "status line: security and time";
    size_t was = row_of(before, last_intro_line), is = row_of(after, last_intro_line);
    ASSERT_LT(is, was) << tmux.screen();
    for (size_t row = 0; row <= is; ++row)
        EXPECT_EQ(after[row], before[row + was - is]) << "row " << row + 1;
    EXPECT_LT(row_of(after, "Please wait a moment..."), row_of(after, "...Thanks for waiting"));
    tmux.send_keys("-l '$'");
    std::string report;
    EXPECT_EQ(finished(report), 0) << report;
    EXPECT_NE(report.find("door exited with code 0"), std::string::npos) << report;
}

} // namespace
