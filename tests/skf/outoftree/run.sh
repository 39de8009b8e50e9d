#!/bin/sh
# Installs the library's component into a fresh prefix and builds skf_session.c against it with
# the installed header and pkg-config file only, linked and loaded by dlopen, then runs both on
# a stand-in key whose certificate openssl made. openssl judges what each run made on the key:
# the SM2 signature verifies over the message under the key's public key, and the SM4-CBC
# ciphertext is openssl's own. Also: the header compiles as C++, and the library's dynamic
# symbol table defines only the interface.
#
# usage: run.sh BUILD-DIR ZELVANE-UKEY EXPORT-LIST "SANITIZER-FLAGS"
set -eu
build=$1
tool=$2
exports=$3
sanitize=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/zelvane-skf-outoftree-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --component skf --prefix "$work/prefix" >/dev/null
pc=$(find "$work/prefix" -name morrelskf.pc)
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
test "$(pkg-config --variable=devicelibrary morrelskf)" = VELM_WEXO_LIB.so
test "$(pkg-config --modversion morrelskf)" != ""
libdir=$(pkg-config --variable=libdir morrelskf)
test -f "$(pkg-config --variable=includedir morrelskf)/morrelskf/skf.h"

# shellcheck disable=SC2046,SC2086 # the flags are words
cc -std=c99 -pedantic -Wall -Wextra -Werror $sanitize -o "$work/linked" "$here/skf_session.c" \
    $(pkg-config --cflags --libs morrelskf) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -pedantic -Wall -Wextra -Werror $sanitize -DSKF_DLOPEN -o "$work/loaded" \
    "$here/skf_session.c" $(pkg-config --cflags morrelskf) -ldl
# shellcheck disable=SC2046
printf '#include <skf.h>\nint main() { return sizeof(DEVINFO) == 296 ? 0 : 1; }\n' |
    c++ -std=c++11 -Wall -Wextra -Werror -x c++ -fsyntax-only $(pkg-config --cflags morrelskf) -

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -subj /CN=session \
    -days 2 -out "$work/cert.pem" 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"

# The signature and ciphertext a run left in the folder, checked by openssl.
check_crypto() {
    out=$1
    printf 'asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:04%s\n[alg]\nid=OID:id-ecPublicKey\ncurve=OID:1.2.156.10197.1.301\n' \
        "$(cat "$out/sm2.pub")" >"$out/pub.cnf"
    openssl asn1parse -genconf "$out/pub.cnf" -out "$out/pub.der" >/dev/null
    printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' \
        "$(cat "$out/sig.r")" "$(cat "$out/sig.s")" >"$out/sig.cnf"
    openssl asn1parse -genconf "$out/sig.cnf" -out "$out/sig.der" >/dev/null
    verify="openssl pkeyutl -verify -pubin -keyform DER -inkey $out/pub.der -rawin -digest sm3"
    verify="$verify -pkeyopt distid:1234567812345678 -sigfile $out/sig.der"
    $verify -in "$out/message" >/dev/null
    printf 'x' >>"$out/message"
    if $verify -in "$out/message" >/dev/null 2>&1; then
        echo "the SM2 signature also verifies over another message" >&2
        exit 1
    fi
    openssl enc -sm4-cbc -K "$(cat "$out/sm4.key")" -iv "$(cat "$out/sm4.iv")" \
        -in "$out/sm4.plain" -out "$out/sm4.openssl"
    cmp "$out/sm4.cipher" "$out/sm4.openssl"
    cmp "$out/sm4.multi" "$out/sm4.openssl"
}

ZELVANE_HOME=$work/home
ZELVANE_UKEY_ADMIN_PIN=40917362
ZELVANE_UKEY_USER_PIN=731946
export ZELVANE_HOME ZELVANE_UKEY_ADMIN_PIN ZELVANE_UKEY_USER_PIN
unset ZELVANE_UKEY_LIBRARY || true
mkdir -p "$ZELVANE_HOME"
"$tool" create SN-SESSION >/dev/null
"$tool" insert SN-SESSION >/dev/null
"$work/linked" SN-SESSION "$ZELVANE_UKEY_USER_PIN" "$work/cert.der" "$work"
check_crypto "$work"
"$tool" delete SN-SESSION >/dev/null
"$tool" create SN-SESSION >/dev/null
"$tool" insert SN-SESSION >/dev/null
mkdir "$work/loaded-out"
"$work/loaded" SN-SESSION "$ZELVANE_UKEY_USER_PIN" "$work/cert.der" "$work/loaded-out" \
    "$libdir/MorrelSKF.so" "$exports"
check_crypto "$work/loaded-out"

# Only the interface is visible: SKF_ functions and GetAuthCode, each of the list.
symbols=$(nm -D --defined-only "$libdir/MorrelSKF.so" | awk '{print $3}' | sort)
expected=$(grep -E '^[A-Za-z_]' "$exports" | sort)
if [ "$symbols" != "$expected" ]; then
    echo "MorrelSKF.so defines other symbols than its exports:" >&2
    echo "$symbols" | grep -vxF "$expected" >&2 || true
    exit 1
fi
echo "1 passed, 0 failed"
