// Formatted output with colour codes: colour descriptions in words, the raw attribute escape,
// texts without codes, the bounded format buffer, and the capitalisation of names. The colours
// are read back from the local screen of a local session with ANSI.

#include "tests/support/door_test.h"

#include "door/internal.h"
#include "vpc/dos_memory.h"

#include <cstring>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// The fixture opens a local session, and the printing tests send text through od_printf and then
// read characters and attributes back from fixed cells of the screen, or the session's own idea of
// the colour from od_cur_attrib. The description tests skip the screen: they call od_colour_config
// directly and check the attribute it returns and where it left colour_end_pos. Tests change
// settings in od_control only after SetUp has run od_init. The name cases at the end need no
// session.
class ColourCodes : public DoorTest {
protected:
    void SetUp() override
    {
        DoorTest::SetUp();
        boot();
        // Must be set before od_init, which starts the session.
        od_control.od_force_local = 1;
        od_init();
    }

    uint8_t attribute(int column, int row = 1) { return screen_attribute(*host, column, row); }
    std::string row(int number, size_t length)
    {
        return screen_row(*host, number).substr(0, length);
    }
};

// ---- Colour descriptions ----

struct DescriptionCase {
    const char* description;
    uint8_t attribute;
};

// An attribute is the foreground in the low three bits, 0x08 for bright, the background times 16
// and 0x80 for flashing. "blue bright on red flashing" is 0x01 + 0x08 + 0x40 + 0x80 = 0xC9. The
// first colour named is the foreground and a later one the background, the last winning: "red blue
// green" goes from 0x14 to 0x24. Unknown words are skipped, and without a foreground grey (7)
// stands.
TEST_F(ColourCodes, DescriptionsGiveTheirAttributes)
{
    const DescriptionCase cases[] = {
        {"bright blue", 0x09},
        {"flashing bright red", 0x8C},
        {"bright red", 0x0C},
        {"bright white", 0x0F},
        {"bright cyan", 0x0B},
        {"white on blue", 0x17},
        {"grey on brown", 0x67},
        {"red blue green", 0x24},
        {"bright", 0x0F},
        {"flashing", 0x87},
        {"Blue", 0x01},
        {"purple", 0x07},
        {"", 0x07},
        {"  \t yellow\t", 0x06},
        {"BLACK on WHITE", 0x70},
        {"blue bright on red flashing", 0xC9},
        {"magentamagentamagentamagentamagentamagenta", 0x07},
    };
    for (const DescriptionCase& c : cases) {
        std::string text = c.description;
        EXPECT_EQ(od_colour_config(text.data()), c.attribute) << '"' << c.description << '"';
        // With no check character set, parsing runs up to the terminating zero.
        EXPECT_EQ(colour_end_pos, text.data() + text.size());
    }
}

TEST_F(ColourCodes, DescriptionStopsAtTheCheckCharacter)
{
    char text[] = "cyan`rest";
    colour_check_char = '`';
    EXPECT_EQ(od_colour_config(text), 0x03);
    // The end position is the check character itself, not the one after it.
    EXPECT_EQ(colour_end_pos, text + 4);
    // This is a global, so it is put back for whatever parses next.
    colour_check_char = 0;
}

TEST_F(ColourCodes, WordsComeFromTheNamesTable)
{
    // Entry 1 supplies blue and entry 10 the bright bit, so "hell blau" is 0x08 + 0x01.
    // Overwriting an entry also removes its old word, which then counts as unknown.
    std::strcpy(od_control.od_colour_names[1], "BLAU");
    std::strcpy(od_control.od_colour_names[10], "HELL");
    char text[] = "hell blau";
    EXPECT_EQ(od_colour_config(text), 0x09);
    char old[] = "blue";
    EXPECT_EQ(od_colour_config(old), 0x07);
}

TEST_F(ColourCodes, ANameThatFillsItsWholeEntryIsStillCompared)
{
    // Filling the entry leaves no terminating zero, so the comparison has to stop at the entry's
    // size.
    std::memset(od_control.od_colour_names[4], 'R', sizeof od_control.od_colour_names[4]);
    std::string word(33, 'r');
    EXPECT_EQ(od_colour_config(word.data()), 0x04);
}

