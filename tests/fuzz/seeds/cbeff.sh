#!/usr/bin/env bash
# The golden card's biometric objects, with and without their BC wrapper.
set -eu
out=$1
fixtures="$(dirname "$0")/../../../../shared/fixtures"
[ -d "$fixtures/piv-golden" ] || exit 0
for name in fingerprints face; do
  cat "$fixtures/piv-golden/$name.bin" >"$out/$name-wrapped"
  tail -c +5 "$fixtures/piv-golden/$name.bin" >"$out/$name"
done
