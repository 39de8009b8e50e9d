#!/usr/bin/env bash
# Makes, once per build, the profile the envelope tests of npZelvane.Quessa.x86 share: an RSA and
# an SM2 recipient in MY (the SM2 key in the SM2 provider's container, registered), the RSA one
# also as a PKCS#12 file, the SM2 one also as an SM2 file certificate of the same key, and a
# second SM2 file certificate of another key. Everything is made with the openssl command line.
# Usage: make-envelope-profile.sh <zelvane-store> <folder>
set -euo pipefail
store="$1" dir="$2"
rm -rf "$dir"
mkdir -p "$dir/home"
cd "$dir"
export ZELVANE_HOME="$dir/home"
readonly pin="file-cert-pin" pfxpass="pfx-pass"

issue() { # name subject key-algorithm-options digest
    openssl genpkey $3 -out "$1.key" 2>/dev/null
    printf 'keyUsage=critical,keyEncipherment\nsubjectKeyIdentifier=hash\n' >"$1.ext"
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -"$4" -days 30 -extfile "$1.ext" \
        -out "$1.pem" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
    openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -passout "pass:$pfxpass" -out "$1.p12"
}

# The SM2 file certificate of a key: its private key under SM4-CBC with the key and IV that
# SM3(PIN || 00000001) gives, beside the certificate, as Base64 text.
file_cert() { # name
    local d kdf
    d=$(openssl pkey -in "$1.key" -text -noout | awk '/^priv:/{p=1;next} /^pub:/{p=0} p' |
        tr -d ' :\n')
    d=$(printf '%064s' "$d" | tr ' ' 0 | tail -c 64)
    printf '%s' "$d" | xxd -r -p >"$1.d"
    kdf=$({ printf '%s' "$pin"; printf '\x00\x00\x00\x01'; } | openssl dgst -sm3 -binary | xxd -p -c 64)
    openssl enc -sm4-cbc -K "${kdf:0:32}" -iv "${kdf:32:32}" -in "$1.d" -out "$1.d.enc"
    rm -f "$1.d"
    cat >"$1.cnf" <<CONF
asn1=SEQUENCE:pfx
[pfx]
version=INTEGER:1
priv=SEQUENCE:priv
pub=SEQUENCE:pub
[priv]
id=OID:1.2.156.10197.6.1.4.2.1
alg=OID:1.2.156.10197.1.104
key=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 1000 "$1.d.enc")
[pub]
id=OID:1.2.156.10197.6.1.4.2.1
cert=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 100000 "$1.der")
CONF
    openssl asn1parse -genconf "$1.cnf" -out "$1.sm2.der" >/dev/null
    base64 -w0 "$1.sm2.der" >"$1.sm2"
}

issue rsa-enc "Quessa Envelope RSA" "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" sha256
issue sm2-enc "Quessa Envelope SM2" "-algorithm EC -pkeyopt ec_paramgen_curve:SM2" sm3
issue sm2-other "Quessa Envelope Other SM2" "-algorithm EC -pkeyopt ec_paramgen_curve:SM2" sm3
file_cert sm2-enc
file_cert sm2-other
ZELVANE_PFX_PASSWORD=$pfxpass "$store" import-pfx rsa-enc.p12 >/dev/null
container=$(ZELVANE_PFX_PASSWORD=$pfxpass "$store" import-pfx sm2-enc.p12 |
    sed -n 's/.*ZELVANE SM2 CSP v1.0 \/ //p')
"$store" register "ZELVANE SM2 CSP v1.0" "$container" >/dev/null
"$store" list | grep -q "key:        ZELVANE SM2 CSP v1.0 / $container"
printf '%s\n' "$pin" >file-cert.pin
printf '%s\n' "$pfxpass" >pfx.pass
touch ready
