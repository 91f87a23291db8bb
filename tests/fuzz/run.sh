#!/usr/bin/env bash
# Runs every libFuzzer target at once, each for a short and bounded time, from the seeds in
# tests/fixtures: run.sh FUZZ_BUILD_DIR [SECONDS]. An input that crashes a target, trips a
# sanitizer or runs longer than a few seconds is kept in FUZZ_BUILD_DIR/fuzz-findings, and
# the run exits 1.
set -uo pipefail

build=$(cd "${1:?the fuzz build directory}" && pwd) || exit 2
seconds=${2:-20}
fixtures=$(cd "$(dirname "$0")/../fixtures" && pwd)
findings="$build/fuzz-findings"
work=$(mktemp -d "${TMPDIR:-/tmp}/lintel-fuzz-run.XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT
mkdir -p "$findings"

# A drop-file input starts with the byte that picks the file it is read as.
drop_kind()
{
    case "$1" in
    DORINFO*) printf '\000' ;;
    CHAIN*) printf '\001' ;;
    SFDOORS*) printf '\002' ;;
    DOOR*) printf '\003' ;;
    CALLINFO*) printf '\004' ;;
    *) return 1 ;;
    esac
}

mkdir -p "$work/seeds/dropfile_fuzz"
for file in "$fixtures"/drop/*; do
    name=$(basename "$file")
    { drop_kind "$name" && cat "$file"; } >"$work/seeds/dropfile_fuzz/$name"
done
ln -s "$fixtures/keys" "$work/seeds/key_decoder_fuzz"
ln -s "$fixtures/requests" "$work/seeds/request_fuzz"

targets=(dropfile_fuzz key_decoder_fuzz request_fuzz)
declare -A pids
for target in "${targets[@]}"; do
    mkdir -p "$work/corpus/$target"
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=5 -print_final_stats=1 \
        -artifact_prefix="$findings/$target-" "$work/corpus/$target" "$work/seeds/$target/" \
        >"$work/$target.log" 2>&1 &
    pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
    if wait "${pids[$target]}"; then
        echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$target.log" |
            grep -o '[0-9]*$') inputs, no fault"
    else
        echo "$target: FAULT, see $findings"
        tail -n 40 "$work/$target.log"
        failed=1
    fi
done
exit "$failed"
