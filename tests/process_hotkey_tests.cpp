// The sysop's side of the built door on a real terminal: ombrel13 runs in a local session inside
// a tmux server of its own, as a BBS would start it on the sysop's console, and the test types
// the hot keys with send-keys and reads the screen back with capture-pane: the status line's
// fields and views, the time and keyboard keys, chat with its word wrap, and the keys that end
// the door with their errorlevels and the rewritten drop file.

#include "tests/support/files.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

constexpr size_t COLUMNS = 80;
constexpr int ROWS = 25;

// A local caller: COM0, ANSI, security 100, 45 minutes.
const char* const DORINFO = "TARNWICK BBS\r\nMARTA\r\nQUILL\r\nCOM0\r\n0 BAUD,N,8,1\r\n 0\r\n"
                            "ADA\r\nLOVELACE\r\nLONDON\r\n1\r\n100\r\n45\r\n";
const char* const SETTINGS = "The zmodem protocol driver command follows:\r\nzsend\r\n";

// The door in a directory of its own on an 80x25 tmux pane. When the door ends, the shell
// around it writes its exit status to a file.
class DoorOnTmux {
public:
    explicit DoorOnTmux(const fs::path& directory) : directory_(directory)
    {
        std::string door = shell_quoted(std::string(OMBREL_BINARY_DIR) + "/ombrel13");
        tmux_.start("cd " + shell_quoted(directory.string()) + " && " + door +
                    "; echo $? > exit_status");
    }

    // Row 1 to 25, columns from `column` on, `length` of them.
    std::string text_at(int row, int column, size_t length) const
    {
        std::vector<std::string> rows = tmux_.rows();
        std::string text = size_t(row) <= rows.size() ? rows[size_t(row - 1)] : "";
        text.resize(COLUMNS, ' ');
        return text.substr(size_t(column - 1), length);
    }

    bool shows_at(int row, int column, const std::string& text) const
    {
        return wait_until([&] { return text_at(row, column, text.size()) == text; });
    }

    // A whole row, blanks to the end included.
    bool shows_row(const std::string& text) const
    {
        return wait_until([&] {
            for (int row = 1; row <= ROWS; ++row)
                if (text_at(row, 1, COLUMNS) == text + std::string(COLUMNS - text.size(), ' '))
                    return true;
            return false;
        });
    }

    bool shows(const std::string& text) const { return tmux_.wait_for_screen(text); }

    void keys(const std::string& names) { tmux_.send_keys(names); }
    void literally(const std::string& text) { tmux_.send_keys("-l " + shell_quoted(text)); }

    // The door's exit code once it has ended, or -1.
    int exit_code() const
    {
        fs::path status = directory_ / "exit_status";
        if (!wait_until([&] { return fs::exists(status) && fs::file_size(status) > 0; }))
            return -1;
        std::ifstream in(status);
        int code = -1;
        in >> code;
        return code;
    }

private:
    Tmux tmux_;
    fs::path directory_;
};

class SysopKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        directory = make_temporary_directory("lintel-hotkeys");
        ASSERT_FALSE(directory.empty());
        write("ombrel13.ini", SETTINGS);
    }
    void TearDown() override
    {
        door.reset();
        std::error_code ec;
        fs::remove_all(directory, ec);
    }

    void write(const std::string& name, const std::string& content)
    {
        std::ofstream(directory / name, std::ios::binary) << content;
    }

    std::vector<std::string> lines_of(const std::string& name) const
    {
        std::ifstream in(directory / name, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Starts the door and waits for its status line.
    DoorOnTmux& start(const std::string& drop_file = "DORINFO1.DEF",
                      const std::string& content = DORINFO)
    {
        write(drop_file, content);
        door = std::make_unique<DoorOnTmux>(directory);
        EXPECT_TRUE(door->shows_at(25, 1, "Security:")) << "no status line";
        return *door;
    }

    fs::path directory;
    std::unique_ptr<DoorOnTmux> door;
};

TEST_F(SysopKeys, StatusLineShowsTheCallerAndTheSession)
{
    DoorOnTmux& d = start();
    EXPECT_TRUE(d.shows_at(24, 1, "Ada Lovelace of London at 0 BPS "));
    EXPECT_EQ(d.text_at(24, 70, 11), "[Node: 1]  ");
    EXPECT_EQ(d.text_at(25, 1, 14), "Security: 100 ");
    EXPECT_EQ(d.text_at(25, 18, 19), "Time: 45 mins      ");
    EXPECT_EQ(d.text_at(25, 40, 6), "[ANSI]");
    EXPECT_EQ(d.text_at(25, 70, 9), "[F9]=Help");
    d.literally("$");
    EXPECT_EQ(d.exit_code(), 0);
}

// F10 gives the session rows 24 and 25; F1 brings the status line back and moves the session
// up so that the line being typed stays on screen.
TEST_F(SysopKeys, FunctionKeysSwitchTheViews)
{
    DoorOnTmux& d = start();
    d.keys("F9");
    EXPECT_TRUE(d.shows_at(24, 1, "  Alt: [C]hat [H]angup [L]ockout [J]Dos [K]eyboard-Off"));
    EXPECT_TRUE(d.shows_at(25, 1, "  Lintel"));
    d.keys("F10");
    EXPECT_TRUE(d.shows_at(24, 1, std::string(80, ' ')));
    EXPECT_EQ(d.text_at(25, 1, 80), std::string(80, ' '));
    d.keys("M-c");
    ASSERT_TRUE(d.shows("chat mode"));
    for (int line = 1; line <= 30; ++line)
        d.literally("line " + std::to_string(line) + "\r");
    EXPECT_TRUE(d.shows_at(24, 1, "line 30 "));
    d.keys("F1");
    EXPECT_TRUE(d.shows_at(22, 1, "line 30 "));
    EXPECT_TRUE(d.shows_at(24, 1, "Ada Lovelace of London"));
    d.keys("Escape");
    EXPECT_TRUE(d.shows("Chat mode ended."));
}

TEST_F(SysopKeys, UpAndDownChangeTheMinutesLeft)
{
    DoorOnTmux& d = start();
    d.keys("Up");
    EXPECT_TRUE(d.shows_at(25, 24, "46 mins"));
    d.keys("Down Down");
    EXPECT_TRUE(d.shows_at(25, 24, "44 mins"));
}

TEST_F(SysopKeys, KeyboardOffAndSysopNextShowTheirMarkers)
{
    DoorOnTmux& d = start();
    d.keys("M-k");
    EXPECT_TRUE(d.shows_at(24, 58, "[Keyboard]"));
    d.keys("M-n");
    EXPECT_TRUE(d.shows_at(25, 35, "[SN]"));
    d.keys("M-k");
    EXPECT_TRUE(d.shows_at(24, 58, std::string(10, ' ')));
}

TEST_F(SysopKeys, ChatWrapsWordsAndEscEndsIt)
{
    DoorOnTmux& d = start();
    d.keys("M-c");
    ASSERT_TRUE(d.shows("chat mode to talk with you"));
    d.literally(std::string(65, 'a') + " " + std::string(10, 'b'));
    EXPECT_TRUE(d.shows_row(std::string(65, 'a')));
    EXPECT_TRUE(d.shows_row(std::string(10, 'b')));
    d.keys("Escape");
    EXPECT_TRUE(d.shows("Chat mode ended."));
}

struct EndingKey {
    const char* name;
    const char* key;
    int errorlevel;
};

void PrintTo(const EndingKey& key, std::ostream* out)
{
    *out << key.name;
}

class EndingKeys : public SysopKeys, public ::testing::WithParamInterface<EndingKey> {};

TEST_P(EndingKeys, EndTheDoorWithTheirErrorlevel)
{
    DoorOnTmux& d = start();
    d.keys(GetParam().key);
    EXPECT_EQ(d.exit_code(), GetParam().errorlevel);
}

INSTANTIATE_TEST_SUITE_P(Keys, EndingKeys,
                         ::testing::Values(EndingKey{"HangUp", "M-h", 2},
                                           EndingKey{"DropToBbs", "M-d", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The BBS learns of the lock-out from the rewritten DOOR.SYS: line 15 is the security level.
TEST_F(SysopKeys, LockOutEndsWithErrorlevel2AndSecurityZero)
{
    std::ifstream example(std::string(OMBREL_SOURCE_DIR) + "/examples/drop/pty/DOOR.SYS",
                          std::ios::binary);
    std::ostringstream content;
    content << example.rdbuf();
    std::string door_sys = content.str();
    ASSERT_EQ(door_sys.substr(0, 5), "COM1:");
    door_sys.replace(0, 5, "COM0:"); // a local session
    DoorOnTmux& d = start("DOOR.SYS", door_sys);
    d.keys("M-l");
    EXPECT_EQ(d.exit_code(), 2);
    std::vector<std::string> lines = lines_of("DOOR.SYS");
    ASSERT_GE(lines.size(), 15u);
    EXPECT_EQ(lines[14], "0\r");
    EXPECT_EQ(lines[0], "COM0:\r");
}

} // namespace
