#!/usr/bin/env bash
# Plays signing.page with zelvane-npharness against npZelvane.Quessa.x86 on a fresh profile: an
# RSA signing certificate from a PKCS#12 file, an SM2 one from a PKCS#12 file whose container is
# registered into MY. Then openssl verifies the signatures the page received.
set -euo pipefail
store="$1" harness="$2" plugin="$3" page="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELVANE_HOME="$work/home"
mkdir -p "$ZELVANE_HOME"
cd "$work"

issue() { # name subject key-algorithm-options digest
    openssl genpkey $3 -out "$1.key" 2>/dev/null
    printf 'keyUsage=critical,digitalSignature\n' >"$1.ext"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -"$4" -days 30 -extfile "$1.ext" \
        -out "$1.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -passout pass:page -out "$1.p12"
}
issue rsa "Quessa Page RSA" "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" sha256
issue sm2 "Quessa Page SM2" "-algorithm EC -pkeyopt ec_paramgen_curve:SM2" sm3
ZELVANE_PFX_PASSWORD=page "$store" import-pfx rsa.p12 >/dev/null
container=$(ZELVANE_PFX_PASSWORD=page "$store" import-pfx sm2.p12 |
    sed -n 's/.*ZELVANE SM2 CSP v1.0 \/ //p')
"$store" register "ZELVANE SM2 CSP v1.0" "$container" >/dev/null
"$store" list | grep -q "key:        ZELVANE SM2 CSP v1.0 / $container (signature key)"

LC_ALL=C ZELVANE_UI_PRESENTER=off "$harness" --timeout 120 "$plugin" "$page" | tee played.txt

# The result of the answer with this randomId, as the page received it.
result() { sed -n "s/.*response: .*\"result\":\"\\([^\"]*\\)\",\"randomId\":\"$1\".*/\\1/p" played.txt; }
printf '%s' "Pay 100 yuan to Zhang San, 付款一百元" >message.txt
result rsa-signature | base64 -d >rsa.sig
test "$(result rsa-signature | tr -d '\n' | wc -c)" -eq 344
openssl dgst -sha256 -binary -out message.sha256 message.txt
openssl pkeyutl -verify -certin -inkey rsa.pem -in message.sha256 -sigfile rsa.sig \
    -pkeyopt digest:sha256
for id in sm2-signature sm2-second; do
    result "$id" | base64 -d >"$id.sig"
    openssl pkeyutl -verify -certin -inkey sm2.pem -rawin -digest sm3 \
        -pkeyopt distid:1234567812345678 -in message.txt -sigfile "$id.sig"
done
echo "openssl verified the RSA and both SM2 signatures"
