// Sysop chat: word wrap at the end of the line as the local screen shows it, the two sides'
// colours, the caller's time standing still, the hooks around chat, and how chat is kept from
// starting.

#include "tests/support/session_test.h"

#include "door/internal.h"
#include "vpc/dos_memory.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

std::vector<std::string> events;
ScriptedHost* hook_host = nullptr; // for the hooks, which take no arguments

void note(const char* what)
{
    events.push_back(std::string(what) + (_doing_cs_hook ? " in hook" : ""));
}

std::string trimmed(std::string text)
{
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

class Chat : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        events.clear();
    }

    // Esc is typed once the door has read every key typed before, so chat shows them all.
    void end_chat_when_idle()
    {
        meanwhile = [this] { host->type_key(keys::ESC); };
    }

    // The session rows from the first line of chat text on, trimmed.
    std::vector<std::string> chat_rows(int count) const
    {
        int first = 1;
        while (first < 23 && screen_row(*host, first).find("chat mode") == std::string::npos)
            ++first;
        std::vector<std::string> rows;
        for (int row = first + 2; row < first + 2 + count; ++row)
            rows.push_back(trimmed(screen_row(*host, row)));
        return rows;
    }

    bool screen_shows(const std::string& text) const
    {
        for (int row = 1; row <= 25; ++row)
            if (screen_row(*host, row).find(text) != std::string::npos)
                return true;
        return false;
    }
};

struct WrapCase {
    const char* name;
    std::string typed;
    std::vector<std::string> rows;
};

void PrintTo(const WrapCase& c, std::ostream* out)
{
    *out << c.name;
}

class WordWrap : public Chat, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(WordWrap, AtTheEndOfTheLine)
{
    start_local();
    host->type_text(GetParam().typed);
    end_chat_when_idle();
    od_chat();
    EXPECT_EQ(chat_rows(int(GetParam().rows.size())), GetParam().rows);
}

const std::string A65(65, 'a'), B10(10, 'b'), X65(65, 'x'), Y10(10, 'y');

