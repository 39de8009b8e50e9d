#!/usr/bin/env bash
# Regenerates every fixture of this folder with the openssl command line (OpenSSL 3.0).
# Keys are drawn afresh, so a run replaces all files together; tests only rely on what this
# script guarantees (see README.md). Usage: tests/data/codec/asn1/gen.sh
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# Content: a short message, and a text longer than one 4096-octet streaming chunk.
printf 'The quick brown fox jumps over the lazy dog.\n' >message.txt
seq 1 1200 >content.txt

# RSA and SM2 keys, self-signed certificates (with a subject key identifier) and PKCS#10 requests.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-key.pem 2>/dev/null
openssl req -new -x509 -key rsa-key.pem -sha256 -days 3650 -subj "/CN=Zelvane RSA Test" \
    -outform DER -out rsa-cert.der
openssl req -new -key rsa-key.pem -sha256 -subj "/CN=Zelvane RSA Request" -outform DER \
    -out rsa-req.der
openssl genpkey -algorithm SM2 -out sm2-key.pem
openssl req -new -x509 -key sm2-key.pem -sm3 -sigopt distid:1234567812345678 -days 3650 \
    -subj "/CN=Zelvane SM2 Test" -outform DER -out sm2-cert.der
openssl req -new -key sm2-key.pem -sm3 -sigopt distid:1234567812345678 \
    -subj "/CN=Zelvane SM2 Request" -outform DER -out sm2-req.der
openssl x509 -inform DER -in rsa-cert.der -out "$tmp/rsa-cert.pem"

# PKCS#7 / CMS signed data, attached: DER, and BER with indefinite lengths (-stream).
openssl cms -sign -nodetach -binary -signer "$tmp/rsa-cert.pem" -inkey rsa-key.pem \
    -in message.txt -outform DER -out rsa-signed.der
openssl cms -sign -nodetach -binary -stream -signer "$tmp/rsa-cert.pem" -inkey rsa-key.pem \
    -in message.txt -outform DER -out rsa-signed-ber.der

# CMS enveloped data for the RSA recipient, named by subject key identifier: DER, and BER whose
# encryptedContent is constructed from several OCTET STRINGs. Then two shapes the SM2 envelope
# reader refuses: a recipient named by issuer and serial number, and two recipients.
openssl cms -encrypt -binary -keyid -aes-128-cbc -in message.txt -outform DER \
    -out rsa-env.der "$tmp/rsa-cert.pem"
openssl cms -encrypt -binary -keyid -aes-128-cbc -stream -in content.txt -outform DER \
    -out rsa-env-ber.der "$tmp/rsa-cert.pem"
openssl cms -encrypt -binary -aes-128-cbc -in message.txt -outform DER \
    -out rsa-env-issuer.der "$tmp/rsa-cert.pem"
openssl cms -encrypt -binary -keyid -aes-128-cbc -in message.txt -outform DER \
    -out rsa-env-two.der "$tmp/rsa-cert.pem" "$tmp/rsa-cert.pem"

# SM2 encryption of the SM4 session key: a DER SM2Cipher. A second one is drawn until one of its
# coordinates is an INTEGER shorter than 32 octets (its value begins with a zero octet).
session_key=0123456789abcdeffedcba9876543210
iv=000102030405060708090a0b0c0d0e0f
printf "$(printf '%s' "$session_key" | sed 's/../\\x&/g')" >"$tmp/session.key"
openssl pkey -in sm2-key.pem -pubout -out "$tmp/sm2-pub.pem"
openssl pkeyutl -encrypt -pubin -inkey "$tmp/sm2-pub.pem" -in "$tmp/session.key" \
    -out sm2-cipher.der
while :; do
    openssl pkeyutl -encrypt -pubin -inkey "$tmp/sm2-pub.pem" -in "$tmp/session.key" \
        -out sm2-cipher-short.der
    openssl asn1parse -inform DER -in sm2-cipher-short.der | grep -q 'l=  3[01] prim: INTEGER' &&
        break
done

# An SM2 envelope in the toolkit's layout (GM/T 0010 identifiers, rid = [0] subject key
# identifier, encryptedKey = the SM2Cipher above, SM4-CBC content), assembled with
# asn1parse -genconf from the pieces openssl made.
ski=$(openssl x509 -inform DER -in sm2-cert.der -noout -ext subjectKeyIdentifier |
    tail -1 | tr -d ' :')
openssl enc -sm4-cbc -K "$session_key" -iv "$iv" -in message.txt -out "$tmp/content.enc"
cat >"$tmp/sm2-env.cnf" <<EOF
asn1 = SEQUENCE:contentInfo
[contentInfo]
contentType = OID:1.2.156.10197.6.1.4.2.3
content = EXPLICIT:0,SEQUENCE:envelopedData
[envelopedData]
version = INTEGER:2
recipientInfos = SET:recipientInfos
encryptedContentInfo = SEQUENCE:encryptedContentInfo
[recipientInfos]
recipient = SEQUENCE:keyTransRecipientInfo
[keyTransRecipientInfo]
version = INTEGER:2
rid = IMPLICIT:0,FORMAT:HEX,OCTETSTRING:$ski
keyEncryptionAlgorithm = SEQUENCE:keyEncryptionAlgorithm
encryptedKey = FORMAT:HEX,OCTETSTRING:$(hex sm2-cipher.der)
[keyEncryptionAlgorithm]
algorithm = OID:1.2.156.10197.1.301.3
parameters = NULL
[encryptedContentInfo]
contentType = OID:1.2.156.10197.6.1.4.2.1
contentEncryptionAlgorithm = SEQUENCE:contentEncryptionAlgorithm
encryptedContent = IMPLICIT:0,FORMAT:HEX,OCTETSTRING:$(hex "$tmp/content.enc")
[contentEncryptionAlgorithm]
algorithm = OID:1.2.156.10197.1.104
parameters = FORMAT:HEX,OCTETSTRING:$iv
EOF
openssl asn1parse -genconf "$tmp/sm2-env.cnf" -noout -out sm2-env.der
