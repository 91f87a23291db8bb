#!/usr/bin/env bash
# Every setting the virtual PC reads (each name read_setting compares with, and VPC_COM1 to
# VPC_COM4) is written in the sysop's guide and in the manual page, so that a new setting
# cannot ship without its documentation. Usage: settings_documented.sh ROOT
set -uo pipefail
cd "${1:?source tree}" || exit 2

settings=$(grep -o 'name == "VPC_[A-Z0-9_]*"' vpc/machine.cpp | sed 's/.*"\(VPC_[A-Z0-9_]*\)"/\1/')
[ -n "$settings" ] || { echo "no settings found in vpc/machine.cpp"; exit 2; }
failures=0
for name in VPC_COM1 $settings; do
    for doc in docs/sysop-guide.md docs/man/ombrel13.1; do
        # The manual page writes a hyphen or an underscore as roff has them. grep reads the
        # whole text (no -q), so that sed never finds its pipe closed early.
        if ! sed 's/\\-/-/g; s/\\(ul/_/g' "$doc" | grep "$name" >/dev/null; then
            echo "$name is not in $doc"
            failures=$((failures + 1))
        fi
    done
done
[ "$failures" -eq 0 ]
