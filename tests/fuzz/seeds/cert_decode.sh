#!/usr/bin/env bash
# The fixture certificates as DER. Writes into $1.
set -eu
out=$1
data="$(cd "$(dirname "$0")" && pwd)/../../data"
for f in "$data"/piv-golden/*.crt "$data"/piv-ca/*.crt; do
  openssl x509 -in "$f" -outform DER -out "$out/$(basename "$(dirname "$f")")-$(basename "$f" .crt)"
done
