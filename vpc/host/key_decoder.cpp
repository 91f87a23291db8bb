// Key decoding for the sysop's terminal. Bytes collect in a short pending run; each time one
// arrives, the front of the run is decoded as far as it can be: an escape sequence from the
// table, Alt+key as ESC followed by the key, a UTF-8 character mapped to code page 437, or a
// single byte. Control sequences that are not in the table are recognised by their syntax and
// swallowed whole, so a key the PC has no code for never leaks as stray characters.
#include "vpc/host/key_decoder.h"

#include "vpc/bios_keys.h"
#include "vpc/host/cp437.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace vpc::host {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BACKSPACE = 0x08;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t LINE_FEED = 0x0A;
constexpr uint8_t CARRIAGE_RETURN = 0x0D;
constexpr uint8_t DELETE = 0x7F;
constexpr uint8_t FIRST_NON_ASCII = 0x80;

namespace keys = vpc::keys;

struct KeySequence {
    std::string_view bytes;
    uint16_t key;
};

// What xterm, tmux, screen and the Linux console send for the keys that have no character.
// Cursor keys come as CSI or SS3 depending on the cursor key mode the terminal is left in.
constexpr KeySequence KEY_SEQUENCES[] = {
    {"\x1b[A", keys::UP},       {"\x1bOA", keys::UP},         {"\x1b[B", keys::DOWN},
    {"\x1bOB", keys::DOWN},     {"\x1b[C", keys::RIGHT},      {"\x1bOC", keys::RIGHT},
    {"\x1b[D", keys::LEFT},     {"\x1bOD", keys::LEFT},       {"\x1b[H", keys::HOME},
    {"\x1bOH", keys::HOME},     {"\x1b[F", keys::END},        {"\x1bOF", keys::END},
    {"\x1b[1~", keys::HOME},    {"\x1b[4~", keys::END},       {"\x1b[7~", keys::HOME},
    {"\x1b[8~", keys::END},     {"\x1b[2~", keys::INSERT},    {"\x1b[3~", keys::DELETE},
    {"\x1b[5~", keys::PAGE_UP}, {"\x1b[6~", keys::PAGE_DOWN}, {"\x1b[Z", keys::SHIFT_TAB},
    {"\x1bOM", keys::ENTER},    {"\x1bOP", keys::F1},         {"\x1bOQ", keys::F2},
    {"\x1bOR", keys::F3},       {"\x1bOS", keys::F4},         {"\x1b[11~", keys::F1},
    {"\x1b[12~", keys::F2},     {"\x1b[13~", keys::F3},       {"\x1b[14~", keys::F4},
    {"\x1b[[A", keys::F1},      {"\x1b[[B", keys::F2},        {"\x1b[[C", keys::F3},
    {"\x1b[[D", keys::F4},      {"\x1b[[E", keys::F5},        {"\x1b[15~", keys::F5},
    {"\x1b[17~", keys::F6},     {"\x1b[18~", keys::F7},       {"\x1b[19~", keys::F8},
    {"\x1b[20~", keys::F9},     {"\x1b[21~", keys::F10},      {"\x1b[23~", keys::F11},
    {"\x1b[24~", keys::F12},
};

struct KeyRow {
    uint8_t first_scan_code;
    std::string_view plain;
    std::string_view shifted;
};

// The US keyboard, row by row: the scan codes of a row's keys follow one another.
constexpr KeyRow US_KEYBOARD[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", " "},
};

// Alt with a key of the top row (1 to =) has scan codes of its own, 78h to 83h.
constexpr uint8_t FIRST_TOP_ROW_SCAN = 0x02;
constexpr uint8_t LAST_TOP_ROW_SCAN = 0x0D;
constexpr uint8_t ALT_TOP_ROW_OFFSET = 0x76;

struct ControlKey {
    uint8_t byte;
    uint16_t key;
};

// Control bytes that are keys of their own rather than Ctrl with a letter.
constexpr ControlKey CONTROL_KEYS[] = {
    {0x00, keys::CTRL_2},
    {BACKSPACE, keys::BACKSPACE},
    {TAB, keys::TAB},
    {LINE_FEED, keys::ENTER},
    {CARRIAGE_RETURN, keys::ENTER},
    {ESC, keys::ESC},
    {0x1C, 0x2B1C},
    {0x1D, 0x1B1D},
    {0x1E, 0x071E},
    {0x1F, 0x0C1F},
    {DELETE, keys::BACKSPACE},
};

