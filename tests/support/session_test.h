// A door session started on the scripted host the way the kernel, input, status-line and chat
// tests need it: local (forced local mode, the sysop at the keyboard) or remote (a program-
// supplied caller on COM1 with a scripted far end). Waits are guarded, so a door that never
// stops waiting fails its test instead of hanging it; a test acts "meanwhile" through
// `meanwhile`, called at every wait with the fake clock already moved on.
#pragma once

#include "tests/support/door_test.h"

#include "vpc/bios_keys.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

namespace keys = vpc::keys;

constexpr int CALLER_PORT = 0;     // COM1
constexpr int WAIT_LIMIT = 200000; // about three hours of fake time in timer ticks
constexpr int HUNG = -2;           // what run_until_exit gives when the wait limit was hit

class SessionTest : public DoorTest {
protected:
    // Forced local mode: 60 minutes, ANSI, the sysop's own keyboard only.
    void start_local(const std::vector<std::string>& environment = {},
                     const vpc::Settings& settings = {});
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
