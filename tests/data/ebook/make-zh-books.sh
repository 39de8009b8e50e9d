#!/usr/bin/env bash
# Writes zh-pandoc.epub (pandoc, from zh.md) and, where calibre's converter is installed,
# zh-calibre.mobi from that EPUB, beside this script. The books are kept in the tree so that the
# tests need neither tool. Usage: tests/data/ebook/make-zh-books.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The same text gives the same book.
export SOURCE_DATE_EPOCH=1767225600
pandoc "$here/zh.md" -o "$work/zh-pandoc.epub" --metadata title="桃花源记" \
    --metadata lang=zh-CN --metadata identifier=zelvane-test-zh
cp "$work/zh-pandoc.epub" "$here/zh-pandoc.epub"
if command -v ebook-convert >/dev/null; then
    ebook-convert "$work/zh-pandoc.epub" "$work/zh-calibre.mobi" --output-profile=kindle \
        --mobi-file-type=old >/dev/null
    cp "$work/zh-calibre.mobi" "$here/zh-calibre.mobi"
fi
