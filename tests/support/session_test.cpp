// Door sessions for the kernel-side tests.

#include "tests/support/session_test.h"

#include "door/internal.h"

#include <cstring>

namespace testing_support {

void SessionTest::guard_waits()
{
    // Checked before `meanwhile`, so a test's own action cannot keep a hung door going: wait
    // 200001 ends the run with HUNG.
    host->on_wait = [this] {
        if (host->waits > WAIT_LIMIT)
            throw ProcessEnded{HUNG};
        if (meanwhile)
            meanwhile();
    };
}

void SessionTest::start_local(const std::vector<std::string>& environment,
                              const vpc::Settings& settings)
{
    boot(environment, settings);
    // The guard hangs on the host, so it comes after boot, and before start_door so that waits
    // during start-up are counted too.
    guard_waits();
    start_door(local_door());
    // Taken once the door is up, so start-up time is not part of seconds_since_start.
    start_seconds = _clock_seconds();
}

void SessionTest::start_remote(uint32_t bps, const std::vector<std::string>& environment)
{
    vpc::Settings settings;
    // Settings are handed over at boot, so the line has to be named before it.
    settings.lines[CALLER_PORT] = "scripted";
    boot(environment, settings);
    guard_waits();
    // The caller's details go into the record before start_door, as a program supplies them ahead
    // of its first runtime call.
    std::strcpy(od_control.user_name, "Ada Lovelace");
    std::strcpy(od_control.user_location, "London");
    DoorOptions caller = remote_caller(bps);
    caller.port = CALLER_PORT;
    caller.time_limit = 45;
    start_door(caller);
    start_seconds = _clock_seconds();
}

int32_t SessionTest::seconds_since_start() const
{
    return _clock_seconds() - start_seconds;
}

} // namespace testing_support
