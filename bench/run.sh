#!/usr/bin/env bash
# Runs every benchmark program built in BUILD/bench (default: build), one after the other, then
# the whole-process measurements. Extra arguments go to each program, e.g.
# --benchmark_filter=Printf.
set -euo pipefail
build=${1:-build}
shift || true
cd "$(dirname "$0")/.."
found=0
for program in "$build"/bench/*_bench; do
    [ -x "$program" ] || continue
    found=1
    echo "== $(basename "$program")"
    "$program" "$@"
done
if [ "$found" = 0 ]; then
    echo "no benchmark programs in $build/bench: build the 'benchmarks' target first" >&2
    exit 1
fi
echo "== idle_cpu"
bench/idle_cpu.sh "$build"
bench/idle_cpu.sh "$build" 10 socket
echo "== page_transfer"
"$build/bench/page_transfer" "$build"
echo "== idle_nodes"
"$build/bench/idle_nodes" "$build"
"$build/bench/idle_nodes" "$build" 32 10 socket
echo "== node_start"
"$build/bench/node_start" "$build"
echo "== many_nodes"
"$build/bench/many_nodes" "$build"
echo "== display_speed"
"$build/bench/display_speed" "$build"
