// A door session started on the scripted host the way the kernel, input, status-line and chat
// tests need it: local (forced local mode, the sysop at the keyboard) or remote (a program-
// supplied caller on COM1 with a scripted far end). Waits are guarded, so a door that never
// stops waiting fails its test instead of hanging it; a test acts "meanwhile" through
// `meanwhile`, called at every wait with the fake clock already moved on.
#pragma once

#include "tests/support/door_test.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// BIOS codes of the sysop's keys, scan code high, character low.
namespace keys {
constexpr uint16_t ESC = 0x011B;
constexpr uint16_t ENTER = 0x1C0D;
constexpr uint16_t F1 = 0x3B00;
constexpr uint16_t F2 = 0x3C00;
constexpr uint16_t F9 = 0x4300;
constexpr uint16_t F10 = 0x4400;
constexpr uint16_t F11 = 0x8500;
constexpr uint16_t UP = 0x4800;
constexpr uint16_t DOWN = 0x5000;
constexpr uint16_t ALT_C = 0x2E00;
constexpr uint16_t ALT_D = 0x2000;
constexpr uint16_t ALT_H = 0x2300;
constexpr uint16_t ALT_J = 0x2400;
constexpr uint16_t ALT_K = 0x2500;
constexpr uint16_t ALT_L = 0x2600;
constexpr uint16_t ALT_N = 0x3100;
} // namespace keys

constexpr int CALLER_PORT = 0;     // COM1
constexpr int WAIT_LIMIT = 200000; // about three hours of fake time in timer ticks
constexpr int HUNG = -2;           // what run_until_exit gives when the wait limit was hit

class SessionTest : public DoorTest {
protected:
    // Forced local mode: 60 minutes, ANSI, the sysop's own keyboard only.
    void start_local(const std::vector<std::string>& environment = {});
    // A caller on COM1 at `bps`, supplied by the program: `user_timelimit` minutes.
    void start_remote(uint32_t bps = 2400, const std::vector<std::string>& environment = {});

    FarEnd& caller() { return host->far_end(CALLER_PORT); }
    int32_t seconds_since_start() const;
    void advance_seconds(int seconds) { host->advance_ms(int64_t(seconds) * 1000); }

    // Called at every wait, after the guard.
    std::function<void()> meanwhile;
    int32_t start_seconds = 0;

private:
    void guard_waits();
};

} // namespace testing_support
