// The page server as a whole program on the scripted host: the settings file, the intro, and
// how request lines become transfers. The sender is recorded, not run: each transfer is one
// child of the command interpreter, and its command tail names the file.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "door/lintel.h"
#include "vpc/bios_keys.h"
#include "vpc/dos_memory.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>

int ombrel13_main();

using namespace testing_support;
namespace keys = vpc::keys;

namespace {

constexpr int WAIT_LIMIT = 100000; // a program still waiting after this long has hung

class PageServer : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        write_file("ombrel13.ini", "; Ombrel settings\r\nzmodem protocol driver\r\nzsend\r\n");
    }

    // Runs the program in a local session with the keys typed in advance; returns the files
    // the transfers named, in order.
    std::vector<std::string> run(const std::string& keys)
    {
        DoorOptions sysop = local_door();
        sysop.environment = {"COMSPEC=/bin/true", "PATH=/bin"};
        prepare_door(sysop);
        // One key each time the door waits for one, as a caller types: a key typed while a
        // transfer runs would be thrown away with the rest of the key buffer.
        pending = keys;
        host->on_wait = [this] {
            if (!pending.empty()) {
                host->type_text(pending.substr(0, 1));
                pending.erase(0, 1);
                if (pending.empty() && run_with_keys_after_line_end)
                    run_with_keys_after_line_end(*host);
            }
            if (host->waits > WAIT_LIMIT)
                throw ProcessEnded{-2};
        };
        result = run_until_exit([] { ombrel13_main(); });
        return sent_files();
    }

    std::vector<std::string> sent_files() const
    {
        std::vector<std::string> files;
        for (const vpc::host::ChildRequest& child : host->children) {
            const std::vector<std::string>& a = child.arguments;
            auto redirect = std::find(a.begin(), a.end(), ">");
            files.push_back(redirect > a.begin() + 1 ? *(redirect - 1) : "?");
        }
        return files;
    }

    int result = 0;
    std::string pending;
    std::function<void(ScriptedHost&)> run_with_keys_after_line_end; // typed with the last CR
};

using Files = std::vector<std::string>;

TEST_F(PageServer, APageAfterTheFirstWordIsSentWithItsImage)
{
    EXPECT_EQ(run("GET bbs.htm\r$"), (Files{"bbs.htm", "horse.gif"}));
    EXPECT_EQ(result, -1); // the program returned: it was not ended from inside
}

TEST_F(PageServer, TheTransferRunsTheSenderThroughTheInterpreter)
{
    run("GET second.htm\r$");
    ASSERT_EQ(host->children.size(), 1u);
    EXPECT_EQ(host->children[0].program, "/bin/true");
    EXPECT_EQ(host->children[0].arguments,
              (std::vector<std::string>{"/bin/true", "/c", "zsend", "second.htm", ">", "NUL"}));
}

struct RequestCase {
    const char* keys;
    Files files;
};

// The keys as a caller types them, with the control keys named.
void PrintTo(const RequestCase& c, std::ostream* out)
{
    for (const char* key = c.keys; *key; ++key)
        *out << (*key == '\r'   ? "<CR>"
                 : *key == '\n' ? "<LF>"
                 : *key == '\t' ? "<TAB>"
                                : std::string(1, *key));
}

class Requests : public PageServer, public ::testing::WithParamInterface<RequestCase> {};

// Every line ends the program with its last key: "$", a leading q or Q, or the quit page.
TEST_P(Requests, SendWhatTheLineNames)
{
    EXPECT_EQ(run(GetParam().keys), GetParam().files);
    EXPECT_EQ(result, -1) << "the program did not end";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Requests,
    ::testing::Values(
        RequestCase{"bbs.htm\r$", {}},                       // the first word is never served
        RequestCase{"GET BBS.HTM /bbs.htm bbs.htm,\r$", {}}, // exact names only
        RequestCase{"GET texture.htm quit.htm hyper.htm\r",
                    {"texture.htm", "myrrbkg.gif", "quit.htm", "hyper.htm", "bkg4.gif"}},
        RequestCase{"GET  second.htm   bbs.htm\r$", {"second.htm", "bbs.htm", "horse.gif"}},
        RequestCase{"GET second.htm second.htm\r$", {"second.htm", "second.htm"}},
        RequestCase{"GET\tsecond.htm\r$", {}}, // a tab is part of the word
        RequestCase{"GET bbs.htm $", {}},      // "$" ends at once
        RequestCase{"GET second.htm\nGET bbs.htm\r$", {"second.htm", "bbs.htm", "horse.gif"}},
        RequestCase{"\rGET second.htm\r$", {"second.htm"}}, // an empty line sends nothing
        RequestCase{"Quit bbs.htm\r", {}},                  // a leading Q ends at once
        RequestCase{"quit bbs.htm\r", {}},                  // and so does a q
        RequestCase{"GET qbbs.htm q\r$", {}},
        RequestCase{"GET second.htm\r\nGET hyper.htm\r$",
                    {"second.htm", "hyper.htm", "bkg4.gif"}}));

