// The built page server run as a sysop runs it: in a door directory like the example one, in
// an 80x25 terminal (tmux), with the console on that terminal. What tmux shows is checked: the
// intro in its colours inside the session window, rows 24 and 25 left to the status line, and
// after the caller quits a terminal left as it was found, with the exit code the BBS sees.

#include "tests/support/files.h"
#include "tests/support/tmux.h"
#include "tests/support/write_counter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace testing_support;

namespace {

using testing_support::read_file;

namespace fs = std::filesystem;

const std::string EXAMPLES = std::string(OMBREL_SOURCE_DIR) + "/examples";

constexpr int BRIGHT_BLUE = 94, BRIGHT_CYAN = 96, BRIGHT_WHITE = 97, BRIGHT_RED = 91;
constexpr int BLACK_BACKGROUND = 40;

class DoorInATerminal : public testing::Test {
protected:
    void SetUp() override
    {
        directory_ = testing_support::make_temporary_directory("ombrel");
        ASSERT_FALSE(directory_.empty());
        fs::copy_file(EXAMPLES + "/ombrel13.ini", directory_ / "ombrel13.ini");
    }
    void TearDown() override { fs::remove_all(directory_); }

    void use_drop_file(const std::string& name, const std::string& content)
    {
        std::ofstream(directory_ / name, std::ios::binary) << content;
    }

    // Starts the door as a BBS would, then keeps the pane open to show what it left behind.
    void start_door()
    {
        const std::string modes_before = shell_quoted((directory_ / "before").string());
        const std::string modes_after = shell_quoted((directory_ / "after").string());
        tmux_.start("cd " + shell_quoted(directory_.string()) + " && stty -g > " + modes_before +
                    "; env VPC_CONSOLE=tty TERM=tmux-256color " +
                    shell_quoted(std::string(OMBREL_BINARY_DIR) + "/ombrel13") +
                    "; echo \"DOOR EXITED $?\"; stty -g > " + modes_after + "; exec sleep 600");
    }

    std::string exit_line()
    {
        wait_until([&] { return tmux_.screen().find("DOOR EXITED") != std::string::npos; });
        std::string screen = tmux_.screen();
        size_t at = screen.find("DOOR EXITED");
        return at == std::string::npos ? "" : screen.substr(at, screen.find('\n', at) - at);
    }

    void expect_terminal_as_it_was()
    {
        EXPECT_EQ(read_file(directory_ / "before"), read_file(directory_ / "after"));
        EXPECT_EQ(tmux_.pane_flag("alternate_on"), "0");
        EXPECT_EQ(tmux_.pane_flag("cursor_flag"), "1");
        EXPECT_EQ(tmux_.pane_flag("keypad_cursor_flag"), "0");
        EXPECT_EQ(tmux_.pane_flag("keypad_flag"), "0");
        EXPECT_EQ(tmux_.pane_flag("insert_flag"), "0");
        EXPECT_EQ(style_at(tmux_.screen_with_styles(), "DOOR EXITED"), CellStyle{});
    }

    CellStyle colour(int foreground, bool blink = false)
    {
        return CellStyle{foreground, BLACK_BACKGROUND, false, blink};
    }

    Tmux tmux_;
    fs::path directory_;
};

// The intro runs past the 23 rows of the session window, so its first lines have scrolled
// away when it ends: the window then shows its lines from "Tarnwick Software BBS" on.
TEST_F(DoorInATerminal, IntroInItsColoursThenQuitLeavesTheTerminalAsItWas)
{
    use_drop_file("DORINFO1.DEF", read_file(EXAMPLES + "/drop/local/DORINFO1.DEF"));
    start_door();
    ASSERT_TRUE(tmux_.wait_for_screen("Emergency stop file transfers")) << tmux_.screen();
    std::vector<std::string> rows = tmux_.rows();
    ASSERT_GE(rows.size(), 21u);
    EXPECT_EQ(rows[0].rfind("Tarnwick Software BBS +1-555-0100, http", 0), 0u) << rows[0];
    EXPECT_EQ(rows[16], "IN TERMINAL MODE:");
    EXPECT_EQ(rows[18], "Hit $ or q to quit game and return to BBS.");
    EXPECT_EQ(rows[20].rfind("Emergency stop file transfers", 0), 0u) << rows[20];
    for (size_t row = 23; row < rows.size(); ++row) {
        EXPECT_EQ(rows[row].find("Emergency"), std::string::npos) << rows[row];
        EXPECT_EQ(rows[row].find("Hit $"), std::string::npos) << rows[row];
    }

    const std::string capture = tmux_.screen_with_styles();
    EXPECT_EQ(style_at(capture, "This program is designed"), colour(BRIGHT_BLUE));
    EXPECT_EQ(style_at(capture, "This program (Ombrel"), colour(BRIGHT_CYAN));
    EXPECT_EQ(style_at(capture, "http://bbs.example.com/bbs.htm"), colour(BRIGHT_WHITE));
    EXPECT_EQ(style_at(capture, " then hit ENTER"), colour(BRIGHT_CYAN));
    EXPECT_EQ(style_at(capture, "IN TERMINAL MODE:"), colour(BRIGHT_RED, true));
    EXPECT_EQ(style_at(capture, "Hit $ or q"), colour(BRIGHT_RED));
    EXPECT_EQ(style_at(capture, "Emergency stop"), colour(BRIGHT_RED));

    tmux_.send_keys("q");
    EXPECT_EQ(exit_line(), "DOOR EXITED 0");
    EXPECT_EQ(tmux_.screen().find("Emergency"), std::string::npos) << tmux_.screen();
    expect_terminal_as_it_was();
}

TEST_F(DoorInATerminal, SysopHangUpKeyEndsWithErrorlevelTwo)
{
    use_drop_file("DORINFO1.DEF", read_file(EXAMPLES + "/drop/local/DORINFO1.DEF"));
    start_door();
    ASSERT_TRUE(tmux_.wait_for_screen("Emergency stop file transfers")) << tmux_.screen();
    tmux_.send_keys("M-h");
    EXPECT_EQ(exit_line(), "DOOR EXITED 2");
    expect_terminal_as_it_was();
}

// The BBS reads DOOR.SYS back after the door: it is written once, at the end.
TEST_F(DoorInATerminal, QuittingRewritesTheDropFileOnce)
{
    std::string door_sys = read_file(EXAMPLES + "/drop/pty/DOOR.SYS");
    use_drop_file("DOOR.SYS", "COM0:" + door_sys.substr(door_sys.find("\r\n")));
    WriteCounter counter(directory_, "DOOR.SYS");
    start_door();
    ASSERT_TRUE(tmux_.wait_for_screen("Emergency stop file transfers")) << tmux_.screen();
    tmux_.send_keys("q");
    EXPECT_EQ(exit_line(), "DOOR EXITED 0");
    EXPECT_EQ(counter.writes(), 1);
}

// Without a drop file the door cannot start; its message is read on a terminal given back in
// order, and the BBS gets the start-up errorlevel, 0 for this program.
TEST_F(DoorInATerminal, WithoutADropFileTheMessageComesOnAnOrderlyTerminal)
{
    start_door();
    EXPECT_EQ(exit_line(), "DOOR EXITED 0");
    EXPECT_NE(tmux_.screen().find(
                  "Critical Error [Lintel]: Unable to read door information (drop) file."),
              std::string::npos)
        << tmux_.screen();
    expect_terminal_as_it_was();
}

} // namespace
