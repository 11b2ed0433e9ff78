#!/usr/bin/env bash
# The golden card's four certificates as certificate objects (70 cert 71 00)
# and as bare DER.
set -eu
out=$1
fixtures="$(dirname "$0")/../../data/piv-golden"
for name in piv-auth card-auth dig-sig key-mgmt; do
  file="$fixtures/$name.crt"
  [ -f "$file" ] || { echo "missing fixture $file" >&2; exit 1; }
  sed -n '/-----BEGIN CERTIFICATE-----/,/-----END CERTIFICATE-----/p' "$file" | grep -v -- '-----' | base64 -d \
    >"$out/$name.der"
  size=$(stat -c %s "$out/$name.der")
  { printf '\x70\x82'; printf "\\x$(printf %02x $((size >> 8)))\\x$(printf %02x $((size & 255)))"
    cat "$out/$name.der"; printf '\x71\x01\x00\xfe\x00'; } >"$out/$name-object"
done
