// Reading the door's line for the test caller. A Zmodem sender announces itself with "rz\r"
// and then the ZRQINIT hex header, which begins "**", ZDLE (Ctrl-X), "B". Everything before that
// is the door's text. The caller is a terminal program that starts rz when it sees that header,
// which it takes as its cue and does not pass on (rz answers it anyway, with the ZRINIT it
// opens with; given the header too, it would answer twice). From there on the bytes belong to
// rz up to the end of the session: the sender's ZFIN, any repeat of it, and the "OO" ("over and
// out") that the sender writes once rz has answered with its own ZFIN. Whatever the door sends
// after that is text again. rz waits for the "OO" before it ends: a session without it is
// reported as a failure, and so is rz sending its ZFIN again long after it was last given
// anything, which it does only when its wait for the "OO" timed out.
#include "tools/caller_session.h"

#include "tools/child_process.h"
#include "tools/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::string_view ZMODEM_START = "**\x18"
                                          "B";
constexpr std::string_view RECEIVER_COMMAND = "rz\r";
constexpr char HEX_HEADER_END = '\x8a'; // a hex header ends in CR and LF, the LF's top bit set
// ZFIN as a hex header: type 08, four zero position bytes, its CRC-16 and the line end.
constexpr std::string_view FINISH_HEADER = "**\x18"
                                           "B0800000000022d\r\x8a";
constexpr char OVER_AND_OUT = 'O';
constexpr size_t OVER_AND_OUT_LENGTH = 2;
constexpr std::chrono::milliseconds SETTLE_TIME{300}; // quiet line after a transfer
// rz waits 10 s for the "OO"; a ZFIN it sends again half that time after it was last given
// anything is the end of such a wait, not an answer.
constexpr std::chrono::seconds RECEIVER_WAITED{5};
constexpr int POLL_SLICE_MS = 100;
constexpr int LINE_WRITE_TIMEOUT_MS = 10'000;
constexpr size_t READ_CHUNK = 4096;
constexpr char ESCAPE = '\x1b';

// How many bytes at the end of `bytes` could be the first part of `pattern`.
size_t partial_length(std::string_view bytes, std::string_view pattern)
{
    for (size_t length = std::min(bytes.size(), pattern.size() - 1); length > 0; --length)
        if (bytes.ends_with(pattern.substr(0, length)))
            return length;
    return 0;
}

// Length of the ANSI control sequence (ESC [ ... final byte) at the start of `text`, or 0.
size_t ansi_sequence_length(std::string_view text)
{
    if (text.size() < 2 || text[0] != ESCAPE || text[1] != '[')
        return 0;
    for (size_t i = 2; i < text.size(); ++i)
        if (text[i] >= '@' && text[i] <= '~')
            return i + 1;
    return text.size();
}

void show(const char* label, std::string_view text)
{
    std::printf("%s%s\n", label, printable(text).c_str());
    std::fflush(stdout);
}

// Lines that hold nothing visible (colour changes, blank lines) are not shown.
void show_door_line(std::string line)
{
    std::erase(line, '\r');
    if (!printable(line).empty())
        show("door: ", line);
}

} // namespace

PatternWatch::PatternWatch(std::string_view pattern) : pattern_(pattern) {}

size_t PatternWatch::find_end(std::string_view bytes)
{
    const std::string window = tail_ + std::string(bytes);
    const size_t found = window.find(pattern_);
    if (found == std::string::npos) {
        tail_ = window.substr(window.size() - partial_length(window, pattern_));
        return std::string::npos;
    }
    const size_t carried = tail_.size();
    tail_.clear();
    return found + pattern_.size() - carried;
}

std::string printable(std::string_view text)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (const size_t skip = ansi_sequence_length(text.substr(i))) {
            i += skip - 1;
        } else if (c == '\r' || c == '\n') {
            result += c == '\r' ? "\\r" : "\\n";
        } else if (c < ' ' || c == 0x7f) {
            char escaped[8] = {};
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            result += escaped;
        } else {
            result += char(c);
        }
    }
    return result;
}

CallerSession::CallerSession(CallerLine& line, std::string into_dir, int timeout_seconds)
    : line_(line), into_dir_(std::move(into_dir)), timeout_(timeout_seconds)
{
}

bool CallerSession::expect(const std::string& text)
{
    const bool seen = run_until([&] { return (seen_ + held_).find(text) != std::string::npos; },
                                "'" + printable(text) + "'");
    if (seen) {
        const size_t end = (seen_ + held_).find(text) + text.size();
        seen_.erase(0, std::min(end, seen_.size()));
        show("seen: ", text);
    }
    return seen;
}

bool CallerSession::send(const std::string& bytes)
{
    if (!write_to_door(bytes)) {
        fail("cannot send '" + printable(bytes) + "' to the door");
        return false;
    }
    show("sent: ", bytes);
    return true;
}

bool CallerSession::receive(int file_count)
{
    const bool received = receive_files(file_count);
    if (received)
        settle();
    return received;
}

