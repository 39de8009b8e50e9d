#!/bin/sh
# Installs the library's component into a fresh prefix and builds skf_session.c against it with
# the installed header and pkg-config file only, linked and loaded by dlopen, then runs both on
# a stand-in key whose certificate openssl made. Also: the header compiles as C++, and the
# library's dynamic symbol table defines only the interface.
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

ZELVANE_HOME=$work/home
ZELVANE_UKEY_ADMIN_PIN=40917362
ZELVANE_UKEY_USER_PIN=731946
export ZELVANE_HOME ZELVANE_UKEY_ADMIN_PIN ZELVANE_UKEY_USER_PIN
unset ZELVANE_UKEY_LIBRARY || true
mkdir -p "$ZELVANE_HOME"
"$tool" create SN-SESSION >/dev/null
"$tool" insert SN-SESSION >/dev/null
"$work/linked" SN-SESSION "$ZELVANE_UKEY_USER_PIN" "$work/cert.der"
"$tool" delete SN-SESSION >/dev/null
"$tool" create SN-SESSION >/dev/null
"$tool" insert SN-SESSION >/dev/null
"$work/loaded" SN-SESSION "$ZELVANE_UKEY_USER_PIN" "$work/cert.der" "$libdir/MorrelSKF.so" \
    "$exports"

# Only the interface is visible: SKF_ functions and GetAuthCode, each of the list.
symbols=$(nm -D --defined-only "$libdir/MorrelSKF.so" | awk '{print $3}' | sort)
expected=$(grep -E '^[A-Za-z_]' "$exports" | sort)
if [ "$symbols" != "$expected" ]; then
    echo "MorrelSKF.so defines other symbols than its exports:" >&2
    echo "$symbols" | grep -vxF "$expected" >&2 || true
    exit 1
fi
echo "1 passed, 0 failed"
