// Tests of the decoding of terminal key bytes into BIOS key codes: what each terminal family
// sends for each key, sequences split across reads, the escape timeout that tells a lone Esc
// from Alt+key, and unknown sequences that must never leak as typed characters.
#include "vpc/host/key_decoder.h"

#include "vpc/bios_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vpc::host::KeyDecoder;

// Taken from the decoder itself, so the time limits in these tests move along when the timeout is
// changed.
constexpr int64_t TIMEOUT_MS = KeyDecoder::ESCAPE_TIMEOUT_MS;
// Must stay below TIMEOUT_MS: the byte-by-byte test calls expire() before each byte, and a gap as
// long as the timeout would break every multi-byte sequence apart.
constexpr int64_t BYTE_GAP_MS = 10;

using namespace vpc::keys;

// Drains the decoder: take() hands out one key at a time and an empty optional once none is ready,
// so a second call returns only what was decoded in between.
std::vector<uint16_t> take_all(KeyDecoder& decoder)
{
    std::vector<uint16_t> keys;
    while (std::optional<uint16_t> key = decoder.take()) {
        keys.push_back(*key);
    }
    return keys;
}

// Feeds `bytes` as one read at `now_ms` and returns the keys decoded so far.
std::vector<uint16_t> feed(KeyDecoder& decoder, std::string_view bytes, int64_t now_ms = 0)
{
    // All bytes share one time stamp. The cast matters where char is signed: "\xc3" is then
    // negative and becomes 0xC3 again.
    for (char byte : bytes) {
        decoder.feed(static_cast<uint8_t>(byte), now_ms);
    }
    return take_all(decoder);
}

struct KeyCase {
    const char* name;
    // Built from a string literal, so its length stops at the first NUL; a case with a zero byte
    // would need an explicit length.
    std::string_view bytes;
    std::vector<uint16_t> keys;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// KeyCase. Failures then show the name instead of raw escape bytes.
void PrintTo(const KeyCase& key_case, std::ostream* out)
{
    *out << key_case.name;
}

// Every table instantiated on this suite runs through both tests below, once as a single read and
// once byte by byte.
class TerminalKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(TerminalKeys, DecodeToBiosCodesWithNothingLeftPending)
{
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, GetParam().bytes), GetParam().keys);
    // No deadline means no partial sequence is waiting. Input that ends in the middle of a
    // sequence therefore belongs in TIMEOUTS, not in these tables.
    EXPECT_FALSE(decoder.deadline_ms());
}

// A terminal may hand a sequence over in pieces; within the timeout it still is one key.
TEST_P(TerminalKeys, DecodeTheSameWhenEachByteArrivesAlone)
{
    KeyDecoder decoder;
    std::vector<uint16_t> keys;
    int64_t now_ms = 0;
    for (char byte : GetParam().bytes) {
        // Gives the decoder a chance to time out between bytes. The whole sequence may take longer
        // than the timeout, because only the gap since the last byte counts.
        decoder.expire(now_ms);
        const std::vector<uint16_t> decoded = feed(decoder, std::string_view(&byte, 1), now_ms);
        keys.insert(keys.end(), decoded.begin(), decoded.end());
        now_ms += BYTE_GAP_MS;
    }
    EXPECT_EQ(keys, GetParam().keys);
}

