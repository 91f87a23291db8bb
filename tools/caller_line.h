// The test caller's end of the door's line: the master of a pty whose slave a door it started
// uses, a serial or pty device, or a TCP connection. The descriptor is non-blocking; whoever
// reads it waits with poll.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct DoorLaunch {
    std::string command;                  // split on blanks, no shell
    std::string directory;                // where the door runs; empty keeps ours
    std::vector<std::string> environment; // extra NAME=VALUE entries
    bool pass_descriptor = false;         // VPC_COM1=fd:N instead of the slave's path
    // The pty, in its default cooked mode, is the door's controlling terminal and standard
    // streams, as a BBS that starts doors with forkpty has it; VPC_COM1 comes from `environment`.
    bool as_terminal = false;
};

class CallerLine {
public:
    ~CallerLine();
    CallerLine(const CallerLine&) = delete;
    CallerLine& operator=(const CallerLine&) = delete;

    // Each returns nothing, with `error` set, when the line cannot be set up.
    static std::unique_ptr<CallerLine> run_door(const DoorLaunch& launch, std::string& error);
    static std::unique_ptr<CallerLine> open_device(const std::string& device, std::string& error);
    static std::unique_ptr<CallerLine> connect_tcp(const std::string& address, std::string& error);

    int fd() const { return fd_; }
    bool has_door() const { return door_pid_ > 0; }
    pid_t door_pid() const { return door_pid_; }

    // The door's wait status once it has ended (a line without a door never ends this way).
    std::optional<int> door_status();

    // For a door run on the pty as its terminal: whether the pty's mode is still the one the
    // door was started with.
    std::optional<bool> terminal_mode_kept() const;

    // Drops the line; a door still running after a short wait (when `give_door_time`) is
    // stopped. Returns the door's wait status.
    std::optional<int> hang_up(bool give_door_time);

private:
    explicit CallerLine(int fd) : fd_(fd) {}

    int fd_ = -1;
    int slave_fd_ = -1;
    pid_t door_pid_ = -1;
    std::optional<int> door_status_;
    std::optional<termios> handed_modes_; // the pty's mode when the door got it as its terminal
};
