#!/usr/bin/env bash
# Seeds of real DER: a few dozen system certificates and the PIV card
# containers when the fixtures are there. Writes into the folder $1.
set -u
out=$1
mkdir -p "$out"
here=$(cd "$(dirname "$0")" && pwd)
n=0
for crt in /usr/share/ca-certificates/mozilla/*.crt; do
  [[ -f $crt ]] || continue
  openssl x509 -in "$crt" -outform DER -out "$out/cert$n.der" 2>/dev/null || rm -f "$out/cert$n.der"
  n=$((n + 1))
  [[ $n -ge 36 ]] && break
done
fixtures=${QV_FIXTURES_DIR:-$here/../../data}
ls "$fixtures"/piv-golden/*.bin >/dev/null || { echo "missing fixtures in $fixtures" >&2; exit 1; }
for bin in "$fixtures"/piv-golden/*.bin; do
  [[ -f $bin ]] && cp "$bin" "$out/piv-$(basename "$bin")"
done
exit 0
