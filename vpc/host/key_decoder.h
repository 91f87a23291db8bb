// Turns the bytes a terminal sends for the sysop's keystrokes into BIOS key codes (scan code
// in the high byte, character in the low byte), as INT 16h would hand them to the door. A table
// of terminal sequences drives it; it reads no clock, so the caller passes the time of each
// byte and asks it to give up a lone Esc once the escape timeout has passed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace vpc::host {

// The size of the sysop's terminal as its client reports it, in character cells.
struct WindowSize {
    int rows = 0;
    int columns = 0;
};

// xterm's report of its text area (ESC [ 8 ; rows ; columns t) at the front of a run of bytes.
struct WindowReport {
    WindowSize size;
    size_t length = 0; // bytes of the report
};
std::optional<WindowReport> window_report_at(std::span<const uint8_t> bytes);

// How a run of bytes compares with the table of terminal key sequences.
enum class Match { Complete, Partial, NotMine };

// The answer of the sequence table for the bytes at the start of a run.
struct SequenceMatch {
    Match match = Match::NotMine;
    size_t length = 0; // bytes of the complete sequence
    uint16_t key = 0;  // its BIOS key code
};

// Looks `bytes` up in the table of escape sequences terminals send for special keys.
SequenceMatch match_sequence(std::span<const uint8_t> bytes);

// The BIOS key code of a single byte typed on a US keyboard (ESC is the Esc key).
uint16_t plain_key(uint8_t byte);

// The BIOS key code of Alt with the key that types `byte`, if the PC has one.
std::optional<uint16_t> alt_key(uint8_t byte);

class KeyDecoder {
public:
    // How long a terminal may take between the bytes of one sequence.
    static constexpr int64_t ESCAPE_TIMEOUT_MS = 50;

    // Takes one byte received at `now_ms` (any monotonic clock).
    void feed(uint8_t byte, int64_t now_ms);
    // Gives up a pending partial sequence whose timeout has passed at `now_ms`.
    void expire(int64_t now_ms);
    // The next decoded key, oldest first.
    std::optional<uint16_t> take();
    // The time at which a pending partial sequence will be given up, if one is pending.
    std::optional<int64_t> deadline_ms() const;
    // The last size the terminal reported (xterm's CSI 8 ; rows ; columns t) since the last call.
    std::optional<WindowSize> take_window_size();

private:
    // The longest sequence kept whole; longer unknown control sequences are skipped.
    static constexpr size_t MAX_PENDING = 16;

    void drain(bool timed_out);
    void drop_front(size_t count);
    bool skip_long_sequence(uint8_t byte);

    std::array<uint8_t, MAX_PENDING> pending_{};
    size_t pending_length_ = 0;
    bool skipping_ = false;
    int64_t last_byte_ms_ = 0;
    std::deque<uint16_t> keys_;
    std::optional<WindowSize> window_size_;
};

} // namespace vpc::host
