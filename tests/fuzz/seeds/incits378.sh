#!/usr/bin/env bash
set -eu
out=$1
fixtures="$(dirname "$0")/../../data"
[ -f "$fixtures/biometric/finger-minutiae.ansi378" ] || { echo "missing fixture "$fixtures/biometric/finger-minutiae.ansi378"" >&2; exit 1; }
cat "$fixtures/biometric/finger-minutiae.ansi378" >"$out/sample"
# The golden card's record sits at offset 92 of its fingerprint object.
tail -c +93 "$fixtures/piv-golden/fingerprints.bin" | head -c 584 >"$out/golden"
