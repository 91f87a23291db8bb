// The sysop's status line on the local screen: the standard personality's views in the columns
// they are drawn at, switching views and the session window that goes with them, the move of
// the session's rows when the status line comes back, the kernel's refresh, and the sysop's
// keys that change what the line shows.

#include "tests/support/session_test.h"

#include "door/internal.h"

#include <cstring>

using namespace testing_support;

namespace {

// Text information as phys_gettextinfo lays it out.
struct TextInfo {
    uint8_t left, top, right, bottom, attribute, x, y;
    bool operator==(const TextInfo&) const = default;
};

void PrintTo(const TextInfo& t, std::ostream* out)
{
    *out << "window " << int(t.left) << "," << int(t.top) << "-" << int(t.right) << ","
         << int(t.bottom) << " attribute " << int(t.attribute) << " cursor " << int(t.x) << ","
         << int(t.y);
}

TextInfo text_info()
{
    uint8_t info[7];
    phys_gettextinfo(info);
    return {info[0], info[1], info[2], info[3], info[4], info[5], info[6]};
}

std::string overlay(std::string base, int column, const std::string& text)
{
    base.replace(size_t(column - 1), text.size(), text);
    return base;
}

class StatusLine : public SessionTest {
protected:
    // A caller supplied by the program: local line, 30 minutes, ANSI.
    void start(const std::vector<std::string>& environment = {})
    {
        std::strcpy(od_control.user_name, "Ada Lovelace");
        std::strcpy(od_control.user_location, "London");
        od_control.user_security = 100;
        DoorOptions caller = remote_caller(0, true);
        caller.line.clear();
        caller.environment = environment;
        start_door(caller);
        start_seconds = _clock_seconds();
    }

    std::string row(int number) const { return screen_row(*host, number); }

    void redraw()
    {
        od_control.od_update_status_now = TRUE;
        od_set_statusline(status_line);
        od_control.od_update_status_now = FALSE;
    }

    // Session rows written straight to the screen: "row N" at the start of each.
    void fill_session_rows(int last_row)
    {
        for (int r = 1; r <= last_row; ++r) {
            phys_gotoxy(1, uint8_t(r));
            phys_cprintf("row %d", r);
        }
    }

    std::string main_row_24(const std::string& caller, const std::string& node) const
    {
        return overlay(overlay(od_control.od_status_line[0], 1, caller), 77, node);
    }

    std::string main_row_25() const
    {
        std::string row = std::string(od_control.od_status_line[2]) + " ";
        return overlay(overlay(overlay(row, 11, "100"), 24, "30 mins   "), 40, "[ANSI]");
    }
};

TEST_F(StatusLine, MainViewShowsTheCallerAndTheSession)
{
    start({"TASK=12"});
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "12]"));
    EXPECT_EQ(row(25), main_row_25());
    EXPECT_EQ(screen_attribute(*host, 1, 24), 0x70);
    EXPECT_EQ(screen_attribute(*host, 80, 25), 0x70);
    EXPECT_EQ(text_info(), (TextInfo{1, 1, 80, 23, 7, 1, 1}));
}

TEST_F(StatusLine, TheRateIsShownInFull)
{
    start();
    od_control.baud = 115200;
    redraw();
    EXPECT_EQ(row(24).substr(0, 36), "Ada Lovelace of London at 115200 BPS");
}

struct NodeCase {
    const char* task;
    const char* shown; // from column 77
};

void PrintTo(const NodeCase& c, std::ostream* out)
{
    *out << "TASK=" << (c.task ? c.task : "(unset)");
}

class NodeNumber : public StatusLine, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(NodeNumber, FitsTheLastFourColumns)
{
    start({std::string("TASK=") + GetParam().task});
    EXPECT_EQ(row(24).substr(76), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Nodes, NodeNumber,
                         ::testing::Values(NodeCase{"1", "1]  "}, NodeCase{"999", "999]"},
                                           NodeCase{"1000", "?]  "}));

TEST_F(StatusLine, MarkersFlashForKeyboardOffAndWantChat)
{
    start();
    od_control.od_user_keyboard_on = FALSE;
    od_control.user_wantchat = TRUE;
    od_control.user_avatar = TRUE;
    od_control.sysop_next = TRUE;
    redraw();
    EXPECT_EQ(row(24).substr(57, 10), "[Keyboard]");
    EXPECT_EQ(row(25).substr(34, 33), "[SN] [ANSI] [AVT]     [Want-Chat]");
    EXPECT_EQ(screen_attribute(*host, 58, 24), 0xF0);
    EXPECT_EQ(screen_attribute(*host, 57, 25), 0xF0);
    EXPECT_EQ(screen_attribute(*host, 35, 25), 0x70);
}

// The help view comes here from no status line, with the session's text in the corner cell:
// that cell is the help view's too.
TEST_F(StatusLine, HelpViewShowsTheHelpTexts)
{
    start();
    od_set_statusline(8);
    phys_setattrib(0x1E);
    phys_gotoxy(79, 25);
    phys_cputs("xy");
    od_set_statusline(7);
    EXPECT_EQ(row(24), od_control.od_help_text);
    EXPECT_EQ(row(25), std::string(od_control.od_help_text2) + " ");
    EXPECT_EQ(screen_attribute(*host, 80, 25), 0x70);
    EXPECT_EQ(screen_attribute(*host, 79, 25), 0x70);
    EXPECT_EQ(od_control.od_current_statusline, 7);
}

class OutOfRange : public StatusLine, public ::testing::WithParamInterface<int> {};

TEST_P(OutOfRange, ViewNumberShowsTheMainView)
{
    start();
    od_set_statusline(7);
    od_set_statusline(char(GetParam()));
    EXPECT_EQ(status_line, 0);
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "1]"));
}

