#!/usr/bin/env bash
# Sample transactions; the slap file is cut short, as the fuzz runs are.
set -eu
out=$1
fixtures="$(dirname "$0")/../../data/biometric"
[ -d "$fixtures" ] || { echo "missing fixture "$fixtures"" >&2; exit 1; }
cat "$fixtures/type9.an2k" >"$out/type9"
head -c 65536 "$fixtures/type4-slaps.an2k" >"$out/type4-head"
