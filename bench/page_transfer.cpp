// page_transfer: what one request costs the caller, the door against the sender's own cost.
// Three servers run at once, each on a pty of its own with rz on the far end (started when the
// sender's ZRQINIT arrives, fed only its own session's bytes): the door; a bare server that runs
// sz once per file; one sz sending all the files. Rounds alternate between them, so that the
// machine's moods fall on all three alike, and each round is timed from the request line to the
// last file received. Prints the medians and the ratio door / bare per file with its target.
//
//   page_transfer BUILD_DIR [ROUNDS]

#include "bench/bench_node.h"
#include "bench/median.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int DEFAULT_ROUNDS = 21;
constexpr int WARM_UP_ROUNDS = 2;
constexpr int TIMEOUT_SECONDS = 30;
constexpr double TARGET_RATIO = 1.10;

struct Timed {
    const char* label = "";
    Server server;
    std::vector<double> round_ms;
};

FILE* report = stdout;

bool fail(const Timed& timed)
{
    std::fprintf(report, "page_transfer: %s: %s\n", timed.label, timed.server.failure.c_str());
    return false;
}

// One request; its time in milliseconds, or a negative number when it failed.
double one_round(Timed& timed)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point begun = Clock::now();
    bool ok = request_pages(timed.server);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    if (!ok) {
        fail(timed);
        return -1;
    }
    clear_received(timed.server);
    return ms;
}

bool run_rounds(std::vector<Timed>& servers, int rounds)
{
    for (int round = 0; round < WARM_UP_ROUNDS + rounds; ++round) {
        for (Timed& timed : servers) {
            double ms = one_round(timed);
            if (ms < 0)
                return false;
            if (round >= WARM_UP_ROUNDS)
                timed.round_ms.push_back(ms);
        }
    }
    return true;
}

void print_results(const std::vector<Timed>& servers, int rounds)
{
    std::fprintf(report,
                 "transfer of \"GET bbs.htm texture.htm\" (%zu files), medians of %d "
                 "alternating rounds:\n",
                 SENT.size(), rounds);
    for (const Timed& timed : servers) {
        double ms = median(timed.round_ms);
        std::fprintf(report, "  %-40s %7.1f ms  %6.2f ms a file\n", timed.label, ms,
                     ms / double(SENT.size()));
    }
    double ratio = median(servers[0].round_ms) / median(servers[1].round_ms);
    std::fprintf(report, "  door / bare per file: %.2f (target at most %.2f)\n", ratio,
                 TARGET_RATIO);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: page_transfer BUILD_DIR [ROUNDS]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_ROUNDS;
    report = figures_report(true);

    fs::path base = make_scratch("page-transfer");
    fs::path node = make_node(base, "node");
    std::vector<Timed> servers(3);
    servers[0].label = "the door";
    servers[0].server.command = door_command(build);
    servers[1].label = "a bare server, one sz a file";
    servers[1].server.command = bare_server_command(build, false);
    servers[2].label = "one sz for all the files";
    servers[2].server.command = bare_server_command(build, true);
    bool ok = true;
    for (Timed& timed : servers)
        ok = ok && (start(timed.server, node, build, base, TIMEOUT_SECONDS) || fail(timed));
    ok = ok && run_rounds(servers, rounds);
    if (ok)
        print_results(servers, rounds);
    for (Timed& timed : servers)
        quit(timed.server);
    fs::remove_all(base);
    std::fclose(report);
    return ok ? 0 : 1;
}
