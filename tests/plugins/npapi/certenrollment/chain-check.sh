#!/usr/bin/env bash
# The page's chain check against the stores as zelvane-store and openssl see them, on a fresh
# state root: false before the plug-in is installed (and after an install without administrator
# rights, which changes nothing), true after the install (which also removes a retired CA), false again once one intermediate of the RSA test chain is gone; on a page
# thread already in the multithreaded model it fails with RPC_E_CHANGED_MODE and leaves the
# thread's model as it was. Every answer is asked for twice.
set -euo pipefail
store="$1" harness="$2" plugin="$3" top="$4"
. "$(dirname "$0")/page-support.sh"

cat >"$work/missing.page" <<'PAGE'
~ {"function":"VELM_CheckCertificateChain","params":[]}
= "Cannot find object or property.\n(0x80092004)" {"function":"VELM_GetLastErrorDesc","params":[]}
~ {"function":"VELM_CheckCertificateChain","params":[]}
= "Cannot find object or property.\n(0x80092004)" {"function":"VELM_GetLastErrorDesc","params":[]}
PAGE
cat >"$work/present.page" <<'PAGE'
= true {"function":"VELM_CheckCertificateChain","params":[]}
= true {"function":"VELM_CheckCertificateChain","params":[]}
= "none" {"function":"@CoGetApartmentType","params":[]}
= "0x00000000" {"function":"@CoInitializeEx","params":["apartment"]}
= true {"function":"VELM_CheckCertificateChain","params":[]}
= "apartment" {"function":"@CoGetApartmentType","params":[]}
{"function":"@CoUninitialize","params":[]}
= "0x00000000" {"function":"@CoInitializeEx","params":["multithreaded"]}
~ {"function":"VELM_CheckCertificateChain","params":[]}
= "\n(0x80010106)" {"function":"VELM_GetLastErrorDesc","params":[]}
~ {"function":"VELM_CheckCertificateChain","params":[]}
= "multithreaded" {"function":"@CoGetApartmentType","params":[]}
{"function":"@CoUninitialize","params":[]}
= "none" {"function":"@CoGetApartmentType","params":[]}
= true {"function":"VELM_CheckCertificateChain","params":[]}
PAGE

play missing.page
# A retired CA the install removes, where it has the rights to.
"$store" import-cert --machine CA "$top/tests/data/cachain/retired-rsa-4-sub-1.pem" >/dev/null
before=$("$store" list)
ZELVANE_HKLM_READONLY=1 "$harness" --install "$plugin" >/dev/null || fail "the install without rights"
[ "$("$store" list)" = "$before" ] || fail "the install without rights changed the stores"
play missing.page

"$harness" --install "$plugin" >/dev/null || fail "the install"
! "$store" list | grep -q "Demo Bank One CA" || fail "the retired CA kept"
for c in rsa-production rsa-test sm2-production sm2-test; do
    [ "$("$store" check-chain "$top/sdk/access/res/ca-chains/$c.xml")" = 0x00000000 ] ||
        fail "$c after the install"
done
play present.page

# The RSA test chain's second intermediate, by the thumbprint openssl gives it.
sed -n '/<P7bContent>/,/<\/P7bContent>/p' "$top/sdk/access/res/ca-chains/rsa-test.xml" |
    sed 's/<[^>]*>//g' | tr -d ' \n\r' | base64 -d >"$work/chain.p7b"
openssl pkcs7 -inform DER -in "$work/chain.p7b" -print_certs |
    awk '/BEGIN/ { n++ } n == 4' | sed '/END CERTIFICATE/q' >"$work/sub.pem"
grep -q "Sub CA 2" <(openssl x509 -in "$work/sub.pem" -noout -subject) || fail "no Sub CA 2"
thumbprint=$(openssl x509 -in "$work/sub.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
"$store" delete --machine CA "$thumbprint" >/dev/null || fail "deleting $thumbprint"
play missing.page
echo "All went well."