// A kernel pass follows every served line. The sysop-next key leaves the keys behind it for
// the next pass, so a drop-to-BBS key typed with the quit page's line is acted on by that pass
// alone when the transfer could not even start (no memory for the screen copy).
TEST_F(PageServer, AfterEachLineAKernelPassServesTheKeysLeftWaiting)
{
    static ScriptedHost* typed_on;
    run_with_keys_after_line_end = [](ScriptedHost& h) {
        h.type_key(keys::ALT_N);
        h.type_key(keys::ALT_D);
        typed_on = &h;
    };
    od_control.od_ker_exec = [] {
        if (typed_on)
            for (unsigned long size = 0x8000; size >= 16; size /= 2)
                while (vpc::farmalloc(size)) {
                }
    };
    typed_on = nullptr;
    EXPECT_EQ(run("GET quit.htm\r"), Files{});
    EXPECT_EQ(result, 5);
}

// The 80th key completes the line and the 81st starts the next one.
TEST_F(PageServer, ALineOfEightyKeysIsCompleteWithoutALineEnd)
{
    std::string line = "GET" + std::string(70, ' ') + "bbs.htm";
    ASSERT_EQ(line.size(), 80u);
    EXPECT_EQ(run(line + "x second.htm\r$"), (Files{"bbs.htm", "horse.gif", "second.htm"}));
}

// A key with the code 0 ends the line's words: nothing after it on that line is served.
TEST_F(PageServer, ANulKeyEndsTheWordsOfItsLine)
{
    EXPECT_EQ(run(std::string("GET second.htm \0 bbs.htm\rGET hyper.htm\r$", 40)),
              (Files{"second.htm", "hyper.htm", "bkg4.gif"}));
}

// The last key line with a line after it wins; a key line that ends the file changes nothing.
TEST_F(PageServer, TheLastKeyLineOfTheSettingsWins)
{
    const char* const settings[] = {
        "zmodem protocol driver\nfirst\nzmodem protocol driver\nsecond -b\n",
        "zmodem protocol driver\nsecond -b\nzmodem protocol driver\n"};
    for (const char* text : settings) {
        reload();
        write_file("ombrel13.ini", text);
        run("GET second.htm\r$");
        ASSERT_EQ(host->children.size(), 1u) << text;
        EXPECT_EQ(host->children[0].arguments[2], "second") << text;
        EXPECT_EQ(host->children[0].arguments[3], "-b") << text;
    }
}

// Without a sender command a page name would be run as the program: no session starts.
TEST_F(PageServer, ASettingsFileWithoutASenderCommandStartsNothing)
{
    const char* const settings[] = {"", "nothing here\r\n", "zmodem protocol driver\n",
                                    "zmodem protocol driver\r\n \t \r\n"};
    for (const char* text : settings) {
        write_file("ombrel13.ini", text);
        write_file("DORINFO1.DEF", "untouched");
        EXPECT_EQ(run("GET second.htm\r$"), Files{}) << text;
        EXPECT_NE(host->stdout_text.find("names no Zmodem sender command; no session was started"),
                  std::string::npos)
            << text;
        EXPECT_EQ(read_file("DORINFO1.DEF"), "untouched");
        EXPECT_EQ(host->presents, 0) << text;
    }
}

// The longest sender command the settings file can hold still makes a whole command.
TEST_F(PageServer, ALongSenderCommandIsNeverCut)
{
    std::string sender = "zsend " + std::string(73, 'o');
    write_file("ombrel13.ini", "zmodem protocol driver\r\n" + sender + "\r\n");
    run("GET texture.htm\r$");
    ASSERT_EQ(host->children.size(), 2u);
    EXPECT_EQ(host->children[0].arguments[3], std::string(73, 'o'));
    EXPECT_EQ(host->children[1].arguments[4], "myrrbkg.gif");
}

