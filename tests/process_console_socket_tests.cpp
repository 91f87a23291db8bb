// The sysop's console on a socket: the built door started as a BBS starts it, with
// VPC_CONSOLE=socket:PATH, and the sysop attaching with the built ombrel13-console in a tmux
// pane of his own, as he would from any terminal. He sees the screen as it stands, his keys
// work, he detaches and attaches again while the caller's pages go out untouched, and nobody
// else gets in: not another user, not a second sysop while he is attached. A door that finds
// a dead door's socket at its path replaces it, and never takes a live one.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string DOOR = built("ombrel13");
const std::string CALLER = built("tools/caller");
const std::string CLIENT = built("tools/ombrel13-console");
const std::string STATUS_LINE = "Security:";
const std::string HELP_LINE = "  Alt: [C]hat [H]angup";
constexpr int DOOR_CLOSED = 3; // the client's exit status when the door closed the console

// A listening TCP socket on a port the system picks, as a BBS's telnet server.
int listen_anywhere(std::string& address)
{
    uint16_t port = 0;
    const int fd = listen_on_loopback(port);
    address = "127.0.0.1:" + std::to_string(port);
    return fd;
}

// The shell command that attaches with `client` to the console at `socket`, run by `runner`.
std::string client_for(const fs::path& socket, const std::string& client = CLIENT,
                       const std::string& runner = "")
{
    return runner + " " + shell_quoted(client) + " " + shell_quoted(socket.string());
}

// A sysop at a terminal of his own (a tmux pane), attaching with `attach` `attaches` times in a
// row; the pane's shell notes the terminal's modes before and after, and each exit status.
class Sysop {
public:
    Sysop(const fs::path& directory, const std::string& name, const std::string& attach,
          int attaches = 1)
        : directory_(directory), name_(name)
    {
        std::string command = "cd " + shell_quoted(directory.string()) + " && stty -a > " + name +
                              ".before; for i in $(seq " + std::to_string(attaches) + "); do " +
                              attach + "; echo $? >> " + name + ".status; done; stty -a > " + name +
                              ".after; exec sleep 600";
        tmux_.start(command);
        tmux_.command("pipe-pane -o " +
                      shell_quoted("cat >> " + shell_quoted(recording().string())));
    }

    // Everything the pane was sent since it began, kept by tmux: a screen drawn and soon drawn
    // over is found there when it no longer shows. A mark is how much there was at a moment;
    // the texts are looked for in their order.
    std::string sent() const { return read_file(recording()); }
    size_t mark() const { return sent().size(); }
    bool drawn_since(size_t mark, const std::vector<std::string>& texts) const
    {
        return wait_until([&] {
            const std::string sent = read_file(recording());
            size_t at = mark;
            for (const std::string& text : texts)
                if (at = sent.find(text, at); at == std::string::npos)
                    return false;
            return true;
        });
    }

    // The local screen, drawn in full: the status line on its last two rows.
    bool shows_the_status_line() const
    {
        const std::vector<std::string> rows = tmux_.rows();
        return rows.size() >= 25 && rows[24].rfind(STATUS_LINE, 0) == 0;
    }
    bool sees_the_status_line() const
    {
        return wait_until([&] { return shows_the_status_line(); });
    }
    // `text` on the screen, wherever the pane's width broke its lines.
    bool sees(const std::string& text) const
    {
        return wait_until(
            [&] { return tmux_.command("capture-pane -p -J").find(text) != std::string::npos; });
    }
    std::string screen() const { return tmux_.screen(); }
    void keys(const std::string& names) const { tmux_.send_keys(names); }

    // The client's run `count` has ended, whether more are to follow or not.
    bool runs_ended(size_t count) const
    {
        return wait_until([&] {
            std::ifstream in(directory_ / (name_ + ".status"));
            size_t lines = 0;
            for (std::string line; std::getline(in, line);)
                ++lines;
            return lines >= count;
        });
    }

