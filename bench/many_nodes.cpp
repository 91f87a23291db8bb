// many_nodes: a busy hour on one machine. For each number of nodes N, N doors and N bare
// servers (sz run once a file, see bare_server.cpp) run at once, each on a pty of its own with a
// caller and its rz at the far end. In a round all N callers of one kind send the same request
// at the same moment, each timed from its request line to the end of its last file; rounds
// alternate between the doors and the bare servers, so that the machine's moods fall on both
// alike. The CPU of a request is what its server and the server's children (the senders, a
// door's resident interpreter and its copies) used from the request until the server waits for
// the next one, counted by the kernel's task clock (see CpuMeter); the CPU per file is the total
// over all the rounds divided by the files. Prints, for
// each N, the median and 99th percentile of the request times and the CPU per file of both kinds,
// the ratio door / bare with its target, and how both grow with N up to the number of cores.
//
//   many_nodes BUILD_DIR [N...]

#include "bench/bench_node.h"
#include "bench/median.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

const std::vector<int> DEFAULT_NODE_COUNTS = {1, 8, 32, 64};
constexpr int SAMPLES_WANTED = 120; // request times per kind and N, for a steady 99th percentile
constexpr int MIN_ROUNDS = 5;
constexpr int WARM_UP_ROUNDS = 1;
constexpr int TIMEOUT_SECONDS = 120;
constexpr double TARGET_RATIO = 1.10;
constexpr rlim_t DESCRIPTORS_WANTED = 4096; // two ptys a node, rz's pipes during a round

struct Kind {
    const char* label = "";
    std::vector<Server> servers;
    std::vector<std::unique_ptr<CpuMeter>> meters; // one a server
    std::vector<double> request_ms;                // every caller's, every round
    double cpu_seconds = 0;                        // all the servers', over the rounds kept
    int files = 0;                                 // sent in those rounds
};

struct Figures {
    int nodes = 0;
    double median_ms[2] = {};
    double p99_ms[2] = {};
    double cpu_ms[2] = {};
};

FILE* report = stdout;
bool cpu_counted_finely = true; // by every server's task clock, not in clock ticks

// All callers of one kind request at once; false when any of them failed. A server's CPU is
// counted from its request until it is back waiting for the next: the caller's pause after the
// transfer, in which it waits for the line to be quiet, is no file's cost (idle_nodes measures
// what a door costs while it waits).
bool one_round(Kind& kind, bool keep)
{
    using Clock = std::chrono::steady_clock;
    size_t count = kind.servers.size();
    std::vector<double> ms(count, -1);
    std::vector<double> cpu(count, 0);
    std::latch ready{std::ptrdiff_t(count)};
    {
        std::vector<std::jthread> callers;
        for (size_t i = 0; i < count; ++i)
            callers.emplace_back([&, i] {
                ready.arrive_and_wait();
                const double cpu_before = kind.meters[i]->seconds();
                Clock::time_point begun = Clock::now();
                if (request_pages(kind.servers[i])) {
                    ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
                    if (keep) // a warm-up may leave a child for good, a door's resident
                        cpu[i] = kind.meters[i]->seconds_once_idle() - cpu_before;
                }
                clear_received(kind.servers[i]);
            });
    }
    for (size_t i = 0; i < count; ++i)
        if (ms[i] < 0) {
            std::fprintf(report, "many_nodes: %s, node %zu: %s\n", kind.label, i + 1,
                         kind.servers[i].failure.c_str());
            return false;
        }
    if (keep) {
        kind.request_ms.insert(kind.request_ms.end(), ms.begin(), ms.end());
        for (double used : cpu)
            kind.cpu_seconds += used;
        kind.files += int(count * SENT.size());
    }
    return true;
}

bool start_all(Kind& kind, int nodes, const std::string& command, const fs::path& build,
               const fs::path& base)
{
    kind.servers.resize(size_t(nodes));
    for (int i = 0; i < nodes; ++i) {
        Server& server = kind.servers[size_t(i)];
        server.command = command;
        fs::path node = make_node(base, std::string(kind.label) + std::to_string(i + 1));
        if (!start(server, node, build, base, TIMEOUT_SECONDS)) {
            std::fprintf(report, "many_nodes: %s, node %d: %s\n", kind.label, i + 1,
                         server.failure.c_str());
            return false;
        }
        kind.meters.push_back(std::make_unique<CpuMeter>(server.line->door_pid()));
        cpu_counted_finely = cpu_counted_finely && kind.meters.back()->precise();
    }
    return true;
}

void stop_all(Kind& kind)
{
    kind.meters.clear();
    for (Server& server : kind.servers)
        quit(server);
    kind.servers.clear();
}

