#!/usr/bin/env bash
# Store files holding the fixture certificates, one with a key-provider
# property. Writes into $1.
set -eu
out=$1
data="$(cd "$(dirname "$0")" && pwd)/../../data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"; }
printf 'QVCS\x01\x00\x00\x00' >"$out/store-all"
for f in "$data"/piv-golden/*.crt "$data"/piv-ca/*.crt; do
  openssl x509 -in "$f" -outform DER -out "$work/c.der"
  n=$(stat -c %s "$work/c.der")
  { le32 "$n"; cat "$work/c.der"; le32 0; } >>"$out/store-all"
done
openssl x509 -in "$data/piv-golden/key-mgmt.crt" -outform DER -out "$work/k.der"
n=$(stat -c %s "$work/k.der")
# One property, id 11 (friendly name), 8 bytes of UTF-16.
{ printf 'QVCS\x01\x00\x00\x00'; le32 "$n"; cat "$work/k.der"; le32 1; le32 11; le32 8; printf 'k\0m\0g\0\0\0'; } >"$out/store-prop"
