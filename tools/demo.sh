#!/bin/sh
# A whole caller session with the door, as `make demo` shows it. The example door directory is
# copied into a scratch node directory as a BBS sets one up, with a DOOR.SYS for a caller on
# COM1 at 38400 bps; the door runs on a pty whose far end the test caller holds. The caller
# reads the intro, asks for every page in one request line as the browser would, and takes each
# file with lrzsz's rz; the quit page at the end of the line ends the door. Then the received
# files are compared with the originals, and the door's exit code and rewritten drop file shown.
# Usage: tools/demo.sh [BUILD_DIR]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT
node="$work/node1"
pages="$work/received"
mkdir "$node"

pages_sent="bbs.htm horse.gif second.htm hyper.htm bkg4.gif texture.htm myrrbkg.gif quit.htm"
for page in $pages_sent; do
    cp "$root/examples/$page" "$node/"
done
cp "$root/examples/ombrel13.ini" "$node/"
cp "$root/examples/drop/pty/DOOR.SYS" "$node/"

echo "== node directory $node: the pages, ombrel13.ini and a DOOR.SYS for COM1 at 38400 bps"
echo "== the caller starts the door on a pty and plays the browser"
status=0
PATH="$build/tools:$PATH" "$build/tools/caller" \
    --run-door "$build/ombrel13" --door-dir "$node" --into "$pages" \
    --expect 'Hit $ or q' \
    --get 'GET bbs.htm texture.htm' --receive 4 \
    --get 'GET second.htm hyper.htm' --receive 3 \
    --get 'GET quit.htm' --receive 1 \
    --wait-exit | tee "$work/caller.log" || status=$?

echo "== the received files against the originals"
for page in $pages_sent; do
    if cmp -s "$root/examples/$page" "$pages/$page"; then
        echo "   $page: identical"
    else
        echo "   $page: DIFFERENT or missing"
        status=1
    fi
done

echo "== DOOR.SYS as the door wrote it back (lines that changed)"
diff "$root/examples/drop/pty/DOOR.SYS" "$node/DOOR.SYS" | sed -n 's/^[<>]/   &/p' || true

code=$(sed -n 's/^door exited with code \([0-9]*\)$/\1/p' "$work/caller.log")
echo "== the door's exit code: ${code:-unknown}"
[ "${code:-}" = 0 ] || status=1
exit "$status"
