#!/usr/bin/env bash
# Runs every benchmark against the build directory given (default: build).
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for program in "$build"/bench/*_bench; do
    [ -x "$program" ] && "$program"
done
bench/idle_cpu.sh "$build"
