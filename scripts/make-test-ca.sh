#!/usr/bin/env bash
# Makes the test CA that the test build trusts, and a certificate for 127.0.0.1 signed by it:
#   scripts/make-test-ca.sh DIR  ->  DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key
# Kept when already there, so the build that compiled the CA in stays valid.
set -euo pipefail
dir=$1
if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ] &&
   openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null 2>&1; then
  exit 0
fi
mkdir -p "$dir"
key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650)
openssl req -x509 "${key[@]}" -keyout "$dir/ca.key" -out "$dir/ca.pem.tmp" -subj "/CN=Kiru test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 "${key[@]}" -CA "$dir/ca.pem.tmp" -CAkey "$dir/ca.key" -keyout "$dir/server.key" \
  -out "$dir/server.pem" -subj "/CN=127.0.0.1" -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
  -addext basicConstraints=critical,CA:FALSE -addext extendedKeyUsage=serverAuth 2>/dev/null
mv "$dir/ca.pem.tmp" "$dir/ca.pem"
