// The sysop's console and the lines on the real host: a terminal or a line that goes away while
// the door runs is not waited on again, so the door waits as it should instead of being woken
// by the dead descriptor over and over; a console that goes away leaves the door headless.

#include "vpc/host/console_relay.h"
#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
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

// While a program runs for the door, the sysop's keys reach it on the pty the console lends it,
// but a report of his terminal's size that comes meanwhile is no key: it sizes the pty, and is
// kept for the console's next drawing.
TEST(PosixConsole, ASizeReportDuringAChildSizesItsTerminal)
{
    int client[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, client), 0);
    int listener[2] = {-1, -1}; // never ready: nobody else attaches
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener), 0);
    std::unique_ptr<vpc::host::ConsoleRelay> relay =
        vpc::host::ConsoleRelay::open(client[0], {25, 80}, listener[0], [] { return -1; });
    ASSERT_TRUE(relay);
    const int child = open(relay->terminal().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(child, 0);
    termios modes{};
    ASSERT_EQ(tcgetattr(child, &modes), 0);
    cfmakeraw(&modes);
    ASSERT_EQ(tcsetattr(child, TCSANOW, &modes), 0);
    const std::string typed = "ls\x1b[8;40;100t\x1b[A\r";
    ASSERT_EQ(write(client[1], typed.data(), typed.size()), ssize_t(typed.size()));
    std::string got;
    for (int i = 0; i < 100 && got.size() < 6; ++i) {
        relay->pump();
        pollfd ready{child, POLLIN, 0};
        char buffer[64];
        if (poll(&ready, 1, 10) == 1)
            if (ssize_t n = read(child, buffer, sizeof buffer); n > 0)
                got.append(buffer, size_t(n));
    }
    EXPECT_EQ(got, "ls\x1b[A\r");
    winsize size{};
    ASSERT_EQ(ioctl(child, TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 40);
    EXPECT_EQ(size.ws_col, 100);
    ASSERT_TRUE(relay->reported_size());
    EXPECT_EQ(relay->reported_size()->columns, 100);
    close(child);
    relay.reset();
    for (int fd : {client[0], client[1], listener[0], listener[1]})
        close(fd);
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
