// The sysop's console on the real host: a terminal that goes away while the door runs leaves
// the door running headless, waiting as it should, instead of woken by the dead terminal.

#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

TEST(PosixConsole, ATerminalThatGoesAwayLeavesTheDoorHeadless)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    setenv("TERM", "xterm", 1);
    vpc::Settings settings;
    settings.console = ptsname(master);
    std::string error;
    std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(host->console_shown());
    close(master);
    for (int i = 0; i < 3; ++i)
        host->wait_for_input(55);
    EXPECT_FALSE(host->console_shown());
    auto start = std::chrono::steady_clock::now();
    host->wait_for_input(55);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    host->shutdown();
}

} // namespace