TEST_F(PageServer, WithoutTheSettingsFileNothingStarts)
{
    std::filesystem::remove(directory / "ombrel13.ini");
    write_file("DORINFO1.DEF", "untouched");
    boot();
    EXPECT_EQ(run_until_exit([] { ombrel13_main(); }), -1);
    EXPECT_NE(host->stdout_text.find("ombrel13.ini"), std::string::npos);
    EXPECT_EQ(read_file("DORINFO1.DEF"), "untouched");
    EXPECT_EQ(host->presents, 0); // the door never started its screen
}

TEST_F(PageServer, TheIntroReachesTheLocalScreen)
{
    run("$");
    std::string screen;
    for (int row = 1; row <= 23; ++row)
        screen += screen_row(*host, row) + "\n";
    EXPECT_NE(screen.find("Emergency stop file transfers by hitting CTRL-X 10 times, wait 10 "
                          "seconds."),
              std::string::npos)
        << screen;
}

// ---- What the caller receives for the intro, byte for byte ----

struct IntroCase {
    const char* name;
    bool ansi, avatar, rip;
    const char* transcript; // under tests/fixtures/transcripts/
};

void PrintTo(const IntroCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string fixture_bytes(const std::string& name)
{
    std::ifstream in(std::string(OMBREL_SOURCE_DIR) + "/tests/fixtures/transcripts/" + name,
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A few bytes around `at`, control characters written as <xx>.
std::string excerpt(const std::string& bytes, size_t at)
{
    std::ostringstream text;
    size_t from = at < 20 ? 0 : at - 20;
    for (size_t i = from; i < bytes.size() && i < at + 20; ++i) {
        unsigned char c = uint8_t(bytes[i]);
        if (c < ' ' || c >= 0x7F)
            text << '<' << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec
                 << '>';
        else
            text << char(c);
    }
    return text.str();
}

// Where two transcripts part, shown readably.
std::string first_difference(const std::string& got, const std::string& wanted)
{
    size_t at = 0;
    while (at < got.size() && at < wanted.size() && got[at] == wanted[at])
        ++at;
    return "byte " + std::to_string(at) + " of " + std::to_string(wanted.size()) + ":\n  got    " +
           excerpt(got, at) + "\n  wanted " + excerpt(wanted, at);
}

class IntroTranscript : public PageServer, public ::testing::WithParamInterface<IntroCase> {};

// The caller is described by the program's record, on COM1 at 38400 bps, and accepts screen
// clears; "$" ends the door once the intro is out. A RIP caller's screen is cleared first.
TEST_P(IntroTranscript, IsSentExactlyAsStored)
{
    const IntroCase& c = GetParam();
    DoorOptions caller = remote_caller(38400, c.ansi);
    caller.avatar = c.avatar;
    caller.rip = c.rip;
    caller.attribute = 0x02; // takes screen clears
    caller.environment = {"COMSPEC=/bin/true"};
    prepare_door(caller);
    std::strcpy(od_control.user_name, "Ada Lovelace");
    host->on_wait = [this] {
        if (host->far_end(0).to_door.empty() && host->waits == 1)
            host->caller_sends(0, "$");
        if (host->waits > WAIT_LIMIT)
            throw ProcessEnded{-2};
    };
    ASSERT_EQ(run_until_exit([] { ombrel13_main(); }), -1);
    _waitdrain(DRAIN_TICKS);
    const std::string received = host->far_end(0).received;
    const std::string wanted = fixture_bytes(c.transcript);
    ASSERT_FALSE(wanted.empty()) << "no transcript " << c.transcript;
    EXPECT_TRUE(received == wanted) << first_difference(received, wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Callers, IntroTranscript,
    ::testing::Values(IntroCase{"Ansi", true, false, false, "intro_ansi.bin"},
                      IntroCase{"Avatar", false, true, false, "intro_avatar.bin"},
                      IntroCase{"PlainText", false, false, false, "intro_plain.bin"},
                      IntroCase{"RipWithAnsi", true, false, true, "intro_rip.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
