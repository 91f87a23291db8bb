// Tests of the sysop's console on real terminals. Opening fails cleanly where there is no
// usable terminal; a pseudo terminal shows the exact bytes sent for a change; the rest runs the
// console probe inside a tmux server of its own and reads back what tmux shows: glyphs,
// colours, the cursor and the terminal's modes, and the BIOS codes of keys tmux types into it.
#include "vpc/host/console.h"

#include "vpc/host/cp437.h"

#include "tests/support/files.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cuchar>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::read_file;

using testing_support::CellStyle;
using testing_support::shell_quoted;
using testing_support::style_at;
using testing_support::Tmux;
using testing_support::wait_until;

// PseudoTerminal::output passes this to poll as 10000 ms. It limits each wait for more bytes, so
// the time starts anew with every piece that arrives.
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);
using vpc::host::Console;

// The tests watch the probe through two channels: the log file, which it flushes after each line,
// and the pane that tmux shows. Both change while a test runs, so the helpers poll for an expected
// state instead of reading once.
class ConsoleInTmux : public testing::Test {
protected:
    void SetUp() override
    {
        directory_ = testing_support::make_temporary_directory("console");
        ASSERT_FALSE(directory_.empty());
    }
    // This runs before tmux_ is destroyed, so the probe may still have its log open. Unix allows
    // an open file to be removed.
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // The environment goes in unquoted so that "TERM=screen LC_ALL=C" splits into two assignments
    // for env. The child is quoted as one argument, so its semicolons and redirections reach the
    // probe's std::system instead of being taken by the shell that starts the probe.
    std::string probe_command(const std::string& environment, const std::string& child = "") const
    {
        std::string command = "env " + environment + " " + shell_quoted(CONSOLE_PROBE) + " " +
                              shell_quoted(file("log").string());
        return child.empty() ? command : command + " " + shell_quoted(child);
    }
    void start(int width, int height, const std::string& shell_command)
    {
        tmux_.start(shell_command, width, height);
    }
    // The probe logs "ready" after presenting its first image, so keys sent after this find an
    // open console. Tests that need another size, or expect no "ready", call start directly.
    void start_probe(const std::string& environment, const std::string& child = "")
    {
        start(vpc::host::SCREEN_COLUMNS, vpc::host::SCREEN_ROWS, probe_command(environment, child));
        ASSERT_TRUE(wait_for_log("ready"));
    }

