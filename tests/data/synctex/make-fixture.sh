#!/bin/sh
# Builds sync.pdf and sync.synctex.gz from sync.tex with pdflatex -synctex=1 and writes the
# answers of the synctex command for the points the tests ask about into answers.txt. Needs TeX
# Live (pdflatex, synctex); the tests read only the files this leaves here.
#
# TeX records each input by its absolute path ("<build folder>/./sync.tex"): that part is made
# relative ("./sync.tex") so the files work wherever they are copied. The format's byte counts
# ("!" records) are not checked by readers.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/sync.tex" "$work/"
(cd "$work" && SOURCE_DATE_EPOCH=1767225600 FORCE_SOURCE_DATE=1 \
    pdflatex -interaction=nonstopmode -halt-on-error -synctex=1 sync.tex >/dev/null)
gzip -dc "$work/sync.synctex.gz" | sed "s|^\(Input:[0-9]*:\)$work/|\1|" | gzip -9n \
    >"$here/sync.synctex.gz"
cp "$work/sync.pdf" "$here/sync.pdf"

cd "$here"
{
    echo "# synctex $(synctex help 2>&1 | sed -n 's/.*version \([^ ]*\).*/\1/p' | head -n 1)," \
        "on the files of this folder"
    for line in 2 10 12 14 15 19 21 40; do
        echo "## synctex view -i $line:0:sync.tex -o sync.pdf"
        synctex view -i "$line:0:sync.tex" -o sync.pdf
    done
    for point in 1:200:135 1:300:150 1:200:164 1:200:178 2:200:135 2:300:150; do
        echo "## synctex edit -o $point:sync.pdf"
        synctex edit -o "$point:sync.pdf"
    done
} >answers.txt
