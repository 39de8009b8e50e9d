#!/usr/bin/env bash
# Writes links.chm beside this script: a help file compiled by chmcmd (Debian's fp-utils) whose
# first page holds a paragraph and two links, for the keyboard's way through a page's links.
# Usage: tests/data/ebook/make-links-chm.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat >links.htm <<'HTM'
<html><head><title>Links</title></head><body>
<p>A page with two links.</p>
<p><a href="first.htm">First link</a> and <a href="second.htm">Second link</a></p>
</body></html>
HTM
for p in first second; do
    printf '<html><head><title>%s</title></head><body><p>The %s page.</p></body></html>\n' \
        "$p" "$p" >"$p.htm"
done
{
    echo '<html><body><ul>'
    for p in links first second; do
        printf '<li><object type="text/sitemap"><param name="Name" value="%s">' "$p"
        printf '<param name="Local" value="%s.htm"></object>\n' "$p"
    done
    echo '</ul></body></html>'
} >toc.hhc
cat >book.hhp <<HHP
[OPTIONS]
Compatibility=1.1 or later
Compiled file=links.chm
Contents file=toc.hhc
Default topic=links.htm
Title=Links book

[FILES]
links.htm
first.htm
second.htm
HHP
chmcmd book.hhp >/dev/null
cp links.chm "$here/links.chm"