    std::filesystem::path file(const std::string& name) const { return directory_ / name; }
    std::vector<std::string> log() const
    {
        std::vector<std::string> lines;
        std::istringstream text(read_file(file("log")));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Only the last line counts. A line that is already last matches at once, and one quickly
    // followed by another can be missed, so tests send one key, wait for its line, and expect a
    // different line next time.
    bool wait_for_log(const std::string& line) const
    {
        return wait_until([&] { return !log().empty() && log().back() == line; });
    }
    bool wait_for_screen(const std::string& text) const { return tmux_.wait_for_screen(text); }
    // The position is "column,row", both counted from 0. The two numbers are fetched one after the
    // other, and a pair caught in the middle of a move is simply tried again.
    bool wait_for_cursor(const std::string& position) const
    {
        return wait_until([&] {
            return tmux_.pane_flag("cursor_x") + "," + tmux_.pane_flag("cursor_y") == position;
        });
    }
    std::string last_logged() const { return log().empty() ? "nothing" : log().back(); }
    void send_keys(const std::string& keys) { tmux_.send_keys(keys); }

    Tmux tmux_;
    std::filesystem::path directory_;
};

TEST_F(ConsoleInTmux, DrawsCodePage437AsItsUnicodeGlyphs)
{
    start_probe("TERM=screen");
    ASSERT_TRUE(wait_for_screen("╔══════════╗"));
    const std::string screen = tmux_.screen();
    EXPECT_NE(screen.find("║ ░▒▓ été ║"), std::string::npos) << screen;
    EXPECT_NE(screen.find("╚══════════╝"), std::string::npos) << screen;
    // The bottom right cell is the one a terminal scrolls on when written carelessly.
    EXPECT_NE(screen.find("BOTTOM END"), std::string::npos) << screen;
    // "BOTTOM END" is ten characters from column 70 of row 24, so its last letter fills the bottom
    // right cell. Had that write scrolled the screen, the box's top row would be gone and its
    // corner would no longer be the first character.
    EXPECT_EQ(screen.find("╔"), 0u) << screen;
}

// A door started from a service often has no locale at all; the glyphs must still come out.
TEST_F(ConsoleInTmux, DrawsGlyphsUnderTheCLocaleToo)
{
    start_probe("TERM=screen LC_ALL=C");
    EXPECT_TRUE(wait_for_screen("║ ░▒▓ été ║")) << tmux_.screen();
}

TEST_F(ConsoleInTmux, TakesTheSizeFromTheTerminalNotFromLinesAndColumns)
{
    // A console that believed these values would see 40 columns by 10 rows. The awaited text
    // starts at column 70 of row 24, far outside that area.
    start_probe("TERM=screen LINES=10 COLUMNS=40");
    EXPECT_TRUE(wait_for_screen("BOTTOM END")) << tmux_.screen();
}

TEST_F(ConsoleInTmux, PutsTheHardwareCursorWhereTheImageSays)
{
    start_probe("TERM=screen");
    // The scene puts its cursor at KEY_COLUMN + 4 = 15 on KEY_ROW = 8.
    EXPECT_TRUE(wait_for_cursor("15,8"));
    EXPECT_EQ(tmux_.pane_flag("cursor_flag"), "1");
}

// The style holds foreground, background, bold and blink, with colours as SGR numbers. The PC has
// blue in bit 0 and red in bit 2, SGR the reverse. For 1Eh the background 1 (blue) becomes 4,
// giving 44; the foreground Eh is the bright bit plus 6 (110b), which becomes 3 (011b), giving 33
// with bold or 93 as a bright colour. Bit 7, as in 8Fh, is blink.
struct ColourCase {
    const char* term;
    const char* text;
    CellStyle style;
};

// GoogleTest finds this function by the argument's type and uses it to describe a failing case;
// otherwise it would print the bytes of the struct.
void PrintTo(const ColourCase& colour_case, std::ostream* out)
{
    *out << colour_case.term << " " << colour_case.text;
}

class ConsoleColours : public ConsoleInTmux, public testing::WithParamInterface<ColourCase> {};

// The probe's scene: a box in yellow on blue (1Eh), BRIGHT in yellow (0Eh), RED in red (04h),
// BLINK in blinking white (8Fh), BOTTOM in black on light grey (70h).
TEST_P(ConsoleColours, ShowsTheAttributeByteAsTerminalColours)
{
    start_probe(std::string("TERM=") + GetParam().term);
    ASSERT_TRUE(wait_for_screen("BOTTOM END"));
    const std::string capture = tmux_.screen_with_styles();
    EXPECT_EQ(style_at(capture, GetParam().text), GetParam().style);
}

constexpr bool BOLD = true;
constexpr bool BLINK = true;

// With 8 colours a bright foreground is bold; with 16 it is a colour of its own.
const ColourCase COLOUR_CASES[] = {
    {"screen", "╔", {33, 44, BOLD, false}},
    {"screen", "BRIGHT", {33, 40, BOLD, false}},
    {"screen", "RED", {31, 40, false, false}},
    {"screen", "BLINK", {37, 40, BOLD, BLINK}},
    {"screen", "BOTTOM", {30, 47, false, false}},
    {"tmux-256color", "╔", {93, 44, false, false}},
    {"tmux-256color", "BRIGHT", {93, 40, false, false}},
    {"tmux-256color", "RED", {31, 40, false, false}},
    {"tmux-256color", "BLINK", {97, 40, false, BLINK}},
    {"tmux-256color", "BOTTOM", {30, 47, false, false}},
};
INSTANTIATE_TEST_SUITE_P(Terminals, ConsoleColours, testing::ValuesIn(COLOUR_CASES));

// The code is the probe's log line: the scan code in the high byte, the character in the low byte.
// The key a gives 1Eh and 61h, so "1E61"; F1 has no character and gives "3B00". The é is sent
// literally with -l and arrives with scan code 0 and its code page 437 byte, 82h.
struct TypedKey {
    const char* tmux_keys;
    const char* code;
};

TEST_F(ConsoleInTmux, KeysTypedArriveAsBiosCodes)
{
    const TypedKey keys[] = {
        {"M-c", "2E00"},   {"M-h", "2300"},    {"F1", "3B00"},    {"F10", "4400"},
        {"F12", "8600"},   {"Up", "4800"},     {"Down", "5000"},  {"Left", "4B00"},
        {"Right", "4D00"}, {"Home", "4700"},   {"End", "4F00"},   {"PPage", "4900"},
        {"NPage", "5100"}, {"IC", "5200"},     {"DC", "5300"},    {"Escape", "011B"},
        {"Enter", "1C0D"}, {"BSpace", "0E08"}, {"Tab", "0F09"},   {"C-c", "2E03"},
        {"a", "1E61"},     {"A", "1E41"},      {"Space", "3920"}, {"-l é", "0082"},
    };
    start_probe("TERM=screen");
    for (const TypedKey& key : keys) {
        SCOPED_TRACE(key.tmux_keys);
        send_keys(key.tmux_keys);
        // Waiting here keeps the keys apart. tmux sends M-c as Esc followed by c, so an Escape
        // with the next key close behind it could be read as an Alt key. No two codes in the table
        // are equal, so the line of the previous key cannot satisfy the wait.
        EXPECT_TRUE(wait_for_log(key.code)) << "last logged: " << last_logged();
    }
    // The probe logs a key before it redraws the scene, so the screen needs a wait of its own.
    ASSERT_TRUE(wait_for_screen("Last key: 0082"));
}

TEST_F(ConsoleInTmux, TooSmallTerminalGetsAMessageUntilItGrows)
{
    start(60, 20, probe_command("TERM=screen"));
    ASSERT_TRUE(wait_for_screen("60x20."));
    EXPECT_NE(tmux_.screen().find("Enlarge it to see the door."), std::string::npos);
    EXPECT_EQ(tmux_.screen().find("╔"), std::string::npos);

    // No key is sent after the resize: the scene has to come back because of the new size alone.
    tmux_.command("resize-window -x 80 -y 25");
    ASSERT_TRUE(wait_for_screen("╔══════════╗"));
    EXPECT_EQ(tmux_.screen().find("Enlarge"), std::string::npos);

    // One column short is as bad as any.
    tmux_.command("resize-window -x 79 -y 25");
    ASSERT_TRUE(wait_for_screen("this one is 79x25."));
}

// Splits the output of stty -a at white space and drops a closing semicolon, so "rows 25;" becomes
// "rows" and "25". Extraction succeeds only with at least one character, so back() always has one
// to look at.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) {
        result.push_back(word.back() == ';' ? word.substr(0, word.size() - 1) : word);
    }
    return result;
}