bool CallerSession::receive_files(int file_count)
{
    const size_t wanted = files_claimed_ + size_t(file_count);
    const bool received = run_until([&] { return files_.size() >= wanted && !receiver_; },
                                    std::to_string(file_count) + " file(s) by Zmodem");
    files_claimed_ = received ? wanted : files_claimed_;
    return received;
}

// A browser shows what it received before its user asks for more, and the door throws away
// whatever the caller typed while a transfer was ending: so after a transfer the caller waits
// until the line has been quiet for a moment.
void CallerSession::settle()
{
    const Clock::time_point give_up = Clock::now() + timeout_;
    Clock::time_point quiet_until = Clock::now() + SETTLE_TIME;
    while (failure_.empty() && Clock::now() < quiet_until && Clock::now() < give_up &&
           !door_gone()) {
        Clock::time_point slice_end = quiet_until;
        if (pump(slice_end))
            quiet_until = Clock::now() + SETTLE_TIME;
    }
}

bool CallerSession::wait_exit()
{
    if (!run_until([&] { return door_gone(); }, "the door to end"))
        return false;
    Clock::time_point deadline = Clock::now() + timeout_;
    while (!line_closed_ && pump(deadline)) {
    }
    flush_text();
    if (const std::optional<int> status = line_.door_status())
        std::printf("door %s\n", describe_exit(*status).c_str());
    else
        std::printf("the door hung up\n");
    return true;
}

void CallerSession::flush_text()
{
    show_door_line(partial_line_);
    partial_line_.clear();
}

bool CallerSession::write_to_door(std::string_view bytes)
{
    return write_all(line_.fd(), telnet_ ? telnet_codec_.escape(bytes) : std::string(bytes),
                     LINE_WRITE_TIMEOUT_MS);
}

void CallerSession::fail(const std::string& reason)
{
    if (failure_.empty())
        failure_ = reason;
}

bool CallerSession::door_gone()
{
    return line_closed_ || line_.door_status().has_value();
}

bool CallerSession::run_until(const std::function<bool()>& done, const std::string& waiting_for)
{
    Clock::time_point deadline = Clock::now() + timeout_;
    while (failure_.empty() && !done()) {
        if (Clock::now() >= deadline) {
            fail("timed out after " + std::to_string(timeout_.count()) + " s waiting for " +
                 waiting_for);
            break;
        }
        if (!pump(deadline) && door_gone() && !done())
            note_door_gone(waiting_for);
    }
    return failure_.empty();
}

// rz may still be finishing when the door has already ended: the sender's last bytes are on
// their way to rz. Ending rz's input lets it finish with what it has, or fail at once.
void CallerSession::note_door_gone(const std::string& waiting_for)
{
    if (receiver_)
        receiver_->end_input();
    else
        fail("the door ended while waiting for " + waiting_for);
}

// One round of waiting on the line and rz; true when anything moved. A transfer in progress
// pushes the deadline on, so only a stalled transfer times out.
bool CallerSession::pump(Clock::time_point& deadline)
{
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd waiting[2] = {{line_closed_ ? -1 : line_.fd(), POLLIN, 0},
                         {receiver_ ? receiver_->output_fd() : -1, POLLIN, 0}};
    const int slice = int(std::clamp<long long>(remaining.count(), 0, POLL_SLICE_MS));
    if (poll(waiting, 2, slice) <= 0)
        return false;
    const bool from_line = waiting[0].revents != 0 && read_line();
    const bool from_receiver = waiting[1].revents != 0 && relay_receiver_output(deadline);
    if (receiver_ && (from_line || from_receiver))
        deadline = Clock::now() + timeout_;
    return from_line || from_receiver;
}

bool CallerSession::read_line()
{
    char chunk[READ_CHUNK];
    const ssize_t count = read(line_.fd(), chunk, sizeof chunk);
    if (count > 0) {
        const std::string_view bytes(chunk, size_t(count));
        if (telnet_) {
            take_line_bytes(telnet_codec_.decode(bytes));
            if (const std::string answers = telnet_codec_.take_answers();
                !answers.empty() && !write_all(line_.fd(), answers, LINE_WRITE_TIMEOUT_MS))
                fail("cannot answer the door's telnet negotiation");
        } else
            take_line_bytes(bytes);
        return true;
    }
    if (count == 0 || (errno != EAGAIN && errno != EINTR))
        line_closed_ = true;
    return false;
}

bool CallerSession::relay_receiver_output(Clock::time_point& deadline)
{
    std::string bytes;
    const bool still_open = receiver_->read_output(bytes);
    if (!bytes.empty() && !write_to_door(bytes))
        fail("cannot relay rz's answer to the door");
    watch_receiver_finish(bytes);
    if (!still_open) {
        end_transfer();
        deadline = Clock::now() + timeout_;
    }
    return true;
}

// rz's ZFIN comes in answer to the sender's, and again for a repeat of it; or when no "OO"
// has come within rz's wait.
void CallerSession::watch_receiver_finish(std::string_view bytes)
{
    for (size_t end; (end = receiver_finished_.find_end(bytes)) != std::string::npos;
         bytes.remove_prefix(end)) {
        if (Clock::now() - last_delivered_at_ >= RECEIVER_WAITED) {
            fail("rz timed out waiting for the sender's closing \"OO\"");
            receiver_->end_input();
        }
    }
}

