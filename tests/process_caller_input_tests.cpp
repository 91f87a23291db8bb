// What the caller sends reaches the built door whole, however much comes at once: a socket or a
// pty delivers a paste or pipelined requests in one burst, where a modem's rate once paced them.
// The test plays the BBS (it takes the caller's connection and hands it to the door) and the
// caller is the test caller with rz receiving; the sysop's console is a pty the test types on.
// And the other way, a modem's pace is kept when the sysop asks for it.

#include "tests/support/background.h"
#include "tests/support/door_directory.h"
#include "tests/support/process.h"
#include "tests/support/tmux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr int HANDED_DESCRIPTOR = 7;
constexpr auto DOOR_LIMIT = std::chrono::seconds(60);

enum class Way { Socket, Telnet, Pty };

struct Burst {
    const char* name;
    Way way;
    const char* driver; // VPC_FOSSIL=1 or 0
    size_t length;      // of the long line before the end of the burst
};

void PrintTo(const Burst& burst, std::ostream* out)
{
    *out << burst.name;
}

class CallerInput : public DoorDirectory {
protected:
    // The caller, playing `steps` on a connection the door is handed as the BBS hands it, or
    // running the door on a pty of its own.
    void call(Way way, const std::vector<std::string>& steps,
              const std::vector<std::string>& door_environment)
    {
        std::vector<std::string> arguments{"--into", got.string(), "--timeout", "40"};
        if (way == Way::Pty) {
            arguments.insert(arguments.begin(),
                             {"--run-door", built("ombrel13"), "--door-dir", door_dir.string()});
            for (const std::string& variable : door_environment)
                arguments.insert(arguments.end(), {"--env", variable});
        } else {
            uint16_t port = 0;
            listener = listen_on_loopback(port);
            ASSERT_GE(listener, 0);
            arguments.insert(arguments.begin(), {"--connect", "127.0.0.1:" + std::to_string(port)});
            if (way == Way::Telnet)
                arguments.push_back("--telnet");
        }
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        Background::Options output = started_with(environment(), base.string());
        output.pipe_output = true;
        caller = std::make_unique<Background>(built("tools/caller"), arguments, output);
        if (way == Way::Pty)
            return;
        int line = accept_within(listener, 10000);
        ASSERT_GE(line, 0);
        std::vector<std::string> env = door_environment;
        env.push_back(std::string("VPC_COM1=") + (way == Way::Telnet ? "telnet:" : "") +
                      "fd:" + std::to_string(HANDED_DESCRIPTOR));
        Background::Options options = started_with(environment(env), door_dir);
        options.descriptors = {{line, HANDED_DESCRIPTOR}};
        door = std::make_unique<Background>(built("ombrel13"), std::vector<std::string>{}, options);
        close(line);
    }

    // The caller's exit code, and the door's where the test started it.
    void expect_both_ended_well()
    {
        EXPECT_EQ(caller->wait(DOOR_LIMIT), 0) << caller->output();
        if (door)
            EXPECT_EQ(door->wait(DOOR_LIMIT), 0) << caller->output();
        EXPECT_TRUE(drop_file_rewritten());
    }

    void TearDown() override
    {
        door.reset();
        caller.reset();
        if (listener >= 0)
            close(listener);
        DoorDirectory::TearDown();
    }

    int listener = -1;
    std::unique_ptr<Background> caller, door;
};

class ABurst : public CallerInput, public ::testing::WithParamInterface<Burst> {};

// One write of a long line and the dollar that ends the door: the dollar is read, whatever the
// length of the line before it and however the caller is on the line.
TEST_P(ABurst, EndsWithTheDollarAtItsEnd)
{
    const Burst& c = GetParam();
    call(c.way,
         {"--expect", INTRO_END, "--send", std::string(c.length, 'A') + "\\r$", "--wait-exit"},
         {c.driver});
    expect_both_ended_well();
}

