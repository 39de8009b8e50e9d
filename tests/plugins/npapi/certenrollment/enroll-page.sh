#!/usr/bin/env bash
# A page's RSA enrollment through the enrollment plug-in in zelvane-npharness, on a fresh state
# root, around an authority made with openssl: request.page asks for the request, openssl checks
# it and issues the certificate, use.page imports, lists, selects and signs on a new page, and
# openssl verifies each signature and the content it carries.
set -euo pipefail
harness="$1" plugin="$2" pages="$3"
. "$(dirname "$0")/page-support.sh"
# answer PAGE ID: the result of the answer whose randomId was ID
answer() {
    python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    line = line.strip()
    if line.startswith("response: "):
        a = json.loads(line[len("response: "):])
        if a.get("randomId") == sys.argv[2]:
            sys.stdout.write(a["result"])
' "$work/$1.out" "$2"
}
# verify ID TEXT: the attached signature of that answer carries TEXT and openssl verifies it
verify() {
    answer use.page "$1" | base64 -d >"$work/$1.p7"
    openssl cms -verify -noverify -binary -inform DER -in "$work/$1.p7" -out "$work/$1.txt" \
        2>"$work/$1.err" || { cat "$work/$1.err"; fail "the signature $1"; }
    [ "$(cat "$work/$1.txt")" = "$2" ] || fail "the signed content of $1"
}

cp "$pages/request.page" "$work/request.page"
play request.page
{ echo "-----BEGIN CERTIFICATE REQUEST-----"; answer request.page request
  echo; echo "-----END CERTIFICATE REQUEST-----"; } | sed '/^$/d' >"$work/req.pem"
container=$(answer request.page container)
[ -n "$container" ] || fail "no container"
openssl req -verify -noout -in "$work/req.pem" 2>/dev/null || fail "openssl req -verify"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 \
    -subj "/CN=Page Enrollment CA" 2>/dev/null
printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' >"$work/ext"
openssl x509 -req -in "$work/req.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -set_serial 0x01A2 -days 30 -extfile "$work/ext" -outform DER -out "$work/cert.der" \
    2>/dev/null || fail "openssl x509 -req"
cert=$(base64 -w0 "$work/cert.der")

sed -e "s|@CERT@|$cert|" -e "s|@CONTAINER@|$container|" "$pages/use.page" >"$work/use.page"
play use.page
case "$(answer use.page list)" in
*"CN=Page User, O=Zelvane, C=CN;01a2;"*) ;;
*) fail "the listing: $(answer use.page list)" ;;
esac
verify signature "signed text, 签名"
verify after "after the second element"
echo "All went well."
