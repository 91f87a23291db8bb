// The scripted host: the virtual PC bound to a fake clock, keys the test types, lines whose far
// end the test reads and writes and whose carrier it drops, and a child runner that records
// commands and plays their durations and exit codes. Door tests run the real virtual PC on it.
#pragma once

#include "vpc/host/host.h"
#include "vpc/machine.h"

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Thrown when the door ends its process, carrying the exit code to the test.
struct ProcessEnded {
    int code;
};

// The far end of one line: what the door sent, what the caller will send, the modem lines.
struct FarEnd {
    bool bound = false;
    bool carrier = true;
    bool dtr = true;
    uint32_t rate = 0;
    bool wire = true;  // a serial line paced at its rate, or one that takes bytes at once
    size_t unsent = 0; // what the host line holds that the far end has not taken
    int mode_restores = 0;
    bool taking = true;          // false: a caller who has stopped reading, so writes take nothing
    std::string received;        // bytes the door wrote to the line
    std::deque<uint8_t> to_door; // bytes waiting for the door to read
    int dtr_drops = 0;
    std::string opened_as; // the form the door had the line opened with while it ran
    std::string refusal;   // when set, opening a line here fails with this reason
};

// A child run: what was asked for, and what the test wants it to do.
struct ChildScript {
    int64_t duration_ms = 0;
    int exit_code = 0;
    bool fails_to_start = false;
    int start_error = 0;
    bool overran = false;                // stopped by the machine at its time bound
    std::function<void()> while_running; // e.g. type keys or write files "during" the child
};

// What becomes of a file the door makes for its work: made on the disk as the real host makes
// it, refused as by a directory the door may not write, made but unable to take the owner and
// mode of a file it is to replace (a file of another user's in a directory open to all), or
// made on a disk with no room left.
enum class NewFiles { made, refused, without_old_access, on_full_disk };

class ScriptedHost : public vpc::host::Host {
public:
    ScriptedHost();

    // The test's controls.
    void advance_ms(int64_t ms) { now_ms_ += ms; }
    void set_time(int64_t epoch_ms) { now_ms_ = epoch_ms; }
    void type_key(uint16_t key) { keys_.push_back(key); }
    void type_text(const std::string& text); // keys with the scan codes of a US keyboard
    FarEnd& far_end(int port) { return far_ends_[port]; }
    void caller_sends(int port, const std::string& bytes);
    // Called at every wait, with the fake time already advanced; lets a test act "meanwhile".
    std::function<void()> on_wait;
    // Called as the door makes a work file (a swap image, a drop file's new copy).
    std::function<void()> on_new_file;
    std::deque<ChildScript> child_scripts;
    std::vector<vpc::host::ChildRequest> children;
    std::string stdout_text, stderr_text;
    std::vector<std::string> log_lines; // each as "notice: text", "warning: ..." or "error: ..."
    const vpc::host::ScreenImage* last_screen = nullptr;
    std::array<uint8_t, 4000> screen{};
    int presents = 0;
    int bells = 0;
    int waits = 0;
    bool shut_down = false;
    int line_use_after_shutdown = 0; // reads and writes of a line once it was given back
    NewFiles new_files = NewFiles::made;
    std::optional<uintmax_t> room_left; // when set, every file system has this many bytes free

    // Host.
    int64_t now_ms() override { return now_ms_; }
    int utc_offset_seconds(int64_t) override { return 0; }
    void console_present(const vpc::host::ScreenImage& screen) override;
    std::optional<uint16_t> console_key() override;
    bool console_shown() override { return true; }
    void console_bell() override { ++bells; }
    void write_stdout(std::string_view text) override { stdout_text += text; }
    void write_stderr(std::string_view text) override { stderr_text += text; }
    void write_log(vpc::host::LogSeverity severity, std::string_view text) override;
    bool line_bound(int port) override;
    bool line_open(int port, const std::string& form, std::string& error) override;
    size_t line_read(int port, uint8_t* buffer, size_t size) override;
    size_t line_write(int port, const uint8_t* data, size_t size) override;
    bool line_carrier(int port) override;
    void line_set_dtr(int port, bool on) override;
    void line_set_rate(int port, uint32_t bps) override;
    void line_restore_mode(int port) override { ++far_ends_[port].mode_restores; }
    bool line_has_wire(int port) override { return far_ends_[port].wire; }
    size_t line_unsent(int port) override { return far_ends_[port].unsent; }
    void wait_for_input(int timeout_ms) override;
    std::FILE* create_private_file(const std::string& path) override;
    bool take_file_access(const std::string& path, const std::string& model) override;
    bool disk_space(const std::string& path, uintmax_t& capacity, uintmax_t& available) override;
    vpc::host::ChildResult run_child(const vpc::host::ChildRequest& request) override;
    void shutdown() override { shut_down = true; }
    [[noreturn]] void end_process(int code) override;

private:
    int64_t now_ms_;
    std::deque<uint16_t> keys_;
    std::array<FarEnd, vpc::host::PORT_COUNT> far_ends_;
};

} // namespace testing_support