// Shift and Ctrl change only the low byte: a, A and Ctrl+A are 0x1E61, 0x1E41 and 0x1E01. Bytes
// 0x08 and 0x7F both become BACKSPACE, so Ctrl+H cannot be told from it.
const KeyCase TYPING[] = {
    {"a", "a", {0x1E61}},
    {"A", "A", {0x1E41}},
    {"z", "z", {0x2C7A}},
    {"q", "q", {0x1071}},
    {"p", "p", {0x1970}},
    {"m", "m", {0x326D}},
    {"1", "1", {0x0231}},
    {"0", "0", {0x0B30}},
    {"exclamation", "!", {0x0221}},
    {"at", "@", {0x0340}},
    {"minus", "-", {0x0C2D}},
    {"plus", "+", {0x0D2B}},
    {"brackets", "[]", {0x1A5B, 0x1B5D}},
    {"semicolon quote", ";'", {0x273B, 0x2827}},
    {"backquote tilde", "`~", {0x2960, 0x297E}},
    {"backslash bar", "\\|", {0x2B5C, 0x2B7C}},
    {"comma dot slash", ",./", {0x332C, 0x342E, 0x352F}},
    {"question", "?", {0x353F}},
    {"space", " ", {0x3920}},
    {"carriage return", "\r", {ENTER}},
    {"line feed", "\n", {ENTER}},
    {"tab", "\t", {0x0F09}},
    {"delete as backspace", "\x7f", {BACKSPACE}},
    {"ctrl h as backspace", "\x08", {BACKSPACE}},
    {"ctrl a", "\x01", {0x1E01}},
    {"ctrl c", "\x03", {0x2E03}},
    {"ctrl z", "\x1a", {0x2C1A}},
    {"ctrl backslash", "\x1c", {0x2B1C}},
    {"word", "Hi!", {0x2348, 0x1769, 0x0221}},
};
INSTANTIATE_TEST_SUITE_P(Typing, TerminalKeys, testing::ValuesIn(TYPING));

// Alt codes have a zero low byte. In the last case each new Esc releases the one before it, and
// the third joins the 'a': ESC, ESC, 0x1E00. An octal escape takes at most three digits, so
// "\0331" is Esc followed by '1'.
const KeyCase ALT_KEYS[] = {
    {"alt c", "\033c", {0x2E00}},
    {"alt h", "\033h", {0x2300}},
    {"alt j", "\033j", {0x2400}},
    {"alt k", "\033k", {0x2500}},
    {"alt l", "\033l", {0x2600}},
    {"alt n", "\033n", {0x3100}},
    {"alt d", "\033d", {0x2000}},
    {"alt shift c", "\033C", {0x2E00}},
    {"alt 1", "\0331", {0x7800}},
    {"alt 0", "\0330", {0x8100}},
    {"alt equals", "\033=", {0x8300}},
    {"esc esc is two escapes", "\033\033\033a", {ESC, ESC, 0x1E00}},
};
INSTANTIATE_TEST_SUITE_P(Alt, TerminalKeys, testing::ValuesIn(ALT_KEYS));

// Several keys are packed into one string, so each sequence must end exactly at its last byte for
// the next to be recognised.
const KeyCase XTERM[] = {
    {"f1 to f4", "\033OP\033OQ\033OR\033OS", {F1, F2, F3, F4}},
    {"f5 to f8", "\033[15~\033[17~\033[18~\033[19~", {F5, F6, F7, F8}},
    {"f9 to f12", "\033[20~\033[21~\033[23~\033[24~", {F9, F10, F11, F12}},
    {"arrows", "\033[A\033[B\033[D\033[C", {UP, DOWN, LEFT, RIGHT}},
    {"application arrows", "\033OA\033OB\033OD\033OC", {UP, DOWN, LEFT, RIGHT}},
    {"home end", "\033[H\033[F\033OH\033OF", {HOME, END, HOME, END}},
    {"editing keys", "\033[2~\033[3~\033[5~\033[6~", {INSERT, DELETE, PAGE_UP, PAGE_DOWN}},
    {"shift tab", "\033[Z", {0x0F00}},
    {"keypad enter", "\033OM", {ENTER}},
};
INSTANTIATE_TEST_SUITE_P(Xterm, TerminalKeys, testing::ValuesIn(XTERM));

const KeyCase TMUX_AND_SCREEN[] = {
    {"f1", "\033OP", {F1}},
    {"f10", "\033[21~", {F10}},
    {"home end", "\033[1~\033[4~", {HOME, END}},
    {"up then letter", "\033[Ax", {UP, 0x2D78}},
};
INSTANTIATE_TEST_SUITE_P(TmuxAndScreen, TerminalKeys, testing::ValuesIn(TMUX_AND_SCREEN));

