#!/usr/bin/env python3
"""zelvane-ebook draws a book whose picture cannot be decoded exactly as the same book with a
white picture of that size, and its first page shows two lines of text with the picture's height
of empty space between them. Usage: picture_place.py ZELVANE_EBOOK BOOK TWIN OUTDIR"""
import os
import subprocess
import sys

tool, book, twin, out = sys.argv[1:5]
name = os.path.basename(book)


def draw(path, png):
    subprocess.run([tool, "draw", path, "636x450", "1", png], check=True)
    pgm = subprocess.run(["convert", png, "-colorspace", "gray", "-depth", "8", "pgm:-"],
                         check=True, capture_output=True).stdout
    magic, width, height, maxval, pixels = pgm.split(maxsplit=4)
    assert magic == b"P5" and maxval == b"255", magic
    width, height = int(width), int(height)
    return [pixels[y * width:(y + 1) * width] for y in range(height)]


drawn = draw(book, os.path.join(out, "drawn-" + name + ".png"))
white = draw(twin, os.path.join(out, "twin-" + name + ".png"))
if drawn != white:
    sys.exit("%s: drawn unlike the book whose picture is white" % name)
# Rows with ink (anything darker than light grey), in bands.
inked = [y for y, row in enumerate(drawn) if min(row) < 160]
bands = []
for y in inked:
    if bands and y == bands[-1][1] + 1:
        bands[-1][1] = y
    else:
        bands.append([y, y])
gaps = [b[0] - a[1] - 1 for a, b in zip(bands, bands[1:])]
if len(bands) != 2 or gaps[0] < 80:
    sys.exit("%s: ink in rows %s, not two lines around the picture's 80 empty rows" %
             (name, bands))
print("%s: lines at rows %s, %d rows empty between" % (name, bands, gaps[0]))
