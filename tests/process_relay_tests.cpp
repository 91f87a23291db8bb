// The built page server with its senders on a line they cannot be handed as it is, so that the
// door relays their bytes: a telnet line (the caller's TCP connection inherited as
// VPC_COM1=telnet:fd:N, the test caller speaking telnet with rz receiving) and a stdio line of
// two one-way descriptors. Every page arrives, session after session; a hang-up, an order to
// end or a caller who stops reading mid-transfer ends the door at once with the sender stopped
// and the drop file written back; the sysop's log holds what a failing sender said.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string EVERY_PAGE = "GET bbs.htm second.htm hyper.htm texture.htm quit.htm";
const std::vector<std::string> EVERY_FILE = {"bbs.htm",  "horse.gif",   "second.htm",  "hyper.htm",
                                             "bkg4.gif", "texture.htm", "myrrbkg.gif", "quit.htm"};
const std::string NOT_SENT = "\x7f\x7f"; // to read the caller's report for a while
constexpr int HANDED_DESCRIPTOR = 7;
constexpr int CARRIER_LOST = 1;
constexpr size_t BIG_IMAGE_BYTES = 32 * 1024 * 1024; // more than any socket buffer holds
constexpr auto DOOR_LIMIT = std::chrono::seconds(120);
// A sender left to notice a hang-up by itself waits out its own time-out of 60 s.
constexpr auto WELL_UNDER_THE_SENDERS_TIME_OUT = std::chrono::seconds(20);
constexpr auto LINE_FILLS_WITHIN = std::chrono::seconds(30); // it takes well under a second

bool running(pid_t pid)
{
    return pid > 0 && !testing_support::has_ended(pid);
}

// Whether the door's end of the connection it took on `port` waits for room at the caller's:
// the caller's buffer is full and has shut the window, which the kernel probes (timer 4 in
// /proc/net/tcp, on an established connection).
bool callers_window_shut(uint16_t port)
{
    constexpr const char* ESTABLISHED = "01";
    constexpr const char* WINDOW_PROBE = "04:";
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer;
        fields >> slot >> local >> remote >> state >> queues >> timer;
        const size_t colon = local.find(':');
        if (colon != std::string::npos &&
            std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == ESTABLISHED &&
            timer.rfind(WINDOW_PROBE, 0) == 0)
            return true;
    }
    return false;
}

class RelayedDoor : public DoorDirectory {
protected:
    void SetUp() override
    {
        DoorDirectory::SetUp();
        listener = listen_on_loopback(port);
        ASSERT_GE(listener, 0);
    }

    void TearDown() override
    {
        if (listener >= 0)
            close(listener);
        DoorDirectory::TearDown();
    }

    void fresh_session() const
    {
        fs::remove_all(got);
        fs::copy_file(EXAMPLES + "/drop/pty/DOOR.SYS", door_dir / "DOOR.SYS",
                      fs::copy_options::overwrite_existing);
    }

    // A telnet caller connected to the door, which it is handed as the BBS hands it over.
    struct TelnetCall {
        std::unique_ptr<Background> caller;
        std::unique_ptr<Background> door;
    };

    // By default the caller's program agrees to binary mode, as one that receives files does.
    TelnetCall call_by_telnet(const std::vector<std::string>& steps,
                              const std::vector<std::string>& door_environment = {},
                              const std::string& telnet_mode = "--telnet")
    {
        std::vector<std::string> arguments{"--connect", "127.0.0.1:" + std::to_string(port),
                                           telnet_mode, "--into", got.string()};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        TelnetCall call;
        Background::Options output = started_with(environment(), "", false);
        output.pipe_output = true;
        call.caller = std::make_unique<Background>(built("tools/caller"), arguments, output);
        int caller_socket = accept_within(listener, 10000);
        EXPECT_GE(caller_socket, 0);
        std::vector<std::string> env = door_environment;
        env.push_back("VPC_COM1=telnet:fd:" + std::to_string(HANDED_DESCRIPTOR));
        Background::Options options = started_with(environment(env), door_dir, false);
        options.descriptors = {{caller_socket, HANDED_DESCRIPTOR}};
        call.door =
            std::make_unique<Background>(built("ombrel13"), std::vector<std::string>{}, options);
        close(caller_socket);
        return call;
    }

    // The senders run through a script that notes each one's process before it starts.
    void note_senders() const
    {
        std::ofstream(door_dir / "note.sh") << "echo $$ >> senders.txt\nexec zsend \"$@\"\n";
        std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
            << "zmodem protocol driver\r\nsh note.sh\r\n";
    }

    std::vector<pid_t> senders() const
    {
        std::istringstream lines(read_file(door_dir / "senders.txt"));
        std::vector<pid_t> pids;
        for (pid_t pid = 0; lines >> pid;)
            pids.push_back(pid);
        return pids;
    }

