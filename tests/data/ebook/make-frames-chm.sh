#!/usr/bin/env bash
# Writes frames.chm beside this script: a help file compiled by chmcmd (Debian's fp-utils)
# whose LZX section spans several 32 KiB frames, two of its pages text that hardly compresses
# (so two frames together compress to more than one frame's bound), and a short third page.
# Usage: tests/data/ebook/make-frames-chm.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The same bytes on every run: a keystream from a fixed key, written as Base64 lines.
noise() {
    head -c "$1" /dev/zero |
        openssl enc -aes-128-ctr -nosalt -K "$2" -iv 00000000000000000000000000000000 | base64
}
page() {
    printf '<html><head><title>%s</title></head><body><pre>\n' "$1"
    cat
    printf '</pre><p>End of %s.</p></body></html>\n' "$1"
}
noise 27000 000102030405060708090a0b0c0d0e0f | page "Noise one" >one.htm
noise 27000 f0e1d2c3b4a5968778695a4b3c2d1e0f | page "Noise two" >two.htm
echo "The last page." | page "Three" >three.htm
source "$here/chm-project.sh"
chm_contents "Page one" one.htm "Page two" two.htm "Page three" three.htm
chm_compile frames.chm "Frames book" one.htm one.htm two.htm three.htm
