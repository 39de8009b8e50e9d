#!/usr/bin/env bash
# Writes compiled.chm beside this script: a help file compiled by chmcmd (Debian's fp-utils),
# its pages in the LZX-compressed section and its directory long enough for an index chunk
# above several listing chunks. Usage: tests/data/ebook/make-compiled-chm.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
{
    echo '<html><body><ul>'
    for i in $(seq -w 1 160); do
        printf '<li><object type="text/sitemap"><param name="Name" value="Topic %s">' "$i"
        printf '<param name="Local" value="topic-with-a-long-name-%s.htm"></object>\n' "$i"
        printf '<html><head><title>Topic %s</title></head><body><p>Topic %s: the text of a page.</p></body></html>\n' \
            "$i" "$i" >"topic-with-a-long-name-$i.htm"
    done
    echo '</ul></body></html>'
} >toc.hhc
cat >book.hhp <<HHP
[OPTIONS]
Compatibility=1.1 or later
Compiled file=compiled.chm
Contents file=toc.hhc
Default topic=topic-with-a-long-name-001.htm
Title=Compiled book

[FILES]
$(ls topic-*.htm)
HHP
chmcmd book.hhp >/dev/null
cp compiled.chm "$here/compiled.chm"
