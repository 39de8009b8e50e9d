#!/usr/bin/env bash
# A page signs messages and files with soft certificates (PKCS#12 files from openssl pkcs12
# -export, an SM2 file certificate laid out with the openssl command line) and with the selected
# store certificates, and verifies signatures openssl made, through zelvane-npharness against
# npZelvane.Quessa.x86 on a copy of the run's profile. openssl then checks what the page got.
# With "big" as fifth argument it signs and verifies one sparse file of 4 GiB + 17 bytes.
set -euo pipefail
harness="$1" plugin="$2" profile="$3" page_template="$4" mode="${5:-}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The profile as the user's state; the files a page names lie outside it, where pages may
# name files.
home="$work/home"
mkdir -p "$home"
cp -a "$profile/." "$home/"
cp "$profile"/*.key "$profile"/*.pem "$work/"
export ZELVANE_HOME="$home"
cd "$work"
files="$work/files"
mkdir -p "$files"

# Soft certificates. A password the trace must never show.
pass="Soft-pa55-never-traced"
openssl pkcs12 -export -inkey rsa-a.key -in rsa-a.pem -passout "pass:$pass" -out "$files/rsa.p12"
openssl pkcs12 -export -legacy -inkey rsa-b.key -in rsa-b.pem -passout "pass:$pass" \
    -out "$files/legacy.p12"
openssl pkcs12 -export -inkey rsa-a.key -in rsa-a.pem -passout pass: -out "$files/empty.p12"
openssl pkcs12 -export -inkey rsa-enc.key -in rsa-enc.pem -passout "pass:$pass" \
    -out "$files/enc-only.p12"
# SM2 file certificate: key and IV are SM3(PIN || 00000001), the private key SM4-CBC under them.
printf '%s\0\0\0\1' "$pass" | openssl dgst -sm3 -binary >kdf
key=$(head -c 16 kdf | od -An -tx1 | tr -d ' \n')
iv=$(tail -c 16 kdf | od -An -tx1 | tr -d ' \n')
d=$(openssl pkey -in sm2-sign.key -text -noout |
    sed -n '/^priv:/,/^pub:/{/^priv:/d;/^pub:/d;p}' | tr -d ' :\n' | tail -c 64)
d=$(printf '%064s' "$d" | tr ' ' 0)
printf '%s' "$d" | xxd -r -p >sm2.d
openssl enc -sm4-cbc -K "$key" -iv "$iv" -in sm2.d -out sm2.enc
openssl x509 -in sm2-sign.pem -outform DER -out sm2-sign.der
cat >sm2pfx.cnf <<CNF
asn1=SEQUENCE:pfx
[pfx]
version=INTEGER:1
priv=SEQUENCE:priv
pub=SEQUENCE:pub
[priv]
id=OID:1.2.156.10197.6.1.4.2.1
alg=OID:1.2.156.10197.1.104
key=FORMAT:HEX,OCTETSTRING:$(od -An -tx1 sm2.enc | tr -d ' \n')
[pub]
id=OID:1.2.156.10197.6.1.4.2.1
cert=FORMAT:HEX,OCTETSTRING:$(od -An -tx1 sm2-sign.der | tr -d ' \n')
CNF
openssl asn1parse -genconf sm2pfx.cnf -out sm2pfx.der >/dev/null
base64 -w0 sm2pfx.der >"$files/sm2.pfx"

# Files of the sizes around the block of 16 KiB, and an empty one.
for size in 1 16383 16384 16385; do head -c "$size" /dev/urandom >"$files/f$size.bin"; done
: >"$files/empty.bin"
# One byte changed: the random one at 100 plus one (writing a fixed byte left the file as it
# was whenever the random byte already had that value).
cp "$files/f16385.bin" "$files/changed.bin"
byte=$(od -An -tu1 -j100 -N1 "$files/f16385.bin" | tr -d ' ')
printf "\\$(printf '%03o' $(((byte + 1) % 256)))" |
    dd of="$files/changed.bin" bs=1 seek=100 conv=notrunc 2>/dev/null
cmp -s "$files/f16385.bin" "$files/changed.bin" && { echo "changed.bin is unchanged" >&2; exit 1; }
printf '%s' "Pay 100 yuan to Zhang San, 付款一百元" >message.txt
# One request may take this many seconds; hashing 4 GiB with the sanitizers' SM3 takes minutes.
timeout=600
if [ "$mode" = big ]; then
    truncate -s $((4 * 1024 * 1024 * 1024 + 17)) "$files/big.bin"
    timeout=3000
fi

# openssl's own signatures over the files for the plug-in to verify: detached CMS with and
# without signed attributes, one with two signers, and bare RSA.
for f in f1 f16384; do
    openssl cms -sign -binary -outform DER -in "$files/$f.bin" -signer rsa-a.pem \
        -inkey rsa-a.key -md sha256 -out "$f.attrs.p7"
    openssl cms -sign -binary -noattr -outform DER -in "$files/$f.bin" -signer rsa-a.pem \
        -inkey rsa-a.key -md sha384 -out "$f.noattr.p7"
    openssl dgst -sha512 -sign rsa-a.key -out "$f.sig" "$files/$f.bin"
done
openssl cms -sign -binary -outform DER -in "$files/f1.bin" -signer rsa-a.pem -inkey rsa-a.key \
    -signer rsa-b.pem -inkey rsa-b.key -out two.p7
openssl cms -sign -binary -outform DER -in message.txt -signer rsa-b.pem -inkey rsa-b.key \
    -out message.attrs.p7
openssl cms -encrypt -binary -aes128 -outform DER -in message.txt -out envelope.p7 rsa-a.pem
b64() { base64 -w0 "$1"; }
subst="s#@FILES@#$files#g;s#@PASS@#$pass#g"
subst="$subst;s#@RSA_A@#$(openssl x509 -in rsa-a.pem -outform DER | base64 -w0)#g"
subst="$subst;s#@SM2_CERT@#$(b64 sm2-sign.der)#g"
for n in f1.attrs.p7 f1.noattr.p7 f16384.attrs.p7 f16384.noattr.p7 f1.sig f16384.sig two.p7 \
    message.attrs.p7 envelope.p7; do
    subst="$subst;s#@$n@#$(b64 "$n")#g"
done
sed "$subst" "$page_template" >page.txt
if [ "$mode" = big ]; then sed -n '/^## Big/,$p' page.txt >big.txt; mv big.txt page.txt; else
    sed -i '/^## Big/,$d' page.txt; fi

find "$home" -type f | sort >"$work/before.txt"
started=$SECONDS
LC_ALL=C ZELVANE_UI_PRESENTER=off ZELVANE_TRACE=0xF ZELVANE_TRACE_FILE="$work/trace.log" \
    "$harness" --timeout "$timeout" "$plugin" page.txt >played.txt ||
    { cat played.txt; grep "Reason" "$work/trace.log" | grep -v "$pass" | head -40; exit 1; }
played=$((SECONDS - started))
trace="$work/trace.log"
# Nothing of the soft certificates stays behind in the profile, and no password in the trace.
find "$home" -type f | sort >after.txt
diff before.txt after.txt || { echo "the profile changed"; exit 1; }
if grep -q "$pass" "$trace"; then echo "password in the trace"; exit 1; fi

# What the page received, checked by openssl.
result() { sed -n "s/.*response: .*\"result\":\"\\([^\"]*\\)\",\"randomId\":\"$1\".*/\\1/p" played.txt; }
cms_verify() { # id content-file
    result "$1" | base64 -d >"$1.p7"
    openssl cms -verify -binary -noverify -inform DER -in "$1.p7" -content "$2" -out /dev/null \
        2>/dev/null || { echo "openssl refuses $1"; exit 1; }
}
rsa_verify() { # id content-file digest cert
    result "$1" | base64 -d >"$1.sig"
    openssl dgst "-$3" -verify <(openssl x509 -in "$4" -pubkey -noout) -signature "$1.sig" \
        "$2" >/dev/null || { echo "openssl refuses $1"; exit 1; }
}
sm2_verify() { # id content-file
    result "$1" | base64 -d >"$1.sig"
    openssl dgst -sm3 -verify <(openssl x509 -in sm2-sign.pem -pubkey -noout) \
        -sigopt distid:1234567812345678 -signature "$1.sig" "$2" >/dev/null ||
        { echo "openssl refuses $1"; exit 1; }
}
sm2_cms_verify() { # id content-file: the r, s of the signer checked over the content
    result "$1" | base64 -d >"$1.p7"
    openssl asn1parse -inform DER -in "$1.p7" >"$1.asn1"
    offset=$(grep "OCTET STRING" "$1.asn1" | tail -1 | cut -d: -f1 | tr -d ' ')
    openssl asn1parse -inform DER -in "$1.p7" -strparse "$offset" -out "$1.sig" >/dev/null
    openssl dgst -sm3 -verify <(openssl x509 -in sm2-sign.pem -pubkey -noout) \
        -sigopt distid:1234567812345678 -signature "$1.sig" "$2" >/dev/null ||
        { echo "openssl refuses $1"; exit 1; }
}
# The codes of the failures whose texts are the system's.
code() { result "$1" | sed -n 's/.*(\(0x[0-9a-f]*\))$/\1/p'; }
expect_code() { # id code
    [ "$(code "$1")" = "$2" ] || { echo "$1: $(code "$1"), not $2"; exit 1; }
}
if [ "$mode" = big ]; then
    echo "the page signed and verified the 4 GiB file in $played s"
    rsa_verify big-rsa "$files/big.bin" sha256 rsa-a.pem
    sm2_cms_verify big-sm2 "$files/big.bin"
    echo "openssl verified both signatures of the 4 GiB file"
    exit 0
