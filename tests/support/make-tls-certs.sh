#!/bin/sh
# A small PKI for the HTTPS and chain tests, made once per build: a root and an intermediate CA,
# server certificates for 127.0.0.1 under them (server authentication, client authentication
# only, expired), and one under a root nobody trusts.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
rm -f done

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca_ext='basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash'

root() { # name subject
    key "$1"
    openssl req -new -x509 -key "$1.key" -subj "$2" -days 3650 -sha256 \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -out "$1.pem"
}
issue() { # name subject issuer ext-file [startdate enddate]
    # An issuer outlives what it issues.
    days=825
    [ "$4" = ca.ext ] && days=3000
    key "$1"
    openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
    if [ $# -ge 6 ]; then
        mkdir -p db && : >db/index && echo 1000 >db/serial
        cat >ca.cnf <<CNF
[ca]
default_ca = dflt
[dflt]
database = db/index
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
        openssl ca -batch -notext -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" \
            -startdate "$5" -enddate "$6" -extfile "$4" -out "$1.pem" 2>/dev/null
    else
        openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days "$days" \
            -sha256 -extfile "$4" -out "$1.pem" 2>/dev/null
    fi
    rm -f "$1.csr"
}

printf '%s\n' "$ca_ext" >ca.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=clientAuth\n' >client.ext
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:elsewhere.invalid\nextendedKeyUsage=serverAuth\n' >otherhost.ext

root root "/CN=Zelvane Test TLS Root"
issue inter "/CN=Zelvane Test TLS Intermediate" root ca.ext
issue server "/CN=127.0.0.1" inter server.ext
issue clientonly "/CN=127.0.0.1 client only" inter client.ext
issue otherhost "/CN=elsewhere.invalid" inter otherhost.ext
issue expired "/CN=127.0.0.1 expired" inter server.ext 20200101000000Z 20210101000000Z
root stranger "/CN=Zelvane Test Untrusted Root"
issue strangerleaf "/CN=127.0.0.1 stranger" stranger server.ext

# What each server sends: its certificate and the intermediate (and, for one, the root too).
for n in server clientonly otherhost expired; do cat "$n.pem" inter.pem >"$n-chain.pem"; done
cat server.pem inter.pem root.pem >server-fullchain.pem
cp strangerleaf.pem strangerleaf-chain.pem
touch done
