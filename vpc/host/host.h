// The one door between the virtual PC and the real machine. Everything the virtual PC needs from
// the outside world goes through this interface: the clocks, the sysop's console, the serial lines,
// waiting for input, child programs and the end of the process. PosixHost binds it to Linux;
// the scripted host of the tests binds it to a fake clock, typed keys and a scripted far end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vpc::host {

// What the console shows: 80x25 cells of (character, attribute) as in PC text video memory,
// row by row, character byte first, plus the hardware cursor.
struct ScreenImage {
    const uint8_t* cells = nullptr; // 80 * 25 * 2 bytes
    int cursor_column = 0;          // 0-based
    int cursor_row = 0;             // 0-based
    bool cursor_visible = true;
};

// A program to run while the door waits: the host path, its arguments (argv[0] first) and its
// environment as NAME=value strings. It inherits every bound line (see run_child). While it
// runs, the caller's line is watched, when one is named: the caller hanging up stops it; and
// so is its time, when it has a bound: at the bound it is stopped.
struct ChildRequest {
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int watched_port = -1;     // the caller's line; -1 for none
    int64_t time_limit_ms = 0; // 0 for no bound
};

// How a child program ended. `started` false means it could not be run at all (`error` is the
// errno value); otherwise `exit_code` is its status, or `signal` the signal that ended it, and
// `overran` says it was stopped at its time bound.
struct ChildResult {
    bool started = false;
    int error = 0;
    int exit_code = 0;
    int signal = 0;
    bool overran = false;
};

constexpr int PORT_COUNT = 4;

// How much an event in the door's log matters, ranked as syslog ranks it.
enum class LogSeverity { Error = 3, Warning = 4, Notice = 5 };

// A VPC_COMn value taken apart: which kind of line, and what it is reached by.
struct LineForm {
    enum class Kind { Device, Descriptor, Connect, Listen, Stdio };
    Kind kind = Kind::Device;
    bool telnet = false; // "telnet:" before a socket form
    std::string path;    // Device
    int fd = -1;         // Descriptor
    std::string address; // Connect and Listen: the host
    uint16_t port = 0;   // Connect and Listen, 1 to 65535
};

// Takes a VPC_COMn value apart, every number range-checked; false with `error` saying why.
bool parse_line_form(std::string_view text, LineForm& form, std::string& error);

// A VPC_LOG value taken apart: `syslog` (the system's socket), `syslog:PATH` (a syslog
// daemon's datagram socket at PATH), `file:PATH` or `none`.
struct LogForm {
    enum class Kind { Syslog, File, None };
    Kind kind = Kind::Syslog;
    std::string path = "/dev/log"; // Syslog: the socket; File: the file
    bool named = false;            // the setting named the path itself
};

// Takes a VPC_LOG value apart; false with `error` saying why.
bool parse_log_form(std::string_view text, LogForm& form, std::string& error);

// A host file as std::filesystem would tell it in three looks: status, size, last write.
struct FileFacts {
    std::filesystem::file_status status;
    uintmax_t size = 0;          // of a regular file
    int64_t written_seconds = 0; // since 1970, UTC
};

class Host {
public:
    virtual ~Host() = default;

    // Calendar time in milliseconds since 1970 (UTC), and the local time's offset from UTC.
    virtual int64_t now_ms() = 0;
    virtual int utc_offset_seconds(int64_t epoch_seconds) = 0;

    // The sysop's console: shows video memory and yields BIOS key codes.
    virtual void console_present(const ScreenImage& screen) = 0;
    virtual std::optional<uint16_t> console_key() = 0;
    virtual bool console_shown() = 0;
    virtual void console_bell() = 0;

    // Standard output and error of the door process (critical errors, spawn errors).
    virtual void write_stdout(std::string_view text) = 0;
    virtual void write_stderr(std::string_view text) = 0;
    // One event as one line of the log the sysop reads (VPC_LOG): the system's log, a file of
    // his, or nowhere.
    virtual void write_log(LogSeverity severity, std::string_view text) = 0;

    // The line behind serial port `port` (0 = COM1); all calls are non-blocking.
    virtual bool line_bound(int port) = 0;
    // Puts the line a VPC_COMn form names behind an unbound port while the machine runs, as
    // boot does for the settings; false with `error` saying why when it cannot be used.
    virtual bool line_open(int port, const std::string& form, std::string& error) = 0;
    virtual size_t line_read(int port, uint8_t* buffer, size_t size) = 0;
    virtual size_t line_write(int port, const uint8_t* data, size_t size) = 0;
    virtual bool line_carrier(int port) = 0;
    virtual void line_set_dtr(int port, bool on) = 0;
    virtual void line_set_rate(int port, uint32_t bits_per_second) = 0;
    // Puts the line back in the session's mode (raw, 8N1, no flow control, its rate), as the
    // door's opening of the port programs it, whatever a child made of it meanwhile.
    virtual void line_restore_mode(int port) = 0;
    // A serial line with a wire and a modem behind it, sending at its rate; a pty, a socket
    // or a pipe has none and takes bytes as fast as the far end reads them.
    virtual bool line_has_wire(int port) = 0;
    // Bytes written to the line that the host holds and has not yet sent on.
    virtual size_t line_unsent(int port) = 0;

    // Blocks until the console or a line has input, or `timeout_ms` passes.
    virtual void wait_for_input(int timeout_ms) = 0;
    // A hang-up or an order to end reached the process: every line has lost its carrier, and a
    // program that watches none must be ended by the machine.
    virtual bool hung_up() { return false; }

    // What the C library cannot say about a host file, done the same way for every host
    // (host_files.cpp): a new file that only its owner may use, made by this call and never
    // through a symbolic link, or null with errno set; and giving the file at `path` (never
    // followed through a link) the owner, group and permission bits of the file at `model`.
    virtual std::FILE* create_private_file(const std::string& path);
    virtual bool take_file_access(const std::string& path, const std::string& model);
    // What one look at the file at `path` (through a link) tells; the status is not_found when
    // there is no such file, as std::filesystem::status has it.
    virtual FileFacts file_facts(const std::string& path);
    // The size and the room left of the file system that holds `path`; false when it cannot
    // be told.
    virtual bool disk_space(const std::string& path, uintmax_t& capacity, uintmax_t& available);

    // Runs a child program to its end, with the console handed over and the lines inherited.
    virtual ChildResult run_child(const ChildRequest& request) = 0;

    // Gives the console back and lets held output out: the process is about to end.
    virtual void shutdown() = 0;
    // Ends the door process with `code`, after shutting down.
    [[noreturn]] virtual void end_process(int code) = 0;
};

} // namespace vpc::host
