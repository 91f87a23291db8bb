#!/usr/bin/env bash
# The whole test suite run again and again, to catch a case that fails or times out only now
# and then, or only on a busy or a small machine. Every failure and time-out is reported with
# its case and run as it comes, and at the end the ten slowest cases.
#
#   tools/soak.sh [-n RUNS] [-j JOBS] [--hog] [--two-cores] [--logs DIR] [BUILD]
#
#   -n RUNS      how many runs in a row (10)
#   -j JOBS      ctest's parallel jobs (as `make test`: one per core the suite may use)
#   --hog        a CPU hog per core the suite may use, beside it for the whole soak
#   --two-cores  the suite, and the hogs, on cores 0 and 1 only (taskset -c 0,1)
#   --logs DIR   where each run's ctest output is kept (a new directory under /tmp)
#   BUILD        the build tree (build)
#
# Exits 0 only when no case failed or timed out in any run.
set -euo pipefail

runs=10
jobs=""
hog=false
cores=""
logs=""
build=build

usage()
{
    sed -n '6,13s/^# \{0,1\}//p' "$0" >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    -n) runs="${2:?}"; shift 2 ;;
    -n*) runs="${1#-n}"; shift ;;
    -j) jobs="${2:?}"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    --hog) hog=true; shift ;;
    --two-cores) cores=0,1; shift ;;
    --logs) logs="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) build="$1"; shift ;;
    esac
done

[ -f "$build/CTestTestfile.cmake" ] || { echo "soak: $build is not a build tree" >&2; exit 2; }
[ -n "$logs" ] || logs="$(mktemp -d /tmp/soak.XXXXXX)"
mkdir -p "$logs"

pinned=()
[ -z "$cores" ] || pinned=(taskset -c "$cores")
[ -n "$jobs" ] || jobs="$("${pinned[@]}" nproc)"

hogs=()
stop_hogs()
{
    [ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null || true
}
trap stop_hogs EXIT
trap "exit 130" INT TERM
if $hog; then
    for _ in $(seq "$("${pinned[@]}" nproc)"); do
        "${pinned[@]}" bash -c 'while :; do :; done' &
        hogs+=($!)
    done
fi

# One line per case of a ctest log: seconds, outcome (Passed, Failed, Timeout, ...), name.
results_of()
{
    awk '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
            line = $0
            sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", line)
            if (!match(line, / [0-9.]+ sec/))
                next
            seconds = substr(line, RSTART + 1, RLENGTH - 5)
            head = substr(line, 1, RSTART - 1)
            outcome = head
            sub(/^.*(\*\*\*| \.+ *)/, "", outcome)
            sub(/ +$/, "", outcome)
            name = head
            sub(/(  # | \.).*$/, "", name)
            print seconds "\t" outcome "\t" name
        }' "$1"
}

echo "soak: $runs runs of the suite in $build, -j$jobs${cores:+ on cores $cores}$($hog && echo ", a hog per core"); logs in $logs"
all="$logs/all-results.tsv"
: > "$all"
bad=0
for run in $(seq "$runs"); do
    log="$logs/run-$run.log"
    started=$SECONDS
    "${pinned[@]}" ctest --test-dir "$build" -j"$jobs" --output-on-failure > "$log" 2>&1 || true
    results="$(results_of "$log")"
    count=0
    [ -z "$results" ] || count="$(printf '%s\n' "$results" | wc -l)"
    failed="$(printf '%s\n' "$results" | awk -F'\t' '$2 != "Passed" && $2 != ""')"
    nfailed=0
    [ -z "$failed" ] || nfailed="$(printf '%s\n' "$failed" | wc -l)"
    echo "run $run/$runs: $count cases, $nfailed failed or timed out, $((SECONDS - started)) s"
    if [ "$count" -eq 0 ]; then
        echo "  ran no case: see $log"
        bad=$((bad + 1))
    fi
    if [ -n "$failed" ]; then
        printf '%s\n' "$failed" | awk -F'\t' -v run="$run" '{ printf "  %s: %s (%s s)\n", $2, $3, $1 }'
        echo "  output in $log"
        bad=$((bad + nfailed))
    fi
    [ -z "$results" ] || printf '%s\n' "$results" | awk -v run="$run" '{ print run "\t" $0 }' >> "$all"
done

echo "soak: $runs runs, $(wc -l < "$all") cases run, $bad failed or timed out"
echo "the ten slowest cases (the slowest run of each):"
sort -t$'\t' -k2,2gr "$all" | awk -F'\t' '!seen[$4]++ && shown++ < 10 {
    printf "  %8.2f s  run %s  %s%s\n", $2, $1, $4, ($3 == "Passed" ? "" : "  (" $3 ")") }'
[ "$bad" -eq 0 ]
