#!/usr/bin/env bash
# Real DER behind the three control bytes of the TLV fuzzer (tag, n and
# buffer size, start): SEQUENCE, OBJECT IDENTIFIER and CHUID tags.
set -u
out=$1
mkdir -p "$out"
raw=$(mktemp -d)
"$(cd "$(dirname "$0")" && pwd)/dump.sh" "$raw"
i=0
for f in "$raw"/*; do
  [[ -f $f ]] || continue
  case $((i % 3)) in
    0) printf '\x30\x00\x3f' ;;
    1) printf '\x06\x01\x20' ;;
    2) printf '\x34\x00\x30' ;;
  esac > "$out/tlv$i"
  cat "$f" >> "$out/tlv$i"
  i=$((i + 1))
done
rm -rf "$raw"
exit 0
