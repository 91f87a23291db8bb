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

class DoorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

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