bool measure(int nodes, const fs::path& build, Figures& figures)
{
    fs::path base = make_scratch("many-nodes");
    Kind kinds[2];
    kinds[0].label = "door";
    kinds[1].label = "bare";
    bool ok = start_all(kinds[0], nodes, door_command(build), build, base) &&
              start_all(kinds[1], nodes, bare_server_command(build, false), build, base);
    int rounds = std::max(MIN_ROUNDS, (SAMPLES_WANTED + nodes - 1) / nodes);
    for (int round = 0; ok && round < WARM_UP_ROUNDS + rounds; ++round)
        for (Kind& kind : kinds)
            ok = ok && one_round(kind, round >= WARM_UP_ROUNDS);
    for (Kind& kind : kinds)
        stop_all(kind);
    fs::remove_all(base);
    if (!ok)
        return false;
    figures.nodes = nodes;
    for (int k = 0; k < 2; ++k) {
        figures.median_ms[k] = median(kinds[k].request_ms);
        figures.p99_ms[k] = percentile(kinds[k].request_ms, 0.99);
        figures.cpu_ms[k] = 1000 * kinds[k].cpu_seconds / kinds[k].files;
    }
    return true;
}

void print_heading()
{
    std::fprintf(report,
                 "N nodes each requesting \"GET bbs.htm texture.htm\" (%zu files) at the same "
                 "moment, rounds alternating\nbetween the doors and as many bare servers; request "
                 "time in ms from the request line to the\nlast file's end, CPU in ms a file of "
                 "the server and its children:\n"
                 "      N | door: median     p99 CPU/file | bare: median     p99 CPU/file | "
                 "door / bare: median   p99   CPU\n",
                 SENT.size());
}

void print_figures(const Figures& f)
{
    std::fprintf(report, "  %5d | %12.1f %7.1f %8.2f | %12.1f %7.1f %8.2f | %19.2f %5.2f %5.2f\n",
                 f.nodes, f.median_ms[0], f.p99_ms[0], f.cpu_ms[0], f.median_ms[1], f.p99_ms[1],
                 f.cpu_ms[1], f.median_ms[0] / f.median_ms[1], f.p99_ms[0] / f.p99_ms[1],
                 f.cpu_ms[0] / f.cpu_ms[1]);
}

// The door against the bare servers at every N, and how both grow from one node to N for the
// N that the machine's cores can serve at once.
const char* verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// The largest ratio door / bare over every N of one figure, with its target.
void print_largest_ratio(const std::vector<Figures>& all, const char* figure,
                         double (*ratio)(const Figures&))
{
    double largest = 0;
    for (const Figures& f : all)
        largest = std::max(largest, ratio(f));
    std::fprintf(report, "  door / bare %s: %.2f at most over every N (target at most %.2f: %s)\n",
                 figure, largest, TARGET_RATIO, verdict(largest <= TARGET_RATIO));
}

// The door against the bare servers at every N, and how both grow from one node to N for the
// N that the machine's cores can serve at once.
void print_summary(const std::vector<Figures>& all, long cores)
{
    print_largest_ratio(
        all, "median request time",
        [](const Figures& f) { return f.median_ms[0] / f.median_ms[1]; });
    print_largest_ratio(all, "CPU per file",
                        [](const Figures& f) { return f.cpu_ms[0] / f.cpu_ms[1]; });
    const Figures& one = all.front();
    for (const Figures& f : all) {
        if (f.nodes == one.nodes || f.nodes > cores)
            continue;
        std::fprintf(report,
                     "  from %d to %d nodes (%ld cores): request time x%.2f door, x%.2f bare; "
                     "CPU per file x%.2f door, x%.2f bare (target: flat)\n",
                     one.nodes, f.nodes, cores, f.median_ms[0] / one.median_ms[0],
                     f.median_ms[1] / one.median_ms[1], f.cpu_ms[0] / one.cpu_ms[0],
                     f.cpu_ms[1] / one.cpu_ms[1]);
    }
}

// The machine is shared: what else ran beside the benchmark is part of its figures.
double load_average()
{
    double one_minute = 0;
    if (FILE* in = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(in, "%lf", &one_minute) != 1)
            one_minute = 0;
        std::fclose(in);
    }
    return one_minute;
}

void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = std::min(limit.rlim_max, std::max(limit.rlim_cur, DESCRIPTORS_WANTED));
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: many_nodes BUILD_DIR [N...]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    std::vector<int> node_counts;
    for (int i = 2; i < argc; ++i)
        node_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (node_counts.empty())
        node_counts = DEFAULT_NODE_COUNTS;
    report = figures_report(true);
    std::setvbuf(report, nullptr, _IOLBF, 0);
    raise_descriptor_limit();

    double load_before = load_average();
    print_heading();
    std::vector<Figures> all;
    for (int nodes : node_counts) {
        Figures figures;
        if (!measure(nodes, build, figures))
            return 1;
        print_figures(figures);
        all.push_back(figures);
    }
    print_summary(all, sysconf(_SC_NPROCESSORS_ONLN));
    if (!cpu_counted_finely)
        std::fprintf(report, "  the kernel refused its task clock: CPU counted in clock ticks, "
                             "each as long as a file's sending, and so only roughly\n");
    std::fprintf(report, "  the machine's load average: %.1f before, %.1f after\n", load_before,
                 load_average());
    std::fclose(report);
    return 0;
}
