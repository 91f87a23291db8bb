// The local screen on the real virtual PC: the video buffer chosen by mode, page and
// multitasker, window-relative writing with wrapping, scrolling and control characters, the
// BIOS cursor and its shape, block copies and moves, and framed boxes.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/bios_video.h"
#include "vpc/cpu.h"
#include "vpc/dos_memory.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Raises the video interrupt with the four registers loaded and hands back the registers as the
// call left them, so callers read results straight off the return value. Arguments that are left
// out go in as zero; a call that needs a page must therefore pass BX itself.
vpc::Regs video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0)
{
    vpc::Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    vpc::int86(vpc::VIDEO_INTERRUPT, r);
    return r;
}

// Function 03h takes the page in BH, hence the shift by 8. DX comes back with the row in its high
// byte and the column in its low byte, both 0-based: 0x0204 is row 3, column 5 in the door's
// 1-based terms.
uint16_t bios_cursor(uint8_t page = 0)
{
    return video(0x0300, uint16_t(page << 8)).dx;
}

// CX holds the cursor's start line in the high byte and its end line in the low byte. Bit 5 of the
// start line hides the cursor, so 0x0607 is shown and 0x2607 is the same shape hidden.
uint16_t bios_shape()
{
    return video(0x0300).cx;
}

// Text of a row of any buffer, 1-based row, `length` cells from column 1.
std::string row_of(const uint8_t* cells, int row, int length = 80)
{
    std::string text;
    // A cell is two bytes, character first and attribute second, so characters sit at even
    // offsets. Row 2, column 1 is cell 80 and byte 160.
    for (int column = 0; column < length; ++column)
        text += char(cells[((row - 1) * 80 + column) * 2]);
    return text;
}

std::string row_text(int row, int length = 80)
{
    return row_of(phys_buffer, row, length);
}

// Both coordinates are 1-based screen positions, whatever the window is. For (80, 25) the cell is
// 24 * 80 + 79 = 1999 and its attribute is byte 3999, the last of the 4000 bytes of a text screen.
uint8_t attribute_at(int column, int row)
{
    return phys_buffer[((row - 1) * 80 + column - 1) * 2 + 1];
}

// Takes all of the far heap, so that the next allocation fails; gives it back on destruction.
class FarHeapExhausted {
public:
    FarHeapExhausted()
    {
        // Each size is asked for until it fails before the next half is tried: 32 KiB blocks take
        // the bulk, and the smaller ones down to 16 bytes fill the gaps that are left.
        for (unsigned long size = 0x8000; size >= 16; size /= 2)
            while (void* block = vpc::farmalloc(size))
                blocks_.push_back(block);
    }
    ~FarHeapExhausted()
    {
        for (void* block : blocks_)
            vpc::farfree(block);
    }

private:
    std::vector<void*> blocks_;
};

// SetUp boots the machine with default settings but does not start the door's screen. Each test
// calls init() itself, which leaves room to change the mode, page or cursor first, or to boot
// again with other settings.
class LocalScreen : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        boot();
    }
    void init()
    {
        phys_init();
        phys_window(1, 1, 80, 25);
    }
    // Writes the cells directly, past the door's cursor, window and scrolling, so a test can
    // prepare a screen without using the routines it checks. It needs init() first, because
    // phys_buffer is chosen by phys_init.
    void fill_row(int row, char c, uint8_t attribute = 0x07)
    {
        for (int column = 0; column < 80; ++column) {
            phys_buffer[((row - 1) * 80 + column) * 2] = uint8_t(c);
            phys_buffer[((row - 1) * 80 + column) * 2 + 1] = attribute;
        }
    }
    // Gives every row its own letter, row 1 'A' to row 25 'Y', so that a row which moved can be
    // told by its letter: an 'E' in row 1 came from row 5.
    void number_rows()
    {
        for (int row = 1; row <= 25; ++row)
            fill_row(row, char('A' + row - 1));
    }
    std::vector<uint8_t> info()
    {
        // The record is seven bytes: left, top, right, bottom, attribute, cursor column, cursor
        // row. Tests that look only at the cursor read entries 5 and 6, which count from the
        // window's corner.
        std::vector<uint8_t> record(7);
        phys_gettextinfo(record.data());
        return record;
    }
};

// ---- Start-up: buffer, mode, page, multitasker ----