    // An image too big to be all on its way at once, so its transfer is long under way when
    // the test acts; the sender of bbs.htm has ended and that of the image has started then.
    void start_long_transfer_of_the_image(TelnetCall& call)
    {
        std::string image(BIG_IMAGE_BYTES, '\0');
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = char((i * 2654435761u) >> 13);
        std::ofstream(door_dir / "horse.gif", std::ios::binary) << image;
        note_senders();
        call = call_by_telnet({"--expect", INTRO_END, "--get", "GET bbs.htm", "--receive", "2"});
        ASSERT_TRUE(call.caller->read_until("received bbs.htm", std::chrono::seconds(60)))
            << call.caller->output();
        ASSERT_TRUE(wait_until(
            [&] {
                call.caller->read_until(NOT_SENT, std::chrono::milliseconds(50));
                return senders().size() == 2 &&
                       count(call.caller->output(), "zmodem transfer starting") == 2;
            },
            std::chrono::seconds(60)))
            << call.caller->output();
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t found = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++found;
        return found;
    }

    int listener = -1;
    uint16_t port = 0;
};

// The receiver's last answer comes as each sender ends and the relay is winding up: it reaches
// the door as input after the child, and the next sender starts on a relay of its own. Every
// file of a request for every page arrives whole, and the quit page ends the door with 0, in
// session after session.
TEST_F(RelayedDoor, EveryPageOfOneRequestArrivesOverTelnetInFiveSessions)
{
    for (int session = 1; session <= 5; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        fresh_session();
        TelnetCall call = call_by_telnet(
            {"--expect", INTRO_END, "--get", EVERY_PAGE, "--receive", "8", "--wait-exit"});
        EXPECT_EQ(call.door->wait(DOOR_LIMIT), 0) << call.caller->output();
        EXPECT_EQ(call.caller->wait(DOOR_LIMIT), 0) << call.caller->output();
        expect_received_whole(EVERY_FILE);
        EXPECT_TRUE(drop_file_rewritten());
        if (HasFailure())
            break;
    }
}

// File data full of CR NUL, CR and IAC arrives whole whether the caller's program agreed to
// binary mode (every byte goes as it is) or refused it (each CR goes as CR NUL, whose NUL the
// caller drops).
TEST_F(RelayedDoor, FileDataWithCrNulArrivesWholeInEitherTelnetMode)
{
    std::string image;
    for (int i = 0; i < 4000; ++i)
        image += std::string("\r\0\r\r\xff\0", 6) + char(i);
    std::ofstream(door_dir / "horse.gif", std::ios::binary) << image;
    for (const char* mode : {"--telnet", "--telnet-text"}) {
        SCOPED_TRACE(mode);
        fresh_session();
        TelnetCall call = call_by_telnet({"--expect", INTRO_END, "--get", "GET bbs.htm quit.htm",
                                          "--receive", "3", "--wait-exit"},
                                         {}, mode);
        EXPECT_EQ(call.door->wait(DOOR_LIMIT), 0) << call.caller->output();
        EXPECT_EQ(call.caller->wait(DOOR_LIMIT), 0) << call.caller->output();
        expect_received_whole({"bbs.htm", "horse.gif", "quit.htm"});
    }
}

// Each sender's run over the relay ends as the good transfer it was: the sysop's log says so.
TEST_F(RelayedDoor, EveryGoodTransferOverTelnetIsReportedGood)
{
    make_images_a_kilobyte_or_two();
    fs::path log = base / "children.log";
    TelnetCall call = call_by_telnet(
        {"--expect", INTRO_END, "--get", EVERY_PAGE, "--receive", "8", "--wait-exit"},
        {"VPC_CHILD_LOG=" + log.string()});
    EXPECT_EQ(call.door->wait(DOOR_LIMIT), 0) << call.caller->output();
    EXPECT_EQ(call.caller->wait(DOOR_LIMIT), 0) << call.caller->output();
    expect_received_whole(EVERY_FILE);
    expect_clean_transfers_in(log, EVERY_FILE.size());
}

// Told to end mid-transfer, the door stops the sender, writes the drop file back as for a
// lost caller, and ends by that same signal.
TEST_F(RelayedDoor, AnOrderToEndMidTransferEndsTheDoorAtOnce)
{
    TelnetCall call;
    start_long_transfer_of_the_image(call);
    call.door->signal(SIGTERM);
    call.door->wait(WELL_UNDER_THE_SENDERS_TIME_OUT);
    EXPECT_EQ(call.door->ending_signal(), SIGTERM);
    EXPECT_FALSE(call.door->had_to_stop());
    EXPECT_FALSE(running(senders().back()));
    EXPECT_TRUE(drop_file_rewritten());
}

