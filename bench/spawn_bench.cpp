// What running a child costs the door itself: od_spawn of a program that does nothing, from a
// remote session on a pty without a console, the door swapped out to expanded memory as it is
// by default, the way the page server runs its sender for every file. The CPU column is the
// door's own work between two children (the process's time, not its children's): the port
// closed and opened again, the screen and the directory saved and restored, the program
// searched for, the image swapped out and back in.

#include "door/lintel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const char* const DORINFO = "BENCH BBS\r\nMARTA\r\nQUILL\r\nCOM1\r\n38400 BAUD,N,8,1\r\n 0\r\n"
                            "ADA\r\nLOVELACE\r\nLONDON\r\n1\r\n100\r\n45\r\n";

// The tools built beside the benchmarks: BUILD/tools for BUILD/bench/spawn_bench.
std::string built_tools()
{
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools").string();
}

// The far end of the line: whatever the door sends is read and dropped, so that it never waits.
void drain(int master)
{
    char buffer[4096];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
}

// The door's session, started once: Google Benchmark runs the benchmark function several times.
struct Session {
    int master = -1;
    fs::path directory;
};

Session session;

bool start_session()
{
    int slave = -1;
    char slave_name[256] = {};
    if (openpty(&session.master, &slave, slave_name, nullptr, nullptr) != 0)
        return false;
    fcntl(session.master, F_SETFL, fcntl(session.master, F_GETFL) | O_NONBLOCK);
    char pattern[] = "/tmp/lintel-spawn-bench-XXXXXX";
    session.directory = mkdtemp(pattern);
    std::ofstream(session.directory / "DORINFO1.DEF", std::ios::binary) << DORINFO;
    fs::current_path(session.directory);
    setenv("VPC_CONSOLE", "none", 1);
    setenv("VPC_COM1", slave_name, 1);
    const char* path = std::getenv("PATH");
    setenv("PATH", (built_tools() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    od_init();
    od_control.od_inactivity = 0;
    od_control.od_disable |= DISABLE_TIME_LIMIT; // a long run must not use up the caller's time
    return true;
}

void BM_SpawnAProgramThatDoesNothing(benchmark::State& state)
{
    if (session.master < 0 && !start_session()) {
        state.SkipWithError("no pty");
        return;
    }
    char command[] = "true";
    for (auto _ : state) {
        if (!od_spawn(command))
            state.SkipWithError("the child did not run");
        drain(session.master);
    }
}
BENCHMARK(BM_SpawnAProgramThatDoesNothing)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    if (!session.directory.empty())
        fs::remove_all(session.directory, ec);
    return 0;
}