INSTANTIATE_TEST_SUITE_P(Input, ABurst,
                         ::testing::Values(Burst{"Socket255", Way::Socket, "VPC_FOSSIL=1", 255},
                                           Burst{"Socket256", Way::Socket, "VPC_FOSSIL=1", 256},
                                           Burst{"Socket1000", Way::Socket, "VPC_FOSSIL=1", 1000},
                                           Burst{"Uart1000", Way::Socket, "VPC_FOSSIL=0", 1000},
                                           Burst{"Telnet1000", Way::Telnet, "VPC_FOSSIL=1", 1000},
                                           Burst{"Pty1000", Way::Pty, "VPC_FOSSIL=1", 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

class PipelinedRequests : public CallerInput, public ::testing::WithParamInterface<const char*> {};

// A browser that sends its next request before the last was answered: the request after a long
// line in the same write is served.
TEST_P(PipelinedRequests, AfterALongLineAreServed)
{
    call(Way::Socket,
         {"--expect", INTRO_END, "--send", std::string(270, 'A') + "\\rGET bbs.htm\\r", "--receive",
          "2", "--send", "$", "--wait-exit"},
         {GetParam()});
    expect_both_ended_well();
    expect_received_whole({"bbs.htm", "horse.gif"});
}

INSTANTIATE_TEST_SUITE_P(Input, PipelinedRequests,
                         ::testing::Values("VPC_FOSSIL=1", "VPC_FOSSIL=0"), [](const auto& info) {
                             return std::string(info.param) == "VPC_FOSSIL=1" ? "Fossil" : "Uart";
                         });

// A pty's master for the sysop's console, on which the test types his keys; what the console
// draws is read and dropped all along, so that the door never waits on it.
class ConsolePty {
public:
    ConsolePty()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slave_ = ptsname(master_);
        held_slave_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        drain_ = std::thread([this] {
            char buffer[4096];
            while (!stop_) {
                pollfd p{master_, POLLIN, 0};
                if (poll(&p, 1, 50) == 1 && read(master_, buffer, sizeof buffer) <= 0)
                    return;
            }
        });
    }
    ~ConsolePty()
    {
        stop_ = true;
        if (drain_.joinable())
            drain_.join();
        close(held_slave_);
        close(master_);
    }
    const std::string& slave() const { return slave_; }
    bool type(const std::string& keys) const
    {
        return write(master_, keys.data(), keys.size()) == ssize_t(keys.size());
    }

private:
    int master_ = -1;
    int held_slave_ = -1;
    std::string slave_;
    std::thread drain_;
    std::atomic<bool> stop_ = false;
};

// A caller's paste of a thousand characters into a chat the sysop started is echoed to him
// whole, word for word and in order.
TEST_F(CallerInput, AThousandCharacterPasteIntoChatIsEchoedWhole)
{
    std::string paste;
    for (int word = 1; word <= 200; ++word) {
        char text[8];
        std::snprintf(text, sizeof text, "w%03d ", word);
        paste += text;
    }
    const std::filesystem::path text_log = base / "text";
    ConsolePty console;
    std::vector<std::string> env{"TERM=xterm", "VPC_CONSOLE=" + console.slave()};
    call(Way::Socket,
         {"--text-log", text_log.string(), "--expect", INTRO_END, "--expect",
          "chat mode to talk with you", "--send", paste, "--expect", "w200", "--expect",
          "Chat mode ended.", "--send", "$", "--wait-exit"},
         env);
    ASSERT_TRUE(caller->read_until("seen: " + INTRO_END)) << caller->output();
    ASSERT_TRUE(console.type("\x1b"
                             "c"));
    ASSERT_TRUE(caller->read_until("seen: w200")) << caller->output();
    console.type("\x1b");
    expect_both_ended_well();
    const std::string echoed = read_file(text_log);
    size_t at = echoed.find("chat mode to talk with you");
    ASSERT_NE(at, std::string::npos) << echoed;
    for (int word = 1; word <= 200 && at != std::string::npos; ++word) {
        char text[8];
        std::snprintf(text, sizeof text, "w%03d", word);
        at = echoed.find(text, at);
        EXPECT_NE(at, std::string::npos) << text << " not echoed";
    }
}

// With the sysop's VPC_PACING=rate, a caller at 2400 bps gets the intro at his line's rate:
// ten bits a character, within a tenth.
TEST_F(CallerInput, ThePacingOfTheRateSendsAtTheLinesRate)
{
    set_drop_file_line(2, "2400"); // the caller's rate
    set_drop_file_line(5, "2400"); // and the port's, not locked
    const std::filesystem::path text_log = base / "text";
    const auto started = std::chrono::steady_clock::now();
    call(Way::Socket,
         {"--text-log", text_log.string(), "--expect", INTRO_END, "--send", "$", "--wait-exit"},
         {"VPC_PACING=rate"});
    ASSERT_TRUE(caller->read_until("seen: " + INTRO_END, DOOR_LIMIT)) << caller->output();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    expect_both_ended_well();
    const std::string intro = read_file(text_log);
    const size_t through_the_end = intro.find(INTRO_END) + INTRO_END.size();
    const double at_the_rate = double(through_the_end) * 10 / 2400;
    EXPECT_GT(seconds, at_the_rate * 0.9) << through_the_end << " bytes";
    EXPECT_LT(seconds, at_the_rate * 1.1 + 1.0) << through_the_end << " bytes";
}

} // namespace
