// What a port access costs a program with a caller's line behind the port: reading the UART's
// line status on COM1, bound to a pty, on the real host without a console. Every access is a
// safe point at which the UART looks at its line, so this is the figure that shows the host
// line is not asked once per access (target: well under the cost of one read() on a pty,
// about a microsecond).

#include "vpc/cpu.h"
#include "vpc/uart.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <pty.h>
#include <unistd.h>

namespace {

void BM_PortAccessOnABoundLine(benchmark::State& state)
{
    int master = -1, slave = -1;
    char name[64] = {0};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pty");
        return;
    }
    setenv("VPC_COM1", name, 1);
    setenv("VPC_CONSOLE", "none", 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(vpc::inp(vpc::COM_BASE[0] + vpc::UART_LSR));
    close(slave);
    close(master);
}
BENCHMARK(BM_PortAccessOnABoundLine);

} // namespace

BENCHMARK_MAIN();
