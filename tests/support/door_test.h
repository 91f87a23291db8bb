// The fixture door tests start from: a fresh temporary directory as the current directory, and
// the virtual PC booted on the scripted host with the environment and settings a test gives.
#pragma once

#include "tests/support/scripted_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A line setting that boots a line without a wire (a pty or a socket): it takes output as fast
// as it is written. Every other name is a serial line paced at its rate.
constexpr const char* NO_WIRE_LINE = "pty";

// How a test starts the door, as a program sets the record up before its first runtime call:
// forced local mode (the sysop is the caller), or a caller the program describes itself, on a
// port with a line behind it or on none.
struct DoorOptions {
    bool forced_local = true;
    int8_t port = 0;               // -1: no port, a local session
    uint32_t bps = 38400;          // 0: a local session
    std::string line = "scripted"; // the host line behind the port; empty: none
    bool fossil = true;            // a FOSSIL driver is loaded for the bound ports
    bool ansi = false, avatar = false, rip = false;
    uint8_t attribute = 0;  // the caller's record bits (0x02: he takes screen clears)
    int16_t time_limit = 0; // minutes; 0 gives the start-up default
    uint16_t max_time = 0;  // od_maxtime
    std::vector<std::string> environment;
};

// The common ones.
DoorOptions local_door();                                          // forced local mode
DoorOptions remote_caller(uint32_t bps = 38400, bool ansi = true); // on COM1, scripted line

class DoorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Boots the machine unless the test already did and sets the record up, as a program does
    // before its first runtime call; start_door then starts the door.
    void prepare_door(const DoorOptions& options);
    void start_door(const DoorOptions& options);
    // Boots the machine; the environment is NAME=value strings as DOS will hold them.
    ScriptedHost& boot(const std::vector<std::string>& environment = {},
                       const vpc::Settings& settings = {});
    // Powers the PC off and loads the door afresh, as a new process would find it: for tables
    // of cases run within one test. Boot again afterwards.
    void reload();
    // Runs `body` until the door ends its process; returns the exit code, or -1 when it
    // returned without ending.
    int run_until_exit(const std::function<void()>& body);

    void write_file(const std::string& name, const std::string& content);
    std::string read_file(const std::string& name) const;
    bool file_exists(const std::string& name) const;

    std::filesystem::path directory;
    ScriptedHost* host = nullptr;

private:
    std::filesystem::path previous_directory;
};

// The door's state as a freshly loaded program has it, for runs of the door in one process.
void load_door_afresh();

// The text of a whole screen row as shown (characters only), 1-based as the door counts rows.
std::string screen_row(const ScriptedHost& host, int row);
// The attribute of one cell, 1-based column and row.
uint8_t screen_attribute(const ScriptedHost& host, int column, int row);

} // namespace testing_support