// Whole words are compared because stty writes a mode that is off with a leading minus; a plain
// text search for "icanon" would also find it in "-icanon".
bool has_word(const std::vector<std::string>& list, const std::string& word)
{
    return std::find(list.begin(), list.end(), word) != list.end();
}

TEST_F(ConsoleInTmux, SuspendLendsAChildANormalTerminalAndResumeRedrawsAll)
{
    // The child saves the terminal modes it was given, then blocks in read. That holds the console
    // suspended while the test looks at the pane, until a line is typed.
    const std::string child = "stty -a > " + shell_quoted(file("modes").string()) +
                              "; echo CHILD READY; read reply; echo \"$reply\" > " +
                              shell_quoted(file("reply").string());
    start_probe("TERM=screen", child);
    send_keys("s");
    ASSERT_TRUE(wait_for_screen("CHILD READY"));
    EXPECT_EQ(tmux_.pane_flag("alternate_on"), "0");
    EXPECT_EQ(tmux_.pane_flag("cursor_flag"), "1");
    send_keys("hello Enter");
    // The 0 is the exit status of the child's last echo. The probe logs this line after the child
    // has ended and the console has resumed, so both files are complete when they are read below.
    ASSERT_TRUE(wait_for_log("resumed 0"));
    EXPECT_TRUE(wait_until([&] {
        const std::string screen = tmux_.screen();
        return screen.find("CHILD READY") == std::string::npos &&
               screen.find("╔══════════╗") != std::string::npos;
    })) << tmux_.screen();

    const std::vector<std::string> modes = words(read_file(file("modes")));
    EXPECT_TRUE(has_word(modes, "icanon"));
    EXPECT_TRUE(has_word(modes, "echo"));
    EXPECT_TRUE(has_word(modes, "isig"));
    EXPECT_EQ(read_file(file("reply")), "hello\n");

    // A key decoded to scan code and character again shows that resume took the terminal back from
    // line input.
    send_keys("x");
    EXPECT_TRUE(wait_for_log("2D78"));
}

