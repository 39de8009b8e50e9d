#!/bin/sh
# Keys and certificates of the document-signing tests: an RSA-2048 and an SM2 PKCS#12 file
# (password "pw"), made once per build by the openssl command line.
set -e
out="$1"
mkdir -p "$out"
cd "$out"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
openssl req -x509 -new -key rsa.key -sha256 -subj "/CN=Document Signer/O=Signing Test/C=CN" \
    -days 3650 -addext keyUsage=digitalSignature -out rsa.pem
openssl pkcs12 -export -inkey rsa.key -in rsa.pem -passout pass:pw -out rsa.p12
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.key
openssl req -x509 -new -key sm2.key -sm3 -sigopt distid:1234567812345678 \
    -subj "/CN=SM2 Document Signer/O=Signing Test/C=CN" -days 3650 \
    -addext keyUsage=digitalSignature -out sm2.pem
openssl pkcs12 -export -inkey sm2.key -in sm2.pem -passout pass:pw -out sm2.p12
