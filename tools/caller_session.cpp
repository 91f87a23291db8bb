// Reading the door's line for the test caller. A Zmodem sender announces itself with "rz\r"
// and then the ZRQINIT hex header, which begins "**", ZDLE (Ctrl-X), "B". Everything before that
// is the door's text; from there on the bytes belong to rz. The session is over once the sender
// has sent ZFIN and rz has answered with its own: rz then only waits for the sender's optional
// "OO" ("over and out"), so its input is closed there and whatever the door sends next is text
// again, even while rz is still winding up. A repeated ZFIN and the "OO" are dropped from it.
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
// ZFIN as a hex header: type 08, four zero position bytes, its CRC-16 and the line end.
constexpr std::string_view FINISH_HEADER = "**\x18"
                                           "B0800000000022d\r\x8a";
constexpr std::string_view SENDER_FINISHED = FINISH_HEADER.substr(0, FINISH_HEADER.size() - 2);
constexpr char OVER_AND_OUT = 'O';
constexpr size_t OVER_AND_OUT_LENGTH = 2;
constexpr std::chrono::milliseconds SETTLE_TIME{300}; // quiet line after a transfer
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

bool PatternWatch::feed(std::string_view bytes)
{
    if (!seen_) {
        const std::string window = tail_ + std::string(bytes);
        seen_ = window.find(pattern_) != std::string::npos;
        tail_ = window.substr(window.size() - partial_length(window, pattern_));
    }
    return seen_;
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
    if (receiver_finished_.feed(bytes) && sender_finished_.seen() && !receiver_input_ended_) {
        receiver_->end_input();
        receiver_input_ended_ = true;
    }
    if (!still_open) {
        end_transfer();
        deadline = Clock::now() + timeout_;
    }
    return true;
}

void CallerSession::deliver_to_receiver(std::string_view bytes)
{
    if (receiver_input_ended_) {
        after_transfer_ += bytes;
        return;
    }
    receiver_->deliver(bytes);
    sender_finished_.feed(bytes);
}

void CallerSession::take_line_bytes(std::string_view bytes)
{
    if (receiver_) {
        deliver_to_receiver(bytes);
        return;
    }
    held_ += bytes;
    if (!drop_session_end())
        return;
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

// A ZFIN that the sender repeated before rz's answer reached it, and its "OO", may follow the
// end of a transfer; they are no part of the door's text, and the repeated ZFIN must not pass
// for the start of another transfer. False while the held bytes may still grow into one.
bool CallerSession::drop_session_end()
{
    while (dropping_session_end_ && !held_.empty()) {
        if (held_.starts_with(FINISH_HEADER)) {
            held_.erase(0, FINISH_HEADER.size());
        } else if (FINISH_HEADER.starts_with(held_)) {
            return false;
        } else if (over_and_out_left_ > 0 && held_[0] == OVER_AND_OUT) {
            held_.erase(0, 1);
            --over_and_out_left_;
        } else {
            dropping_session_end_ = false;
        }
    }
    return true;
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
    sender_finished_ = PatternWatch(SENDER_FINISHED);
    receiver_finished_ = PatternWatch(SENDER_FINISHED);
    receiver_input_ended_ = false;
    deliver_to_receiver(first_bytes);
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
    std::fflush(stdout);
    if (!finished)
        fail(error);
    dropping_session_end_ = true;
    over_and_out_left_ = OVER_AND_OUT_LENGTH;
    const std::string rest = std::move(after_transfer_);
    after_transfer_.clear();
    take_line_bytes(rest);
}
