#!/bin/sh
# A test time-stamp authority for `openssl ts -reply`, made once per build: its CA, its
# certificate (time stamping only) and key, and a configuration whose serial file each server
# names through TSA_SERIAL. The "strict" section lacks SHA-1, so that it refuses SHA-1 queries.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -f done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out tsaca.key 2>/dev/null
openssl req -new -x509 -key tsaca.key -subj "/CN=Zelvane Test TSA CA" -days 3650 -sha256 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -out tsaca.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out tsa.key 2>/dev/null
openssl req -new -key tsa.key -subj "/CN=Zelvane Test TSA" -out tsa.csr
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' >tsa.ext
openssl x509 -req -in tsa.csr -CA tsaca.pem -CAkey tsaca.key -CAcreateserial -days 825 \
    -sha256 -extfile tsa.ext -out tsa.pem 2>/dev/null
rm -f tsa.csr
# An authority that sends its chain: its own certificate under an intermediate under the CA,
# with 4096-bit keys, full names and the policy, revocation and issuer links public
# authorities put into theirs.
links='certificatePolicies=1.3.6.1.4.1.55555.1.2.3,2.23.140.1.1
crlDistributionPoints=URI:http://crl.tsa.zelvane.example/intermediate-ca-revocation-list.crl
authorityInfoAccess=caIssuers;URI:http://certs.tsa.zelvane.example/intermediate-ca-certificate.der,OCSP;URI:http://ocsp.tsa.zelvane.example/'
names="/C=CN/ST=Zhejiang/L=Hangzhou/O=Zelvane Time Stamping Test Authority Limited/OU=Trust Services"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out tsaint.key 2>/dev/null
openssl req -new -key tsaint.key -subj "$names/CN=Zelvane Test TSA Intermediate CA" -out tsaint.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n%s\n' "$links" \
    >tsaint.ext
openssl x509 -req -in tsaint.csr -CA tsaca.pem -CAkey tsaca.key -CAcreateserial -days 825 \
    -sha256 -extfile tsaint.ext -out tsaint.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out tsachained.key 2>/dev/null
openssl req -new -key tsachained.key -subj "$names/CN=Zelvane Test Chained TSA" \
    -out tsachained.csr
printf '%s\n%s\n' "$(cat tsa.ext)" "$links" >tsachained.ext
openssl x509 -req -in tsachained.csr -CA tsaint.pem -CAkey tsaint.key -CAcreateserial \
    -days 825 -sha256 -extfile tsachained.ext -out tsachained.pem 2>/dev/null
cat tsaint.pem tsaca.pem >tsachain.pem
rm -f tsaint.csr tsachained.csr
section() { # name digests [signer: certificate, key and the certificates sent along]
    cat <<CNF
[$1]
serial = \$ENV::TSA_SERIAL
crypto_device = builtin
signer_cert = $out/${3:-tsa}.pem
certs = $out/${4:-tsaca}.pem
signer_key = $out/${3:-tsa}.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = $2
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha1
CNF
}
{
    printf '[tsa]\ndefault_tsa = granting\n'
    section granting "md5, sha1, sha256, sha384, sha512, sm3"
    section strict sha512
    section chained "md5, sha1, sha256, sha384, sha512, sm3" tsachained tsachain
} >tsa.cnf
touch done