// The 76th character of a line wraps it. The last case shows the column count after a carried
// word: ten, so the next line is full after 65 more characters.
INSTANTIATE_TEST_SUITE_P(
    Lines, WordWrap,
    ::testing::Values(
        WrapCase{"WordIsCarried", A65 + " " + B10 + "c", {A65, B10 + "c"}},
        WrapCase{"SpaceAsTheLastBreaksPlainly",
                 std::string(75, 'x') + " y",
                 {std::string(75, 'x'), "y"}},
        WrapCase{"WordOfSeventyBreaksPlainly",
                 "aaaaa " + std::string(70, 'w') + "z",
                 {"aaaaa " + std::string(70, 'w'), "z"}},
        WrapCase{"BackspaceAtTheStartKeepsColumnZero", "\b" + X65 + " " + Y10, {X65, Y10}},
        WrapCase{"BackspaceTakesFromTheWord", X65 + " " + std::string(9, 'y') + "\byy", {X65, Y10}},
        WrapCase{"ReturnStartsANewLine", "abc\r" + X65 + " " + Y10, {"abc", X65, Y10}},
        WrapCase{"ColumnAfterACarriedWord",
                 A65 + " " + B10 + std::string(65, 'c') + "d",
                 {A65, B10, std::string(65, 'c') + "d"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sysop's key without a character arrives as 0 and its scan code; neither is shown.
TEST_F(Chat, KeyWithoutACharacterShowsNothing)
{
    start_local();
    host->type_key(keys::F2);
    host->type_text("ok");
    end_chat_when_idle();
    od_chat();
    EXPECT_EQ(chat_rows(1), (std::vector<std::string>{"ok"}));
}

TEST_F(Chat, ChatKeyStartsItAndEscEndsIt)
{
    start_local();
    host->type_key(keys::ALT_C);
    meanwhile = [this] {
        if (host->waits == 1) {
            events.push_back(od_control.od_chat_active ? "chat" : "no chat");
            host->type_key(keys::ESC);
        }
    };
    od_kernel();
    EXPECT_EQ(events, (std::vector<std::string>{"chat"}));
    EXPECT_EQ(od_control.od_chat_active, FALSE);
    EXPECT_TRUE(screen_shows("The system operator has placed you in chat mode"));
    EXPECT_TRUE(screen_shows("Chat mode ended."));
    EXPECT_EQ(od_get_key(FALSE), 0);
}

// The kernel's refresh inside chat takes the want-chat marker away at once.
TEST_F(Chat, ChatClearsTheWantChatMarker)
{
    start_local();
    od_control.user_wantchat = TRUE;
    od_control.od_update_status_now = TRUE;
    od_kernel();
    ASSERT_EQ(screen_row(*host, 25).substr(56, 11), "[Want-Chat]");
    hook_host = host;
    od_control.od_cbefore_chat = [] {
        events.push_back(screen_row(*hook_host, 25).substr(56, 11));
    };
    end_chat_when_idle();
    od_chat();
    EXPECT_EQ(od_control.user_wantchat, FALSE);
    EXPECT_EQ(events, (std::vector<std::string>{std::string(11, ' ')}));
}

// Thirty minutes of chat, with keys now and then so that the caller is not idle.
TEST_F(Chat, TheCallersTimeStandsStill)
{
    start_local();
    int16_t minutes = od_control.user_timelimit;
    meanwhile = [this] {
        int32_t second = seconds_since_start();
        if (second >= 1800)
            host->type_key(keys::ESC);
        else if (host->waits % 1000 == 0)
            host->type_text(".");
    };
    od_chat();
    EXPECT_GE(seconds_since_start(), 1800);
    EXPECT_EQ(od_control.user_timelimit, minutes);
}

TEST_F(Chat, InactivityIsStillWatched)
{
    start_local();
    static int32_t ending_at;
    ending_at = 0;
    od_control.od_before_exit = [] { ending_at = _clock_seconds(); };
    EXPECT_EQ(run_until_exit([] { od_chat(); }), 4);
    EXPECT_EQ(ending_at - start_seconds, 201);
}

TEST_F(Chat, HooksRunAroundItWithTheirFlagSet)
{
    start_local();
    od_control.od_cbefore_chat = [] { note("before"); };
    od_control.od_cafter_chat = [] { note("after"); };
    end_chat_when_idle();
    od_chat();
    EXPECT_EQ(events, (std::vector<std::string>{"before in hook", "after in hook"}));
    EXPECT_EQ(_doing_cs_hook, FALSE);
}

TEST_F(Chat, BeforeHookCanPreventIt)
{
    start_local();
    od_control.od_cbefore_chat = [] { od_control.od_chat_active = FALSE; };
    od_control.od_cafter_chat = [] { note("after"); };
    od_chat();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(screen_shows("chat mode"));
    EXPECT_EQ(host->waits, 0);
}

TEST_F(Chat, WithoutMemoryForItsBufferChatDoesNotStart)
{
    start_local();
    od_control.od_cbefore_chat = [] { note("before"); };
    while (vpc::farmalloc(1024)) {
    }
    while (vpc::farmalloc(16)) {
    }
    od_chat();
    EXPECT_EQ(od_control.od_error, 1);
    EXPECT_EQ(od_control.od_chat_active, FALSE);
    EXPECT_TRUE(events.empty());
}

TEST_F(Chat, SidesTypeInTheirOwnColours)
{
    start_remote();
    meanwhile = [this] {
        switch (host->waits) {
        case 1:
            host->type_text("s");
            break;
        case 2:
            host->caller_sends(CALLER_PORT, "c");
            break;
        case 3:
            host->type_text("s");
            break;
        case 4:
            host->type_key(keys::ESC);
            break;
        }
    };
    od_chat();
    std::vector<std::string> rows = chat_rows(1);
    ASSERT_EQ(rows[0], "scs");
    int row = 1;
    while (trimmed(screen_row(*host, row)) != "scs")
        ++row;
    EXPECT_EQ(screen_attribute(*host, 1, row), 0x0C);
    EXPECT_EQ(screen_attribute(*host, 2, row), 0x0F);
    EXPECT_EQ(screen_attribute(*host, 3, row), 0x0C);
}

// What a caller's ANSI terminal shows of what it received: each character with its attribute,
// and the attribute it is left in.
struct AnsiView {
    std::vector<std::pair<char, uint8_t>> shown;
    uint8_t attribute = 0x07;
};

AnsiView as_an_ansi_terminal_shows(const std::string& received)
{
    const uint8_t ibm_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    AnsiView view;
    auto& [shown, attribute] = view;
    for (size_t i = 0; i < received.size(); ++i) {
        if (received.compare(i, 2, "\x1B[") != 0) {
            if (uint8_t(received[i]) >= ' ')
                shown.emplace_back(received[i], attribute);
            continue;
        }
        size_t end = received.find('m', i);
        std::string parameters = received.substr(i + 2, end - i - 2) + ";";
        for (size_t at = 0, next; (next = parameters.find(';', at)) != std::string::npos;
             at = next + 1) {
            int value = std::stoi(parameters.substr(at, next - at));
            if (value == 0)
                attribute = 0x07;
            else if (value == 1)
                attribute |= 0x08;
            else if (value == 5)
                attribute |= 0x80;
            else if (value >= 30 && value <= 37)
                attribute = uint8_t((attribute & 0xF8) | ibm_colour[value - 30]);
            else if (value >= 40 && value <= 47)
                attribute = uint8_t((attribute & 0x8F) | ibm_colour[value - 40] << 4);
        }
        i = end;
    }
    return view;
}

int kernel_passes = 0;

// The chat key is found in the second kernel pass of a colour change: after the change has
// gone to the caller, before the change has returned.
void chat_key_in_the_second_pass()
{
    if (++kernel_passes == 2)
        hook_host->type_key(keys::ALT_C);
}

TEST_F(Chat, ChatStartedWhileAColourIsSentShowsItsOwnColoursOnBothScreens)
{
    start_remote();
    od_set_attrib(0x07);
    meanwhile = [this] {
        if (host->waits == 1)
            host->type_text("ZZ");
        else
            host->type_key(keys::ESC);
    };
    hook_host = host;
    kernel_passes = 0;
    od_control.od_ker_exec = chat_key_in_the_second_pass;
    od_set_attrib(0x17);
    od_control.od_ker_exec = nullptr;
    ASSERT_GT(kernel_passes, 2) << "no chat ran";
    AnsiView caller_screen = as_an_ansi_terminal_shows(caller().received);
    const auto& shown = caller_screen.shown;
    auto typed = std::find(shown.begin(), shown.end(), std::make_pair('Z', uint8_t(0x0C)));
    EXPECT_NE(typed, shown.end()) << "the sysop's words are not bright red on black";
    int row = 1;
    while (row < 25 && screen_row(*host, row).find("ZZ") == std::string::npos)
        ++row;
    EXPECT_EQ(screen_attribute(*host, 1, row), 0x0C);
    EXPECT_EQ(od_control.od_cur_attrib, 0x17);
    EXPECT_EQ(caller_screen.attribute, 0x17) << "the caller's screen is not in the door's colour";
}

// A hook that prints in a colour of its own in the first kernel pass of a colour change, before
// the change has gone out: the text after it is in the program's colour on both screens.
void print_in_the_first_pass()
{
    if (++kernel_passes == 1)
        od_printf("`bright red on blue`inner");
}

TEST_F(Chat, AHookColouringTheFirstPassLeavesTheProgramsColourOnBothScreens)
{
    start_remote();
    od_set_attrib(0x07);
    kernel_passes = 0;
    od_control.od_ker_exec = print_in_the_first_pass;
    od_set_attrib(0x0A);
    od_control.od_ker_exec = nullptr;
    od_disp_str("outer");
    AnsiView caller_screen = as_an_ansi_terminal_shows(caller().received);
    ASSERT_GE(caller_screen.shown.size(), 5u);
    EXPECT_EQ(caller_screen.shown.back(), std::make_pair('r', uint8_t(0x0A)));
    int row = 1;
    while (row < 25 && screen_row(*host, row).find("outer") == std::string::npos)
        ++row;
    size_t column = screen_row(*host, row).find("outer");
    EXPECT_EQ(screen_attribute(*host, int(column) + 1, row), 0x0A);
}

// A caller's NUL is a key of its own: the sysop's key after it is no scan code to skip.
void sysop_key_after_the_callers_nul()
{
    if (b_head != b_tail && hook_host->waits == 1) {
        hook_host->type_text("s");
        od_control.od_ker_exec = nullptr;
    }
}

TEST_F(Chat, ASysopKeyAfterACallersNulIsShown)
{
    start_remote();
    hook_host = host;
    meanwhile = [this] {
        if (host->waits == 1)
            host->caller_sends(CALLER_PORT, std::string("\0\0", 2));
        else if (host->waits > 2)
            host->type_key(keys::ESC);
    };
    od_control.od_ker_exec = sysop_key_after_the_callers_nul;
    od_chat();
    EXPECT_EQ(od_control.od_ker_exec, nullptr) << "the keys never met in the ring";
    EXPECT_EQ(chat_rows(1), (std::vector<std::string>{"s"}));
}

TEST_F(Chat, TheAttributeBeforeChatComesBack)
{
    start_local();
    od_set_attrib(0x1E);
    end_chat_when_idle();
    od_chat();
    EXPECT_EQ(od_control.od_cur_attrib, 0x1E);
}

} // namespace
