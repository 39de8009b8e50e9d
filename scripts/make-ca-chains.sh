#!/bin/bash
# Makes the demo certification authority's deployment data: four CA hierarchies (RSA production
# and RSA test with three roots each, SM2 production with four, SM2 test with three; one
# intermediate under each root) written as CertChainResource XML documents, and the "retired"
# demo CAs that the installer removes (9 RSA rows, 8 SM2 rows) written as the table rows of the
# deletion code. Every certificate also goes to tests/data/cachain as PEM. The CA keys live in a
# temporary folder and are gone when the script ends: the outputs are committed, the keys never.
#
# usage: scripts/make-ca-chains.sh   (from anywhere; rewrites the outputs in the source tree)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
chains=$top/sdk/access/res/ca-chains
pems=$top/tests/data/cachain
table=$top/sdk/access/RetiredCATables.inc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$chains" "$pems"
rm -f "$pems"/*.pem

# The SM2 signer's identity is GM/T 0009's default.
sm2id=1234567812345678
org="Zelvane Demo Authority"

ext() { # ext FILE: the CA extensions
    cat >"$1" <<'X'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
X
}
ext "$work/ext"

# newkey ALG FILE
newkey() {
    if [ "$1" = sm2 ]; then
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out "$2" 2>/dev/null
    else
        openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2" 2>/dev/null
    fi
}
sigopts() { # sigopts ALG: the digest and signer options
    if [ "$1" = sm2 ]; then echo "-sm3 -sigopt distid:$sm2id"; else echo "-sha256"; fi
}

# root ALG NAME SUBJECT SERIAL DAYS: NAME.pem and NAME.key in $work
root() {
    local alg=$1 name=$2 subj=$3 serial=$4 days=$5
    newkey "$alg" "$work/$name.key"
    # shellcheck disable=SC2046
    openssl req -new -x509 -key "$work/$name.key" $(sigopts "$alg") -subj "$subj" \
        -set_serial "0x$serial" -days "$days" -config "$work/ext" -extensions ca \
        -out "$work/$name.pem" 2>/dev/null
}

# sub ALG NAME SUBJECT SERIAL DAYS ISSUER
sub() {
    local alg=$1 name=$2 subj=$3 serial=$4 days=$5 issuer=$6 vfy=()
    newkey "$alg" "$work/$name.key"
    [ "$alg" = sm2 ] && vfy=(-vfyopt "distid:$sm2id")
    # shellcheck disable=SC2046
    openssl req -new -key "$work/$name.key" $(sigopts "$alg") -subj "$subj" \
        -out "$work/$name.csr" 2>/dev/null
    # shellcheck disable=SC2046
    openssl x509 -req -in "$work/$name.csr" "${vfy[@]}" -CA "$work/$issuer.pem" \
        -CAkey "$work/$issuer.key" $(sigopts "$alg") -set_serial "0x$serial" -days "$days" \
        -extfile "$work/ext" -extensions ca -out "$work/$name.pem" 2>/dev/null
}

# The subject as the toolkit prints it: "CN=..., O=..., C=CN".
dn() { openssl x509 -in "$1" -noout -subject -nameopt RFC2253 | sed 's/^subject=//; s/,/, /g'; }
thumb() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }

# The registry "Blob" of a certificate: properties 3 (SHA-1), 4 (MD5), 20 (key identifier), 32.
blob() {
    local pem=$1 der=$work/blob.der
    openssl x509 -in "$pem" -outform DER -out "$der"
    python3 - "$der" \
        "$(openssl x509 -in "$pem" -noout -ext subjectKeyIdentifier | tail -1 | tr -d ' :')" <<'P'
import base64, hashlib, struct, sys
der = open(sys.argv[1], "rb").read()
props = [(3, hashlib.sha1(der).digest()), (4, hashlib.md5(der).digest()),
         (20, bytes.fromhex(sys.argv[2])), (32, der)]
print(base64.b64encode(b"".join(struct.pack("<III", i, 1, len(d)) + d for i, d in props)).decode())
P
}

# chain ALG NAME TITLE COUNT: COUNT roots with one intermediate each, as NAME.xml
chain() {
    local alg=$1 name=$2 title=$3 count=$4 i all=$work/$2-all.pem
    : >"$all"
    for i in $(seq 1 "$count"); do
        local r=$name-root-$i s=$name-sub-$i
        root "$alg" "$r" "/C=CN/O=$org/CN=Zelvane Demo $title Root CA $i" \
            "$(printf '%02X%06X' $((0x30 + i)) $((RANDOM * 7 + i)))" 7300
        sub "$alg" "$s" "/C=CN/O=$org/CN=Zelvane Demo $title Sub CA $i" \
            "$(printf '%02X%06X' $((0x50 + i)) $((RANDOM * 5 + i)))" 3650 "$r"
        cp "$work/$r.pem" "$work/$s.pem" "$pems/"
        cat "$work/$r.pem" "$work/$s.pem" >>"$all"
    done
    {
        echo '<?xml version="1.0" encoding="UTF-8"?>'
        echo "<!-- The $title CA chain of the Zelvane demo authority. -->"
        echo '<!-- Made by scripts/make-ca-chains.sh; do not edit. -->'
        echo '<root>'
        echo '  <RootCACertificate>'
        for i in $(seq 1 "$count"); do
            local pem=$work/$name-root-$i.pem
            printf '    <Certificate SerialNum="%s" SubjectDN="%s">\n' \
                "$(openssl x509 -in "$pem" -noout -serial | sed 's/.*=//')" "$(dn "$pem")"
            echo '      <ImportPath>SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates</ImportPath>'
            echo "      <EntryPoint>$(thumb "$pem")</EntryPoint>"
            echo "      <Content>$(blob "$pem")</Content>"
            echo '    </Certificate>'
        done
        echo '  </RootCACertificate>'
        echo "  <P7bContent>$(openssl crl2pkcs7 -nocrl -certfile "$all" -outform DER | base64 -w0)</P7bContent>"
        echo '</root>'
    } >"$chains/$name.xml"
}

chain rsa rsa-production "RSA" 3
chain rsa rsa-test "RSA Test" 3
chain sm2 sm2-production "SM2" 4
chain sm2 sm2-test "SM2 Test" 3

# The retired CAs, in the order of the deletion tables: each hierarchy's intermediates, then its
# root. A row is "sub SERIAL SUBJECT ISSUER" or "root THUMBPRINT SERIAL SUBJECT".
rows=$work/rows
: >"$rows"
# retired ALG PREFIX ROOT-CN ROOT-SERIAL SUB-CN:SUB-ORG:SERIAL...
retired() {
    local alg=$1 prefix=$2 rootcn=$3 rootserial=$4 n=0 spec
    shift 4
    local r=$prefix-root
    root "$alg" "$r" "/C=CN/O=$org/CN=$rootcn" "$rootserial" 3650
    for spec in "$@"; do
        n=$((n + 1))
        local s=$prefix-sub-$n cn=${spec%%:*} rest=${spec#*:}
        local o=${rest%%:*} serial=${rest#*:}
        sub "$alg" "$s" "/C=CN/O=$o/CN=$cn" "$serial" 1825 "$r"
        cp "$work/$s.pem" "$pems/retired-$s.pem"
        echo "$alg sub $serial|$(dn "$work/$s.pem")|$(dn "$work/$r.pem")" >>"$rows"
    done
    cp "$work/$r.pem" "$pems/retired-$r.pem"
    echo "$alg root $(thumb "$work/$r.pem")|$rootserial|$(dn "$work/$r.pem")" >>"$rows"
}

retired rsa rsa-1 "Zelvane Demo RSA CA 2006" 1A2B3C01 "Zelvane Demo RSA Sub CA 2006:$org:21436501"
retired rsa rsa-2 "Zelvane Demo RSA Test CA 2006" 1a2b3c02 \
    "Zelvane Demo RSA Test Sub CA 2006:$org:4F21436502"
retired rsa rsa-3 "Zelvane Demo RSA CA 2012" 1A2B3C03 "Zelvane Demo RSA Sub CA 2012:$org:21436503"
retired rsa rsa-4 "Zelvane Demo RSA CA 2015" 1a2b3c04 \
    "Demo Bank One CA:Demo Bank One:4F21436504" "Demo Bank Two CA:Demo Bank Two:21436505"
retired sm2 sm2-1 "Zelvane Demo SM2 CA 2013" 2B3C4D01 \
    "Zelvane Demo SM2 Sub CA 2013:$org:32547601" "Zelvane Demo SM2 Device CA 2013:$org:4E32547602"
retired sm2 sm2-2 "Zelvane Demo SM2 Test CA 2013" 2b3c4d02 \
    "Zelvane Demo SM2 Test Sub CA 2013:$org:32547603"
retired sm2 sm2-3 "Zelvane Demo SM2 CA 2016" 2B3C4D03 \
    "Zelvane Demo SM2 Sub CA 2016:$org:4E32547604" "Zelvane Demo SM2 Bank CA 2016:$org:32547605"

{
    echo '// The retired demo CAs, in deletion order. Made by scripts/make-ca-chains.sh; do not edit.'
    for alg in rsa sm2; do
        echo "#define ZELVANE_RETIRED_$(echo $alg | tr a-z A-Z)_ROWS \\"
        grep "^$alg " "$rows" | while IFS='|' read -r head a b; do
            set -- $head
            if [ "$2" = sub ]; then
                printf '    {RetiredCaKind::Intermediate, u"%s", u"%s", u"%s"}, \\\n' "$3" "$a" "$b"
            else
                printf '    {RetiredCaKind::Root, u"%s", u"%s", u"%s"}, \\\n' "$3" "$a" "$b"
            fi
        done
        echo
    done
} >"$table"
echo "wrote $chains, $table and $pems"