// stty -g prints all settings as one comparable string, taken before the probe starts and after it
// ends. The final sleep keeps the pane alive, since tmux would close it once its command ended.
TEST_F(ConsoleInTmux, ClosingLeavesTheTerminalAsItWasFound)
{
    const std::string modes_before = shell_quoted(file("before").string());
    const std::string modes_after = shell_quoted(file("after").string());
    start(vpc::host::SCREEN_COLUMNS, vpc::host::SCREEN_ROWS,
          "stty -g > " + modes_before + "; " + probe_command("TERM=tmux-256color") +
              "; stty -g > " + modes_after + "; echo PROBE EXITED; exec sleep 600");
    ASSERT_TRUE(wait_for_log("ready"));
    send_keys("q");
    ASSERT_TRUE(wait_for_screen("PROBE EXITED"));
    EXPECT_EQ(read_file(file("before")), read_file(file("after")));
    EXPECT_EQ(tmux_.pane_flag("alternate_on"), "0");
    EXPECT_EQ(tmux_.pane_flag("cursor_flag"), "1");
    EXPECT_EQ(tmux_.pane_flag("keypad_cursor_flag"), "0");
    EXPECT_EQ(tmux_.pane_flag("keypad_flag"), "0");
    // This text is printed after the console closed, so the default style shows that no colour or
    // bold was left switched on.
    EXPECT_EQ(style_at(tmux_.screen_with_styles(), "PROBE EXITED"), CellStyle{});
}

TEST_F(ConsoleInTmux, UnknownTerminalTypeIsReported)
{
    start(vpc::host::SCREEN_COLUMNS, vpc::host::SCREEN_ROWS,
          probe_command("TERM=no-such-terminal"));
    // The probe exits without ever logging "ready", and its pane may close with it, so the message
    // is read from the log file. The "error: " in front is added by the probe.
    EXPECT_TRUE(wait_for_log(
        "error: the terminal type 'no-such-terminal' is not in the terminfo database"));
}

struct GlyphCase {
    uint8_t byte;
    const char* glyph;
};

TEST(CodePage437, ShowsEachByteAsThePcDrawsIt)
{
    const GlyphCase cases[] = {
        {0x00, " "}, {0x01, "☺"}, {0x0F, "☼"}, {0x10, "►"}, {0x1F, "▼"}, {0x20, " "},
        {0x41, "A"}, {0x7F, "⌂"}, {0x80, "Ç"}, {0x9F, "ƒ"}, {0xA8, "¿"}, {0xB0, "░"},
        {0xC9, "╔"}, {0xDB, "█"}, {0xE0, "α"}, {0xE6, "µ"}, {0xFE, "■"}, {0xFF, " "},
    };
    // c32rtomb encodes for the current locale, and the C locale a program starts in cannot be
    // relied on for characters beyond ASCII.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    for (const GlyphCase& glyph_case : cases) {
        SCOPED_TRACE(static_cast<int>(glyph_case.byte));
        std::array<char, 8> utf8{};
        std::mbstate_t state{};
        const size_t length =
            std::c32rtomb(utf8.data(), vpc::host::cp437_glyph(glyph_case.byte), &state);
        EXPECT_EQ(std::string(utf8.data(), length), glyph_case.glyph);
    }
}