struct ModeCase {
    const char* name;
    int boot_mode;      // VPC_VIDEO
    int set_mode;       // INT 10h AH=00h before start-up, -1 for none
    uint16_t segment;   // where the door then writes
    uint8_t mode_after; // INT 10h AH=0Fh after start-up
};

void PrintTo(const ModeCase& mode_case, std::ostream* out)
{
    *out << mode_case.name;
}

class ScreenModes : public DoorTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(ScreenModes, StartUpChoosesTheBufferAndLeavesABlankTextScreen)
{
    vpc::Settings settings;
    settings.video_mode = GetParam().boot_mode;
    boot({}, settings);
    if (GetParam().set_mode >= 0)
        video(uint16_t(GetParam().set_mode));
    // Whatever the display held before, the door starts on a blank screen.
    uint8_t* text = vpc::far_pointer(GetParam().segment, 0);
    // 4000 bytes are 80 * 25 cells of two bytes. The fill spoils attributes as well as characters,
    // so the later check for 0x07 shows that both were reset.
    std::memset(text, 'x', 4000);
    phys_init();
    EXPECT_EQ(phys_buffer, text);
    // A mode set with bit 7 is reported back with that bit, so it is masked off: after a request
    // for 0x83 the mode to compare is 3.
    EXPECT_EQ(video(0x0F00).al() & 0x7F, GetParam().mode_after);
    EXPECT_EQ(row_text(1), std::string(80, ' '));
    EXPECT_EQ(row_text(25), std::string(80, ' '));
    EXPECT_EQ(attribute_at(80, 25), 0x07);
}

// Text modes 2, 3 and 7 are kept as found. The graphics modes 0x13 and 0x04 are replaced by mode
// 3, and 0x21 by mode 7, which moves the buffer to 0xB000 although the machine booted in mode 3.
const ModeCase MODE_CASES[] = {
    {"colour text", 3, -1, 0xB800, 3},
    {"colour text kept", 3, 0x83, 0xB800, 3},
    {"black and white text", 3, 2, 0xB800, 2},
    {"monochrome", 7, -1, 0xB000, 7},
    {"graphics", 3, 0x13, 0xB800, 3},
    {"CGA graphics", 3, 0x04, 0xB800, 3},
    {"alternate monochrome", 3, 0x21, 0xB000, 7},
};
INSTANTIATE_TEST_SUITE_P(Modes, ScreenModes, testing::ValuesIn(MODE_CASES));

TEST_F(LocalScreen, StartUpShowsTheCursorAndWritesItsShapeOnce)
{
    video(0x0100, 0, 0xE607); // start line with bits 5-7 set: hidden and two stray bits
    init();
    EXPECT_EQ(phys_curon, 1);
    EXPECT_EQ(bios_shape(), 0x0607);
    EXPECT_EQ(bios_cursor(), 0x0000);
}

TEST_F(LocalScreen, ADisplayPageOtherThanZeroIsFoundThroughTheBios)
{
    video(0x0502); // select page 2
    init();
    EXPECT_EQ(phys_page, 2);
    // Pages are 0x1000 bytes apart, slightly more than the 4000 bytes shown, so page 2 begins at
    // 0x2000.
    EXPECT_EQ(phys_buffer, vpc::far_pointer(0xB800, 0x2000));
    phys_gotoxy(5, 3);
    // Column 5, row 3 is 0x0204 when counted from 0. It must reach the cursor of page 2, while
    // page 0 keeps its own at the origin.
    EXPECT_EQ(bios_cursor(2), 0x0204);
    EXPECT_EQ(bios_cursor(0), 0x0000);
    phys_cputs("paged");
    EXPECT_EQ(row_of(vpc::video_displayed(), 3, 9), "    paged");
}

TEST_F(LocalScreen, UnderDesqviewTheDoorWritesTheBufferItIsGiven)
{
    vpc::Settings settings;
    settings.multitasker = vpc::MultitaskerKind::DesqView;
    boot({}, settings);
    // The multitasker is looked for before init(), since the choice of buffer in phys_init depends
    // on it.
    _mt_init();
    init();
    EXPECT_EQ(phys_buffer, vpc::far_pointer(vpc::DESQVIEW_SHADOW_SEGMENT, 0));
    phys_cputs("in the window");
    EXPECT_EQ(row_of(vpc::video_displayed(), 1, 13), "in the window");
    EXPECT_EQ(row_of(vpc::far_pointer(0xB800, 0), 1, 13), std::string(13, ' '));
}

