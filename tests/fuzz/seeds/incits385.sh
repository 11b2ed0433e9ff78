#!/usr/bin/env bash
set -eu
out=$1
fixtures="$(dirname "$0")/../../../../shared/fixtures"
[ -f "$fixtures/biometric/face.iso19794-5" ] || exit 0
cat "$fixtures/biometric/face.iso19794-5" >"$out/sample"
tail -c +93 "$fixtures/piv-golden/face.bin" | head -c 4711 >"$out/golden"
