#!/usr/bin/env bash
# The golden security object, bare and in its 0x53 container.
set -eu
out=$1
file="$(dirname "$0")/../../data/piv-golden/security-object.bin"
[ -f "$file" ] || { echo "missing fixture $file" >&2; exit 1; }
cp "$file" "$out/bare"
size=$(stat -c %s "$file")
{ printf '\x53\x82'; printf "\\x$(printf %02x $((size >> 8)))\\x$(printf %02x $((size & 255)))"; cat "$file"; } \
  >"$out/wrapped"