// F1 to F5 have a second '[', which would end an ordinary control sequence; the decoder has to
// wait for the letter after it.
const KeyCase LINUX_CONSOLE[] = {
    {"f1 to f5", "\033[[A\033[[B\033[[C\033[[D\033[[E", {F1, F2, F3, F4, F5}},
    {"f6", "\033[17~", {F6}},
    {"home end", "\033[1~\033[4~", {HOME, END}},
};
INSTANTIATE_TEST_SUITE_P(LinuxConsole, TerminalKeys, testing::ValuesIn(LINUX_CONSOLE));

const KeyCase RXVT[] = {
    {"f1 to f4", "\033[11~\033[12~\033[13~\033[14~", {F1, F2, F3, F4}},
    {"home end", "\033[7~\033[8~", {HOME, END}},
};
INSTANTIATE_TEST_SUITE_P(Rxvt, TerminalKeys, testing::ValuesIn(RXVT));

// These keys have scan code zero. UTF-8 e acute gives the same 0x82 as the raw code page byte,
// while the euro sign has no code and vanishes. "\303a" is octal because a hex escape would take
// the 'a' as another digit.
const KeyCase EIGHT_BIT[] = {
    {"code page byte", "\x82", {0x0082}},
    {"utf8 e acute", "\xc3\xa9", {0x0082}},
    {"utf8 light shade", "\xe2\x96\x91", {0x00B0}},
    {"utf8 without a code page byte", "\xe2\x82\xacx", {0x2D78}},
    {"broken utf8", "\303a", {0x00C3, 0x1E61}},
};
INSTANTIATE_TEST_SUITE_P(EightBit, TerminalKeys, testing::ValuesIn(EIGHT_BIT));

// Sequences for keys the PC has no code for, and replies the terminal was never asked for:
// swallowed whole, and whatever follows them still arrives.
const KeyCase UNKNOWN_SEQUENCES[] = {
    {"unknown function key", "\033[99~x", {0x2D78}},
    {"ctrl up", "\033[1;5Ax", {0x2D78}},
    {"mouse report", "\033[<0;10;5Mx", {0x2D78}},
    {"unknown ss3 key", "\033Ozx", {0x2D78}},
    {"bracketed paste marks", "\033[200~hi\033[201~", {0x2368, 0x1769}},
    {"sequence cut by enter", "\033[12\r", {ENTER}},
    {"sequence longer than any key", "\033[1;2;3;4;5;6;7;8;9;10;11;12;13~x", {0x2D78}},
    {"shift f1 of older xterms", "\033O2Px", {0x2D78}},
    {"ctrl f4 of konsole", "\033O5Sx", {0x2D78}},
    // Alt with a key that has a character of its own but no Alt code on the PC.
    {"alt space", "\033 x", {0x2D78}},
    {"alt enter", "\033\rx", {0x2D78}},
    {"alt enter as line feed", "\033\nx", {0x2D78}},
    {"alt backspace", "\033\x7fx", {0x2D78}},
    {"alt ctrl h", "\033\x08x", {0x2D78}},
};
// The trailing x proves where swallowing stops: 0x2D78 must come out alone, with no digit or
// letter of the sequence before it.
INSTANTIATE_TEST_SUITE_P(Unknown, TerminalKeys, testing::ValuesIn(UNKNOWN_SEQUENCES));

TEST(AltKeys, EveryLetterGivesItsScanCodeWithoutCharacter)
{
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        SCOPED_TRACE(letter);
        // Keeps the scan code and clears the character: 'c' is 0x2E63, so Alt+C must be 0x2E00.
        const uint16_t scan_code = vpc::host::plain_key(static_cast<uint8_t>(letter)) & 0xFF00;
        KeyDecoder decoder;
        EXPECT_EQ(feed(decoder, std::string{"\033"} + letter), std::vector<uint16_t>{scan_code});
    }
}

