#!/usr/bin/env bash
# The golden and the tampered CHUID, bare and in their 0x53 container.
set -eu
out=$1
fixtures="$(dirname "$0")/../../data"
for card in piv-golden piv-tampered-chuid; do
  file="$fixtures/$card/chuid.bin"
  [ -f "$file" ] || { echo "missing fixture $file" >&2; exit 1; }
  cp "$file" "$out/$card"
  size=$(stat -c %s "$file")
  { printf '\x53\x82'; printf "\\x$(printf %02x $((size >> 8)))\\x$(printf %02x $((size & 255)))"; cat "$file"; } \
    >"$out/$card-wrapped"
done
