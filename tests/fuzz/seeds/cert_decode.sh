#!/usr/bin/env bash
# The fixture certificates as DER. Writes into $1.
set -eu
out=$1
data="$(cd "$(dirname "$0")" && pwd)/../../data"
for f in "$data"/piv-golden/*.crt "$data"/piv-ca/*.crt; do
  openssl x509 -in "$f" -outform DER -out "$out/$(basename "$(dirname "$f")")-$(basename "$f" .crt)"
done
# Names holding NUL, CR LF and bytes that are not text; an arc of 2^64.
for f in "$data"/names/*.der; do cp "$f" "$out/names-$(basename "$f" .der)"; done
# An EC certificate with names of every kind, name constraints and
# inhibitAnyPolicy, and an RSA certificate signed with PSS.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -nodes -days 2 -subj /CN=ec -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$work/ec.key" \
  -addext "subjectAltName=URI:urn:uuid:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0,DNS:a.example,IP:192.0.2.1,email:a@b.example" \
  -addext "nameConstraints=permitted;DNS:.example,excluded;IP:10.0.0.0/255.0.0.0" -addext inhibitAnyPolicy=0 \
  -outform DER -out "$out/ec-p256" 2>/dev/null
openssl req -x509 -nodes -days 2 -subj /CN=pss -newkey rsa:1024 -keyout "$work/pss.key" \
  -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -outform DER -out "$out/rsa-pss" 2>/dev/null
