// The built door keeps its watch while a sender runs, started as a socket BBS starts it (the
// caller's connection handed over as a descriptor, the test caller with rz on its far end) and
// with the sysop's own sender scripts in ombrel13.ini: an order to end or a hang-up stops the
// sender and all it started; a caller who hangs up, or who stops reading until his time is up,
// frees the node; the resident interpreter ends with the door however it ends; the child log
// has a bound; and a sender's complaints never reach the caller's line.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr int HANDED_DESCRIPTOR = 7;
constexpr int CARRIER_LOST = 1;
constexpr int TIME_UP = 3;
constexpr int BY_SIGNAL = -1;
const std::string NOT_SENT = "\\x7f\\x7f";                 // keeps the caller on the line meanwhile
constexpr auto STOPPED_AT_ONCE = std::chrono::seconds(20); // well under any sender's time-out
constexpr auto TRANSFER_START = std::chrono::seconds(30);  // as long as a sender waits for rz
// One minute left and the margin a child is given past it, and room for a busy machine.
constexpr auto TIME_LEFT_AND_MARGIN = std::chrono::seconds(60 + 30 + 30);

// The most a connection can hold on its way: the largest send buffer at one end and the
// largest receive buffer at the other, as far as the kernel lets them grow.
size_t connection_buffers_at_most()
{
    size_t total = 0;
    for (const char* limits : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        std::istringstream sizes(read_file(limits));
        size_t least = 0, initial = 0, most = 0;
        sizes >> least >> initial >> most;
        total += most;
    }
    return total;
}

// How much of `name` the caller's rz has written so far, in the directory it receives into
// before the caller moves a whole file into `into`.
uintmax_t arriving(const fs::path& into, const std::string& name)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(into, ec))
        if (entry.path().filename().string().rfind(".incoming-", 0) == 0) {
            uintmax_t size = fs::file_size(entry.path() / name, ec);
            if (!ec)
                return size;
        }
    return 0;
}

std::vector<pid_t> pids_in(const fs::path& file)
{
    std::istringstream lines(read_file(file));
    std::vector<pid_t> pids;
    for (pid_t pid = 0; lines >> pid;)
        pids.push_back(pid);
    return pids;
}

// The processes in the door's directory that run the command interpreter kept resident.
std::vector<pid_t> residents_in(const fs::path& directory)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (read_file(entry.path() / "cmdline").find("--resident") != std::string::npos &&
            fs::read_symlink(entry.path() / "cwd", ec) == directory &&
            !has_ended(std::atoi(entry.path().filename().c_str())))
            found.push_back(std::atoi(entry.path().filename().c_str()));
    }
    return found;
}

class ChildWatch : public DoorDirectory {
protected:
    void TearDown() override
    {
        door.reset();
        caller.reset();
        DoorDirectory::TearDown();
    }

    // The sender command of the settings file.
    void send_with(const std::string& command) const
    {
        std::ofstream(door_dir / "ombrel13.ini", std::ios::binary) << "zmodem protocol driver\r\n"
                                                                   << command << "\r\n";
    }

    // A sender script in the door's directory, sent with as "sh NAME".
    void send_with_script(const std::string& name, const std::string& script) const
    {
        std::ofstream(door_dir / name) << script;
        send_with("sh " + name);
    }

    // The caller plays `steps` on a connection the door is handed as the BBS hands it.
    void call(const std::vector<std::string>& steps, const std::vector<std::string>& door_env = {},
              const char* form = "fd:")
    {
        uint16_t port = 0;
        int listener = listen_on_loopback(port);
        ASSERT_GE(listener, 0);
        std::vector<std::string> arguments{"--connect", "127.0.0.1:" + std::to_string(port),
                                           "--into", got.string()};
        if (std::string(form).rfind("telnet:", 0) == 0)
            arguments.push_back("--telnet");
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        Background::Options output = started_with(environment(), base.string());
        output.pipe_output = true;
        caller = std::make_unique<Background>(built("tools/caller"), arguments, output);
        int line = accept_within(listener, 10000);
        close(listener);
        ASSERT_GE(line, 0);
        std::vector<std::string> env = door_env;
        env.push_back("VPC_COM1=" + std::string(form) + std::to_string(HANDED_DESCRIPTOR));
        Background::Options options = started_with(environment(env), door_dir);
        options.descriptors = {{line, HANDED_DESCRIPTOR}};
        door = std::make_unique<Background>(built("ombrel13"), std::vector<std::string>{}, options);
        close(line);
    }