constexpr uint8_t SCAN_CODE_SHIFT = 8;
constexpr uint8_t CTRL_LETTER_BASE = 'a' - 1;

uint16_t bios_key(uint8_t scan_code, uint8_t character)
{
    return uint16_t(scan_code << SCAN_CODE_SHIFT | character);
}

std::optional<uint8_t> scan_code_of(uint8_t character)
{
    for (const KeyRow& row : US_KEYBOARD) {
        for (std::string_view legend : {row.plain, row.shifted}) {
            const size_t index = legend.find(char(character));
            if (index != std::string_view::npos)
                return uint8_t(row.first_scan_code + index);
        }
    }
    return std::nullopt;
}

// One decoding step at the front of the pending bytes.
struct Step {
    size_t length = 0;                   // bytes consumed
    std::optional<uint16_t> key;         // the key they make, none when swallowed
    bool needs_more = false;             // the front is an unfinished sequence
    std::optional<WindowSize> size = {}; // the terminal's size, when they report it
};

Step key_step(size_t length, uint16_t key)
{
    return {length, key, false};
}

Step swallow(size_t length)
{
    return {length, std::nullopt, false};
}

Step more()
{
    return {0, std::nullopt, true};
}

// Alt with a key that types a character of its own but has no Alt code the door could use:
// Alt+Space, Alt+Enter, Alt+Backspace. They are swallowed, never typed as Esc and the key.
bool alt_without_code(uint8_t byte)
{
    return byte == ' ' || byte == CARRIAGE_RETURN || byte == LINE_FEED || byte == BACKSPACE ||
           byte == DELETE;
}

// ESC followed by a key is Alt with that key; ESC followed by anything else is the Esc key,
// and the byte after it starts afresh.
Step alt_step(uint8_t byte)
{
    if (alt_without_code(byte))
        return swallow(2);
    const std::optional<uint16_t> key = alt_key(byte);
    return key ? key_step(2, *key) : key_step(1, keys::ESC);
}

bool opens_control_sequence(uint8_t byte)
{
    return byte == '[' || byte == 'O';
}

bool is_parameter_or_intermediate(uint8_t byte)
{
    return byte >= 0x20 && byte <= 0x3F;
}

bool is_final(uint8_t byte)
{
    return byte >= 0x40 && byte <= 0x7E;
}

enum class Syntax { Incomplete, Complete, Broken };

struct SequenceEnd {
    Syntax syntax = Syntax::Incomplete;
    size_t length = 0; // bytes that belong to the sequence
};

// Where the control sequence at the front of `bytes` ends: ESC [ [ x (the Linux console's
// function keys), or ESC [ or ESC O with parameters and a final byte. Older xterms and
// Konsole send a modified function key as ESC O, the modifier and the key (ESC O 2 P).
SequenceEnd control_sequence_end(std::span<const uint8_t> bytes)
{
    const bool linux_function_key = bytes.size() > 2 && bytes[1] == '[' && bytes[2] == '[';
    if (linux_function_key) {
        constexpr size_t LENGTH = 4;
        if (bytes.size() < LENGTH)
            return {Syntax::Incomplete, bytes.size()};
        const bool printable = bytes[LENGTH - 1] > ' ' && bytes[LENGTH - 1] < DELETE;
        return printable ? SequenceEnd{Syntax::Complete, LENGTH}
                         : SequenceEnd{Syntax::Broken, LENGTH - 1};
    }
    for (size_t i = 2; i < bytes.size(); ++i) {
        if (is_final(bytes[i]))
            return {Syntax::Complete, i + 1};
        if (!is_parameter_or_intermediate(bytes[i]))
            return {Syntax::Broken, i};
    }
    return {Syntax::Incomplete, bytes.size()};
}

constexpr int LARGEST_WINDOW = 1000; // rows or columns a report may give

