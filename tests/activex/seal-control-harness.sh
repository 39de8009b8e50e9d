#!/bin/sh
# The seal maker's control end to end, as an installer and a page use it: registered from a
# root-owned folder, created by its ProgID, pointed at SoftHSM2 shipped beside it, counting and
# re-issuing the seal of a token, then unregistered. The PIN dialog is answered by the UI
# automation. Exit 0 when every step did what it should, 77 (skipped) without root or SoftHSM2.
#
# usage: seal-control-harness.sh CONTROL.so ZELVANE-AXHOST ZELVANE-STORE
set -eu

control=$1
axhost=$2
store=$3
softhsm=/usr/lib/softhsm/libsofthsm2.so
# Fontconfig keeps its caches for the life of the process the dialogs draw in.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$(dirname "$0")/../support/lsan.supp}"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the module trust rule needs a root-owned folder, so root"
    exit 77
fi
for tool in softhsm2-util pkcs11-tool openssl; do
    if ! command -v "$tool" >/dev/null 2>&1 || [ ! -e "$softhsm" ]; then
        echo "skipped: SoftHSM2, OpenSC's pkcs11-tool and openssl are needed"
        exit 77
    fi
done

work=$(mktemp -d)
# Below /run every folder is root's and writable by nobody else: code there is trusted.
trusted=$(mktemp -d /run/zelvane-seal-control-XXXXXX)
trap 'rm -rf "$work" "$trusted"' EXIT INT TERM
chmod 0755 "$trusted"
cp "$control" "$trusted/Orvella.BRAMEL.x64.so"
cp -L "$softhsm" "$trusted/libsofthsm2.so"
chmod 0644 "$trusted/Orvella.BRAMEL.x64.so" "$trusted/libsofthsm2.so"

export ZELVANE_HOME="$work/home"
export SOFTHSM2_CONF="$work/softhsm2.conf"
mkdir "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$work/tokens" >"$SOFTHSM2_CONF"
pin=harness-7Qe2
p11() { pkcs11-tool --module "$softhsm" --token-label seal --login --pin "$pin" "$@"; }

softhsm2-util --init-token --free --label seal --pin "$pin" --so-pin 87654321 >/dev/null

# The signing certificate the seal is re-issued for: in the user's store with its key, and on
# the token.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -days 30 -subj "/C=CN/O=Harness Seal Co/CN=Harness Signer" \
    -addext "keyUsage=critical,digitalSignature,nonRepudiation" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
    -passout pass:harness
ZELVANE_PFX_PASSWORD=harness "$store" import-pfx "$work/signer.p12" >/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
p11 --write-object "$work/cert.der" --type cert --label signer --id 01 >/dev/null 2>&1

# A seal record naming an older certificate: a PNG image (its signature is what marks the
# record's version), user, organisation, description, subject, then two dates.
field() { # the little-endian length of $1, then $1
    n=$(printf '%s' "$1" | wc -c)
    printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8 & 255)))\\000\\000"
    printf '%s' "$1"
}
{
    printf '\010\000\000\000\211PNG\r\n\032\n'
    field "Harness User"
    field "Harness Seal Co"
    field "Contract seal"
    field "CN=Old Signer, O=Harness Seal Co, C=CN"
    printf '\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000'
} >"$work/seal.bin"
p11 --write-object "$work/seal.bin" --type data --label Label0000 --application-label ZODA \
    --private >/dev/null 2>&1

clsid='{34BA8F2A-7C92-4A4A-8450-AAD0571CD2DE}'
libid='{7C927B61-DB29-43D8-BCF2-34D2604DC9C1}'
cat >"$work/script" <<EOF
## Registration
! {"function":"@register","path":"$trusted/Orvella.BRAMEL.x64.so"}
= {"=":"TesselAgent Class","InprocServer32":{"=":"$trusted/Orvella.BRAMEL.x64.so","=ThreadingModel":"Apartment"},"ProgID":{"=":"Orvella.TesselAgent.1"},"Programmable":{},"TypeLib":{"=":"$libid"},"VersionIndependentProgID":{"=":"Orvella.TesselAgent"}} {"function":"@registry","key":"HKCR\\\\CLSID\\\\$clsid"}
= {"=":"TesselAgent Class","CLSID":{"=":"$clsid"},"CurVer":{"=":"Orvella.TesselAgent.1"}} {"function":"@registry","key":"HKCR\\\\Orvella.TesselAgent"}

## The seal, counted and re-issued
= "agent" {"function":"@create","progid":"Orvella.TesselAgent","name":"agent"}
= {"supported":3,"enabled":3} {"function":"@safety","object":"agent","iid":"{B8668573-DA43-4301-81D9-519AEED1D556}","mask":3,"enabled":3}
! {"object":"agent","function":"SetP11Name","args":["libsofthsm2.so"]}
= 1 {"object":"agent","function":"GetSealCount"}
= true {"object":"agent","function":"UpdateSeal"}
= 1 {"object":"agent","function":"GetSealCount"}
! {"function":"@release","object":"agent"}

## Unregistration
! {"function":"@unregister","path":"$trusted/Orvella.BRAMEL.x64.so"}
{"function":"@registry","key":"HKCR\\\\CLSID\\\\$clsid","expect":"0x80070002"}
{"function":"@registry","key":"HKCR\\\\Orvella.TesselAgent","expect":"0x80070002"}
EOF

ZELVANE_UI_SCRIPT="210:type=211/$pin,press=ok" "$axhost" "$work/script"

# The token's seal now names the new certificate, and only it.
p11 --read-object --type data --label Label0000 --output-file "$work/new-seal.bin" >/dev/null 2>&1
if ! grep -q "CN=Harness Signer" "$work/new-seal.bin" || grep -q "Old Signer" "$work/new-seal.bin"
then
    echo "FAILED: the seal on the token does not name the new certificate"
    exit 1
fi
echo "The seal on the token names CN=Harness Signer."