    // The client's exit statuses once all its runs have ended, and whether the terminal was
    // left in the modes it was found in.
    std::string statuses() const
    {
        const fs::path after = directory_ / (name_ + ".after");
        if (!wait_until([&] { return fs::exists(after) && fs::file_size(after) > 0; },
                        std::chrono::seconds(20)))
            return "";
        std::ifstream in(directory_ / (name_ + ".status"));
        std::string all;
        for (std::string line; std::getline(in, line);)
            all += (all.empty() ? "" : " ") + line;
        return all;
    }
    bool terminal_left_as_found() const
    {
        return read_file(directory_ / (name_ + ".before")) ==
                   read_file(directory_ / (name_ + ".after")) &&
               tmux_.pane_flag("alternate_on") == "0" && tmux_.pane_flag("cursor_flag") == "1";
    }

private:
    fs::path recording() const { return directory_ / (name_ + ".sent"); }

    Tmux tmux_;
    fs::path directory_;
    std::string name_;
};

class ConsoleSocket : public DoorDirectory {
protected:
    void SetUp() override
    {
        DoorDirectory::SetUp();
        socket = base / "node1.sock";
    }

    // The door's environment with its console on the socket, `path_first` ahead on PATH.
    std::vector<std::string> door_environment(std::vector<std::string> more = {}) const
    {
        more.insert(more.end(), door_extra.begin(), door_extra.end());
        std::vector<std::string> env;
        for (std::string variable : environment(more)) {
            if (variable.rfind("PATH=", 0) == 0 && !path_first.empty())
                variable.insert(5, path_first.string() + ":");
            if (variable.rfind("VPC_CONSOLE=", 0) != 0)
                env.push_back(variable);
        }
        env.push_back("VPC_CONSOLE=socket:" + socket.string());
        return env;
    }

    // A local session (the sysop is the caller), waited for until its socket is there.
    std::unique_ptr<Background> start_local_door(const std::vector<std::string>& more = {})
    {
        set_drop_file_line(1, "COM0:");
        auto door =
            std::make_unique<Background>(DOOR, std::vector<std::string>{},
                                         started_with(door_environment(more), door_dir.string()));
        EXPECT_TRUE(wait_until([&] { return fs::exists(socket); })) << "no console socket";
        return door;
    }

    // A caller on a socket the BBS hands the door as fd:N, playing `steps` after the intro.
    struct SocketSession {
        std::unique_ptr<Background> caller;
        std::unique_ptr<Background> door;
        int line = -1;
        ~SocketSession()
        {
            door.reset();
            caller.reset();
            if (line >= 0)
                close(line);
        }
    };
    void start_socket_session(SocketSession& session, const std::vector<std::string>& steps)
    {
        std::string address;
        const int listener = listen_anywhere(address);
        ASSERT_GE(listener, 0);
        std::vector<std::string> script{"--connect",  address,    "--into",
                                        got.string(), "--expect", INTRO_END};
        script.insert(script.end(), steps.begin(), steps.end());
        session.caller =
            std::make_unique<Background>(CALLER, script, started_with(environment(), "", true));
        session.line = accept_within(listener, 20000);
        close(listener);
        ASSERT_GE(session.line, 0);
        Background::Options options = started_with(
            door_environment({"VPC_COM1=fd:" + std::to_string(session.line)}), door_dir.string());
        options.descriptors.push_back({session.line, session.line});
        session.door = std::make_unique<Background>(DOOR, std::vector<std::string>{}, options);
        ASSERT_TRUE(session.caller->read_until(INTRO_END)) << session.caller->output();
    }

    fs::path socket;
    fs::path path_first;
    std::vector<std::string> door_extra;
};

// A sysop attaches to a session already under way on a socket line: he is drawn the intro the
// caller was sent and the status line, and his Alt-H hangs the caller up (errorlevel 2). The
// door's end detaches him, his terminal as he left it, and the socket is gone.
TEST_F(ConsoleSocket, ASysopAttachesToARunningSessionAndHangsUpTheCaller)
{
    SocketSession session;
    start_socket_session(session, {"--wait-exit"});
    ASSERT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Sysop sysop(base, "sysop", client_for(socket));
    EXPECT_TRUE(sysop.sees("This program (Ombrel version 1.3)")) << sysop.screen();
    EXPECT_TRUE(sysop.sees(INTRO_END));
    EXPECT_TRUE(sysop.sees_the_status_line()) << sysop.screen();
    EXPECT_TRUE(sysop.sees("John Caller of Portland, OR at 38400 BPS")) << sysop.screen();
    sysop.keys("M-h");
    EXPECT_EQ(session.door->wait(), 2);
    EXPECT_EQ(session.caller->wait(), 0) << session.caller->output();
    session.caller->read_until("files received");
    EXPECT_NE(session.caller->output().find("the door hung up"), std::string::npos)
        << session.caller->output();
    EXPECT_EQ(sysop.statuses(), std::to_string(DOOR_CLOSED));
    EXPECT_TRUE(sysop.sees("the door closed its console"));
    EXPECT_TRUE(sysop.terminal_left_as_found());
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_TRUE(drop_file_rewritten());
}

