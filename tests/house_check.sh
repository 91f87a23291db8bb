#!/usr/bin/env bash
# The house rules that a compiler does not check, run over a source tree:
#   house_check.sh layering ROOT   the layers call downwards only, every project include written
#                                  from the root
#   house_check.sh format ROOT     every C++ file is as clang-format leaves it
#   house_check.sh selftest        both checks catch a slip planted in a small tree
# Each prints what breaks a rule, one line a place, and exits 1 when anything does.
set -uo pipefail

mode=${1:?mode: layering, format or selftest}
if [ "$mode" != selftest ]; then
    root=${2:?source tree}
    cd "$root" || exit 2
fi

# Headers of the operating system rather than of C++: only vpc/host/ and tools/ may use them.
posix_headers='(unistd|fcntl|termios|poll|signal|dirent|pwd|grp|netdb|pty|pthread|dlfcn|spawn|wait|syslog|curses|ncurses|ncursesw/[a-z]+|sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+)\.h'

failures=0
complain()
{
    echo "$1"
    failures=$((failures + 1))
}

# Prints FILE:LINE:TEXT for every #include in the files given that matches the pattern.
includes_matching()
{
    local pattern=$1
    shift
    [ $# -eq 0 ] && return 0
    grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]$pattern[>\"]" "$@"
}

# The layers are judged by what an include names, so it must name what the compiler opens: a
# path from the root of the tree (its one project include directory) that no file beside the
# includer could answer first, with no "." or ".." in it.
check_include_spelling()
{
    local file number spelled
    while IFS=: read -r file number spelled; do
        spelled=${spelled#*\"}
        spelled=${spelled%%\"*}
        case "/$spelled/" in
        */./* | */../*)
            complain "an include with . or ..: $file:$number: $spelled"
            continue
            ;;
        esac
        if [ ! -f "$spelled" ]; then
            complain "an include not written from the root: $file:$number: $spelled"
        elif [ "$(dirname "$file")" != . ] && [ -e "$(dirname "$file")/$spelled" ]; then
            complain "an include that a file beside it answers first: $file:$number: $spelled"
        fi
    done < <(find door pageserver vpc tools tests bench \( -name '*.cpp' -o -name '*.h' \) |
        sort | xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"')
}

check_layering()
{
    local upper vpc_core line
    check_include_spelling
    upper=$(find door pageserver -name '*.cpp' -o -name '*.h' | sort)
    vpc_core=$(find vpc -maxdepth 1 -name '*.cpp' -o -maxdepth 1 -name '*.h' | sort)

    # shellcheck disable=SC2086
    while IFS= read -r line; do
        [ -n "$line" ] && complain "system header outside vpc/host/ and tools/: $line"
    done < <(includes_matching "$posix_headers" $upper $vpc_core)

    # shellcheck disable=SC2086
    while IFS= read -r line; do
        [ -n "$line" ] && complain "the door reaches past the virtual PC: $line"
    done < <(includes_matching 'vpc/host/[^">]+' $upper)

    # shellcheck disable=SC2086
    while IFS= read -r line; do
        case "$line" in
        *'vpc/host/host.h'* | *'vpc/host/posix_host.h'*) ;;
        *) [ -n "$line" ] && complain "the virtual PC reaches the host past its interface: $line" ;;
        esac
    done < <(includes_matching 'vpc/host/[^">]+' $vpc_core)

    # shellcheck disable=SC2086
    while IFS= read -r line; do
        [ -n "$line" ] && complain "the virtual PC calls up into the door: $line"
    done < <(includes_matching '(door|pageserver)/[^">]+' $vpc_core $(find vpc/host -name '*.cpp' -o -name '*.h'))
}

check_format()
{
    local file
    while IFS= read -r file; do
        clang-format --dry-run -Werror "$file" >/dev/null 2>&1 ||
            complain "not as clang-format leaves it: $file (run clang-format -i $file)"
    done < <(find door pageserver vpc tools tests bench \( -name '*.cpp' -o -name '*.h' \) | sort)
}

# Plants one slip at a time in a tree that passes, and expects the check to name it.
selftest()
{
    local tree
    tree=$(mktemp -d "${TMPDIR:-/tmp}/house.XXXXXX") || return 1
    trap 'rm -rf "$tree"' RETURN
    cp "$(dirname "$0")/../.clang-format" "$tree/"
    mkdir -p "$tree"/{door,pageserver,vpc/host,tools,tests,bench}
    local header
    for header in vpc/cpu.h vpc/host/host.h vpc/host/line.h vpc/host/console.h; do
        printf 'int %s();\n' "$(basename "$header" .h)" >"$tree/$header"
    done
    restore_tree "$tree"
    expect_check layering "$tree" 0 "a clean tree" || return 1
    expect_check format "$tree" 0 "a clean tree" || return 1

    local slip
    for slip in 'door/part.h:#include <unistd.h>' 'door/part.h:#include <sys/socket.h>' \
        'pageserver/main.cpp:#include "vpc/host/line.h"' 'vpc/device.h:#include <termios.h>' \
        'vpc/device.h:#include "vpc/host/line.h"' 'vpc/host/part.h:#include "door/internal.h"' \
        'vpc/uart.cpp:#include "host/line.h"' 'door/odscrn.cpp:#include "../vpc/host/console.h"' \
        'door/part.h:#include "./vpc/cpu.h"'; do
        plant "$tree" "${slip%%:*}" "${slip#*:}"
        expect_check layering "$tree" 1 "$slip" || return 1
        restore_tree "$tree"
    done
    mkdir "$tree/door/vpc" && printf 'int shadow();\n' >"$tree/door/vpc/cpu.h"
    expect_check layering "$tree" 1 "an include that a file beside it answers" || return 1
    rm -r "$tree/door/vpc"
    printf 'int  badly_spaced( int x ) { return x; }\n' >>"$tree/door/part.h"
    expect_check format "$tree" 1 "a formatting slip"
}

plant()
{
    echo "$3" >>"$1/$2"
}

# Puts the planted files back as selftest wrote them.
restore_tree()
{
    printf '#include "vpc/cpu.h"\n\nint door_part();\n' >"$1/door/part.h"
    printf '#include "vpc/host/host.h"\n\nint device();\n' >"$1/vpc/device.h"
    printf '#include <unistd.h>\n\nint host_part();\n' >"$1/vpc/host/part.h"
    rm -f "$1/pageserver/main.cpp" "$1/vpc/uart.cpp" "$1/door/odscrn.cpp"
}

expect_check()
{
    local mode=$1 tree=$2 want=$3 what=$4 got=0
    "$0" "$mode" "$tree" >/dev/null || got=1
    if [ "$got" != "$want" ]; then
        echo "the $mode check answered $got for $what, expected $want"
        return 1
    fi
}

case "$mode" in
layering) check_layering ;;
format) check_format ;;
selftest) selftest || failures=1 ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ]
