// node_start: what one node costs to start and to hold. Each round starts a server on a pty of
// its own, as a BBS starts a door for a caller, times it from the start to the first byte of its
// intro on the line, plays one session (the intro, one request with its files, the quit key)
// and reads the server's peak resident memory over that session (VmHWM in /proc/PID/status)
// just before the caller quits. Rounds alternate between the door and the bare server, a
// program that does no more than open the line and write its prompt, so that the machine's
// moods fall on both alike. Prints the medians with the door's targets.
//
//   node_start BUILD_DIR [ROUNDS]

#include "bench/bench_node.h"
#include "bench/median.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <string>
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

struct Measured {
    const char* label = "";
    std::string command;
    std::vector<double> first_byte_ms;
    std::vector<double> peak_mib;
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
    const Measured& door = servers[0];
    const Measured& bare = servers[1];
    std::fprintf(report, "one node, medians of %d alternating rounds:\n", rounds);
    std::fprintf(report,
                 "  start to the first intro byte: door %.2f ms, %s %.2f ms "
                 "(target: door under %.1f ms)\n",
                 median(door.first_byte_ms), bare.label, median(bare.first_byte_ms),
                 TARGET_FIRST_BYTE_MS);
    std::fprintf(report,
                 "  peak resident memory over a session (VmHWM): door %.2f MiB, %s "
                 "%.2f MiB (target: door under %.1f MiB)\n",
                 median(door.peak_mib), bare.label, median(bare.peak_mib), TARGET_PEAK_MIB);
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
    report = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout); // the caller's running commentary
    std::freopen("/dev/null", "w", stderr);

    fs::path base = make_scratch("node-start");
    fs::path node = make_node(base, "node");
    std::vector<Measured> servers(2);
    servers[0].label = "the door";
    servers[0].command = door_command(build);
    servers[1].label = "bare server";
    servers[1].command = bare_server_command(build, false);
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