// A sender held at each file until the test lets it go, so that the sysop's attaching and
// detaching land while the door is in the middle of a request, a file's transfer under way.
const char* const HELD_SENDER = "#!/bin/sh\nread -r go < \"$SENDER_GATE\" && exec zsend \"$@\"\n";

// The sysop attaches while a request's files are on their way, a sender running: he sees the
// sender's progress, then the whole screen as soon as the door has it back; he detaches
// (Ctrl-]) while the next file goes and attaches again while it still does. The caller gets every
// file byte for byte, and the console attached last has the sysop's keys: his Alt-H ends the
// session.
TEST_F(ConsoleSocket, DetachingAndAttachingMidRequestChangesNothingForTheCaller)
{
    const fs::path bin = base / "bin";
    fs::create_directory(bin);
    std::ofstream(bin / "held-zsend") << HELD_SENDER;
    fs::permissions(bin / "held-zsend", fs::perms::owner_all);
    std::ofstream(door_dir / "ombrel13.ini")
        << "The zmodem protocol driver command follows on the next line:\r\nheld-zsend\r\n";
    const fs::path gate = base / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    const int gate_fd = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate_fd, 0);
    auto let_through = [&](int files) {
        const std::string lines(size_t(files), '\n');
        return write(gate_fd, lines.data(), lines.size()) == ssize_t(lines.size());
    };
    path_first = bin;
    door_extra = {"SENDER_GATE=" + gate.string()};
    SocketSession session;
    start_socket_session(session, {"--get", "GET bbs.htm texture.htm second.htm hyper.htm",
                                   "--receive", "7", "--wait-exit"});
    ASSERT_TRUE(let_through(1));
    ASSERT_TRUE(session.caller->read_until("received bbs.htm")) << session.caller->output();

    Sysop sysop(base, "sysop", client_for(socket), 2);
    ASSERT_TRUE(sysop.sees("attached to")) << sysop.screen();
    size_t mark = sysop.mark();
    ASSERT_TRUE(let_through(1));
    ASSERT_TRUE(session.caller->read_until("received horse.gif")) << session.caller->output();
    EXPECT_TRUE(sysop.drawn_since(mark, {"Sending: horse.gif", STATUS_LINE}));
    ASSERT_TRUE(wait_until([&] { return !sysop.shows_the_status_line(); })) << sysop.screen();
    mark = sysop.mark();
    sysop.keys("C-]");
    ASSERT_TRUE(sysop.runs_ended(1)) << sysop.screen();
    ASSERT_TRUE(sysop.drawn_since(mark, {"detached from", "attached to"}));
    mark = sysop.mark();
    ASSERT_TRUE(let_through(1));
    ASSERT_TRUE(session.caller->read_until("received texture.htm")) << session.caller->output();
    EXPECT_TRUE(sysop.drawn_since(mark, {"Sending: texture.htm", STATUS_LINE}));

    ASSERT_TRUE(let_through(4));
    ASSERT_TRUE(session.caller->read_until("received bkg4.gif")) << session.caller->output();
    EXPECT_TRUE(sysop.sees_the_status_line()) << sysop.screen();
    sysop.keys("F9");
    EXPECT_TRUE(sysop.sees(HELP_LINE)) << sysop.screen();
    sysop.keys("M-h");
    EXPECT_EQ(session.door->wait(), 2);
    EXPECT_EQ(sysop.statuses(), "0 " + std::to_string(DOOR_CLOSED));
    EXPECT_TRUE(sysop.terminal_left_as_found());
    EXPECT_EQ(sysop.sent().find("^[[8;"), std::string::npos) << "a size report typed to a child";
    EXPECT_EQ(session.caller->wait(), 0) << session.caller->output();
    expect_received_whole({"bbs.htm", "horse.gif", "texture.htm", "myrrbkg.gif", "second.htm",
                           "hyper.htm", "bkg4.gif"});
    close(gate_fd);
}