// A number of cells from a report, from 1 to LARGEST_WINDOW.
std::optional<int> cell_count(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > LARGEST_WINDOW)
        return std::nullopt;
    return value;
}

// xterm's report of its text area, ESC [ 8 ; rows ; columns t, which the console's client
// sends to say how large the sysop's terminal is.
std::optional<WindowSize> window_report(std::span<const uint8_t> sequence)
{
    const std::string_view text(reinterpret_cast<const char*>(sequence.data()), sequence.size());
    constexpr std::string_view OPENING = "\x1b[8;";
    if (!text.starts_with(OPENING) || !text.ends_with('t'))
        return std::nullopt;
    const std::string_view numbers = text.substr(OPENING.size(), text.size() - OPENING.size() - 1);
    const size_t separator = numbers.find(';');
    if (separator == std::string_view::npos)
        return std::nullopt;
    const std::optional<int> rows = cell_count(numbers.substr(0, separator));
    const std::optional<int> columns = cell_count(numbers.substr(separator + 1));
    if (!rows || !columns)
        return std::nullopt;
    return WindowSize{*rows, *columns};
}

Step decode_escape(std::span<const uint8_t> bytes, bool timed_out)
{
    const SequenceMatch found = match_sequence(bytes);
    if (found.match == Match::Complete)
        return key_step(found.length, found.key);
    if (bytes.size() == 1)
        return timed_out ? key_step(1, keys::ESC) : more();
    if (bytes.size() == 2 && (timed_out || !opens_control_sequence(bytes[1])))
        return alt_step(bytes[1]);
    const SequenceEnd end = control_sequence_end(bytes);
    if (end.syntax == Syntax::Incomplete)
        return timed_out ? swallow(bytes.size()) : more();
    Step step = swallow(end.length);
    if (end.syntax == Syntax::Complete)
        step.size = window_report(bytes.first(end.length));
    return step;
}

constexpr uint8_t UTF8_CONTINUATION_MASK = 0xC0;
constexpr uint8_t UTF8_CONTINUATION = 0x80;
constexpr uint8_t UTF8_PAYLOAD_BITS = 6;
constexpr uint8_t UTF8_PAYLOAD_MASK = 0x3F;

struct Utf8Lead {
    uint8_t first;
    uint8_t last;
    size_t length;
    uint8_t value_mask;
};

// Lead bytes of the 2, 3 and 4 byte forms; C0h, C1h and F5h-FFh never start a character.
constexpr Utf8Lead UTF8_LEADS[] = {
    {0xC2, 0xDF, 2, 0x1F},
    {0xE0, 0xEF, 3, 0x0F},
    {0xF0, 0xF4, 4, 0x07},
};

const Utf8Lead* utf8_lead(uint8_t byte)
{
    for (const Utf8Lead& lead : UTF8_LEADS)
        if (byte >= lead.first && byte <= lead.last)
            return &lead;
    return nullptr;
}

// A character typed on a UTF-8 terminal becomes its code page 437 byte; a byte that does not
// start valid UTF-8 is taken as a code page 437 byte as it is.
Step decode_utf8(std::span<const uint8_t> bytes, const Utf8Lead& lead, bool timed_out)
{
    const Step as_is = key_step(1, bytes[0]);
    char32_t code_point = bytes[0] & lead.value_mask;
    for (size_t i = 1; i < lead.length; ++i) {
        if (i == bytes.size())
            return timed_out ? as_is : more();
        if ((bytes[i] & UTF8_CONTINUATION_MASK) != UTF8_CONTINUATION)
            return as_is;
        code_point = code_point << UTF8_PAYLOAD_BITS | (bytes[i] & UTF8_PAYLOAD_MASK);
    }
    const std::optional<uint8_t> byte = cp437_from_unicode(code_point);
    return byte ? key_step(lead.length, *byte) : swallow(lead.length);
}

Step decode_front(std::span<const uint8_t> bytes, bool timed_out)
{
    if (bytes[0] == ESC)
        return decode_escape(bytes, timed_out);
    if (const Utf8Lead* lead = utf8_lead(bytes[0]))
        return decode_utf8(bytes, *lead, timed_out);
    return key_step(1, plain_key(bytes[0]));
}

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix)
{
    if (bytes.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (bytes[i] != uint8_t(prefix[i]))
            return false;
    return true;
}

bool is_prefix_of(std::span<const uint8_t> bytes, std::string_view sequence)
{
    return bytes.size() < sequence.size() && starts_with(bytes, sequence.substr(0, bytes.size()));
}

} // namespace

