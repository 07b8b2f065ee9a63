#!/usr/bin/env bash
# Makes a test CA and a server certificate for 127.0.0.1, ::1 and localhost, signed by it.
#   scripts/gen-test-certs.sh DIR
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key. Idempotent: when DIR already
# holds a server certificate that the CA verifies and that is valid for another day, nothing
# changes. For tests on loopback only; the keys are not protected.
set -euo pipefail

dir=${1:?usage: gen-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

if [[ -s ca.pem && -s ca.key && -s server.pem && -s server.key ]] &&
   openssl verify -CAfile ca.pem server.pem >/dev/null 2>&1 &&
   openssl x509 -in server.pem -noout -checkend 86400 >/dev/null 2>&1; then
  exit 0
fi

umask 077
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zoai-certs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -subj "/CN=zoai test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=localhost" 2>/dev/null

cat > "$tmp/server.ext" <<'EXT'
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT

openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -out "$tmp/server.pem" -days 825 -extfile "$tmp/server.ext" 2>/dev/null

# Move into place last, so an interrupted run never leaves a mismatched set behind.
for f in ca.key ca.pem server.key server.pem; do
  mv -f "$tmp/$f" "$dir/$f"
done
chmod 644 "$dir/ca.pem" "$dir/server.pem"