// One sysop at a time: a second one is told so and let go, and the first keeps his console.
TEST_F(ConsoleSocket, ASecondSysopIsRefusedWhileOneIsAttached)
{
    std::unique_ptr<Background> door = start_local_door();
    Sysop first(base, "first", client_for(socket));
    ASSERT_TRUE(first.sees_the_status_line()) << first.screen();
    Sysop second(base, "second", client_for(socket));
    EXPECT_TRUE(second.sees("Another sysop is attached to this console")) << second.screen();
    EXPECT_EQ(second.statuses(), std::to_string(DOOR_CLOSED));
    EXPECT_TRUE(second.terminal_left_as_found());
    first.keys("F9");
    EXPECT_TRUE(first.sees(HELP_LINE)) << first.screen();
    first.keys("M-h");
    EXPECT_EQ(door->wait(), 2);
    EXPECT_EQ(first.statuses(), std::to_string(DOOR_CLOSED));
}

struct Visitor {
    const char* name;
    bool with_group;     // VPC_CONSOLE_GROUP names a group he may or may not be in
    bool in_group;       // he has the group among his own
    bool mode_opened;    // the socket's mode opened to all, leaving the door's own check
    const char* refusal; // what he is told, or null when he attaches
};

void PrintTo(const Visitor& visitor, std::ostream* out)
{
    *out << visitor.name;
}

constexpr uid_t NOBODY = 65534;
const char* const GROUP = "users";

class WhoMayAttach : public ConsoleSocket, public ::testing::WithParamInterface<Visitor> {};

