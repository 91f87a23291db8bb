// The sysop's console and the lines on the real host: a terminal or a line that goes away while
// the door runs is not waited on again, so the door waits as it should instead of being woken
// by the dead descriptor over and over; a console that goes away leaves the door headless.

#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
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

// The far end of a line goes away: a pty slave whose master is closed, a socket whose peer is.
// A wait on either still sleeps its time.
TEST(PosixLine, ALineThatHungUpIsNotWaitedOnAgain)
{
    for (bool pty : {true, false}) {
        int ends[2] = {-1, -1};
        if (pty) {
            ends[0] = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(ends[0], 0);
            ASSERT_EQ(grantpt(ends[0]), 0);
            ASSERT_EQ(unlockpt(ends[0]), 0);
            ends[1] = open(ptsname(ends[0]), O_RDWR | O_NOCTTY);
        } else {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        }
        ASSERT_GE(ends[1], 0);
        vpc::Settings settings;
        settings.console = "none";
        settings.lines[0] = "fd:" + std::to_string(ends[1]);
        std::string error;
        std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
        ASSERT_TRUE(host) << error;
        close(ends[0]);
        for (int i = 0; i < 3; ++i) {
            uint8_t byte = 0;
            host->wait_for_input(55);
            host->line_read(0, &byte, 1);
        }
        auto start = std::chrono::steady_clock::now();
        host->wait_for_input(55);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << pty;
        host->shutdown();
        host.reset();
        close(ends[1]);
    }
}

} // namespace