// The console relies on every glyph filling exactly one cell of the terminal.
TEST(CodePage437, EveryGlyphIsOneColumnWide)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // The counter is an int because a uint8_t would wrap from FFh to 0 and the loop would never
    // end.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        // wcwidth gives 2 for a wide character, 0 for a combining one and -1 for an unprintable
        // one; each would break the match between cells and columns.
        EXPECT_EQ(wcwidth(static_cast<wchar_t>(vpc::host::cp437_glyph(byte))), 1);
    }
}

// Typing a glyph of the upper half gives back its byte: no glyph is in the table twice.
TEST(CodePage437, UpperHalfGlyphsMapBackToTheirBytes)
{
    for (int byte = 0x80; byte <= 0xFE; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(vpc::host::cp437_from_unicode(vpc::host::cp437_glyph(byte)), byte);
    }
    // The euro sign is not in code page 437, so the answer must be no value rather than a
    // substitute byte.
    EXPECT_EQ(vpc::host::cp437_from_unicode(U'€'), std::nullopt);
}

struct OpenFailure {
    const char* path;
    const char* error;
};

// The two cases fail at different steps: /dev/null can be opened but is no terminal, while the
// other path cannot be opened at all and carries the system's reason.
TEST(ConsoleOpen, FailsWithAReasonWhereThereIsNoTerminal)
{
    const OpenFailure cases[] = {
        {"/dev/null", "/dev/null is not a terminal"},
        {"/no/such/tty",
         "cannot open the console terminal /no/such/tty: No such file or directory"},
    };
    for (const OpenFailure& failure : cases) {
        SCOPED_TRACE(failure.path);
        std::string error;
        EXPECT_EQ(Console::open(failure.path, error), nullptr);
        EXPECT_EQ(error, failure.error);
    }
}

// A pseudo terminal whose far end the test reads, to see the exact bytes the console sends.
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        far_end_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The terminal side can be opened by its path only after grantpt and unlockpt have
        // succeeded.
        if (far_end_ < 0 || grantpt(far_end_) != 0 || unlockpt(far_end_) != 0) {
            return;
        }
        path_ = ptsname(far_end_);
        // The fields are rows, columns and two pixel sizes. A new pseudo terminal has no useful
        // size of its own, and the console shows a message instead of the image when the terminal
        // is too small.
        const winsize size{vpc::host::SCREEN_ROWS, vpc::host::SCREEN_COLUMNS, 0, 0};
        ioctl(far_end_, TIOCSWINSZ, &size);
        // The marker goes in through the same terminal side as the console's output, so it queues
        // up behind it. The open descriptor also keeps that side alive when the console closes its
        // own.
        marker_writer_ = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal()
    {
        ::close(marker_writer_);
        ::close(far_end_);
    }
    const std::string& path() const { return path_; }

    // What the console sent since the last call; a marker written behind it shows where the
    // console's output ends.
    std::string output()
    {
        if (write(marker_writer_, MARKER.data(), MARKER.size()) < 0) {
            return "cannot write the marker";
        }
        std::string received;
        // A read can end in the middle of the marker, so the check is made on everything received
        // so far, not on the latest piece.
        while (!received.ends_with(MARKER)) {
            pollfd readable{far_end_, POLLIN, 0};
            std::array<char, 4096> buffer{};
            const int limit_ms = std::chrono::milliseconds(WAIT_LIMIT).count();
            // On a timeout the bytes so far are returned as text, so the failing expectation
            // prints them.
            if (poll(&readable, 1, limit_ms) <= 0) {
                return "no marker in: " + received;
            }
            const ssize_t count = read(far_end_, buffer.data(), buffer.size());
            // A failed read returns -1, which would turn into a huge length as size_t; it is
            // counted as 0 bytes instead.
            received.append(buffer.data(), static_cast<size_t>(std::max<ssize_t>(count, 0)));
        }
        return received.substr(0, received.size() - MARKER.size());
    }