// ---- od_printf ----

TEST_F(ColourCodes, DescriptionSetsTheColourOfWhatFollows)
{
    od_printf("`bright blue`Hello");
    EXPECT_EQ(row(1, 6), "Hello ");
    EXPECT_EQ(attribute(1), 0x09);
    EXPECT_EQ(attribute(5), 0x09);
    EXPECT_EQ(od_control.od_cur_attrib, 0x09);
    EXPECT_EQ(colour_check_char, 0);
}

TEST_F(ColourCodes, CodesMayComeFromTheArguments)
{
    // Formatting comes first and codes are read from its result, so codes in arguments work like
    // those in the format. %c puts the raw byte 0x1F behind the escape.
    od_printf("a%sb%c%cc", "`bright red`", '@', 0x1F);
    EXPECT_EQ(row(1, 4), "abc ");
    EXPECT_EQ(attribute(1), 0x07);
    EXPECT_EQ(attribute(2), 0x0C);
    EXPECT_EQ(attribute(3), 0x1F);
}

TEST_F(ColourCodes, UnclosedDescriptionEndsTheText)
{
    od_printf("shown`bright red then nothing");
    EXPECT_EQ(row(1, 6), "shown ");
    EXPECT_EQ(od_control.od_cur_attrib, 0x0C);
    EXPECT_EQ(colour_check_char, 0);
}

TEST_F(ColourCodes, TwoDelimitersInARowGiveGrey)
{
    // An empty description gives the default 0x07; it does not keep the bright red before it.
    od_printf("`bright red`x``y");
    EXPECT_EQ(row(1, 3), "xy ");
    EXPECT_EQ(attribute(1), 0x0C);
    EXPECT_EQ(attribute(2), 0x07);
}

struct EscapeCase {
    const char* name;
    std::string text;
    const char* shown;
    // Expected od_cur_attrib after printing; 0x0E means the value set before the case was left
    // alone.
    int believed_after;
};

TEST_F(ColourCodes, EscapeTakesTheNextByteAsTheAttribute)
{
    const EscapeCase cases[] = {
        {"raw attribute", std::string("@\x1F") + "x", "x", 0x1F},
        {"FF changes nothing", std::string("@\xFF") + "x", "x", 0x0E},
        {"escape at the end is dropped", "x@", "x", 0x0E},
        {"attribute at the end", std::string("x@\x1F"), "x", 0x1F},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        od_control.od_cur_attrib = 0x0E;
        phys_clrscr();
        od_printf("%s", c.text.c_str());
        EXPECT_EQ(row(1, 2), std::string(c.shown) + " ");
        EXPECT_EQ(od_control.od_cur_attrib, c.believed_after);
    }
}

TEST_F(ColourCodes, DelimiterWinsWhenBothSettingsAreTheSameCharacter)
{
    od_control.od_colour_char = '`';
    // Were the escape to win, the b would be taken as an attribute and "right white" would be
    // shown.
    od_printf("`bright white`x");
    EXPECT_EQ(row(1, 2), "x ");
    EXPECT_EQ(attribute(1), 0x0F);
}

TEST_F(ColourCodes, WithBothSettingsOffTheTextIsShownLiterally)
{
    od_control.od_colour_char = 0;
    od_control.od_colour_delimiter = 0;
    od_printf("`red`@x");
    EXPECT_EQ(row(1, 8), "`red`@x ");
    EXPECT_EQ(attribute(1), 0x07);
}

TEST_F(ColourCodes, OnlyTheDelimiterOffKeepsTheEscape)
{
    od_control.od_colour_delimiter = 0;
    od_printf("`red`@\x1Fx");
    EXPECT_EQ(row(1, 7), "`red`x ");
    EXPECT_EQ(attribute(6), 0x1F);
}

TEST_F(ColourCodes, ALongRunAfterACodeIsShownWhole)
{
    std::string run(300, 'r');
    od_printf("`bright cyan`%s", run.c_str());
    // 300 characters fill three rows of 80 and 60 columns of the fourth, so column 61 must be
    // blank.
    EXPECT_EQ(row(1, 80), std::string(80, 'r'));
    EXPECT_EQ(row(4, 61), std::string(60, 'r') + " ");
    EXPECT_EQ(attribute(60, 4), 0x0B);
}