TEST(AltKeys, TopRowHasItsOwnScanCodes)
{
    const std::string_view top_row = "1234567890-=";
    for (size_t i = 0; i < top_row.size(); ++i) {
        SCOPED_TRACE(top_row[i]);
        // Scan codes rise by one along the row: '1' at index 0 gives 0x7800, '0' at index 9 gives
        // 0x8100 and '=' at index 11 gives 0x8300.
        EXPECT_EQ(vpc::host::alt_key(static_cast<uint8_t>(top_row[i])), 0x7800 + 0x100 * i);
    }
}

struct TimeoutCase {
    const char* name;
    std::string_view bytes;
    std::vector<uint16_t> before_timeout;
    // Keys released by the timeout; empty when the partial sequence is dropped instead.
    std::vector<uint16_t> after_timeout;
};

void PrintTo(const TimeoutCase& timeout_case, std::ostream* out)
{
    *out << timeout_case.name;
}

class EscapeTimeout : public testing::TestWithParam<TimeoutCase> {};

TEST_P(EscapeTimeout, GivesUpThePartialSequenceOnlyWhenItsTimeHasCome)
{
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, GetParam().bytes), GetParam().before_timeout);
    // The bytes arrive at time 0, so the deadline equals the timeout. One millisecond earlier
    // nothing may come out; at the deadline itself the decoder gives up.
    EXPECT_EQ(decoder.deadline_ms(), TIMEOUT_MS);
    decoder.expire(TIMEOUT_MS - 1);
    EXPECT_EQ(take_all(decoder), std::vector<uint16_t>{});
    decoder.expire(TIMEOUT_MS);
    EXPECT_EQ(take_all(decoder), GetParam().after_timeout);
    EXPECT_FALSE(decoder.deadline_ms());
}

// What a timeout releases depends on the partial input: Esc alone is a key, Esc with one character
// is Alt with it, a cut UTF-8 lead byte is passed on as it is, and a longer control sequence
// yields nothing.
const TimeoutCase TIMEOUTS[] = {
    {"lone esc", "\033", {}, {ESC}},
    {"esc esc", "\033\033", {ESC}, {ESC}},
    // Alt with [ or with a shifted O starts like a control sequence.
    {"alt bracket", "\033[", {}, {0x1A00}},
    {"alt shift o", "\033O", {}, {0x1800}},
    {"cut function key", "\033[1", {}, {}},
    {"cut linux function key", "\033[[", {}, {}},
    {"cut utf8", "\xc3", {}, {0x00C3}},
    {"letter then esc", "x\033", {0x2D78}, {ESC}},
    {"cut sequence longer than any key", "\033[1;2;3;4;5;6;7;8;9;10", {}, {}},
};
INSTANTIATE_TEST_SUITE_P(Partial, EscapeTimeout, testing::ValuesIn(TIMEOUTS));

TEST(EscapeTimeoutClock, CountsFromTheLastByteReceived)
{
    KeyDecoder decoder;
    feed(decoder, "\033", 0);
    feed(decoder, "[", 30);
    EXPECT_EQ(decoder.deadline_ms(), 30 + TIMEOUT_MS);
    // This is 29 ms past the deadline set by the Esc but 1 ms before the one set by '[', so the
    // bytes still join into UP.
    EXPECT_EQ(feed(decoder, "A", 30 + TIMEOUT_MS - 1), std::vector<uint16_t>{UP});
}

// The decoder cannot tell a lone Esc from the start of Alt+key until the next byte comes: a
// letter within the timeout makes it Alt with that letter.
TEST(EscapeTimeoutClock, LetterWithinTheTimeoutMakesAltLetter)
{
    KeyDecoder decoder;
    feed(decoder, "\033", 0);
    decoder.expire(TIMEOUT_MS - 1);
    EXPECT_EQ(feed(decoder, "c", TIMEOUT_MS - 1), std::vector<uint16_t>{0x2E00});
}

