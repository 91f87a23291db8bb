// display_speed: the door's output to its caller against cat's. The same block of text goes to
// the far end of a raw pty, once by od_disp in a door (bench/display_door, with a DOOR.SYS at
// 38400 bps) and once by cat; rounds alternate between the two, so that the machine's moods
// fall on both alike. Each round is timed from the first byte of the block at the far end to
// its last, so the door's start-up is not counted. Prints the medians and the ratio of the
// door's speed to cat's with its target.
//
//   display_speed BUILD_DIR [ROUNDS] [BYTES]

#include "bench/median.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_ROUNDS = 7;
constexpr int DEFAULT_BYTES = 4 << 20;
constexpr int WAIT_MS = 10000;
constexpr double TARGET_RATIO = 0.5;
constexpr const char* LINE = "The quick brown fox jumps over the lazy dog, 0123456789.\r\n";

// The slave stays open here as well, so that the master does not read as hung up before the
// writer has opened it.
struct Pty {
    int master = -1;
    int slave_fd = -1;
    std::string slave;
};

Pty open_raw_pty()
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        return {};
    pty.slave = ptsname(pty.master);
    pty.slave_fd = open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios modes{};
    tcgetattr(pty.slave_fd, &modes);
    cfmakeraw(&modes);
    tcsetattr(pty.slave_fd, TCSANOW, &modes);
    return pty;
}

// Runs `argv` in `directory` with standard output on `output` (unless -1).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& directory, const std::string& output)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int out = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY);
    dup2(out, STDOUT_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> args, env;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : environment)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (chdir(directory.c_str()) == 0)
        execve(args[0], args.data(), env.data());
    _exit(127);
}

// Reads the far end until `bytes` of the block have come; the milliseconds from the first of
// them to the last, or a negative number when they did not all come.
double time_block(int master, size_t bytes)
{
    std::vector<char> buffer(65536);
    size_t got = 0;
    Clock::time_point first{};
    while (got < bytes) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) <= 0)
            return -1;
        ssize_t n = read(master, buffer.data(), buffer.size());
        if (n <= 0)
            return -1;
        if (got == 0)
            first = Clock::now();
        got += size_t(n);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - first).count();
}

double one_round(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const fs::path& directory, bool output_on_line, size_t bytes)
{
    Pty pty = open_raw_pty();
    if (pty.master < 0)
        return -1;
    std::vector<std::string> env = environment;
    env.push_back("VPC_COM1=" + pty.slave);
    pid_t pid = spawn(argv, env, directory, output_on_line ? pty.slave : "");
    double ms = time_block(pty.master, bytes);
    if (ms < 0)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(pty.slave_fd);
    close(pty.master);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: display_speed BUILD_DIR [ROUNDS] [BYTES]\n");
        return 2;
    }
    fs::path build = fs::absolute(argv[1]);
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : DEFAULT_ROUNDS;
    size_t bytes = size_t(argc > 3 ? std::max(1, std::atoi(argv[3])) : DEFAULT_BYTES);
    std::string pattern = (fs::temp_directory_path() / "display-speed-XXXXXX").string();
    fs::path node = mkdtemp(pattern.data());
    fs::copy_file(fs::path(OMBREL_SOURCE_DIR) / "examples/drop/pty/DOOR.SYS", node / "DOOR.SYS");
    std::string block;
    while (block.size() < bytes)
        block += LINE;
    block.resize(bytes);
    std::ofstream(node / "block.txt", std::ios::binary) << block;

    const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "VPC_CONSOLE=none"};
    const std::vector<std::string> door{(build / "bench/display_door").string(),
                                        std::to_string(bytes)};
    const std::vector<std::string> cat{"/bin/cat", "block.txt"};
    std::vector<double> door_ms, cat_ms;
    bool ok = true;
    for (int round = 0; ok && round < rounds; ++round) {
        double d = one_round(door, environment, node, false, bytes);
        double c = one_round(cat, environment, node, true, bytes);
        ok = d > 0 && c > 0;
        door_ms.push_back(d);
        cat_ms.push_back(c);
    }
    fs::remove_all(node);
    if (!ok) {
        std::printf("display_speed: a block did not arrive whole\n");
        return 1;
    }
    double door_median = median(door_ms), cat_median = median(cat_ms);
    std::printf("%zu bytes to a raw pty, medians of %d alternating rounds:\n", bytes, rounds);
    std::printf("  od_disp in a door (DOOR.SYS at 38400 bps) %8.1f ms  %7.1f MB/s\n", door_median,
                double(bytes) / door_median / 1000);
    std::printf("  cat                                       %8.1f ms  %7.1f MB/s\n", cat_median,
                double(bytes) / cat_median / 1000);
    std::printf("  door / cat speed: %.2f (target at least %.2f)\n", cat_median / door_median,
                TARGET_RATIO);
    return 0;
}