TEST_F(ColourCodes, TextWithNoCodeIsShownWithItsControlCharacters)
{
    od_printf("line one\r\nline %d\r\n", 2);
    EXPECT_EQ(row(1, 9), "line one ");
    EXPECT_EQ(row(2, 7), "line 2 ");
}

TEST_F(ColourCodes, FormattedTextIsCutAtTheBufferNotPastIt)
{
    std::string text(700, 'z');
    od_printf("%s", text.c_str());
    int shown = 0;
    for (int r = 1; r <= 23; ++r)
        for (char c : screen_row(*host, r))
            shown += c == 'z';
    // 511 characters and a terminating zero make 512 bytes; the rest of the 700 is dropped.
    EXPECT_EQ(shown, 511);
}

TEST_F(ColourCodes, WithoutMemoryForTheBufferNothingIsShownUntilThereIs)
{
    std::vector<void*> blocks;
    // Each size is taken until refused before it is halved, so no small block is left for the
    // buffer either.
    for (unsigned long size = 0x8000; size >= 16; size /= 2)
        while (void* block = vpc::farmalloc(size))
            blocks.push_back(block);
    od_printf("lost");
    EXPECT_EQ(row(1, 4), "    ");
    EXPECT_EQ(od_control.od_error, 0);
    for (void* block : blocks)
        vpc::farfree(block);
    // The earlier failure is not remembered: printing works again once memory is free.
    od_printf("found");
    EXPECT_EQ(row(1, 5), "found");
}

// A program hook that prints from inside the kernel pass that an outer od_printf runs gets a
// buffer of its own: the outer text goes on as it was formatted, its colours with it.
TEST_F(ColourCodes, AHookPrintingDuringAnOuterPrintfLeavesItsTextAlone)
{
    static bool printed;
    printed = false;
    od_control.od_ker_exec = [] {
        if (!printed) {
            // Set before printing, so that a kernel pass run by the inner od_printf does not print
            // again.
            printed = true;
            od_printf("`bright red`inner");
        }
    };
    od_printf("`bright blue`Hello `bright green`World");
    od_control.od_ker_exec = nullptr;
    // The hook runs before any outer text is out, so "inner" takes columns 1 to 5, Hello starts at
    // 6 and World at 12.
    EXPECT_EQ(row(1, 16), "innerHello World");
    EXPECT_EQ(attribute(1), 0x0C);
    EXPECT_EQ(attribute(6), 0x09);
    EXPECT_EQ(attribute(12), 0x0A);
    EXPECT_EQ(colour_check_char, 0);
}

TEST_F(ColourCodes, ColoursForAPlainTextCallerAreDroppedButTheTextGoesOn)
{
    od_control.user_ansi = 0;
    od_printf("`bright red`plain");
    EXPECT_EQ(row(1, 5), "plain");
    EXPECT_EQ(attribute(1), 0x07);
    // The refused colour is reported through od_error, while the text still appears in the old
    // attribute.
    EXPECT_EQ(od_control.od_error, 2);
}

// ---- Names ----

TEST(Names, AreCapitalisedWordByWord)
{
    // Only a space starts a new word, so letters after an apostrophe or hyphen become small. A
    // newline at the end is removed, repeated spaces stay, and bytes above 0x7F pass unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"JOHN Q. PUBLIC\n", "John Q. Public"},
        {"mary  ann", "Mary  Ann"},
        {"", ""},
        {"\n", ""},
        {"o'BRIEN-SMITH", "O'brien-smith"},
        {" leading", " Leading"},
        {"\x8E\x99 ANNA", "\x8E\x99 Anna"},
    };
    for (const auto& [name, expected] : cases) {
        // toname edits in place, so each literal is copied into a writable buffer.
        char text[40];
        std::strcpy(text, name);
        toname(text);
        EXPECT_STREQ(text, expected) << '"' << name << '"';
    }
}

} // namespace