INSTANTIATE_TEST_SUITE_P(Views, OutOfRange, ::testing::Values(9, -1, 100));

TEST_F(StatusLine, SelectingTheViewShownRedrawsOnlyWhenAsked)
{
    start();
    phys_window(1, 1, 80, 25);
    phys_gotoxy(1, 24);
    phys_cputs("scribble");
    phys_window(1, 1, 80, 23);
    od_set_statusline(0);
    EXPECT_EQ(row(24).substr(0, 8), "scribble");
    redraw();
    EXPECT_EQ(row(24).substr(0, 8), "Ada Love");
}

TEST_F(StatusLine, NoStatusLineBlanksItsRowsAndGivesTheSessionAllRows)
{
    start();
    od_set_statusline(8);
    EXPECT_EQ(row(24), std::string(80, ' '));
    EXPECT_EQ(row(25), std::string(80, ' '));
    for (int column : {1, 79, 80}) {
        EXPECT_EQ(screen_attribute(*host, column, 24), 0x07);
        EXPECT_EQ(screen_attribute(*host, column, 25), 0x07);
    }
    EXPECT_EQ(row(1).substr(0, 5), "     "); // nothing scrolled
    EXPECT_EQ(text_info(), (TextInfo{1, 1, 80, 25, 7, 1, 1}));
    EXPECT_EQ(od_control.od_current_statusline, 8);
}

struct ComeBackCase {
    uint8_t cursor_row; // on the whole screen, before the status line comes back
    int moved_up;
};

void PrintTo(const ComeBackCase& c, std::ostream* out)
{
    *out << "cursor on row " << int(c.cursor_row);
}

class ComingBack : public StatusLine, public ::testing::WithParamInterface<ComeBackCase> {};

// The session's rows move up just enough to keep the cursor's row in rows 1-23.
TEST_P(ComingBack, MovesTheSessionUpToKeepTheCursorRow)
{
    start();
    od_set_statusline(8);
    fill_session_rows(25);
    phys_setattrib(0x1E);
    phys_gotoxy(10, GetParam().cursor_row);
    od_set_statusline(0);
    int moved = GetParam().moved_up;
    EXPECT_EQ(row(1).substr(0, 6), "row " + std::to_string(1 + moved) + " ");
    EXPECT_EQ(row(23).substr(0, 6), "row " + std::to_string(23 + moved));
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "1]"));
    EXPECT_EQ(text_info(),
              (TextInfo{1, 1, 80, 23, 0x1E, 10, uint8_t(GetParam().cursor_row - moved)}));
}

INSTANTIATE_TEST_SUITE_P(CursorRows, ComingBack,
                         ::testing::Values(ComeBackCase{25, 2}, ComeBackCase{24, 1},
                                           ComeBackCase{23, 0}, ComeBackCase{5, 0}));

// Without a status line the session owns all 25 rows: a forced redraw of that view, as the
// kernel makes it when the program asks for one, leaves every row and the cursor where they are.
TEST_F(StatusLine, AForcedRedrawWithoutAStatusLineMovesNothing)
{
    start();
    od_set_statusline(8);
    fill_session_rows(25);
    phys_setattrib(0x1E);
    phys_gotoxy(10, 25);
    od_control.od_update_status_now = TRUE;
    od_kernel();
    for (int r = 1; r <= 25; ++r)
        EXPECT_EQ(row(r).substr(0, 7),
                  "row " + std::to_string(r) + std::string(r < 10 ? 2 : 1, ' '))
            << "row " << r;
    EXPECT_EQ(text_info(), (TextInfo{1, 1, 80, 25, 0x1E, 10, 25}));
    EXPECT_EQ(od_control.od_update_status_now, FALSE);
}

TEST_F(StatusLine, DrawingLeavesTheSessionsCursorAndAttribute)
{
    start();
    phys_setattrib(0x1E);
    phys_gotoxy(5, 7);
    od_set_statusline(7);
    EXPECT_EQ(text_info(), (TextInfo{1, 1, 80, 23, 0x1E, 5, 7}));
    od_kernel();
    advance_seconds(10);
    od_kernel();
    EXPECT_EQ(text_info(), (TextInfo{1, 1, 80, 23, 0x1E, 5, 7}));
}

// Views the personality does not draw still reshape the window and leave the rows alone.
TEST_F(StatusLine, AnUndrawnViewKeepsTheRowsAsTheyWere)
{
    start();
    od_set_statusline(3);
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "1]"));
    EXPECT_EQ(text_info().bottom, 23);
}

