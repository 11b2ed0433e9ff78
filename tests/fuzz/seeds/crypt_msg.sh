#!/usr/bin/env bash
# Real CMS messages: the golden card's security object and CHUID signature,
# and messages openssl signs and encrypts with the fixture keys. Writes into $1.
set -eu
out=$1
fixtures="$(cd "$(dirname "$0")" && pwd)/../../data/piv-golden"
for f in security-object.bin chuid.bin key-mgmt.crt key-mgmt.p12; do
  [ -f "$fixtures/$f" ] || { echo "missing fixture $fixtures/$f" >&2; exit 1; }
done
# The security object's BB element holds the 758-byte message after its header.
tail -c +19 "$fixtures/security-object.bin" | head -c 758 >"$out/security-object"
# The CHUID's issuer signature (3E) starts at byte 83 and is 2062 bytes long.
dd if="$fixtures/chuid.bin" of="$out/chuid-signature" bs=1 skip=83 count=2062 status=none
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl pkcs12 -legacy -nodes -passin pass: -in "$fixtures/key-mgmt.p12" -out "$work/key.pem" 2>/dev/null
head -c 300 "$fixtures/chuid.bin" >"$work/data"
openssl cms -sign -binary -nodetach -outform DER -in "$work/data" -signer "$work/key.pem" -out "$out/signed"
openssl cms -sign -binary -outform DER -in "$work/data" -signer "$work/key.pem" -out "$out/detached"
openssl cms -sign -binary -nodetach -stream -outform DER -in "$work/data" -signer "$work/key.pem" -out "$out/signed-ber"
openssl cms -encrypt -binary -outform DER -aes256 -in "$work/data" -out "$out/enveloped" "$fixtures/key-mgmt.crt"
# Signed with ECDSA (P-256) and with RSA-PSS, and enveloped with OAEP.
openssl req -x509 -nodes -days 2 -subj /CN=ec -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/ec.key" \
  -out "$work/ec.crt" 2>/dev/null
openssl cms -sign -binary -nodetach -outform DER -in "$work/data" -signer "$work/ec.crt" -inkey "$work/ec.key" \
  -out "$out/signed-ecdsa"
openssl cms -sign -binary -nodetach -outform DER -in "$work/data" -signer "$work/key.pem" \
  -keyopt rsa_padding_mode:pss -out "$out/signed-pss"
openssl cms -encrypt -binary -outform DER -aes128 -in "$work/data" -out "$out/enveloped-oaep" \
  -recip "$fixtures/key-mgmt.crt" -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256
