#!/bin/sh
# The page's signer answering NotifySignHash through the container harness: the event's
# arguments (a JSON array: algorithm, hash algorithm, Base64 digest, attached, user parameter,
# answer) on standard input, the PKCS#7 as Base64 on standard output. Only attached signatures
# (the digest is the signed content) are made here, by openssl cms over the digest as it is.
# Usage: sign-hash-peer.sh KEY CERT
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 -c '
import base64, json, sys
args = json.load(sys.stdin)
if args[3] is not True:
    sys.exit("a detached signature was asked for")
sys.stdout.buffer.write(base64.b64decode(args[2]))
' >"$dir/digest"
openssl cms -sign -nodetach -binary -nosmimecap -md sha256 -in "$dir/digest" -signer "$2" \
    -inkey "$1" -outform DER -out "$dir/p7"
base64 -w0 "$dir/p7"
