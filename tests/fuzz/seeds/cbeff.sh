#!/usr/bin/env bash
# The golden card's biometric objects, with and without their BC wrapper.
set -eu
out=$1
fixtures="$(dirname "$0")/../../data"
[ -d "$fixtures/piv-golden" ] || { echo "missing fixture "$fixtures/piv-golden"" >&2; exit 1; }
for name in fingerprints face; do
  cat "$fixtures/piv-golden/$name.bin" >"$out/$name-wrapped"
  tail -c +5 "$fixtures/piv-golden/$name.bin" >"$out/$name"
done