TEST_F(LocalScreen, WithoutDesqviewTheAdapterIsShown)
{
    init();
    phys_cputs("direct");
    EXPECT_EQ(vpc::video_displayed(), vpc::far_pointer(0xB800, 0));
    EXPECT_EQ(row_of(vpc::video_displayed(), 1, 6), "direct");
}

// ---- Writing: wrapping, scrolling and control characters ----

TEST_F(LocalScreen, LineFeedOnTheBottomRowScrollsTheWindowOnly)
{
    init();
    number_rows();
    // The window ends at row 23, so rows 24 and 25 lie outside it and must keep 'X' and 'Y' while
    // 'B' to 'W' move up by one.
    phys_window(1, 1, 80, 23);
    phys_gotoxy(1, 23);
    phys_putch('\n');
    EXPECT_EQ(row_text(1), std::string(80, 'B'));
    EXPECT_EQ(row_text(22), std::string(80, 'W'));
    EXPECT_EQ(row_text(23), std::string(80, ' '));
    EXPECT_EQ(row_text(24), std::string(80, 'X'));
    EXPECT_EQ(row_text(25), std::string(80, 'Y'));
}

TEST_F(LocalScreen, ScrollingStaysInsideTheWindowsColumns)
{
    init();
    number_rows();
    // Ten columns of rows 3 to 5 form the window. After one scroll these columns of row 3 hold row
    // 4's 'D', and the cells freed in row 5 are blank in the current attribute; the columns on
    // either side do not move.
    phys_window(11, 3, 20, 5);
    phys_setattrib(0x1E);
    phys_scroll_primitive();
    EXPECT_EQ(row_text(3), std::string(10, 'C') + std::string(10, 'D') + std::string(60, 'C'));
    EXPECT_EQ(row_text(5), std::string(10, 'E') + std::string(10, ' ') + std::string(60, 'E'));
    EXPECT_EQ(attribute_at(11, 5), 0x1E);
    EXPECT_EQ(row_text(6), std::string(80, 'F'));
}

TEST_F(LocalScreen, WithScrollingOffTheBottomRowIsWrittenAgainFromItsStart)
{
    init();
    phys_setscroll(0);
    phys_gotoxy(1, 25);
    for (int i = 0; i < 80; ++i)
        phys_putch('a');
    // The 80 letters have filled row 25 and sent the cursor back to column 1 of that same row, so
    // this one replaces the first 'a'. Had the screen scrolled, row 24 would hold the letters.
    phys_putch('Z');
    EXPECT_EQ(row_text(25), "Z" + std::string(79, 'a'));
    EXPECT_EQ(row_text(24), std::string(80, ' '));
}

TEST_F(LocalScreen, StringsWrapAtTheRightEdge)
{
    init();
    phys_cputs((std::string(80, 'a') + "bcdef").c_str());
    EXPECT_EQ(row_text(1), std::string(80, 'a'));
    EXPECT_EQ(row_text(2, 6), "bcdef ");
    EXPECT_EQ(info()[5], 6);
    EXPECT_EQ(info()[6], 2);
    EXPECT_EQ(bios_cursor(), 0x0105);
}

TEST_F(LocalScreen, AStringThatEndsInTheLastColumnContinuesOnTheNextRow)
{
    init();
    phys_window(1, 1, 80, 23);
    phys_gotoxy(1, 23);
    // The wrap happens as soon as the 80th character is written, not when the next one comes. On
    // the window's bottom row that scrolls at once, so the text ends up in row 22 and the cursor
    // waits at the start of an empty row 23.
    phys_cputs(std::string(80, 'z').c_str());
    EXPECT_EQ(row_text(22), std::string(80, 'z'));
    EXPECT_EQ(row_text(23), std::string(80, ' '));
    EXPECT_EQ(info()[5], 1);
    EXPECT_EQ(info()[6], 23);
}

struct ControlCase {
    const char* name;
    const char* text;
    const char* row1; // the first 6 cells of row 1
    const char* row2; // the first 6 cells of row 2
    uint8_t column;   // cursor afterwards, 1-based
    uint8_t row;
};

void PrintTo(const ControlCase& control_case, std::ostream* out)
{
    *out << control_case.name;
}

