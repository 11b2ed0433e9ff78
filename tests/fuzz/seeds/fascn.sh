#!/usr/bin/env bash
# Real FASC-Ns: the golden card's (from its CHUID) and the published example.
set -eu
out=$1
fixtures="$(dirname "$0")/../../data"
printf '\xd0\x43\x94\x58\x21\x0c\x2c\x19\xa0\x84\x6d\x83\x68\x5a\x10\x82\x10\x8c\xe7\x39\x84\x10\x8c\xa3\xfc' >"$out/published"
[ -f "$fixtures/piv-golden/chuid.bin" ] || { echo "missing fixture "$fixtures/piv-golden/chuid.bin"" >&2; exit 1; }
tail -c +3 "$fixtures/piv-golden/chuid.bin" | head -c 25 >"$out/golden"
