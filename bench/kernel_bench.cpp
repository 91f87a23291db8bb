// What the kernel costs. In process: one kernel pass with nothing to do, in a local session on
// the real host without a console, as every display call makes two of them. As a whole
// process: the built ombrel13 idling at its request prompt for ten seconds with the sysop's
// console on a pseudo terminal (target: under 1% of one core, from the kernel's accounting in
// /proc/PID/stat, whose clock ticks give it a resolution of 0.1%), how long it then takes to
// answer a key, here the "$" that ends it (target: within one timer tick, 55 ms, plus the
// door's own exit), and the CPU time of its whole life from start-up to exit.

#include "door/lintel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto IDLE_TIME = std::chrono::seconds(10);
constexpr auto SETTLE_TIME = std::chrono::seconds(1);
constexpr auto EXIT_LIMIT = std::chrono::seconds(5);

const char* const DORINFO = "BENCH BBS\r\nMARTA\r\nQUILL\r\nCOM0\r\n0 BAUD,N,8,1\r\n 0\r\n"
                            "ADA\r\nLOVELACE\r\nLONDON\r\n1\r\n100\r\n45\r\n";
const char* const SETTINGS = "The zmodem protocol driver command follows:\r\nzsend\r\n";

void BM_IdleKernelPass(benchmark::State& state)
{
    setenv("VPC_CONSOLE", "none", 1);
    od_control.od_force_local = TRUE;
    od_init();
    od_control.od_inactivity = 0;
    od_control.od_disable |= 0x04; // a long run must not use up the caller's time
    for (auto _ : state)
        od_kernel();
}
BENCHMARK(BM_IdleKernelPass);

// CPU seconds the kernel has charged to a process: utime + stime of /proc/PID/stat.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stol(field);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

double cpu_milliseconds(const rusage& usage)
{
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The door built beside the benchmarks: BUILD/ombrel13 for BUILD/bench/kernel_bench.
std::string built_door()
{
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "ombrel13").string();
}

struct Door {
    pid_t pid = -1;
    int master = -1; // the console's pty
    bool ended = false;
    rusage usage{}; // of its whole life, once it has ended
};

Door start_door(const fs::path& directory)
{
    Door door;
    winsize size{25, 80, 0, 0};
    door.pid = forkpty(&door.master, nullptr, nullptr, &size);
    if (door.pid == 0) {
        setenv("TERM", "xterm", 1);
        unsetenv("VPC_CONSOLE"); // the in-process benchmark ran without a console
        if (chdir(directory.c_str()) == 0)
            execl(built_door().c_str(), "ombrel13", static_cast<char*>(nullptr));
        _exit(127);
    }
    return door;
}

// Reads what the door shows on its console until `until` or its end, so that it never waits
// on a full pty.
void watch(Door& door, Clock::time_point until)
{
    char buffer[4096];
    while (!door.ended && Clock::now() < until) {
        pollfd fd{door.master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0)
            (void)!read(door.master, buffer, sizeof buffer);
        door.ended = wait4(door.pid, nullptr, WNOHANG, &door.usage) == door.pid;
    }
}

void stop(Door& door)
{
    if (!door.ended) {
        kill(door.pid, SIGKILL);
        waitpid(door.pid, nullptr, 0);
    }
    close(door.master);
}

void BM_Ombrel13IdleAtThePrompt(benchmark::State& state)
{
    char pattern[] = "/tmp/lintel-bench-XXXXXX";
    fs::path directory = mkdtemp(pattern);
    std::ofstream(directory / "ombrel13.ini", std::ios::binary) << SETTINGS;
    std::ofstream(directory / "DORINFO1.DEF", std::ios::binary) << DORINFO;
    for (auto _ : state) {
        Door door = start_door(directory);
        watch(door, Clock::now() + SETTLE_TIME);
        double before = door.ended ? 0 : cpu_seconds(door.pid);
        watch(door, Clock::now() + IDLE_TIME);
        double used = door.ended ? 0 : cpu_seconds(door.pid) - before;
        bool idled = !door.ended;
        auto key_sent = Clock::now();
        if (idled && write(door.master, "$", 1) == 1)
            watch(door, key_sent + EXIT_LIMIT);
        auto answered = Clock::now();
        bool answered_key = door.ended;
        stop(door);
        if (!idled || !answered_key) {
            state.SkipWithError(idled ? "ombrel13 did not answer the key"
                                      : "ombrel13 did not stay at its prompt");
            break;
        }
        double idle_seconds = std::chrono::duration<double>(IDLE_TIME).count();
        state.counters["cpu_percent"] = 100.0 * used / idle_seconds;
        state.counters["key_to_exit_ms"] =
            std::chrono::duration<double, std::milli>(answered - key_sent).count();
        state.counters["lifetime_cpu_ms"] = cpu_milliseconds(door.usage);
    }
    fs::remove_all(directory);
}
BENCHMARK(BM_Ombrel13IdleAtThePrompt)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
