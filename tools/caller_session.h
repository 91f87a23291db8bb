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
#include <string>
#include <vector>

// Watches a stream, read in pieces, for a byte pattern that may straddle two pieces.
class PatternWatch {
public:
    explicit PatternWatch(std::string_view pattern = {});
    bool feed(std::string_view bytes); // true once the pattern has been seen
    bool seen() const { return seen_; }

private:
    std::string_view pattern_;
    std::string tail_;
    bool seen_ = false;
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
    bool drop_session_end();
    void take_text(std::string_view text);
    void start_transfer(std::string_view first_bytes);
    void end_transfer();
    void fail(const std::string& reason);
    bool write_to_door(std::string_view bytes);

    CallerLine& line_;
    std::string into_dir_;
    std::chrono::seconds timeout_;
    std::string seen_;                  // door text not yet matched by an expect step
    std::string held_;                  // bytes that may begin a Zmodem start
    std::string partial_line_;          // door text not yet shown
    std::string text_;                  // all of the door's text, outside its transfers
    bool dropping_session_end_ = false; // the text may still begin with a leftover of a session
    size_t over_and_out_left_ = 0;
    bool line_closed_ = false;
    std::unique_ptr<ZmodemReceiver> receiver_;
    PatternWatch sender_finished_;   // the sender's ZFIN
    PatternWatch receiver_finished_; // rz's answering ZFIN
    bool receiver_input_ended_ = false;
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
