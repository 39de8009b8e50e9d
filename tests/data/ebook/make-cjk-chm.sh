#!/usr/bin/env bash
# Writes ja-names.chm and zh-names.chm beside this script: help files compiled by chmcmd
# (Debian's fp-utils) in Japanese (Shift-JIS, LCID 0x411) and Chinese (GBK, 0x804) whose two
# pages, picture and style sheet all have names in that language. Each page links the other,
# shows the picture and takes its colour from the sheet. Usage: tests/data/ebook/make-cjk-chm.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A 40 x 20 red picture.
picture='iVBORw0KGgoAAAANSUhEUgAAACgAAAAUCAIAAABwJOjsAAAAJElEQVR42mM4ISc3IIhh1OJRi0ctHrV41OJRi0ctHrV45FgMAFLhLK5O4QWwAAAAAElFTkSuQmCC'
book() { # lang charset lcid first second picture sheet
    local lang=$1 charset=$2 lcid=$3 first=$4 second=$5 pic=$6 sheet=$7 dir="$work/$1"
    mkdir -p "$dir"
    cd "$dir"
    base64 -d <<<"$picture" >"$pic.png"
    echo 'p { color: #0000c0 }' >"$sheet.css"
    page() { # name number other
        printf '<html><head><meta http-equiv="Content-Type" content="text/html; charset=%s">' "$charset"
        printf '<title>%s</title><link rel="stylesheet" href="%s.css"></head>' "$1" "$sheet"
        printf '<body><p>%s page %s</p><img src="%s.png"><a href="%s.htm">%s</a></body></html>\n' \
            "$1" "$2" "$pic" "$3" "$3"
    }
    page "$first" 1 "$second" | iconv -f UTF-8 -t "$charset" >"$first.htm"
    page "$second" 2 "$first" | iconv -f UTF-8 -t "$charset" >"$second.htm"
    {
        echo '<html><body><ul>'
        for name in "$first" "$second"; do
            printf '<li><object type="text/sitemap"><param name="Name" value="%s">' "$name"
            printf '<param name="Local" value="%s.htm"></object>\n' "$name"
        done
        echo '</ul></body></html>'
    } | iconv -f UTF-8 -t "$charset" >toc.hhc
    cat >book.hhp <<HHP
[OPTIONS]
Compatibility=1.1 or later
Compiled file=$lang-names.chm
Contents file=toc.hhc
Default topic=$first.htm
Language=$lcid
Title=$lang

[FILES]
$first.htm
$second.htm
$pic.png
$sheet.css
HHP
    chmcmd book.hhp >/dev/null
    cp "$lang-names.chm" "$here/$lang-names.chm"
}
book ja SHIFT_JIS 0x411 表示 説明 画像 様式
book zh GBK 0x804 显示 说明 图片 样式