std::optional<WindowReport> window_report_at(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 2 || bytes[0] != ESC || bytes[1] != '[')
        return std::nullopt;
    const SequenceEnd end = control_sequence_end(bytes);
    if (end.syntax != Syntax::Complete)
        return std::nullopt;
    const std::optional<WindowSize> size = window_report(bytes.first(end.length));
    if (!size)
        return std::nullopt;
    return WindowReport{*size, end.length};
}

SequenceMatch match_sequence(std::span<const uint8_t> bytes)
{
    SequenceMatch result;
    for (const KeySequence& entry : KEY_SEQUENCES) {
        if (starts_with(bytes, entry.bytes))
            return {Match::Complete, entry.bytes.size(), entry.key};
        if (is_prefix_of(bytes, entry.bytes))
            result.match = Match::Partial;
    }
    return result;
}

uint16_t plain_key(uint8_t byte)
{
    if (byte >= FIRST_NON_ASCII)
        return byte;
    for (const ControlKey& control : CONTROL_KEYS)
        if (control.byte == byte)
            return control.key;
    if (byte < ' ')
        return bios_key(scan_code_of(byte + CTRL_LETTER_BASE).value_or(0), byte);
    return bios_key(scan_code_of(byte).value_or(0), byte);
}

std::optional<uint16_t> alt_key(uint8_t byte)
{
    if (byte <= ' ' || byte >= DELETE)
        return std::nullopt;
    const std::optional<uint8_t> scan_code = scan_code_of(byte);
    if (!scan_code)
        return std::nullopt;
    const bool top_row = *scan_code >= FIRST_TOP_ROW_SCAN && *scan_code <= LAST_TOP_ROW_SCAN;
    return bios_key(top_row ? *scan_code + ALT_TOP_ROW_OFFSET : *scan_code, 0);
}

void KeyDecoder::feed(uint8_t byte, int64_t now_ms)
{
    last_byte_ms_ = now_ms;
    if (skipping_ && skip_long_sequence(byte))
        return;
    pending_[pending_length_++] = byte;
    drain(false);
}

void KeyDecoder::expire(int64_t now_ms)
{
    const std::optional<int64_t> deadline = deadline_ms();
    if (!deadline || now_ms < *deadline)
        return;
    skipping_ = false;
    drain(true);
}

std::optional<uint16_t> KeyDecoder::take()
{
    if (keys_.empty())
        return std::nullopt;
    const uint16_t key = keys_.front();
    keys_.pop_front();
    return key;
}

std::optional<int64_t> KeyDecoder::deadline_ms() const
{
    if (pending_length_ == 0 && !skipping_)
        return std::nullopt;
    return last_byte_ms_ + ESCAPE_TIMEOUT_MS;
}

std::optional<WindowSize> KeyDecoder::take_window_size()
{
    return std::exchange(window_size_, std::nullopt);
}

void KeyDecoder::drain(bool timed_out)
{
    while (pending_length_ > 0) {
        const Step step = decode_front({pending_.data(), pending_length_}, timed_out);
        if (step.needs_more) {
            if (pending_length_ == MAX_PENDING) {
                skipping_ = true;
                pending_length_ = 0;
            }
            return;
        }
        if (step.key)
            keys_.push_back(*step.key);
        if (step.size)
            window_size_ = step.size;
        drop_front(step.length);
    }
}

void KeyDecoder::drop_front(size_t count)
{
    std::copy(pending_.begin() + count, pending_.begin() + pending_length_, pending_.begin());
    pending_length_ -= count;
}

// A control sequence too long for the pending run is not in the table: its remaining
// parameter bytes and its final byte are dropped as they come.
bool KeyDecoder::skip_long_sequence(uint8_t byte)
{
    if (is_parameter_or_intermediate(byte))
        return true;
    skipping_ = false;
    return is_final(byte);
}

} // namespace vpc::host
