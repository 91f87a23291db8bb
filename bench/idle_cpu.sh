#!/usr/bin/env bash
# CPU use of a door idling in od_get_key(TRUE) in local mode for 10 seconds, from the kernel's
# own accounting of the process (utime + stime in /proc/PID/stat). Target: under 1% of one core.
# CONSOLE is its VPC_CONSOLE: none (the default), or socket, a console on a socket in the
# scratch directory with nobody attached, which must cost no more.
#
#   idle_cpu.sh [BUILD] [SECONDS] [CONSOLE]
set -euo pipefail
build=${1:-build}
seconds=${2:-10}
console=${3:-none}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
case "$console" in
    none) setting=none ;;
    socket) setting="socket:$dir/console.sock" ;;
    *) echo "idle_cpu.sh: CONSOLE is none or socket, not $console" >&2; exit 2 ;;
esac
VPC_CONSOLE=$setting "$OLDPWD/$build/bench/idle_door" </dev/null >/dev/null 2>&1 &
pid=$!
sleep "$seconds"
read -r -a stat < "/proc/$pid/stat"
kill -HUP "$pid"; wait "$pid" 2>/dev/null || true
ticks=$(( stat[13] + stat[14] ))
hz=$(getconf CLK_TCK)
awk -v t="$ticks" -v hz="$hz" -v s="$seconds" -v c="$console" 'BEGIN {
    cpu = t / hz; printf "idle door (console %s): %.3f s CPU in %d s = %.2f%% of one core (target < 1%%)\n",
    c, cpu, s, 100 * cpu / s }'