private:
    static constexpr std::string_view MARKER = "<<end of output>>";
    int far_end_ = -1;
    int marker_writer_ = -1;
    std::string path_;
};

constexpr uint8_t LIGHT_GREY_ON_BLACK = 0x07;
constexpr uint8_t CP437_DOUBLE_TOP_LEFT = 0xC9;

// Each test starts with a screen that already shows image_, so whatever output() returns next was
// caused by the test's own step.
class ConsoleOnPseudoTerminal : public testing::Test {
protected:
    void SetUp() override
    {
        // The terminal type is looked up while the console opens, so TERM has to be set before
        // that.
        setenv("TERM", "screen", 1);
        std::string error;
        console_ = Console::open(pty_.path(), error);
        ASSERT_NE(console_, nullptr) << error;
        for (size_t i = 0; i < cells_.size(); i += 2) {
            cells_[i] = 'A';
            cells_[i + 1] = LIGHT_GREY_ON_BLACK;
        }
        console_->present(image_);
        // Throws away the bytes of the opening and the first full drawing.
        pty_.output();
    }
    void put(int row, int column, uint8_t character)
    {
        // A cell is two bytes, character then attribute. Row 5, column 10 is (5 * 80 + 10) * 2 =
        // 820, and the attribute at 821 stays as it was.
        cells_[(row * vpc::host::SCREEN_COLUMNS + column) * 2] = character;
    }

    // Members are destroyed in reverse order, so the console closes while its terminal still
    // exists. image_ points into cells_, so a change made by put is seen by the next present
    // without building a new image.
    PseudoTerminal pty_;
    std::unique_ptr<Console> console_;
    std::array<uint8_t, vpc::host::SCREEN_BYTES> cells_{};
    vpc::host::ScreenImage image_{cells_.data(), 0, 0, true};
};

TEST_F(ConsoleOnPseudoTerminal, SendsNothingWhenNothingChanged)
{
    console_->present(image_);
    EXPECT_EQ(pty_.output(), "");
}

TEST_F(ConsoleOnPseudoTerminal, SendsOnlyTheCellThatChanged)
{
    put(5, 10, CP437_DOUBLE_TOP_LEFT);
    console_->present(image_);
    const std::string sent = pty_.output();
    EXPECT_NE(sent.find("╔"), std::string::npos) << sent;
    // Moving there, the glyph and moving the cursor back; a redraw would be thousands of bytes.
    EXPECT_LT(sent.size(), 64u) << sent;
}

TEST_F(ConsoleOnPseudoTerminal, SendsOnlyTheCursorWhenOnlyItMoved)
{
    image_.cursor_column = 40;
    console_->present(image_);
    const std::string sent = pty_.output();
    EXPECT_FALSE(sent.empty());
    // Every cell holds an 'A', so its absence shows that no cell was drawn again.
    EXPECT_EQ(sent.find('A'), std::string::npos) << sent;
}

TEST_F(ConsoleOnPseudoTerminal, RedrawsEverythingAfterAChildHadTheTerminal)
{
    console_->suspend();
    pty_.output();
    // The redraw has to come from resume itself, as present has not been called yet. One row's
    // worth of 'A' is the least accepted, and the present that follows must find nothing left to
    // send.
    console_->resume();
    const std::string sent = pty_.output();
    EXPECT_GE(std::count(sent.begin(), sent.end(), 'A'), vpc::host::SCREEN_COLUMNS) << sent;
    console_->present(image_);
    EXPECT_EQ(pty_.output(), "");
}

} // namespace