class ControlCharacters : public LocalScreen, public testing::WithParamInterface<ControlCase> {};

TEST_P(ControlCharacters, AreHandledLikeATeletype)
{
    init();
    phys_cputs(GetParam().text);
    EXPECT_EQ(row_text(1, 6), GetParam().row1);
    EXPECT_EQ(row_text(2, 6), GetParam().row2);
    EXPECT_EQ(info()[5], GetParam().column);
    EXPECT_EQ(info()[6], GetParam().row);
}

// In "ab\ncd" the cursor stands in column 3 when the line feed comes, so 'c' lands in column 3 of
// row 2 and the cursor ends in column 5. In "abc\b\b" it goes from column 4 back to 2, and the
// letters stay.
const ControlCase CONTROL_CASES[] = {
    {"backspace in column 1 does nothing", "\bab", "ab    ", "      ", 3, 1},
    {"backspace moves back without erasing", "abc\b\b", "abc   ", "      ", 2, 1},
    {"carriage return then line feed", "abc\r\nd", "abc   ", "d     ", 2, 2},
    {"line feed keeps the column", "ab\ncd", "ab    ", "  cd  ", 5, 2},
    {"bell writes nothing", "a\ab", "ab    ", "      ", 3, 1},
    {"tab and form feed are glyphs", "\t\f", "\t\f    ", "      ", 3, 1},
};
INSTANTIATE_TEST_SUITE_P(Teletype, ControlCharacters, testing::ValuesIn(CONTROL_CASES));

TEST_F(LocalScreen, BellSoundsThroughDos)
{
    init();
    phys_putch('\a');
    phys_cputs("\a\a");
    EXPECT_EQ(host->bells, 3);
}

TEST_F(LocalScreen, NulIsAGlyphToo)
{
    init();
    phys_putch(0);
    // Start-up left a space (0x20) here, so a zero proves that the character was really written.
    // It has to go through phys_putch, as a C string would end at it.
    EXPECT_EQ(phys_buffer[0], 0);
    EXPECT_EQ(info()[5], 2);
}

TEST_F(LocalScreen, TextTakesTheCurrentAttribute)
{
    init();
    phys_setattrib(0x4F);
    phys_cputs("ab");
    phys_setattrib(0x1E);
    phys_putch('c');
    EXPECT_EQ(attribute_at(1, 1), 0x4F);
    EXPECT_EQ(attribute_at(2, 1), 0x4F);
    EXPECT_EQ(attribute_at(3, 1), 0x1E);
    EXPECT_EQ(attribute_at(4, 1), 0x07);
}

TEST_F(LocalScreen, FormattedTextIsCutAtEightyCharacters)
{
    init();
    phys_window(1, 1, 80, 23);
    // The formatted text would be 201 characters, 200 letters and the digit. The result counts the
    // 80 that were kept, and as these fill row 1, the next call starts in row 2.
    EXPECT_EQ(phys_cprintf("%s%d", std::string(200, 'q').c_str(), 7), 80);
    EXPECT_EQ(row_text(1), std::string(80, 'q'));
    EXPECT_EQ(row_text(2), std::string(80, ' '));
    EXPECT_EQ(phys_cprintf("n=%d", 42), 4);
    EXPECT_EQ(row_text(2, 5), "n=42 ");
}

TEST_F(LocalScreen, ClearFillsTheWindowOnlyAndHomesTheCursor)
{
    init();
    number_rows();
    phys_window(3, 2, 5, 3);
    phys_setattrib(0x70);
    phys_gotoxy(2, 2);
    phys_clrscr();
    EXPECT_EQ(row_text(1, 6), "AAAAAA");
    EXPECT_EQ(row_text(2, 6), "BB   B");
    EXPECT_EQ(row_text(3, 6), "CC   C");
    EXPECT_EQ(row_text(4, 6), "DDDDDD");
    EXPECT_EQ(attribute_at(3, 2), 0x70);
    EXPECT_EQ(attribute_at(6, 2), 0x07);
    // Home is the window's own corner, column 3, row 2, which the BIOS counts as 0x0102.
    EXPECT_EQ(bios_cursor(), 0x0102);
}

// ---- Window and cursor ----

