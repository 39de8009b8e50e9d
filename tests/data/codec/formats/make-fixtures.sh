#!/usr/bin/env bash
# Makes the certificate and key fixtures of the message-format tests with the openssl command
# (OpenSSL 3). Run from anywhere; it rewrites the files beside it. The keys are test keys and
# protect nothing.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

days=7300
ext() { printf '%s\n' "[req]" "distinguished_name = dn" "[dn]" "[v3]" "$@" >"$tmp/req.cnf"; }

# cert <name> <key> <subject> <serial> <extension lines...>: a self-signed certificate.
cert() {
    local name=$1 key=$2 subj=$3 serial=$4
    shift 4
    ext "$@"
    local sigopts=()
    if openssl pkey -in "$key" -noout -text 2>/dev/null | grep -q 'SM2'; then
        sigopts=(-sm3 -sigopt distid:1234567812345678)
    else
        sigopts=(-sha256)
    fi
    openssl req -new -x509 -key "$key" -subj "$subj" -set_serial "$serial" -days $days \
        "${sigopts[@]}" -config "$tmp/req.cnf" -extensions v3 -out "$name.pem"
    openssl x509 -in "$name.pem" -outform DER -out "$name.der"
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-key.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2-key.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256-key.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384-key.pem

# An SM2 key whose public X coordinate begins with a zero byte.
while :; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$tmp/k.pem"
    x=$(openssl pkey -in "$tmp/k.pem" -pubout -outform DER | tail -c 64 | head -c 1 | od -An -tx1)
    [ "${x// /}" = "00" ] && break
done
mv "$tmp/k.pem" sm2-key-x00.pem

both="keyUsage = critical, digitalSignature, keyEncipherment"
skid="subjectKeyIdentifier = hash"

cert rsa-cert rsa-key.pem "/CN=Zelvane RSA test/O=Zelvane" 0x1234ABCD "$both" "$skid"
cert sm2-cert sm2-key.pem "/CN=Zelvane SM2 test/O=Zelvane" 0x5A01 "$both" "$skid"
cert sm2-cert-x00 sm2-key-x00.pem "/CN=Zelvane SM2 leading zero/O=Zelvane" 2 "$both" "$skid"
cert sm2-sign-only sm2-key.pem "/CN=Zelvane SM2 signing only/O=Zelvane" 3 \
    "keyUsage = critical, digitalSignature" "$skid"
cert rsa-no-key-usage rsa-key.pem "/CN=Zelvane no key usage/O=Zelvane" 4 "$skid"
cert rsa-no-skid rsa-key.pem "/CN=Zelvane no key identifier/O=Zelvane" 5 "$both" \
    "subjectKeyIdentifier = none"
cert rsa-all-usages rsa-key.pem "/CN=Zelvane every usage/O=Zelvane" 6 \
    "keyUsage = digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, cRLSign, encipherOnly, decipherOnly" \
    "$skid"
cert rsa-serial-1 rsa-key.pem "/CN=Zelvane serial one/O=Zelvane" 1 "$both" "$skid"
cert p256-cert p256-key.pem "/CN=Zelvane P-256/O=Zelvane" 7 "$both" "$skid"
cert p384-cert p384-key.pem "/CN=Zelvane P-384/O=Zelvane" 8 "$both" "$skid"
# A 130-byte key identifier: the OCTET STRING inside the extension has a long-form length.
cert sm2-long-skid sm2-key.pem "/CN=Zelvane long key identifier/O=Zelvane" 9 "$both" \
    "subjectKeyIdentifier = $(printf 'ab%.0s' $(seq 130))"
# Same serial number as rsa-cert, another issuer: a signer must be matched by both. Its
# shorter name makes it sort before rsa-cert in a DER SET OF certificates.
cert rsa-same-serial rsa-key.pem "/CN=Zelvane X/O=Z" 0x1234ABCD "$both" "$skid"

# SignedData written by the openssl command over a small content.
printf 'Signed content of the interoperability fixtures.\n' >content.txt
cms() {
    local name=$1
    shift
    openssl cms -sign -binary -md sha256 -signer rsa-cert.pem -inkey rsa-key.pem -in content.txt \
        -outform DER -out "$name.p7" "$@"
}
cms rsa-cms-attached -nodetach -noattr
cms rsa-cms-attached-attrs -nodetach
cms rsa-cms-detached -noattr
cms rsa-cms-two-certs -nodetach -noattr -certfile rsa-same-serial.pem