// Another user (nobody) is kept out by the socket's mode, and by the door's check of his
// credentials where the mode would let him in; with a group named, its members get in, the
// socket then the group's to read and write. The door's own user always gets in, and the
// socket goes with the door, also when an order to end ends it.
TEST_P(WhoMayAttach, OnlyTheDoorsUserOrTheGroupGetsIn)
{
    const Visitor& visitor = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "another user can be played by root only";
    const group* named = getgrnam(GROUP);
    if (named == nullptr)
        GTEST_SKIP() << "no group " << GROUP;
    const gid_t gid = named->gr_gid;
    fs::permissions(base, fs::perms::others_exec, fs::perm_options::add);
    const fs::path client = base / "ombrel13-console";
    fs::copy_file(CLIENT, client);
    std::unique_ptr<Background> door =
        start_local_door(visitor.with_group ? std::vector<std::string>{"VPC_CONSOLE_GROUP=users"}
                                            : std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(lstat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, visitor.with_group ? 0660u : 0600u);
    EXPECT_EQ(st.st_gid, visitor.with_group ? gid : getegid());
    if (visitor.mode_opened)
        fs::permissions(socket, fs::perms::all);
    const std::string groups =
        visitor.in_group ? "--groups=" + std::to_string(gid) : std::string("--clear-groups");
    Sysop sysop(base, "visitor",
                client_for(socket, client.string(),
                           "setpriv --reuid=" + std::to_string(NOBODY) +
                               " --regid=" + std::to_string(NOBODY) + " " + groups));
    if (visitor.refusal) {
        EXPECT_TRUE(sysop.sees(visitor.refusal)) << sysop.screen();
        EXPECT_NE(sysop.statuses(), "0");
        EXPECT_TRUE(sysop.terminal_left_as_found());
    } else {
        EXPECT_TRUE(sysop.sees_the_status_line()) << sysop.screen();
        sysop.keys("C-]");
        EXPECT_EQ(sysop.statuses(), "0");
        EXPECT_TRUE(sysop.terminal_left_as_found());
    }
    Sysop owner(base, "owner", client_for(socket));
    EXPECT_TRUE(owner.sees_the_status_line()) << owner.screen();
    door->signal(SIGTERM);
    EXPECT_EQ(door->wait(), -1);
    EXPECT_EQ(door->ending_signal(), SIGTERM);
    EXPECT_FALSE(fs::exists(socket));
}

INSTANTIATE_TEST_SUITE_P(
    ConsoleSocket, WhoMayAttach,
    ::testing::Values(
        Visitor{"AnotherUser", false, false, false, "Permission denied (only the door's"},
        Visitor{"AnotherUserPastTheMode", false, false, true,
                "This console is not yours: only the door's own user may attach."},
        Visitor{"AMemberOfTheGroup", true, true, false, nullptr},
        Visitor{"NotInTheGroup", true, false, false, "Permission denied (only the door's"},
        Visitor{"NotInTheGroupPastTheMode", true, false, true,
                "This console is not yours: only the door's own user or group users"}),
    [](const auto& info) { return std::string(info.param.name); });

// Any program that joins a raw terminal to the socket is a client: socat, with Ctrl-] as its
// escape, is drawn the screen, passes the keys and detaches as the door's own client does.
TEST_F(ConsoleSocket, SocatIsAClientToo)
{
    std::unique_ptr<Background> door = start_local_door();
    Sysop sysop(base, "sysop",
                "socat -,raw,echo=0,escape=0x1d " +
                    shell_quoted("UNIX-CONNECT:" + socket.string()));
    EXPECT_TRUE(sysop.sees_the_status_line()) << sysop.screen();
    sysop.keys("F9");
    EXPECT_TRUE(sysop.sees(HELP_LINE)) << sysop.screen();
    sysop.keys("C-]");
    EXPECT_EQ(sysop.statuses(), "0");
    Sysop again(base, "again", client_for(socket));
    EXPECT_TRUE(again.sees(HELP_LINE)) << again.screen();
    again.keys("M-h");
    EXPECT_EQ(door->wait(), 2);
}

// What a door finds at its socket's path at boot: a socket a dead door left (to which a sysop
// cannot attach, and is told why) is replaced; one a running door listens on, or anything that
// is not a socket, is left alone and the door does not start, saying why in one line, as it
// does where no socket can be made.
TEST_F(ConsoleSocket, AStaleSocketIsReplacedALiveOneIsNotTaken)
{
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);
    ASSERT_TRUE(fs::is_socket(socket));
    Sysop early(base, "early", client_for(socket));
    EXPECT_TRUE(early.sees("Connection refused (no door is running with its console there)"))
        << early.screen();
    EXPECT_EQ(early.statuses(), "1");
    std::unique_ptr<Background> door = start_local_door();
    Sysop sysop(base, "sysop", client_for(socket));
    EXPECT_TRUE(sysop.sees_the_status_line()) << sysop.screen();

    ProcessResult second = run_program(DOOR, {}, door_environment(), door_dir.string());
    EXPECT_EQ(second.exit_code, 255);
    EXPECT_NE(
        (second.out + second.err).find("another door is serving its console on " + socket.string()),
        std::string::npos)
        << second.out << second.err;
    sysop.keys("F9");
    EXPECT_TRUE(sysop.sees(HELP_LINE)) << sysop.screen();
    sysop.keys("M-h");
    EXPECT_EQ(door->wait(), 2);
    EXPECT_FALSE(fs::exists(socket));

    std::ofstream(socket) << "a sysop's notes\n";
    ProcessResult third = run_program(DOOR, {}, door_environment(), door_dir.string());
    EXPECT_EQ(third.exit_code, 255);
    EXPECT_NE((third.out + third.err).find("is there already and is not a socket"),
              std::string::npos)
        << third.out << third.err;
    EXPECT_EQ(read_file(socket), "a sysop's notes\n");

    socket = base / "no such directory" / "node1.sock";
    ProcessResult fourth = run_program(DOOR, {}, door_environment(), door_dir.string());
    EXPECT_EQ(fourth.err, "vpc: VPC_CONSOLE=socket:" + socket.string() +
                              ": cannot make the socket " + socket.string() +
                              ": No such file or directory\n");
    EXPECT_EQ(fourth.exit_code, 255);
}

} // namespace
