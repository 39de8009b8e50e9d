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
source "$here/chm-project.sh"
chm_contents links links.htm first first.htm second second.htm
chm_compile links.chm "Links book" links.htm links.htm first.htm second.htm
