#!/usr/bin/env bash
# Installing the plug-in as an installer program does (zelvane-npharness --install) on a fresh
# state root: the retired demo CAs planted beforehand go, the RSA production and test chains come
# (roots in the machine's ROOT, intermediates in its CA), the chain check agrees, a second run
# changes nothing, and without administrator rights nothing machine-wide changes. SM2ROWS is how
# many rows of the retired SM2 table the edition carries (8, or 5 without the 2016 CAs).
set -euo pipefail
store="$1" harness="$2" plugin="$3" top="$4" sm2rows="${5:-8}"
chains=$top/sdk/access/res/ca-chains data=$top/tests/data/cachain
export ZELVANE_HOME
ZELVANE_HOME=$(mktemp -d)
trap 'rm -rf "$ZELVANE_HOME"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# count SECTION PATTERN: how many listed subjects of a store section match
count() {
    "$store" list | SECTION="  $1" awk '/^  [A-Za-z]/ { in_s = ($0 == ENVIRON["SECTION"]) }
        in_s && /subject:/' | grep -c "$2" || true
}

for c in rsa-production rsa-test; do
    [ "$("$store" check-chain "$chains/$c.xml" || true)" = 0x80092004 ] || fail "$c before the install"
done
"$store" import-cert --machine CA "$data/retired-rsa-4-sub-1.pem" >/dev/null
"$store" import-cert CA "$data/retired-sm2-3-sub-2.pem" >/dev/null
"$store" import-cert CA "$data/retired-sm2-1-sub-1.pem" >/dev/null
"$store" import-cert --machine CA "$data/retired-rsa-4-root.pem" >/dev/null
"$store" import-cert --machine ROOT "$data/retired-rsa-4-root.pem" >/dev/null

"$harness" --install "$plugin" >/dev/null || fail "the install"
[ "$(count 'LocalMachine\ROOT' 'Zelvane Demo RSA .*Root CA')" = 6 ] || fail "six roots"
[ "$(count 'LocalMachine\ROOT' .)" = 6 ] || fail "only the six roots"
[ "$(count 'LocalMachine\CA' 'Zelvane Demo RSA .*Sub CA')" = 6 ] || fail "six intermediates"
[ "$(count 'LocalMachine\CA' .)" = 6 ] || fail "the retired CAs gone from the machine"
[ "$(count 'CurrentUser\CA' 'SM2 Sub CA 2013')" = 0 ] || fail "the 2013 SM2 CA gone from the user"
if [ "$sm2rows" -gt 5 ]; then kept=0; else kept=1; fi
[ "$(count 'CurrentUser\CA' 'SM2 Bank CA 2016')" = "$kept" ] || fail "the 2016 SM2 CA by the table"
[ "$(count 'CurrentUser\CA' .)" = "$kept" ] || fail "the retired CAs gone from the user"
for c in rsa-production rsa-test; do
    [ "$("$store" check-chain "$chains/$c.xml")" = 0x00000000 ] || fail "$c after the install"
done
before=$("$store" list)
"$harness" --install "$plugin" >/dev/null || fail "the second install"
[ "$("$store" list)" = "$before" ] || fail "the second run changed something"

rm -rf "$ZELVANE_HOME" && ZELVANE_HOME=$(mktemp -d)
"$store" import-cert --machine CA "$data/retired-rsa-4-sub-1.pem" >/dev/null
ZELVANE_HKLM_READONLY=1 "$harness" --install "$plugin" >/dev/null || fail "the install without rights"
[ "$(count 'LocalMachine\ROOT' .)" = 0 ] || fail "no root without rights"
[ "$(count 'LocalMachine\CA' 'Demo Bank One CA')" = 1 ] || fail "the retired CA kept without rights"
[ "$(count 'LocalMachine\CA' .)" = 1 ] || fail "no intermediate without rights"
echo "All went well."
