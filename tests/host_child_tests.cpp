// Child programs on the real host: a door that is hung up on or told to end while a child runs
// passes it on to the child, so no child is left running. Either way it goes on with its lines'
// carrier gone, to end as a door whose caller dropped the line, writing its files back; told to
// end, the process then ends by that signal.

#include "vpc/host/posix_host.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t read_pid(const std::string& path)
{
    for (int tries = 0; tries < 200; ++tries) {
        std::ifstream in(path);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        usleep(10000);
    }
    return 0;
}

bool running(pid_t pid)
{
    return kill(pid, 0) == 0;
}

constexpr int CARRIED_ON = 91;   // the door's exit code when it went on after the child
constexpr int KEPT_CARRIER = 92; // the line still had its carrier after the signal

class EndingDuringAChild : public ::testing::TestWithParam<int> {};

TEST_P(EndingDuringAChild, StopsTheChildFirst)
{
    std::string pid_file = std::filesystem::temp_directory_path() /
                           ("lintel-child-" + std::to_string(getpid()) + ".pid");
    std::filesystem::remove(pid_file);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    pid_t door = fork();
    if (door == 0) {
        vpc::Settings settings;
        settings.console = "none";
        settings.lines[0] = "fd:" + std::to_string(ends[1]);
        std::string error;
        std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
        if (!host)
            _exit(90);
        host->run_child({"/bin/sh",
                         {"/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 30"},
                         {"PATH=/usr/bin:/bin"}});
        if (host->line_carrier(0))
            _exit(KEPT_CARRIER);
        host->end_process(CARRIED_ON);
    }
    close(ends[1]);
    pid_t child = read_pid(pid_file);
    ASSERT_GT(child, 0);
    kill(door, GetParam());
    int status = 0;
    ASSERT_EQ(waitpid(door, &status, 0), door);
    if (GetParam() == SIGHUP)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CARRIED_ON) << status;
    else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(running(child));
    std::filesystem::remove(pid_file);
    close(ends[0]);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingDuringAChild, ::testing::Values(SIGHUP, SIGTERM),
                         [](const auto& info) {
                             return info.param == SIGHUP ? "HangUp" : "Terminate";
                         });

} // namespace

namespace {

// A hang-up takes the carrier of every line, whatever the line itself still says.
TEST(HangUp, TakesTheCarrierOfEveryLine)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    vpc::Settings settings;
    settings.console = "none";
    settings.lines[0] = "fd:" + std::to_string(ends[1]);
    std::string error;
    std::unique_ptr<vpc::host::Host> host = vpc::host::make_posix_host(settings, error);
    ASSERT_TRUE(host) << error;
    EXPECT_TRUE(host->line_carrier(0));
    raise(SIGHUP);
    EXPECT_FALSE(host->line_carrier(0));
    close(ends[0]);
}

} // namespace