    // The door ended with `errorlevel`, or by the signal it was sent (BY_SIGNAL), in time.
    void expect_door_ended(int errorlevel, int signal, std::chrono::seconds limit)
    {
        int code = door->wait(limit);
        EXPECT_FALSE(door->had_to_stop()) << caller->output();
        if (errorlevel == BY_SIGNAL)
            EXPECT_EQ(door->ending_signal(), signal);
        else
            EXPECT_EQ(code, errorlevel);
        EXPECT_TRUE(drop_file_rewritten());
    }

    // One that is left is ended here, so that it holds nothing of the test's.
    void expect_none_alive(const std::vector<pid_t>& pids) const
    {
        for (pid_t pid : pids) {
            EXPECT_TRUE(has_ended(pid)) << "process " << pid << " of a sender is left";
            if (!has_ended(pid))
                kill(pid, SIGKILL);
        }
    }

    std::unique_ptr<Background> caller, door;
};

struct Ending {
    const char* name;
    int signal;
    int errorlevel;
};

void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class SignalledDuringASender : public ChildWatch, public ::testing::WithParamInterface<Ending> {};

// A sysop's wrapper script whose own child outlives a signal to the script: the door told to
// end or hung up on while it runs ends as it would between senders, SIGINT as SIGTERM does,
// and nothing of the sender is left.
TEST_P(SignalledDuringASender, EndsTheDoorAndEverythingTheSenderStarted)
{
    const Ending& c = GetParam();
    send_with_script("wrap.sh", "echo $$ >> pids; sleep 600 & echo $! >> pids; wait\n");
    call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--expect", NOT_SENT});
    ASSERT_TRUE(wait_until([&] { return pids_in(door_dir / "pids").size() == 2; }));
    std::vector<pid_t> pids = pids_in(door_dir / "pids");
    door->signal(c.signal);
    expect_door_ended(c.errorlevel, c.signal, STOPPED_AT_ONCE);
    expect_none_alive(pids);
}

INSTANTIATE_TEST_SUITE_P(Child, SignalledDuringASender,
                         ::testing::Values(Ending{"HangUp", SIGHUP, CARRIER_LOST},
                                           Ending{"Terminate", SIGTERM, BY_SIGNAL},
                                           Ending{"Interrupt", SIGINT, BY_SIGNAL}),
                         [](const auto& info) { return std::string(info.param.name); });

class ACallerWhoHangsUp : public ChildWatch, public ::testing::WithParamInterface<const char*> {};

// A sender that pays no heed to its line: the caller hanging up meanwhile ends the door at
// once as a lost carrier, with the sender stopped.
TEST_P(ACallerWhoHangsUp, WhileASenderIgnoresTheLineFreesTheNodeAtOnce)
{
    send_with_script("deaf.sh", "echo $$ >> pids; exec sleep 600\n");
    call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--expect", NOT_SENT}, {}, GetParam());
    ASSERT_TRUE(wait_until([&] { return pids_in(door_dir / "pids").size() == 1; }));
    caller->signal(SIGKILL);
    expect_door_ended(CARRIER_LOST, 0, STOPPED_AT_ONCE);
    expect_none_alive(pids_in(door_dir / "pids"));
}

INSTANTIATE_TEST_SUITE_P(Child, ACallerWhoHangsUp, ::testing::Values("fd:", "telnet:fd:"),
                         [](const auto& info) {
                             return std::string(info.param) == "fd:" ? "Socket" : "Telnet";
                         });

// A caller with a minute left who stops reading mid-transfer, so that the sender blocks on
// the line for good: the sender is stopped once his time and the margin are up, and the door
// ends as for time used up.
TEST_F(ChildWatch, AFrozenCallerFreesTheNodeWhenHisTimeIsUp)
{
    set_drop_file_line(18, "60"); // seconds left
    set_drop_file_line(19, "1");  // minutes left
    const size_t held = connection_buffers_at_most();
    ASSERT_GT(held, 0u);
    std::string image(2 * held, '\0'); // what the line holds cannot be the whole of it
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = char((i * 2654435761u) >> 13);
    std::ofstream(door_dir / "horse.gif", std::ios::binary) << image;
    send_with_script("note.sh", "echo $$ >> pids; exec zsend \"$@\"\n");
    call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2"});
    ASSERT_TRUE(caller->read_until("received bbs.htm", std::chrono::seconds(30)))
        << caller->output();
    ASSERT_TRUE(wait_until([&] { return pids_in(door_dir / "pids").size() == 2; }));
    // The image is arriving, so that the sender is writing, not waiting for rz to start, when
    // the caller freezes.
    ASSERT_TRUE(wait_until([&] { return arriving(got, "horse.gif") > 0; }, TRANSFER_START))
        << caller->output();
    caller->signal(SIGSTOP);
    expect_door_ended(TIME_UP, 0, TIME_LEFT_AND_MARGIN);
    expect_none_alive(pids_in(door_dir / "pids"));
    caller->signal(SIGCONT);
}