// A caller whose program stops reading mid-transfer leaves the relay no room on the line; the
// BBS's hang-up still ends the door as a lost carrier, with the sender stopped.
TEST_F(RelayedDoor, AHangUpEndsTheDoorWhileTheCallerHasStoppedReading)
{
    TelnetCall call;
    start_long_transfer_of_the_image(call);
    call.caller->signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return callers_window_shut(port); }, LINE_FILLS_WITHIN));
    call.door->signal(SIGHUP);
    EXPECT_EQ(call.door->wait(WELL_UNDER_THE_SENDERS_TIME_OUT), CARRIER_LOST);
    EXPECT_FALSE(call.door->had_to_stop());
    EXPECT_FALSE(running(senders().back()));
    EXPECT_TRUE(drop_file_rewritten());
    call.caller->signal(SIGCONT);
}

// The caller's connection going away mid-transfer reaches the sender at once, as it does on
// a plain socket: the node is free long before the sender's own time-out.
TEST_F(RelayedDoor, ACallerWhoHangsUpMidTransferFreesTheNodeAtOnce)
{
    TelnetCall call;
    start_long_transfer_of_the_image(call);
    call.caller->signal(SIGKILL);
    EXPECT_EQ(call.door->wait(WELL_UNDER_THE_SENDERS_TIME_OUT), CARRIER_LOST);
    EXPECT_FALSE(call.door->had_to_stop());
    EXPECT_FALSE(running(senders().back()));
    EXPECT_TRUE(drop_file_rewritten());
}

// With VPC_CHILD_LOG, what each sender says goes to the log, after a line with the time and
// its command, instead of being lost behind the console.
TEST_F(RelayedDoor, TheChildLogHoldsWhatAFailingSenderSaid)
{
    std::ofstream(door_dir / "ombrel13.ini", std::ios::binary)
        << "zmodem protocol driver\r\nzsend --port 3\r\n";
    fs::path log = base / "children.log";
    TelnetCall call =
        call_by_telnet({"--expect", INTRO_END, "--get", "GET bbs.htm quit.htm", "--wait-exit"},
                       {"VPC_CHILD_LOG=" + log.string()});
    EXPECT_EQ(call.door->wait(DOOR_LIMIT), 0) << call.caller->output();
    std::string text = read_file(log);
    for (const char* page : {"bbs.htm", "horse.gif", "quit.htm"}) {
        std::regex started("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S*vpc-command /c "
                           "zsend --port 3 " +
                           std::string(page) + " > NUL\nzsend: [^\n]*COM3");
        EXPECT_TRUE(std::regex_search(text, started)) << page << " in:\n" << text;
    }
}

// A BBS that hands the line over as a read-only input and a write-only output: the door reads
// the one and writes the other, and so do its senders, through a relay.
struct SplitLine {
    const char* name;
    bool terminal; // the two ends of one pty, else two pipes
};

void PrintTo(const SplitLine& line, std::ostream* out)
{
    *out << line.name;
}

class SplitStdio : public RelayedDoor, public ::testing::WithParamInterface<SplitLine> {};

TEST_P(SplitStdio, EveryPageArrives)
{
    fs::path door_end = base / "com1", caller_end = base / "terminal";
    std::vector<std::string> door_env = environment({"VPC_COM1=stdio"});
    std::unique_ptr<Background> null_modem, door;
    if (GetParam().terminal) {
        null_modem = std::make_unique<Background>(
            "/usr/bin/socat",
            std::vector<std::string>{"pty,raw,echo=0,link=" + door_end.string(),
                                     "pty,raw,echo=0,link=" + caller_end.string()},
            started_with(environment()));
        ASSERT_TRUE(wait_until([&] { return fs::exists(door_end) && fs::exists(caller_end); }));
        door = std::make_unique<Background>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" <\"$1\" >\"$1\"", built("ombrel13"),
                                     door_end.string()},
            started_with(door_env, door_dir));
    } else {
        door = std::make_unique<Background>(
            "/usr/bin/socat",
            std::vector<std::string>{"pty,raw,echo=0,link=" + caller_end.string(),
                                     "exec:" + built("ombrel13") + ",pipes"},
            started_with(door_env, door_dir));
        ASSERT_TRUE(wait_until([&] { return fs::exists(caller_end); }));
    }
    ProcessResult r = run_program(built("tools/caller"),
                                  {"--line", caller_end.string(), "--into", got.string(),
                                   "--expect", INTRO_END, "--get", EVERY_PAGE, "--receive", "8"},
                                  environment(), base.string(), 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    expect_received_whole(EVERY_FILE);
    EXPECT_TRUE(wait_until([&] { return drop_file_rewritten(); }, std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Relay, SplitStdio,
                         ::testing::Values(SplitLine{"TwoPipes", false},
                                           SplitLine{"ATerminalReadAndWrittenApart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