TEST_F(LocalScreen, WindowKeepsTheCursorClampedToItsSize)
{
    init();
    phys_gotoxy(30, 10);
    // The new window is two rows high, so the cursor's row 10 becomes 2 while column 30 still
    // fits. On the screen that is row 24 + 2 - 1 = 25.
    phys_window(1, 24, 80, 25);
    EXPECT_EQ(info(), (std::vector<uint8_t>{1, 24, 80, 25, 7, 30, 2}));
    EXPECT_EQ(bios_cursor(), 0x181D); // screen row 25, column 30
}

TEST_F(LocalScreen, GotoIsRelativeToTheWindowAndClamped)
{
    init();
    phys_window(11, 6, 20, 10);
    // The window starts at column 11, row 6, so (3, 2) is screen column 13, row 7, or 0x060C from
    // 0. The later (99, 99) is held at the last cell, (10, 5), and (0, 0) at the first.
    phys_gotoxy(3, 2);
    EXPECT_EQ(bios_cursor(), 0x060C);
    phys_gotoxy(99, 99);
    EXPECT_EQ(bios_cursor(), 0x0913);
    phys_gotoxy(0, 0);
    EXPECT_EQ(bios_cursor(), 0x050A);
}

TEST_F(LocalScreen, WhileShownTheBiosCursorIsTheDoorsCursor)
{
    init();
    phys_window(1, 1, 80, 23);
    video(0x0200, 0, 0, 0x040A); // someone else moved it to row 5, column 11
    phys_putch('X');
    EXPECT_EQ(row_text(5, 12), "          X ");
    phys_cursor(0);
    // With the cursor hidden the door goes by the position it remembers, so this move to the
    // corner has no effect and 'Y' follows 'X' in row 5.
    video(0x0200, 0, 0, 0x0000);
    phys_putch('Y');
    EXPECT_EQ(row_text(5, 13), "          XY ");
}

TEST_F(LocalScreen, ABiosCursorOutsideTheWindowComesBackInsideIt)
{
    init();
    phys_window(1, 1, 80, 23);
    video(0x0200, 0, 0, 0x1800); // row 25, below the window
    phys_putch('E');
    EXPECT_EQ(row_text(23, 2), "E ");
}

TEST_F(LocalScreen, HidingSetsTheShapeBitAndParksTheCursorOffTheScreen)
{
    init();
    phys_gotoxy(5, 5);
    phys_cursor(0);
    EXPECT_EQ(bios_shape(), 0x2607);
    // Both numbers are one past the last valid ones, 24 and 79, which puts the cursor out of
    // sight.
    EXPECT_EQ(bios_cursor(), 0x1950); // row 25, column 80, 0-based
    phys_cursor(1);
    EXPECT_EQ(bios_shape(), 0x0607);
    EXPECT_EQ(bios_cursor(), 0x0404);
}

TEST_F(LocalScreen, HidingTwiceWritesTheShapeOnce)
{
    init();
    phys_cursor(0);
    // A different shape is planted between the two calls. A second hide that wrote the shape again
    // would overwrite it.
    video(0x0100, 0, 0x0B0C);
    phys_cursor(0);
    EXPECT_EQ(bios_shape(), 0x0B0C);
}

TEST_F(LocalScreen, TextInformationIsOneBased)
{
    init();
    phys_window(2, 3, 40, 20);
    phys_setattrib(0x1F);
    phys_gotoxy(4, 5);
    // The first four numbers are screen positions, but the last two are relative to the window:
    // (4, 5) here is screen column 5, row 7.
    EXPECT_EQ(info(), (std::vector<uint8_t>{2, 3, 40, 20, 0x1F, 4, 5}));
}

TEST_F(LocalScreen, AWindowIsKeptOnTheScreen)
{
    init();
    // The right edge is cut to 80 and the bottom raised to the top edge, leaving one row of 11
    // columns. With scrolling off, the 30 letters go round within that row and nothing reaches row
    // 21.
    phys_window(70, 20, 200, 0);
    EXPECT_EQ(info()[2], 80);
    EXPECT_EQ(info()[3], 20);
    phys_setscroll(0);
    phys_cputs(std::string(30, 'w').c_str());
    EXPECT_EQ(row_text(20).substr(69), std::string(11, 'w'));
    EXPECT_EQ(row_text(21), std::string(80, ' '));
}

// ---- Blocks ----