class ResidentAfter : public ChildWatch, public ::testing::WithParamInterface<Ending> {};

// However the door ends at its prompt after a transfer, the interpreter it kept resident is
// gone with it: a BBS that waits for the door's process group is not kept waiting.
TEST_P(ResidentAfter, TheDoorsEndLeavesNoResident)
{
    const Ending& c = GetParam();
    call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2", "--expect", NOT_SENT});
    ASSERT_TRUE(caller->read_until("received horse.gif")) << caller->output();
    const fs::path directory = fs::canonical(door_dir);
    ASSERT_FALSE(residents_in(directory).empty());
    door->signal(c.signal);
    door->wait(STOPPED_AT_ONCE);
    ASSERT_FALSE(door->had_to_stop());
    EXPECT_TRUE(
        wait_until([&] { return residents_in(directory).empty(); }, std::chrono::milliseconds(300)))
        << "a resident outlived the door";
}

INSTANTIATE_TEST_SUITE_P(Child, ResidentAfter,
                         ::testing::Values(Ending{"HangUp", SIGHUP, 0},
                                           Ending{"Terminate", SIGTERM, 0},
                                           Ending{"Interrupt", SIGINT, 0},
                                           Ending{"Kill", SIGKILL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sender that floods its standard error adds at most a mebibyte to the child log, which says
// how much more was cut; its transfer goes on.
TEST_F(ChildWatch, TheChildLogHoldsAMebibyteOfEachSenderAndSaysWhatWasCut)
{
    send_with_script("loud.sh", "head -c 3000000 /dev/zero | tr '\\0' e >&2\nexec zsend \"$@\"\n");
    const fs::path log = base / "children.log";
    call({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2", "--send", "$",
          "--wait-exit"},
         {"VPC_CHILD_LOG=" + log.string()});
    expect_door_ended(0, 0, std::chrono::seconds(60));
    expect_received_whole({"bbs.htm", "horse.gif"});
    const std::string text = read_file(log);
    EXPECT_LT(text.size(), 2 * (1024 * 1024 + 1024));
    size_t cut = 0;
    for (size_t at = text.find("more bytes of its error output cut"); at != std::string::npos;
         at = text.find("more bytes of its error output cut", at + 1))
        ++cut;
    EXPECT_EQ(cut, 2u);
}

struct Stderr {
    const char* name;
    bool child_log;
};

void PrintTo(const Stderr& c, std::ostream* out)
{
    *out << c.name;
}

class ASendersComplaint : public ChildWatch, public ::testing::WithParamInterface<Stderr> {};

// A BBS that runs the door on a pty of its own as its standard streams: what a sender says on
// its standard error goes to the child log, or nowhere, but never to the caller's line.
TEST_P(ASendersComplaint, NeverReachesTheCallersLine)
{
    const std::string complaint = "sender: a word for the sysop only";
    send_with_script("noisy.sh", "echo '" + complaint + "' >&2\nexec zsend \"$@\"\n");
    const fs::path log = base / "children.log", text = base / "text";
    std::vector<std::string> env;
    for (const std::string& variable : environment({"TERM=xterm"}))
        if (variable.rfind("VPC_CONSOLE=", 0) != 0)
            env.push_back(variable);
    std::vector<std::string> arguments{"--run-door",
                                       built("ombrel13"),
                                       "--as-terminal",
                                       "--env",
                                       "VPC_COM1=stdio",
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
                                       "--wait-exit"};
    if (GetParam().child_log)
        arguments.insert(arguments.begin() + 5, {"--env", "VPC_CHILD_LOG=" + log.string()});
    ProcessResult r = run_program(built("tools/caller"), arguments, env, base.string(), 120);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole({"bbs.htm", "horse.gif"});
    EXPECT_EQ(read_file(text).find(complaint), std::string::npos) << "on the caller's line";
    if (GetParam().child_log)
        EXPECT_NE(read_file(log).find(complaint), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Child, ASendersComplaint,
                         ::testing::Values(Stderr{"WithAChildLog", true},
                                           Stderr{"WithoutOne", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