// The refresh runs once the clock is past the time set at the last one plus 3 seconds.
TEST_F(StatusLine, RefreshComesEveryFourSeconds)
{
    start();
    od_control.od_inactivity = 0;
    od_kernel();
    od_control.user_timelimit = 17;
    advance_seconds(3);
    od_kernel();
    EXPECT_EQ(row(25).substr(23, 10), "30 mins   ");
    advance_seconds(1);
    od_kernel();
    EXPECT_EQ(row(25).substr(23, 10), "17 mins   ");
    od_control.user_ansi = FALSE;
    od_control.user_avatar = TRUE;
    advance_seconds(3);
    od_kernel();
    EXPECT_EQ(row(25).substr(39, 6), "[ANSI]");
    advance_seconds(1);
    od_kernel();
    EXPECT_EQ(row(25).substr(39, 13), "       [AVT] "); // seven blanks, then the next field
}

// A text that runs past the end of row 25 wraps onto its start instead of scrolling the screen.
TEST_F(StatusLine, LongTextsNeverScrollTheScreen)
{
    start();
    od_control.od_inactivity = 0;
    fill_session_rows(23);
    od_control.user_wantchat = TRUE;
    od_control.od_want_chat = "[The caller would like to chat with you]";
    redraw();
    EXPECT_EQ(row(1).substr(0, 6), "row 1 ");
    advance_seconds(4);
    od_kernel();
    EXPECT_EQ(row(1).substr(0, 6), "row 1 ");
    EXPECT_EQ(row(23).substr(0, 6), "row 23");
}

struct KeyEffectCase {
    const char* name;
    uint16_t key;
    int row, column;
    const char* shown;
};

void PrintTo(const KeyEffectCase& c, std::ostream* out)
{
    *out << c.name;
}

class KeyEffect : public StatusLine, public ::testing::WithParamInterface<KeyEffectCase> {};

// The sysop's keys that change a field of the main view redraw it in the same pass.
TEST_P(KeyEffect, ShowsAtOnce)
{
    start();
    od_kernel();
    host->type_key(GetParam().key);
    od_kernel();
    std::string shown = GetParam().shown;
    EXPECT_EQ(row(GetParam().row).substr(size_t(GetParam().column - 1), shown.size()), shown);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyEffect,
    ::testing::Values(KeyEffectCase{"MoreTime", keys::UP, 25, 24, "31 mins   "},
                      KeyEffectCase{"LessTime", keys::DOWN, 25, 24, "29 mins   "},
                      KeyEffectCase{"KeyboardOff", keys::ALT_K, 24, 58, "[Keyboard]"},
                      KeyEffectCase{"SysopNext", keys::ALT_N, 25, 35, "[SN] [ANSI]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusLine, FunctionKeysSwitchTheViews)
{
    start();
    host->type_key(keys::F9);
    od_kernel();
    EXPECT_EQ(row(24), od_control.od_help_text);
    host->type_key(keys::F10);
    od_kernel();
    EXPECT_EQ(row(24), std::string(80, ' '));
    EXPECT_EQ(text_info().bottom, 25);
    host->type_key(keys::F1);
    od_kernel();
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "1]"));
    EXPECT_EQ(text_info().bottom, 23);
}

// With the status line off nothing touches rows 24 and 25.
TEST_F(StatusLine, SwitchedOffItIsFrozen)
{
    start();
    od_control.od_status_on = FALSE;
    host->type_key(keys::F9);
    host->type_key(keys::UP);
    od_kernel();
    advance_seconds(10);
    od_kernel();
    EXPECT_EQ(row(24), main_row_24("Ada Lovelace of London at 0 BPS", "1]"));
    EXPECT_EQ(row(25), main_row_25());
    od_control.od_status_on = TRUE;
    advance_seconds(5);
    od_kernel();
    EXPECT_EQ(row(25).substr(23, 10), "31 mins   ");
}

struct InstalledKey {
    uint16_t od_control_type::*field;
    uint16_t code;
};

TEST_F(StatusLine, PersonalityInstallsTheSysopKeys)
{
    start();
    const InstalledKey installed[] = {
        {&od_control_type::key_hangup, 0x2300},      {&od_control_type::key_drop2bbs, 0x2000},
        {&od_control_type::key_dosshell, 0x2400},    {&od_control_type::key_chat, 0x2E00},
        {&od_control_type::key_sysopnext, 0x3100},   {&od_control_type::key_lockout, 0x2600},
        {&od_control_type::key_keyboardoff, 0x2500}, {&od_control_type::key_moretime, 0x4800},
        {&od_control_type::key_lesstime, 0x5000},
    };
    for (const InstalledKey& key : installed)
        EXPECT_EQ(od_control.*key.field, key.code);
    const uint16_t status_keys[9] = {0x3B00, 0, 0, 0, 0, 0, 0, 0x4300, 0x4400};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(od_control.key_status[i], status_keys[i]) << "status key " << i;
}

} // namespace
