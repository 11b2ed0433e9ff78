#!/usr/bin/env bash
set -eu
out=$1
fixtures="$(dirname "$0")/../../data"
[ -f "$fixtures/biometric/face.iso19794-5" ] || { echo "missing fixture "$fixtures/biometric/face.iso19794-5"" >&2; exit 1; }
cat "$fixtures/biometric/face.iso19794-5" >"$out/sample"
tail -c +93 "$fixtures/piv-golden/face.bin" | head -c 4711 >"$out/golden"