fi
for id in code-blank-type code-ecc code-p7-empty-hash code-empty-password code-file-ecc \
    code-held-rsa-no-hash; do
    expect_code "$id" 0x80070057
done
for n in 1 2 3; do expect_code "code-bad-$n" 0x80090006; done
# With signed attributes the file's hash is compared with the message digest first.
expect_code code-bad-4 0x80091007
expect_code code-wrong-pfx-password 0x80070056
expect_code code-missing 0x80070002
for size in 1 16383 16384 16385; do
    rsa_verify "soft-rsa-$size" "$files/f$size.bin" sha256 rsa-a.pem
    cms_verify "soft-rsa-p7-$size" "$files/f$size.bin"
    sm2_verify "soft-sm2-$size" "$files/f$size.bin"
    sm2_cms_verify "soft-sm2-p7-$size" "$files/f$size.bin"
    rsa_verify "held-rsa-$size" "$files/f$size.bin" sha512 rsa-a.pem
    cms_verify "held-rsa-p7-$size" "$files/f$size.bin"
    sm2_cms_verify "held-sm2-p7-$size" "$files/f$size.bin"
done
rsa_verify msg-soft-rsa message.txt sha384 rsa-a.pem
rsa_verify msg-legacy-rsa message.txt sha1 rsa-b.pem
sm2_verify msg-soft-sm2 message.txt
cms_verify msg-soft-rsa-p7-detached message.txt
openssl cms -verify -binary -noverify -inform DER -in <(result msg-soft-rsa-p7-attached |
    base64 -d) -out attached.txt 2>/dev/null
cmp attached.txt message.txt
cms_verify msg-held-rsa-p7 message.txt
sm2_cms_verify msg-soft-sm2-p7 message.txt
sm2_cms_verify msg-held-sm2-p7 message.txt
echo "openssl verified every signature the page made"
