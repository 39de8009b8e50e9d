#!/usr/bin/env bash
# Plays envelopes.page with zelvane-npharness against npZelvane.Quessa.x86 on a copy of the quessa
# profile, then checks what the page made with openssl: the RSA envelopes open with openssl cms,
# the SM2 ones' session keys with openssl pkeyutl and their content with openssl enc -sm4-cbc,
# and every file that came back out equals its source.
set -euo pipefail
profile="$1" harness="$2" plugin="$3" page="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$profile" "$work/profile"
export ZELVANE_HOME="$work/profile"
cd "$work"
cp profile/rsa-enc.p12 profile/sm2-enc.sm2 .
printf 'a file of the page, 付款一百元\n%.0s' $(seq 1 700) >source.txt
sed -e "s|@DIR@|$work|g" -e "s|@PIN@|$(cat profile/file-cert.pin)|g" \
    -e "s|@RSACERT@|$(base64 -w0 profile/rsa-enc.der)|g" \
    -e "s|@SM2CERT@|$(base64 -w0 profile/sm2-enc.der)|g" "$page" >page

LC_ALL=C ZELVANE_UI_PRESENTER=off "$harness" --timeout 120 "$plugin" page | tee played.txt

for out in sm2-raw sm2-der rsa-rc4 rsa-3des; do cmp source.txt "$out.out"; done
test ! -e never.out && test ! -e envelope.js

# The result of the answer with this randomId, as the page received it.
result() { sed -n "s/.*response: .*\"result\":\"\\([^\"]*\\)\",\"randomId\":\"$1\".*/\\1/p" played.txt; }
printf '%s' "付款一百元 to Zhang San" >message.txt
cms() { openssl cms -decrypt -inform DER -binary -in "$1" -recip profile/rsa-enc.pem \
    -inkey profile/rsa-enc.key -provider legacy -provider default; }
for id in rsa-rc4 rsa-3des rsa-bycert; do
    result "$id" | base64 -d >"$id.msg.env"
    cms "$id.msg.env" | cmp message.txt -
done
for env in rsa-rc4.env rsa-3des.env; do cms "$env" | cmp source.txt -; done

# An SM2 envelope opened by openssl alone: its pieces taken out with a few lines of DER reading,
# a raw session key wrapped as the DER SM2Cipher openssl reads.
sm2_key() { # envelope-file raw?
    python3 - "$1" "$2" <<'PY'
import subprocess, sys
der = open(sys.argv[1], 'rb').read()
def tlv(b, i):
    tag = b[i]; n = b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[i:i + k], 'big'); i += k
    return tag, i, n
def children(b, start, length):
    out, i = [], start
    while i < start + length:
        tag, v, n = tlv(b, i); out.append((tag, v, n)); i = v + n
    return out
_, v, n = tlv(der, 0)
_, ctx, _ = children(der, v, n)[1]
_, ev, en = tlv(der, ctx)
parts = children(der, ev, en)
_, rv, rn = parts[1]
_, kv, kn = children(der, rv, rn)[0]
ktri = children(der, kv, kn)
_, keyv, keyn = ktri[3]
key = der[keyv:keyv + keyn]
_, cv, cn = parts[2]
eci = children(der, cv, cn)
_, av, an = eci[1]
_, ivv, ivn = children(der, av, an)[1]
iv = der[ivv:ivv + ivn]
_, contv, contn = eci[2]
if sys.argv[2] == 'raw':
    def integer(x):
        x = x.lstrip(b'\0') or b'\0'
        if x[0] & 0x80: x = b'\0' + x
        return b'\x02' + bytes([len(x)]) + x
    body = integer(key[:32]) + integer(key[32:64]) + b'\x04\x20' + key[-32:] + \
        b'\x04' + bytes([len(key) - 96]) + key[64:-32]
    key = b'\x30' + bytes([len(body)]) + body
open('key.der', 'wb').write(key)
open('iv.hex', 'w').write(iv.hex())
open('content.bin', 'wb').write(der[contv:contv + contn])
PY
    openssl pkeyutl -decrypt -inkey profile/sm2-enc.key -in key.der -out key.bin
    openssl enc -d -sm4-cbc -K "$(xxd -p -c 64 key.bin)" -iv "$(cat iv.hex)" -in content.bin
}
sm2_key sm2-raw.env raw | cmp source.txt -
sm2_key sm2-der.env der | cmp source.txt -
for id in sm2-raw sm2-raw-bycert; do
    result "$id" | base64 -d >"$id.msg.env"
    sm2_key "$id.msg.env" raw | cmp message.txt -
done
for id in sm2-der sm2-der-bycert; do
    result "$id" | base64 -d >"$id.msg.env"
    sm2_key "$id.msg.env" der | cmp message.txt -
done
echo "openssl opened every RSA and SM2 envelope the page made"
