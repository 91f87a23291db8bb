// idle_nodes: what many nodes cost while their callers read. Thirty-two doors run at once, each
// on a pty of its own with a caller at the request prompt; over ten seconds each door's CPU
// time is read from the kernel's own accounting (utime + stime in /proc/PID/stat). Prints the
// mean and the largest share of a core per door against the target. With `socket`, each door
// has its console on a socket in its node directory, nobody attached: it must cost no more.
//
//   idle_nodes BUILD_DIR [DOORS] [SECONDS] [socket]

#include "tools/caller_line.h"
#include "tools/caller_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int DEFAULT_DOORS = 32;
constexpr int DEFAULT_SECONDS = 10;
constexpr int TIMEOUT_SECONDS = 60;
constexpr double TARGET_PERCENT = 0.5;
constexpr int STAT_UTIME_FIELD = 14; // 1-based fields of /proc/PID/stat
const std::string PROMPT = "Hit $ or q";
const std::vector<std::string> NODE_FILES = {"bbs.htm", "quit.htm", "ombrel13.ini"};

struct Node {
    std::unique_ptr<CallerLine> line;
    std::unique_ptr<CallerSession> session;
    double cpu_seconds_before = 0;
};

// The process's user and system time so far; the command name in parentheses may hold blanks.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; fields >> field && number <= STAT_UTIME_FIELD + 1; ++number)
        if (number >= STAT_UTIME_FIELD)
            ticks += std::stoll(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

fs::path make_node(const fs::path& base, int number)
{
    const fs::path examples = OMBREL_SOURCE_DIR "/examples";
    fs::path node = base / ("node" + std::to_string(number));
    fs::create_directories(node);
    for (const std::string& name : NODE_FILES)
        fs::copy_file(examples / name, node / name);
    fs::copy_file(examples / "drop/pty/DOOR.SYS", node / "DOOR.SYS");
    return node;
}

bool start(Node& node, const fs::path& directory, const fs::path& build, bool socket_console,
           std::string& error)
{
    DoorLaunch launch;
    launch.command = (build / "ombrel13").string();
    launch.directory = directory.string();
    launch.environment = {"PATH=" + (build / "tools").string() + ":/usr/bin:/bin"};
    if (socket_console)
        launch.environment.push_back("VPC_CONSOLE=socket:" + (directory / "console.sock").string());
    node.line = CallerLine::run_door(launch, error);
    if (!node.line)
        return false;
    node.session = std::make_unique<CallerSession>(*node.line, directory.string(), TIMEOUT_SECONDS);
    if (!node.session->expect(PROMPT)) {
        error = node.session->failure();
        return false;
    }
    return true;
}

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
    FILE* report = fdopen(dup(fileno(stdout)), "w");
    std::freopen("/dev/null", "w", stdout); // the callers' running commentary

    std::string pattern = (fs::temp_directory_path() / "idle-nodes-XXXXXX").string();
    fs::path base = mkdtemp(pattern.data());
    std::vector<Node> nodes(static_cast<size_t>(doors));
    std::string error;
    bool ok = true;
    for (int i = 0; i < doors && ok; ++i)
        ok = start(nodes[size_t(i)], make_node(base, i + 1), build, socket_console, error);
    if (ok) {
        for (Node& node : nodes)
            node.cpu_seconds_before = cpu_seconds(node.line->door_pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        double total = 0, largest = 0;
        for (Node& node : nodes) {
            double used = cpu_seconds(node.line->door_pid()) - node.cpu_seconds_before;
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
        if (node.session && node.session->send("$"))
            node.session->wait_exit();
    nodes.clear();
    fs::remove_all(base);
    std::fclose(report);
    return ok ? 0 : 1;
}