TEST_F(LocalScreen, GetTextAndPutTextAreRelativeToTheWindow)
{
    init();
    number_rows();
    phys_window(1, 11, 80, 20);
    uint8_t block[3 * 2 * 2];
    EXPECT_EQ(phys_gettext(2, 1, 4, 2, block), 1);
    EXPECT_EQ(block[0], 'K');
    EXPECT_EQ(block[1], 0x07);
    EXPECT_EQ(block[6], 'L');
    block[0] = '1';
    block[10] = '6';
    // Window row 11 is one below this ten-row window, yet it is written, to screen row 21. Blocks
    // take their origin from the window but are not clipped to it.
    EXPECT_EQ(phys_puttext(1, 10, 3, 11, block), 1);
    EXPECT_EQ(row_text(20, 4), "1KKT");
    EXPECT_EQ(row_text(21, 4), "LL6U");
}

TEST_F(LocalScreen, BlockCellsOffTheScreenAreSkipped)
{
    init();
    number_rows();
    // Columns 76 to 85 by rows 24 to 26, two bytes a cell. The 0xEE filler shows which cells the
    // copy left alone: a cell off the screen keeps its place in the block, so the ones after it do
    // not shift.
    std::vector<uint8_t> block(10 * 3 * 2, 0xEE);
    phys_gettext(76, 24, 85, 26, block.data());
    EXPECT_EQ(block[0], 'X');
    EXPECT_EQ(block[(0 * 10 + 5) * 2], 0xEE); // column 81
    EXPECT_EQ(block[(2 * 10 + 0) * 2], 0xEE); // row 26
    std::fill(block.begin(), block.end(), '#');
    phys_puttext(76, 24, 85, 26, block.data());
    EXPECT_EQ(row_text(25).substr(75), "#####");
    EXPECT_EQ(row_of(phys_buffer + 4000, 1, 5), std::string(5, ' ')); // the next page
}

TEST_F(LocalScreen, MoveTextMovesRowsUp)
{
    init();
    number_rows();
    // The 19 rows 5 to 23 go to rows 1 to 19. This is a copy: source rows that the destination
    // does not cover, such as row 20, keep their text.
    EXPECT_EQ(phys_movetext(1, 5, 80, 23, 1, 1), 1);
    EXPECT_EQ(row_text(1), std::string(80, 'E'));
    EXPECT_EQ(row_text(19), std::string(80, 'W'));
    EXPECT_EQ(row_text(20), std::string(80, 'T'));
    EXPECT_EQ(row_text(24), std::string(80, 'X'));
}

TEST_F(LocalScreen, MoveTextMayOverlapDownwards)
{
    init();
    number_rows();
    // Source and destination share rows 2 and 3. Copying straight from the top would carry 'A' all
    // the way down, so 'C' in row 4 shows that the overlap was handled.
    EXPECT_EQ(phys_movetext(1, 1, 80, 3, 1, 2), 1);
    EXPECT_EQ(row_text(1), std::string(80, 'A'));
    EXPECT_EQ(row_text(2), std::string(80, 'A'));
    EXPECT_EQ(row_text(4), std::string(80, 'C'));
}

struct MoveCase {
    uint8_t left, top, right, bottom, destleft, desttop;
};

TEST_F(LocalScreen, MoveTextRefusesCoordinatesOutsideTheWindow)
{
    init();
    number_rows();
    phys_window(1, 1, 80, 23);
    // Each case breaks one rule: a left or top of 0, a right edge past column 80, a bottom below
    // the 23-row window, a destination past either edge or at column 0, and a right edge left of
    // the left one.
    const MoveCase cases[] = {
        {0, 1, 10, 2, 1, 1},  {1, 0, 10, 2, 1, 1},  {1, 1, 81, 2, 1, 1}, {1, 1, 10, 24, 1, 1},
        {1, 1, 10, 2, 81, 1}, {1, 1, 10, 2, 1, 24}, {1, 1, 10, 2, 0, 1}, {5, 1, 4, 2, 1, 1},
    };
    for (const MoveCase& c : cases) {
        // The coordinates are bytes, which a stream would print as characters, hence the casts to
        // int.
        SCOPED_TRACE(testing::Message()
                     << int(c.left) << "," << int(c.top) << " " << int(c.right) << ","
                     << int(c.bottom) << " to " << int(c.destleft) << "," << int(c.desttop));
        EXPECT_EQ(phys_movetext(c.left, c.top, c.right, c.bottom, c.destleft, c.desttop), 0);
    }
    EXPECT_EQ(row_text(1), std::string(80, 'A'));
}

