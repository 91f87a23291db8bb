// How fast the door fills the sysop's screen: bytes per second through od_disp and od_printf
// into video memory in a local session, and the cost of drawing a whole changed screen on a
// terminal with the console. The door runs headless on the real virtual PC; the console draws
// on a pseudo terminal whose output the benchmark reads away, so nothing needs a real tty.

#include "door/internal.h"
#include "vpc/host/console.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int FRAME_BYTES = vpc::host::SCREEN_BYTES;

void start_local_door()
{
    if (inited)
        return;
    setenv("VPC_CONSOLE", "none", 1);
    od_control.od_force_local = 1;
    od_init();
}

std::string sample_text(size_t length)
{
    std::string text;
    while (text.size() < length)
        text += "The quick brown fox jumps over the lazy dog, 0123456789.\r\n";
    text.resize(length);
    return text;
}

void BM_DispWithLocalEcho(benchmark::State& state)
{
    start_local_door();
    const std::string text = sample_text(size_t(state.range(0)));
    for (auto _ : state)
        od_disp(text.data(), int(text.size()), TRUE);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DispWithLocalEcho)->Arg(64)->Arg(1024);

void BM_DispString(benchmark::State& state)
{
    start_local_door();
    const std::string text = sample_text(size_t(state.range(0)));
    for (auto _ : state)
        od_disp_str(text.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DispString)->Arg(64)->Arg(500);

void BM_PrintfPlain(benchmark::State& state)
{
    start_local_door();
    const std::string text = sample_text(400);
    for (auto _ : state)
        od_printf("%s line %d\r\n", text.c_str(), 42);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() + 10));
}
BENCHMARK(BM_PrintfPlain);

// Every line changes colour twice, as the intro screen does.
void BM_PrintfWithColourCodes(benchmark::State& state)
{
    start_local_door();
    const std::string text = sample_text(60);
    for (auto _ : state)
        od_printf("`bright cyan`%s`bright white`%d`white on blue`\r\n", text.c_str(), 7);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() + 3));
}
BENCHMARK(BM_PrintfWithColourCodes);

// A pseudo terminal of 80x25 with the console on its slave side.
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        winsize size{};
        size.ws_col = vpc::host::SCREEN_COLUMNS;
        size.ws_row = vpc::host::SCREEN_ROWS;
        ioctl(master_, TIOCSWINSZ, &size);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        slave_path_ = ptsname(master_);
    }
    ~PseudoTerminal()
    {
        if (master_ >= 0)
            close(master_);
    }
    const std::string& slave_path() const { return slave_path_; }
    // Reads away what the console wrote; returns how many bytes that was.
    size_t drain()
    {
        size_t total = 0;
        std::array<char, 65536> buffer{};
        for (ssize_t n; (n = read(master_, buffer.data(), buffer.size())) > 0;)
            total += size_t(n);
        return total;
    }

private:
    int master_ = -1;
    std::string slave_path_;
};

// Two screens that differ in every cell, in glyph and colour, shown in turn.
void BM_ConsoleFullScreenChange(benchmark::State& state)
{
    if (!std::getenv("TERM"))
        setenv("TERM", "xterm-256color", 1);
    PseudoTerminal pty;
    std::string error;
    std::unique_ptr<vpc::host::Console> console = vpc::host::Console::open(pty.slave_path(), error);
    if (!console) {
        state.SkipWithError(("no console on a pseudo terminal: " + error).c_str());
        return;
    }
    std::array<std::array<uint8_t, FRAME_BYTES>, 2> frames{};
    for (int i = 0; i < FRAME_BYTES; i += 2) {
        frames[0][size_t(i)] = uint8_t(0xB0 + i / 2 % 3);
        frames[0][size_t(i + 1)] = uint8_t(0x1E);
        frames[1][size_t(i)] = uint8_t('A' + i / 2 % 26);
        frames[1][size_t(i + 1)] = uint8_t(0x4F + (i / 160) % 2);
    }
    pty.drain();
    size_t written = 0;
    int frame = 0;
    for (auto _ : state) {
        console->present({frames[size_t(frame)].data(), frame * 10, 5, true});
        written += pty.drain();
        frame ^= 1;
    }
    state.counters["terminal_bytes_per_frame"] =
        benchmark::Counter(double(written) / double(state.iterations()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ConsoleFullScreenChange);

} // namespace

BENCHMARK_MAIN();
