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

rm -rf "$out"
mv "$work" "$out"