TEST_F(LocalScreen, MoveTextWithoutMemoryLeavesTheScreenAlone)
{
    init();
    number_rows();
    // Taken only after the screen is set up, so the shortage hits the move alone. The memory is
    // given back when the test's scope ends.
    FarHeapExhausted exhausted;
    EXPECT_EQ(phys_movetext(1, 5, 80, 23, 1, 1), 0);
    EXPECT_EQ(row_text(1), std::string(80, 'A'));
}

// ---- Boxes ----

std::string cp437(std::initializer_list<int> bytes)
{
    std::string text;
    for (int b : bytes)
        text += char(b);
    return text;
}

std::string repeated(int byte, int count)
{
    return std::string(size_t(count), char(byte));
}

TEST_F(LocalScreen, BoxHasAFrameAndACentredTitle)
{
    init();
    // The box is 20 columns wide, 18 inside the frame. The six letters leave 12, six on each side,
    // so the title covers columns 18 to 23, where its own attribute applies.
    void* saved = phys_createwin(11, 5, 30, 8, 0x1F, "Lintel", 0x1E);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(row_text(5).substr(10, 20),
              "\xD6" + repeated(0xC4, 6) + "Lintel" + repeated(0xC4, 6) + "\xB7");
    EXPECT_EQ(row_text(6).substr(10, 20), "\xBA" + std::string(18, ' ') + "\xBA");
    EXPECT_EQ(row_text(7).substr(10, 20), "\xBA" + std::string(18, ' ') + "\xBA");
    EXPECT_EQ(row_text(8).substr(10, 20), "\xD3" + repeated(0xC4, 18) + "\xBD");
    EXPECT_EQ(attribute_at(11, 5), 0x1F);
    EXPECT_EQ(attribute_at(17, 5), 0x1F);
    EXPECT_EQ(attribute_at(18, 5), 0x1E);
    EXPECT_EQ(attribute_at(23, 5), 0x1E);
    EXPECT_EQ(attribute_at(24, 5), 0x1F);
    EXPECT_EQ(attribute_at(20, 6), 0x1F);
    EXPECT_EQ(row_text(9), std::string(80, ' '));
    EXPECT_EQ(row_text(5).substr(30), std::string(50, ' '));
    phys_delwin(11, 5, 30, 8, saved);
}

TEST_F(LocalScreen, BoxWithAnOddPaddingPutsTheExtraLineOnTheRight)
{
    init();
    phys_createwin(1, 1, 10, 3, 0x07, "abc", 0x07);
    // Eight inner columns less three letters leave five: two lines go left and three right. The
    // bytes come from a list because in a literal the hex escape before "abc" would take those
    // letters as further digits.
    EXPECT_EQ(row_text(1, 10), cp437({0xD6, 0xC4, 0xC4}) + "abc" + cp437({0xC4, 0xC4, 0xC4, 0xB7}));
}

TEST_F(LocalScreen, BoxWithoutTitleHasAPlainTopEdge)
{
    init();
    phys_createwin(1, 1, 20, 3, 0x19, "", 0x19);
    EXPECT_EQ(row_text(1, 20), "\xD6" + repeated(0xC4, 18) + "\xB7");
}

TEST_F(LocalScreen, BoxTitleIsCutToTheFrame)
{
    init();
    phys_createwin(1, 1, 8, 3, 0x07, "much too long", 0x07);
    // A box of eight columns has room for six letters between its corners, so the title stops
    // after "much t" and the right corner stays whole.
    EXPECT_EQ(row_text(1, 9), "\xD6much t\xB7 ");
    EXPECT_EQ(row_text(2, 9), "\xBA      \xBA ");
}

TEST_F(LocalScreen, DeletingABoxPutsBackWhatWasUnderIt)
{
    init();
    number_rows();
    phys_setattrib(0x4E);
    void* saved = phys_createwin(30, 10, 50, 14, 0x19, "Box", 0x19);
    ASSERT_NE(saved, nullptr);
    phys_delwin(30, 10, 50, 14, saved);
    for (int row = 1; row <= 25; ++row)
        EXPECT_EQ(row_text(row), std::string(80, char('A' + row - 1)));
    // The current attribute is 0x4E, so finding 0x07 inside the former box shows that attributes
    // come back from the saved cells too.
    EXPECT_EQ(attribute_at(40, 12), 0x07);
}

