#!/usr/bin/env bash
# Writes compiled.chm beside this script: a help file compiled by chmcmd (Debian's fp-utils),
# its pages in the LZX-compressed section and its directory long enough for an index chunk
# above several listing chunks. Usage: tests/data/ebook/make-compiled-chm.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
source "$here/chm-project.sh"
entries=()
for i in $(seq -w 1 160); do
    entries+=("Topic $i" "topic-with-a-long-name-$i.htm")
    printf '<html><head><title>Topic %s</title></head><body><p>Topic %s: the text of a page.</p></body></html>\n' \
        "$i" "$i" >"topic-with-a-long-name-$i.htm"
done
chm_contents "${entries[@]}"
chm_compile compiled.chm "Compiled book" topic-with-a-long-name-001.htm topic-*.htm
