#!/usr/bin/env bash
# Every extension value of the fixture certificates behind the byte that
# picks its structure type in the fuzzer, and the certificates themselves as
# signed and to-be-signed structures and names. Writes into $1.
set -eu
out=$1
data="$(cd "$(dirname "$0")" && pwd)/../../data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
index() {
  case "$1" in
    "X509v3 Key Usage") echo 7 ;;
    "X509v3 Subject Alternative Name") echo 6 ;;
    "X509v3 Basic Constraints") echo 8 ;;
    "X509v3 Certificate Policies") echo 9 ;;
    "X509v3 Subject Key Identifier") echo 12 ;;
    "X509v3 Authority Key Identifier") echo 16 ;;
    "Authority Information Access") echo 17 ;;
    "X509v3 CRL Distribution Points") echo 19 ;;
    "X509v3 Extended Key Usage") echo 20 ;;
    "X509v3 Policy Mappings") echo 22 ;;
    "X509v3 Policy Constraints") echo 23 ;;
    "Subject Information Access") echo 24 ;;
    *) echo "" ;;
  esac
}
i=0
j=0
for f in "$data"/piv-golden/*.crt "$data"/piv-ca/*.crt; do
  openssl x509 -in "$f" -outform DER -out "$work/c.der"
  { printf '\x00'; cat "$work/c.der"; } >"$out/cert$i"
  { printf '\x01'; cat "$work/c.der"; } >"$out/tbs$i"
  name=""
  while IFS= read -r line; do
    case "$line" in
      *"prim: OBJECT"*) name=${line##*:} ;;
      *"prim: OCTET STRING"*"[HEX DUMP]:"*)
        idx=$(index "$name")
        if [[ -n $idx ]]; then
          { printf "\\x$(printf %02x "$idx")"; printf '%s' "${line##*:}" | xxd -r -p; } >"$out/ext$i-$idx-$j"
          j=$((j + 1))
        fi
        name="" ;;
    esac
  done < <(openssl asn1parse -inform DER -in "$work/c.der")
  i=$((i + 1))
done