void CallerSession::deliver_to_receiver(std::string_view bytes)
{
    if (session_over_) {
        after_transfer_ += bytes;
        return;
    }
    if (taking_cue_) {
        const size_t cue_end = bytes.find(HEX_HEADER_END);
        taking_cue_ = cue_end == std::string_view::npos;
        bytes.remove_prefix(taking_cue_ ? bytes.size() : cue_end + 1);
    }
    if (!sender_finished_at_) {
        const size_t end = sender_finished_.find_end(bytes);
        hand_to_receiver(bytes.substr(0, end));
        if (end == std::string::npos)
            return;
        sender_finished_at_ = Clock::now();
        bytes.remove_prefix(end);
    }
    closing_ += bytes;
    take_closing();
}

void CallerSession::hand_to_receiver(std::string_view bytes)
{
    if (bytes.empty())
        return;
    receiver_->deliver(bytes);
    last_delivered_at_ = Clock::now();
}

// After the sender's ZFIN: a repeat of it and the two bytes of "OO" are still rz's; anything
// else is the door's text again.
void CallerSession::take_closing()
{
    while (!closing_.empty() && !session_over_) {
        if (closing_.starts_with(FINISH_HEADER)) {
            hand_to_receiver(FINISH_HEADER);
            closing_.erase(0, FINISH_HEADER.size());
        } else if (FINISH_HEADER.starts_with(closing_)) {
            return;
        } else if (closing_[0] == OVER_AND_OUT) {
            hand_to_receiver(closing_.substr(0, 1));
            closing_.erase(0, 1);
            session_over_ = ++over_and_out_seen_ == OVER_AND_OUT_LENGTH;
        } else {
            session_over_ = true;
        }
    }
    if (session_over_) {
        after_transfer_ += closing_;
        closing_.clear();
    }
}

void CallerSession::take_line_bytes(std::string_view bytes)
{
    if (receiver_) {
        deliver_to_receiver(bytes);
        return;
    }
    held_ += bytes;
    const size_t start = held_.find(ZMODEM_START);
    if (start != std::string::npos) {
        const std::string rest = held_.substr(start);
        take_text(std::string_view(held_).substr(0, start));
        held_.clear();
        start_transfer(rest);
        return;
    }
    const size_t text_length = held_.size() - partial_length(held_, ZMODEM_START);
    take_text(std::string_view(held_).substr(0, text_length));
    held_.erase(0, text_length);
}

void CallerSession::take_text(std::string_view text)
{
    seen_ += text;
    text_ += text;
    partial_line_ += text;
    for (size_t end = partial_line_.find('\n'); end != std::string::npos;
         end = partial_line_.find('\n')) {
        show_door_line(partial_line_.substr(0, end));
        partial_line_.erase(0, end + 1);
    }
}

void CallerSession::start_transfer(std::string_view first_bytes)
{
    if (partial_line_.ends_with(RECEIVER_COMMAND))
        partial_line_.resize(partial_line_.size() - RECEIVER_COMMAND.size());
    flush_text();
    std::printf("zmodem transfer starting\n");
    std::fflush(stdout);
    std::string error;
    receiver_ = ZmodemReceiver::start(into_dir_, error);
    if (!receiver_) {
        fail("cannot start rz: " + error);
        return;
    }
    sender_finished_ = PatternWatch(FINISH_HEADER);
    receiver_finished_ = PatternWatch(FINISH_HEADER);
    taking_cue_ = true;
    sender_finished_at_.reset();
    last_delivered_at_ = Clock::now();
    closing_.clear();
    over_and_out_seen_ = 0;
    session_over_ = false;
    deliver_to_receiver(first_bytes);
}

// How long rz took to end after the sender's ZFIN reached it: at once when the "OO" came.
void CallerSession::report_receiver_end()
{
    if (sender_finished_at_) {
        const std::chrono::duration<double> taken = Clock::now() - *sender_finished_at_;
        std::printf("rz ended %.3f s after the sender's ZFIN, %s\n", taken.count(),
                    over_and_out_seen_ == OVER_AND_OUT_LENGTH ? "\"OO\" received" : "no \"OO\"");
    }
    std::fflush(stdout);
}

void CallerSession::end_transfer()
{
    std::vector<ReceivedFile> received;
    std::string error;
    const bool finished = receiver_->finish(received, error);
    receiver_.reset();
    for (const ReceivedFile& file : received) {
        std::printf("received %s (%lld bytes)\n", file.name.c_str(), file.size_bytes);
        files_.push_back(file);
    }
    report_receiver_end();
    if (!finished)
        fail(error);
    else if (over_and_out_seen_ < OVER_AND_OUT_LENGTH)
        fail("rz ended without the sender's closing \"OO\"");
    const std::string rest = std::move(after_transfer_) + closing_;
    after_transfer_.clear();
    closing_.clear();
    take_line_bytes(rest);
}
