#!/bin/sh
# A whole caller session with the door, as `make demo` shows it: the example door directory is
# copied to a scratch directory with the pty drop file, the door runs on a pty held by the test
# caller, which asks for every page as the browser would and receives each file with rz.
# Usage: tools/demo.sh [BUILD_DIR]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
door=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-door-XXXXXX")
pages=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-pages-XXXXXX")
trap 'rm -rf "$door"' EXIT

cp "$root"/examples/*.htm "$root"/examples/*.gif "$root"/examples/ombrel13.ini "$door"/
cp "$root"/examples/drop/pty/DOOR.SYS "$door"/

PATH="$build/tools:$PATH" "$build/tools/caller" \
    --run-door "$build/ombrel13" --door-dir "$door" --into "$pages" \
    --expect 'Hit $ or q' \
    --get 'GET bbs.htm' --receive 2 \
    --get 'GET second.htm hyper.htm texture.htm' --receive 5 \
    --get 'GET quit.htm' --receive 1 \
    --wait-exit
echo "The pages are in $pages"
