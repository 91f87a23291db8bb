// idle_nodes: what many nodes cost while their callers read. Thirty-two doors run at once, each
// on a pty of its own with a caller at the request prompt; over ten seconds each door's CPU
// time is read from the kernel's own accounting (utime + stime in /proc/PID/stat). Prints the
// mean and the largest share of a core per door against the target. With `socket`, each door
// has its console on a socket in its node directory, nobody attached: it must cost no more.
//
//   idle_nodes BUILD_DIR [DOORS] [SECONDS] [socket]

#include "bench/bench_node.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace bench;

constexpr int DEFAULT_DOORS = 32;
constexpr int DEFAULT_SECONDS = 10;
constexpr int TIMEOUT_SECONDS = 60;
constexpr double TARGET_PERCENT = 0.5;

struct Node {
    Server door;
    double cpu_seconds_before = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: idle_nodes BUILD_DIR [DOORS] [SECONDS] [socket]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    int doors = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_DOORS;
    int seconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : DEFAULT_SECONDS;
    const bool socket_console = argc > 4 && std::string(argv[4]) == "socket";
    FILE* report = figures_report(false);

    fs::path base = make_scratch("idle-nodes");
    std::vector<Node> nodes(static_cast<size_t>(doors));
    std::string error;
    for (int i = 0; i < doors && error.empty(); ++i) {
        Server& door = nodes[size_t(i)].door;
        door.command = door_command(build);
        fs::path node = make_node(base, "node" + std::to_string(i + 1));
        if (socket_console)
            door.environment = {"VPC_CONSOLE=socket:" + (node / "console.sock").string()};
        if (!start(door, node, build, base, TIMEOUT_SECONDS))
            error = door.failure;
    }
    if (error.empty()) {
        for (Node& node : nodes)
            node.cpu_seconds_before = cpu_seconds(node.door.line->door_pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double total = 0, largest = 0;
        for (Node& node : nodes) {
            double used = cpu_seconds(node.door.line->door_pid()) - node.cpu_seconds_before;
            total += used;
            largest = std::max(largest, used);
        }
        std::fprintf(report,
                     "%d doors%s idling at the request prompt for %d s: %.3f%% of a core per "
                     "door on average, %.3f%% at most (target under %.1f%%)\n",
                     doors, socket_console ? " (consoles on sockets)" : "", seconds,
                     100 * total / doors / seconds, 100 * largest / seconds, TARGET_PERCENT);
    } else {
        std::fprintf(report, "idle_nodes: %s\n", error.c_str());
    }
    for (Node& node : nodes)
        quit(node.door);
    nodes.clear();
    fs::remove_all(base);
    std::fclose(report);
    return error.empty() ? 0 : 1;
}