TEST(EscapeTimeoutClock, LetterAfterTheTimeoutFollowsAPlainEsc)
{
    KeyDecoder decoder;
    feed(decoder, "\033", 0);
    // Expiring exactly at the deadline releases the Esc first, so the 'c' fed at the same moment
    // is a plain letter, 0x2E63.
    decoder.expire(TIMEOUT_MS);
    EXPECT_EQ(feed(decoder, "c", TIMEOUT_MS), (std::vector<uint16_t>{ESC, 0x2E63}));
}

TEST(EscapeTimeoutClock, DigitsTypedAfterACutLongSequenceAreKept)
{
    KeyDecoder decoder;
    feed(decoder, "\033[1;2;3;4;5;6;7;8;9;10", 0);
    decoder.expire(TIMEOUT_MS);
    // The timeout must also end the swallowing of the long sequence, or these digits would be
    // taken for more of its parameters.
    EXPECT_EQ(feed(decoder, "12", TIMEOUT_MS), (std::vector<uint16_t>{0x0231, 0x0332}));
}

struct TableCase {
    const char* name;
    std::string_view bytes;
    vpc::host::Match match;
};

TEST(SequenceTable, AnswersCompletePartialOrNotMine)
{
    using vpc::host::Match;
    // Complete looks only at the start of the input, so the extra x does not matter. "\033[1"
    // could still become a function key, but the ';' after it rules out every table entry.
    const TableCase cases[] = {
        {"f1", "\033OP", Match::Complete},
        {"f1 with more after it", "\033OPx", Match::Complete},
        {"start of f10", "\033[2", Match::Partial},
        {"esc alone", "\033", Match::Partial},
        {"ctrl up", "\033[1;", Match::NotMine},
        {"letter", "a", Match::NotMine},
    };
    for (const TableCase& table_case : cases) {
        SCOPED_TRACE(table_case.name);
        // Views the literal's characters as bytes without copying them; the literal outlives the
        // call.
        const auto bytes = std::as_bytes(std::span(table_case.bytes));
        const vpc::host::SequenceMatch found = vpc::host::match_sequence(
            {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        EXPECT_EQ(found.match, table_case.match);
    }
}

struct SizeReport {
    const char* name;
    std::string_view bytes;
    std::optional<vpc::host::WindowSize> size;
    std::vector<uint16_t> keys;
};

void PrintTo(const SizeReport& report, std::ostream* out)
{
    *out << report.name;
}

class WindowReports : public testing::TestWithParam<SizeReport> {};

// The console's client says how large the sysop's terminal is with xterm's report of its text
// area; the report is no key, and a malformed or absurd one is swallowed as any unknown
// sequence is, the keys around it kept.
TEST_P(WindowReports, GiveTheTerminalsSizeAndNoKey)
{
    const SizeReport& report = GetParam();
    KeyDecoder decoder;
    EXPECT_EQ(feed(decoder, report.bytes), report.keys);
    const std::optional<vpc::host::WindowSize> size = decoder.take_window_size();
    ASSERT_EQ(size.has_value(), report.size.has_value());
    if (size) {
        EXPECT_EQ(size->rows, report.size->rows);
        EXPECT_EQ(size->columns, report.size->columns);
    }
    EXPECT_FALSE(decoder.take_window_size());
}

const SizeReport SIZE_REPORTS[] = {
    {"80x25", "\033[8;25;80t", vpc::host::WindowSize{25, 80}, {}},
    {"between keys", "a\033[8;50;132tb", vpc::host::WindowSize{50, 132}, {0x1E61, 0x3062}},
    {"the last of two", "\033[8;24;80t\033[8;40;100t", vpc::host::WindowSize{40, 100}, {}},
    {"no columns", "\033[8;25t", std::nullopt, {}},
    {"zero rows", "\033[8;0;80t", std::nullopt, {}},
    {"too large", "\033[8;25;99999t", std::nullopt, {}},
    {"another report", "\033[4;400;640t", std::nullopt, {}},
};
INSTANTIATE_TEST_SUITE_P(Client, WindowReports, testing::ValuesIn(SIZE_REPORTS));

} // namespace
