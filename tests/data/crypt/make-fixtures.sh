#!/usr/bin/env bash
# Regenerates the certificates of the certificate-layer tests with the openssl command line.
# Validity runs to 2125 so the fixtures never expire; the keys are thrown away.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ext() { printf '%s\n' "$@" > "$tmp/ext.cnf"; echo "$tmp/ext.cnf"; }

# RSA root, SHA-256.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tmp/ca.key" -sha256 -days 36500 \
    -subj "/C=CN/O=Zelvane Test/CN=Zelvane Test Root" -set_serial 1 \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -out root-rsa.pem 2>/dev/null

# Alice: subject encoded O then CN, serial 0A0B0C, key encipherment only, with a subject key
# identifier and an e-mail alternative name.
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/alice.key" -subj "/O=Example/CN=Alice" \
    -out "$tmp/alice.csr" 2>/dev/null
openssl x509 -req -in "$tmp/alice.csr" -CA root-rsa.pem -CAkey "$tmp/ca.key" -sha256 \
    -days 36500 -set_serial 0x0A0B0C -out alice-rsa.pem -extfile "$(ext \
    "keyUsage=critical,keyEncipherment" "subjectKeyIdentifier=hash" \
    "subjectAltName=email:alice@example.com")" 2>/dev/null

# Bob: no key usage, no key identifier, a serial whose DER needs a leading zero octet, a
# comma in the common name and a two-valued RDN, signed with SHA-1.
openssl req -newkey rsa:2048 -nodes -keyout "$tmp/bob.key" -multivalue-rdn \
    -subj "/C=CN/O=Example/OU=Dev+OU=Ops/CN=Bob\, Jr." -out "$tmp/bob.csr" 2>/dev/null
openssl x509 -req -in "$tmp/bob.csr" -CA root-rsa.pem -CAkey "$tmp/ca.key" -sha1 \
    -days 36500 -set_serial 0x8F1234 -out bob-rsa.pem -extfile "$(ext \
    "basicConstraints=CA:FALSE" "subjectKeyIdentifier=none" "authorityKeyIdentifier=none")" 2>/dev/null

# SM2 root and an SM2 signing certificate, signed with SM3 (1.2.156.10197.1.501) under the
# default identity of GM/T 0009 (openssl's own default is the empty identity): verify them with
# "openssl verify -vfyopt distid:1234567812345678" (its -check_ss_sig ignores that identity).
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$tmp/sm2ca.key"
openssl req -new -key "$tmp/sm2ca.key" -sm3 -subj "/C=CN/O=Zelvane Test/CN=Zelvane SM2 Root" \
    -out "$tmp/sm2ca.csr" 2>/dev/null
# The self-signing paths of the command line drop -sigopt, so the root is issued by a
# throw-away twin of itself (same name, same key).
openssl req -x509 -key "$tmp/sm2ca.key" -sm3 -days 1 -subj "/C=CN/O=Zelvane Test/CN=Zelvane SM2 Root" \
    -addext "keyUsage=critical,keyCertSign" -out "$tmp/twin.pem" 2>/dev/null
openssl x509 -req -in "$tmp/sm2ca.csr" -CA "$tmp/twin.pem" -CAkey "$tmp/sm2ca.key" -sm3 \
    -sigopt distid:1234567812345678 -days 36500 -set_serial 2 -out root-sm2.pem -extfile "$(ext \
    "keyUsage=critical,keyCertSign,cRLSign" "basicConstraints=critical,CA:TRUE" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=none")" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$tmp/carol.key"
openssl req -new -key "$tmp/carol.key" -sm3 -subj "/C=CN/O=Example/CN=Carol SM2" \
    -out "$tmp/carol.csr" 2>/dev/null
openssl x509 -req -in "$tmp/carol.csr" -CA root-sm2.pem -CAkey "$tmp/sm2ca.key" -sm3 \
    -sigopt distid:1234567812345678 \
    -days 36500 -set_serial 0x3C -out carol-sm2.pem -extfile "$(ext \
    "keyUsage=critical,digitalSignature,nonRepudiation" "subjectKeyIdentifier=hash")" 2>/dev/null

# A PKCS#7 bundle of the RSA certificates (what a certificate chain file holds).
openssl crl2pkcs7 -nocrl -certfile root-rsa.pem -certfile alice-rsa.pem -outform DER \
    -out chain-rsa.p7b
