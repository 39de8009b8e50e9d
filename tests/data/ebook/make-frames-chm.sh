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
{
    echo '<html><body><ul>'
    for p in one two three; do
        printf '<li><object type="text/sitemap"><param name="Name" value="Page %s">' "$p"
        printf '<param name="Local" value="%s.htm"></object>\n' "$p"
    done
    echo '</ul></body></html>'
} >toc.hhc
cat >book.hhp <<HHP
[OPTIONS]
Compatibility=1.1 or later
Compiled file=frames.chm
Contents file=toc.hhc
Default topic=one.htm
Title=Frames book

[FILES]
one.htm
two.htm
three.htm
HHP
chmcmd book.hhp >/dev/null
cp frames.chm "$here/frames.chm"
