// node_start: what one node costs to start and to hold. Each round starts a server on a pty of
// its own, as a BBS starts a door for a caller, times it from the start to the first byte of its
// intro on the line, plays one session (the intro, one request with its files, the quit key)
// and reads the server's peak resident memory over that session (VmHWM in /proc/PID/status)
// just before the caller quits. Rounds alternate between the door as a BBS runs it on a node
// with no one watching, the door drawing the sysop's screen on a terminal of its own (a pty
// that the benchmark reads, as a terminal would), and the bare server, a program that does no
// more than open the line and write its prompt, so that the machine's moods fall on all alike.
// Prints the medians with the door's targets.
//
//   node_start BUILD_DIR [ROUNDS]

#include "bench/bench_node.h"
#include "bench/median.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int DEFAULT_ROUNDS = 41;
constexpr int WARM_UP_ROUNDS = 2;
constexpr int TIMEOUT_SECONDS = 30;
constexpr double TARGET_FIRST_BYTE_MS = 3.0;
constexpr double TARGET_PEAK_MIB = 4.0;
constexpr double KIB_PER_MIB = 1024;
constexpr unsigned short SCREEN_ROWS = 25; // the sysop's terminal, room for the whole PC screen
constexpr unsigned short SCREEN_COLUMNS = 80;

struct Measured {
    const char* label = "";
    std::string command;
    bool with_console = false;
    std::vector<double> first_byte_ms;
    std::vector<double> peak_mib;
};

// The sysop's terminal: a pty of a screen's size whose far end is read until the session is
// over, as a terminal takes what it is sent, so that the door drawing on it never waits.
class SysopTerminal {
public:
    bool open()
    {
        const winsize screen{SCREEN_ROWS, SCREEN_COLUMNS, 0, 0};
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ioctl(master_, TIOCSWINSZ, &screen) != 0)
            return false;
        slave_ = ptsname(master_);
        reader_ = std::jthread([this](std::stop_token stop) { read_until(stop); });
        return true;
    }
    ~SysopTerminal()
    {
        if (reader_.joinable()) {
            reader_.request_stop();
            reader_.join();
        }
        if (master_ >= 0)
            close(master_);
    }
    const std::string& device() const { return slave_; }

private:
    void read_until(const std::stop_token& stop) const
    {
        constexpr int LOOK_MS = 20;
        char buffer[4096];
        while (!stop.stop_requested()) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, LOOK_MS) == 1 && read(master_, buffer, sizeof buffer) < 0 &&
                errno != EAGAIN && errno != EINTR && errno != EIO)
                return;
        }
    }

    int master_ = -1;
    std::string slave_;
    std::jthread reader_;
};

FILE* report = stdout;

bool fail(const Measured& measured, const std::string& why)
{
    std::fprintf(report, "node_start: %s: %s\n", measured.label, why.c_str());
    return false;
}

// The first byte's arrival, without taking it from the line: the session reads it later.
bool wait_for_first_byte(const Server& server)
{
    pollfd line{server.line->fd(), POLLIN, 0};
    return poll(&line, 1, TIMEOUT_SECONDS * 1000) == 1 && (line.revents & POLLIN);
}

// VmHWM, the most the process has had resident at once, in MiB; 0 when it cannot be read.
double peak_resident_mib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + line.find_first_of("0123456789")) / KIB_PER_MIB;
    return 0;
}

// One session: its first-byte time and peak memory, recorded when `keep`.
bool one_round(Measured& measured, const fs::path& node, const fs::path& build,
               const fs::path& base, bool keep)
{
    using Clock = std::chrono::steady_clock;
    Server server;
    server.command = measured.command;
    SysopTerminal terminal;
    if (measured.with_console) {
        if (!terminal.open())
            return fail(measured, "cannot make a pty for the sysop's terminal");
        server.environment = {"VPC_CONSOLE=" + terminal.device(), "TERM=xterm"};
    }
    Clock::time_point begun = Clock::now();
    if (!launch(server, node, build, base, TIMEOUT_SECONDS))
        return fail(measured, server.failure);
    bool started = wait_for_first_byte(server);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    bool served = started && wait_for_prompt(server) && request_pages(server);
    if (served) {
        clear_received(server);
        if (keep) {
            measured.first_byte_ms.push_back(ms);
            measured.peak_mib.push_back(peak_resident_mib(server.line->door_pid()));
        }
    }
    quit(server);
    fs::remove_all(server.into);
    return served || fail(measured, started ? server.failure : "no byte on the line");
}

void print_results(const std::vector<Measured>& servers, int rounds)
{
    std::fprintf(report, "one node, medians of %d alternating rounds:\n  %-34s %18s %22s\n", rounds,
                 "", "first intro byte", "peak memory (VmHWM)");
    for (const Measured& measured : servers)
        std::fprintf(report, "  %-34s %15.2f ms %18.2f MiB\n", measured.label,
                     median(measured.first_byte_ms), median(measured.peak_mib));
    std::fprintf(report,
                 "  targets for the door: first byte under %.1f ms from its start, peak under "
                 "%.1f MiB over a session\n",
                 TARGET_FIRST_BYTE_MS, TARGET_PEAK_MIB);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: node_start BUILD_DIR [ROUNDS]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_ROUNDS;
    report = figures_report(true);

    fs::path base = make_scratch("node-start");
    fs::path node = make_node(base, "node");
    std::vector<Measured> servers(3);
    servers[0].label = "the door, no one watching";
    servers[0].command = door_command(build);
    servers[1].label = "the door on the sysop's terminal";
    servers[1].command = door_command(build);
    servers[1].with_console = true;
    servers[2].label = "the bare server";
    servers[2].command = bare_server_command(build, false);
    bool ok = true;
    for (int round = 0; ok && round < WARM_UP_ROUNDS + rounds; ++round)
        for (Measured& measured : servers)
            ok = ok && one_round(measured, node, build, base, round >= WARM_UP_ROUNDS);
    if (ok)
        print_results(servers, rounds);
    fs::remove_all(base);
    std::fclose(report);
    return ok ? 0 : 1;
}
