// The host's local time: the offset from UTC that BIOS ticks and DOS file times are reckoned
// with, asked of the real host in a zone with daylight-saving time.

#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr int EST = -5 * 3600, EDT = -4 * 3600;
constexpr int64_t SPRING_FORWARD = 1772953200; // 2026-03-08 07:00:00 UTC, 2 a.m. EST
constexpr int64_t FALL_BACK = 1793512800;      // 2026-11-01 06:00:00 UTC, 2 a.m. EDT

struct OffsetCase {
    int64_t epoch_seconds;
    int offset_seconds;
};

// Asked one after another, as a session asks: the clock read again and again within one
// minute, across a change of the clocks, back to an earlier time (a file's stamp) and on.
TEST(PosixClock, TheOffsetFromUtcFollowsTheClocksChangingWhateverWasAskedBefore)
{
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    vpc::Settings settings;
    settings.console = "none";
    settings.log.kind = vpc::host::LogForm::Kind::None;
    std::string error;
    std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
    ASSERT_TRUE(host) << error;
    const OffsetCase cases[] = {
        {SPRING_FORWARD - 30, EST}, {SPRING_FORWARD - 1, EST},  {SPRING_FORWARD, EDT},
        {SPRING_FORWARD + 59, EDT}, {SPRING_FORWARD - 1, EST},  {FALL_BACK - 1, EDT},
        {FALL_BACK, EST},           {SPRING_FORWARD + 60, EDT},
    };
    for (const OffsetCase& c : cases)
        EXPECT_EQ(host->utc_offset_seconds(c.epoch_seconds), c.offset_seconds)
            << "at " << c.epoch_seconds;
}

} // namespace
