// The test caller's conversation with the door: everything the door sends is read here, shown
// as text, searched for what the script expects, and watched for the start of a Zmodem
// transfer, which is then relayed to rz until it ends.
#pragma once

#include "tools/caller_line.h"
#include "tools/caller_telnet.h"
#include "tools/zmodem_receiver.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Watches a stream, read in pieces, for each time a byte pattern appears in it, which may
// straddle two pieces.
class PatternWatch {
public:
    explicit PatternWatch(std::string_view pattern = {});
    // How far into `bytes` the pattern's next appearance ends, or npos; the bytes after that
    // end are fed again to find the one after.
    size_t find_end(std::string_view bytes);

private:
    std::string_view pattern_;
    std::string tail_;
};

class CallerSession {
public:
    CallerSession(CallerLine& line, std::string into_dir, int timeout_seconds);

    // The script's steps; each returns false, with failure() set, when it does not succeed.
    bool expect(const std::string& text);
    bool send(const std::string& bytes);
    bool receive(int file_count);
    bool wait_exit();
    // receive without the quiet wait after it, and the wait alone: to time the transfer itself.
    bool receive_files(int file_count);
    void settle();

    // The line is a socket on which the door speaks telnet; binary mode is agreed to or not.
    void speak_telnet(bool agrees_to_binary)
    {
        telnet_ = true;
        telnet_codec_ = TelnetCodec(agrees_to_binary);
    }

    // Shows any door text still waiting for its line end.
    void flush_text();

    const std::vector<ReceivedFile>& files() const { return files_; }
    const std::string& text() const { return text_; } // every byte of text the door sent
    const std::string& failure() const { return failure_; }

private:
    using Clock = std::chrono::steady_clock;

    bool run_until(const std::function<bool()>& done, const std::string& waiting_for);
    bool pump(Clock::time_point& deadline);
    bool read_line();
    bool relay_receiver_output(Clock::time_point& deadline);
    bool door_gone();
    void note_door_gone(const std::string& waiting_for);
    void take_line_bytes(std::string_view bytes);
    void deliver_to_receiver(std::string_view bytes);
    void hand_to_receiver(std::string_view bytes);
    void take_closing();
    void watch_receiver_finish(std::string_view bytes);
    void report_receiver_end();
    void take_text(std::string_view text);
    void start_transfer(std::string_view first_bytes);
    void end_transfer();
    void fail(const std::string& reason);
    bool write_to_door(std::string_view bytes);

    CallerLine& line_;
    std::string into_dir_;
    std::chrono::seconds timeout_;
    std::string seen_;         // door text not yet matched by an expect step
    std::string held_;         // bytes that may begin a Zmodem start
    std::string partial_line_; // door text not yet shown
    std::string text_;         // all of the door's text, outside its transfers
    bool line_closed_ = false;
    std::unique_ptr<ZmodemReceiver> receiver_;
    PatternWatch sender_finished_;   // the sender's ZFIN
    PatternWatch receiver_finished_; // rz's answering ZFIN, and any repeat of it
    bool taking_cue_ = false;        // the sender's ZRQINIT, which started rz, is not yet all read
    std::optional<Clock::time_point> sender_finished_at_;
    Clock::time_point last_delivered_at_;
    std::string closing_; // after the sender's ZFIN: may be more of the session
    size_t over_and_out_seen_ = 0;
    bool session_over_ = false;  // the "OO" has come, or text in its place
    std::string after_transfer_; // door text that came while rz was winding up
    std::vector<ReceivedFile> files_;
    size_t files_claimed_ = 0;
    std::string failure_;
    bool telnet_ = false;
    TelnetCodec telnet_codec_;
};

// Text made readable on one line: ANSI sequences dropped, other control characters as \r, \n,
// \xNN.
std::string printable(std::string_view text);
