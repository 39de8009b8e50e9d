#!/usr/bin/env bash
# Makes, once per test run, the profile the extended edition's tests copy: openssl-made CAs and
# signers (RSA from PKCS#12 files imported into MY, SM2 with their containers registered), and
# the files themselves beside it. Written to a sibling folder and moved into place whole, so a
# test never sees half a profile.
set -euo pipefail
store="$1" out="$2"
work="$out.new"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
export ZELVANE_HOME="$work"

# name subject ca serial usage sm2
issue() {
    local name="$1" subject="$2" ca="$3" serial="$4" usage="$5" sm2="$6" digest=-sha256
    if [ "$sm2" = 1 ]; then
        digest=-sm3
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$name.key" 2>/dev/null
    else
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key" 2>/dev/null
    fi
    printf 'keyUsage=critical,%s\n' "$usage" >"$name.ext"
    if [ -z "$ca" ]; then
        openssl req -x509 -new -key "$name.key" $digest -subj "/CN=$subject" -days 30 \
            -out "$name.pem" 2>/dev/null
        return
    fi
    openssl req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr" 2>/dev/null
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -set_serial "$serial" \
        $digest -days 30 -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$name.key" -in "$name.pem" -passout pass:pfx-pass \
        -out "$name.p12"
}
# The PKCS#12 file into the profile; an SM2 one's container registered into MY.
import() {
    ZELVANE_PFX_PASSWORD=pfx-pass "$store" import-pfx "$1.p12" >"$1.import"
    [ "$2" = 1 ] || return 0
    local container
    container=$(sed -n 's/.*ZELVANE SM2 CSP v1.0 \/ //p' "$1.import")
    [ -n "$container" ]
    "$store" register "ZELVANE SM2 CSP v1.0" "$container" >/dev/null
}

issue rsaca "Quessa RSA CA" "" "" keyCertSign 0
issue otherca "Quessa Other CA" "" "" keyCertSign 0
issue sm2ca "Quessa SM2 CA" "" "" keyCertSign 1
issue rsa-a "Quessa RSA Signer A" rsaca 0x0A1B2C digitalSignature 0
issue rsa-b "Quessa RSA Signer B" otherca 0xC3 digitalSignature 0
issue rsa-enc "Quessa RSA Recipient" rsaca 0x2001 keyEncipherment 0
issue sm2-sign "Quessa SM2 Signer" sm2ca 0x3001 digitalSignature 1
issue sm2-enc "Quessa SM2 Recipient" sm2ca 0x3002 keyEncipherment 1
for name in rsa-a rsa-b rsa-enc; do import "$name" 0; done
import sm2-sign 1
import sm2-enc 1
# The recipient is someone the user writes to as well: also in the address book.
"$store" import-cert ADDRESSBOOK rsa-enc.pem >/dev/null

# The envelope tests: the recipients' certificates as DER, and SM2 file certificates (the private
# key under SM4-CBC with the key and IV that SM3(PIN || 00000001) gives, beside the certificate,
# as Base64 text) of the SM2 recipient's key and of a key nobody else has.
readonly file_cert_pin=file-cert-pin
file_cert() { # name
    local d kdf
    d=$(openssl pkey -in "$1.key" -text -noout | awk '/^priv:/{p=1;next} /^pub:/{p=0} p' |
        tr -d ' :\n')
    d=$(printf '%064s' "$d" | tr ' ' 0 | tail -c 64)
    kdf=$({ printf '%s' "$file_cert_pin"; printf '\x00\x00\x00\x01'; } |
        openssl dgst -sm3 -binary | xxd -p -c 64)
    printf '%s' "$d" | xxd -r -p |
        openssl enc -sm4-cbc -K "${kdf:0:32}" -iv "${kdf:32:32}" -out "$1.d.enc"
    printf '%s\n' "asn1=SEQUENCE:pfx" "[pfx]" "version=INTEGER:1" "priv=SEQUENCE:priv" \
        "pub=SEQUENCE:pub" "[priv]" "id=OID:1.2.156.10197.6.1.4.2.1" "alg=OID:1.2.156.10197.1.104" \
        "key=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 1000 "$1.d.enc")" "[pub]" \
        "id=OID:1.2.156.10197.6.1.4.2.1" "cert=FORMAT:HEX,OCTETSTRING:$(xxd -p -c 100000 "$1.der")" \
        >"$1.sm2.cnf"
    openssl asn1parse -genconf "$1.sm2.cnf" -out "$1.sm2.der" >/dev/null
    base64 -w0 "$1.sm2.der" >"$1.sm2"
}
issue sm2-other "Quessa SM2 Stranger" sm2ca 0x3003 keyEncipherment 1
for name in rsa-enc sm2-enc sm2-other; do openssl x509 -in "$name.pem" -outform DER -out "$name.der"; done
file_cert sm2-enc
file_cert sm2-other
printf '%s\n' "$file_cert_pin" >file-cert.pin

rm -rf "$out"
mv "$work" "$out"