TEST_F(LocalScreen, BoxWithoutMemoryIsNotDrawn)
{
    init();
    number_rows();
    FarHeapExhausted exhausted;
    EXPECT_EQ(phys_createwin(30, 10, 50, 14, 0x19, "Box", 0x19), nullptr);
    EXPECT_EQ(row_text(10), std::string(80, 'J'));
}

TEST_F(LocalScreen, BoxWiderThanTheScreenIsRefused)
{
    init();
    number_rows();
    EXPECT_EQ(phys_createwin(1, 1, 81, 3, 0x19, "", 0x19), nullptr);
    EXPECT_EQ(phys_createwin(5, 1, 4, 3, 0x19, "", 0x19), nullptr);
    EXPECT_EQ(row_text(1), std::string(80, 'A'));
}

TEST_F(LocalScreen, BoxOfTheFullWidthFits)
{
    init();
    void* saved = phys_createwin(1, 1, 80, 3, 0x07, "", 0x07);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(row_text(2), "\xBA" + std::string(78, ' ') + "\xBA");
    EXPECT_EQ(row_text(3), "\xD3" + repeated(0xC4, 78) + "\xBD");
}

// ---- The BIOS underneath ----

TEST_F(LocalScreen, BiosReportsModeColumnsAndPage)
{
    vpc::Regs r = video(0x0F00);
    EXPECT_EQ(r.al(), 3);
    EXPECT_EQ(r.ah(), 80);
    EXPECT_EQ(r.bx >> 8, 0);
    video(0x0083); // bit 7: keep video memory, and 0Fh reports the bit back
    EXPECT_EQ(video(0x0F00).al(), 0x83);
    video(0x0001);
    EXPECT_EQ(video(0x0F00).ah(), 40);
    video(0x0003);
    // Selecting a page that does not exist leaves the current one in place, so BH still reads 0.
    video(0x0509); // there is no page 9
    EXPECT_EQ(video(0x0F00).bx >> 8, 0);
}

TEST_F(LocalScreen, EachPageKeepsItsOwnCursor)
{
    video(0x0200, 0x0100, 0, 0x0A05);
    video(0x0200, 0x0000, 0, 0x0102);
    EXPECT_EQ(bios_cursor(1), 0x0A05);
    EXPECT_EQ(bios_cursor(0), 0x0102);
    // Setting a mode, even the one already in use, sends the cursor of page 1 back to the origin,
    // although page 0 is the one displayed.
    video(0x0000 | 3);
    EXPECT_EQ(bios_cursor(1), 0x0000);
}

TEST_F(LocalScreen, AModeWithoutTextShowsABlankScreen)
{
    // The text memory is filled before the mode changes, so the blank row shows that a graphics
    // mode does not let these leftovers through.
    std::memset(vpc::far_pointer(0xB800, 0), 'x', 4000);
    video(0x0013);
    EXPECT_EQ(row_of(vpc::video_displayed(), 1), std::string(80, ' '));
}

TEST_F(LocalScreen, DesqviewsBufferIsShownOnlyOnceItWasAskedFor)
{
    vpc::Settings settings;
    settings.multitasker = vpc::MultitaskerKind::DesqView;
    boot({}, settings);
    // The strings are split after each attribute because 'e' and 'f' are hex digits: written
    // together, the escape would swallow them. Six bytes make three cells.
    std::memcpy(vpc::far_pointer(0xB800, 0),
                "b\x07"
                "e\x07"
                "f\x07",
                6);
    EXPECT_EQ(vpc::video_displayed(), vpc::far_pointer(0xB800, 0));
    vpc::Regs r;
    r.ax = 0x2B02;
    r.cx = 0x4445;
    r.dx = 0x5351;
    // The request is made by hand, without the door's own start-up. The adapter is displayed until
    // this call; afterwards the segment returned in DX is, and "bef" shows that the screen's
    // contents were carried over to it.
    vpc::int86(vpc::DOS_INTERRUPT, r);
    EXPECT_EQ(r.bx, 0x1950);
    EXPECT_EQ(vpc::video_displayed(), vpc::far_pointer(r.dx, 0));
    EXPECT_EQ(row_of(vpc::video_displayed(), 1, 4), "bef ");
}

} // namespace
