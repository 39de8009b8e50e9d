#!/usr/bin/env python3
"""Draws the viewer's images: the toolbar strips (16 buttons of 24 x 24 on magenta, normal, hot
and disabled: toolbar_11.bmp, toolbar_hot.bmp, toolbar_disable.bmp), the sidebar's tab icons
(32 x 32: bookmarks and signatures, plain and for the selected or hot tab) and the signature
tree's icon (16 x 16). Run it in this folder."""
import importlib.util
import math
import os
import struct

# The signing icons' script, for its .ico writer.
_SPEC = importlib.util.spec_from_file_location(
    "draw_icons", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                               "signing", "res", "icons", "draw-icons.py"))
ICONS = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(ICONS)

SAMPLES = 4
MAGENTA = (255, 0, 255)

# Shapes: functions of unit coordinates (0..1, y down) giving True inside.


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) <= r


def ring(cx, cy, r0, r1, a0=None, a1=None):
    """Between radii r0 and r1; with angles (degrees, counter-clockwise from +x, y up) only the
    arc from a0 to a1."""
    def inside(x, y):
        r = math.hypot(x - cx, y - cy)
        if not r0 <= r <= r1:
            return False
        if a0 is None:
            return True
        a = math.degrees(math.atan2(cy - y, x - cx)) % 360
        lo, hi = a0 % 360, a1 % 360
        return lo <= a <= hi if lo <= hi else a >= lo or a <= hi
    return inside


def seg(ax, ay, bx, by, w):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= w / 2
    return inside


def poly(*pts):
    def inside(x, y):
        c = False
        n = len(pts)
        for i in range(n):
            (x1, y1), (x2, y2) = pts[i], pts[(i + 1) % n]
            if (y1 > y) != (y2 > y) and x < (x2 - x1) * (y - y1) / (y2 - y1) + x1:
                c = not c
        return c
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def outlined(shape, inner, fill, edge):
    """The shape in the edge colour with its inner part (a smaller shape) filled."""
    return [(shape, edge), (inner, fill)]


# Colours
INK = (45, 55, 70)
BLUE = (40, 110, 200)
DARK_BLUE = (25, 70, 140)
GREEN = (40, 150, 70)
RED = (200, 40, 40)
YELLOW = (240, 190, 60)
DARK_YELLOW = (190, 140, 30)
WHITE = (252, 252, 252)
GREY = (150, 155, 165)
LIGHT_GREY = (215, 218, 224)


def page(x0, y0, x1, y1):
    return outlined(rect(x0, y0, x1, y1), rect(x0 + 0.05, y0 + 0.05, x1 - 0.05, y1 - 0.05),
                    WHITE, INK)


def magnifier(sign):
    layers = [(circle(0.42, 0.42, 0.3), INK), (circle(0.42, 0.42, 0.23), WHITE),
              (seg(0.63, 0.63, 0.88, 0.88, 0.14), INK)]
    layers.append((seg(0.29, 0.42, 0.55, 0.42, 0.09), BLUE))
    if sign == "+":
        layers.append((seg(0.42, 0.29, 0.42, 0.55, 0.09), BLUE))
    return layers


def rotate(left):
    # Three quarters of a ring with an arrow head at its open end.
    if left:
        arc = ring(0.5, 0.52, 0.24, 0.36, 90, 360)
        head = poly((0.5, 0.05), (0.5, 0.43), (0.26, 0.24))
    else:
        arc = ring(0.5, 0.52, 0.24, 0.36, 180, 90)
        head = poly((0.5, 0.05), (0.5, 0.43), (0.74, 0.24))
    return [(arc, BLUE), (head, BLUE)]


def gear():
    teeth = union(*[seg(0.5 + 0.2 * math.cos(math.radians(a)), 0.5 - 0.2 * math.sin(math.radians(a)),
                        0.5 + 0.42 * math.cos(math.radians(a)), 0.5 - 0.42 * math.sin(math.radians(a)),
                        0.14) for a in range(0, 360, 45)])
    return [(union(teeth, circle(0.5, 0.5, 0.32)), GREY), (circle(0.5, 0.5, 0.13), WHITE),
            (ring(0.5, 0.5, 0.13, 0.17), INK)]


def pen(x0, y0, x1, y1, w):
    """A pen from its back (x0, y0) to its nib (x1, y1)."""
    dx, dy = x1 - x0, y1 - y0
    n = math.hypot(dx, dy)
    ux, uy = dx / n, dy / n
    bx, by = x1 - ux * 0.18, y1 - uy * 0.18
    px, py = -uy * w / 2, ux * w / 2
    body = seg(x0, y0, bx, by, w)
    nib = poly((bx + px, by + py), (bx - px, by - py), (x1, y1))
    return [(body, RED), (nib, INK), (seg(x0, y0, x0 + ux * 0.12, y0 + uy * 0.12, w), INK)]


BUTTONS = [
    # 0 Open: a folder
    [(poly((0.06, 0.2), (0.38, 0.2), (0.46, 0.3), (0.9, 0.3), (0.9, 0.82), (0.06, 0.82)),
      DARK_YELLOW),
     (poly((0.18, 0.42), (0.98, 0.42), (0.86, 0.82), (0.06, 0.82)), YELLOW)],
    # 1 Print: a printer with a sheet coming out
    [(rect(0.24, 0.08, 0.76, 0.42), INK), (rect(0.28, 0.12, 0.72, 0.42), WHITE),
     (rect(0.06, 0.38, 0.94, 0.74), INK), (rect(0.1, 0.42, 0.9, 0.7), GREY),
     (circle(0.8, 0.5, 0.04), GREEN), (rect(0.24, 0.6, 0.76, 0.94), INK),
     (rect(0.28, 0.64, 0.72, 0.9), WHITE), (rect(0.34, 0.72, 0.66, 0.75), GREY),
     (rect(0.34, 0.8, 0.6, 0.83), GREY)],
    # 2 Previous Page: an arrow up
    [(poly((0.5, 0.1), (0.88, 0.52), (0.64, 0.52), (0.64, 0.9), (0.36, 0.9), (0.36, 0.52),
           (0.12, 0.52)), BLUE)],
    # 3 Next Page: an arrow down
    [(poly((0.5, 0.9), (0.88, 0.48), (0.64, 0.48), (0.64, 0.1), (0.36, 0.1), (0.36, 0.48),
           (0.12, 0.48)), BLUE)],
    # 4 Rotate Left, 5 Rotate Right
    rotate(True),
    rotate(False),
    # 6 Fit Width and Show Pages Continuously: two pages in a column, arrows to the sides
    page(0.26, 0.02, 0.74, 0.47) + page(0.26, 0.53, 0.74, 0.98) +
    [(poly((0.02, 0.5), (0.2, 0.36), (0.2, 0.64)), BLUE),
     (poly((0.98, 0.5), (0.8, 0.36), (0.8, 0.64)), BLUE)],
    # 7 Fit a Single Page: one page in corner marks
    page(0.28, 0.18, 0.72, 0.82) +
    [(union(seg(0.06, 0.06, 0.22, 0.06, 0.08), seg(0.06, 0.06, 0.06, 0.22, 0.08),
            seg(0.94, 0.06, 0.78, 0.06, 0.08), seg(0.94, 0.06, 0.94, 0.22, 0.08),
            seg(0.06, 0.94, 0.22, 0.94, 0.08), seg(0.06, 0.94, 0.06, 0.78, 0.08),
            seg(0.94, 0.94, 0.78, 0.94, 0.08), seg(0.94, 0.94, 0.94, 0.78, 0.08)), BLUE)],
    # 8 Zoom Out, 9 Zoom In
    magnifier("-"),
    magnifier("+"),
    # 10 Find Previous, 11 Find Next: arrows to the left and to the right
    [(poly((0.1, 0.5), (0.55, 0.12), (0.55, 0.34), (0.9, 0.34), (0.9, 0.66), (0.55, 0.66),
           (0.55, 0.88)), GREEN)],
    [(poly((0.9, 0.5), (0.45, 0.12), (0.45, 0.34), (0.1, 0.34), (0.1, 0.66), (0.45, 0.66),
           (0.45, 0.88)), GREEN)],
    # 12 Match Case: "Aa"
    [(union(seg(0.06, 0.86, 0.28, 0.14, 0.1), seg(0.28, 0.14, 0.5, 0.86, 0.1),
            seg(0.16, 0.6, 0.4, 0.6, 0.08)), INK),
     (union(ring(0.73, 0.68, 0.1, 0.18), seg(0.91, 0.48, 0.91, 0.87, 0.08)), BLUE)],
    # 13 Sign File: a pen over a signed line
    [(seg(0.06, 0.9, 0.94, 0.9, 0.05), GREY)] + pen(0.9, 0.08, 0.22, 0.76, 0.16),
    # 14 Setting: a gear
    gear(),
    # 15 Save As: a disk and a pen
    [(rect(0.04, 0.04, 0.8, 0.8), DARK_BLUE), (rect(0.18, 0.04, 0.62, 0.3), LIGHT_GREY),
     (rect(0.48, 0.08, 0.56, 0.26), DARK_BLUE), (rect(0.14, 0.46, 0.7, 0.8), WHITE),
     (rect(0.2, 0.56, 0.64, 0.59), GREY), (rect(0.2, 0.66, 0.64, 0.69), GREY)] +
    pen(0.96, 0.42, 0.5, 0.94, 0.14),
]


def sample(layers, x, y):
    colour = None
    for shape, c in layers:
        if shape(x, y):
            colour = c
    return colour


def render(size, layers):
    """Rows of (r, g, b, coverage 0..1) with 4 x 4 samples a pixel."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            acc, hits = [0, 0, 0], 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample(layers, (px + (sx + 0.5) / SAMPLES) / size,
                               (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            row.append(tuple(round(a / hits) for a in acc) + (hits / n,) if hits else
                       (0, 0, 0, 0.0))
        rows.append(row)
    return rows


def hot(c):
    return tuple(min(255, round(v * 1.12 + 12)) for v in c)


def disabled(c):
    grey = round(0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2])
    return (round(grey * 0.45 + 140),) * 3


def write_strip(path, icons, tint):
    """A 24-bit bottom-up BMP of the icons side by side; a pixel less than half covered is the
    transparent magenta, the rest is blended with the toolbar's light background."""
    size = len(icons[0])
    width = size * len(icons)
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for y in reversed(range(size)):
        line = bytearray()
        for icon in icons:
            for (r, g, b, a) in icon[y]:
                if a < 0.5:
                    line += bytes((MAGENTA[2], MAGENTA[1], MAGENTA[0]))
                    continue
                c = tint((r, g, b))
                c = tuple(round(v * a + 240 * (1 - a)) for v in c)
                line += bytes((c[2], c[1], c[0]))
        pixels += line + bytes(stride - len(line))
    info = struct.pack("<IiiHHIIiiII", 40, width, size, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(path, "wb") as f:
        f.write(header + info + pixels)


def write_ico(path, rows, tint=lambda c: c):
    """The signing icons' .ico writer, over these rows tinted and with 0-255 alpha."""
    ICONS.write_ico(path, [[tint((r, g, b)) + (round(a * 255),) for (r, g, b, a) in row]
                           for row in rows])


def quiet(c):
    """The plain tab: the colours faded towards grey."""
    grey = round(0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2])
    return tuple(round(v * 0.45 + grey * 0.55) for v in c)


BOOKMARKS = page(0.14, 0.06, 0.78, 0.94) + [
    (union(*[rect(0.26, y, 0.66, y + 0.05) for y in (0.3, 0.44, 0.58, 0.72)]), GREY),
    (poly((0.56, 0.0), (0.9, 0.0), (0.9, 0.5), (0.73, 0.38), (0.56, 0.5)), RED)]
SIGNATURES = page(0.1, 0.06, 0.74, 0.94) + [
    (union(*[rect(0.2, y, 0.6, y + 0.05) for y in (0.22, 0.34, 0.46)]), GREY),
    (seg(0.2, 0.8, 0.6, 0.8, 0.04), INK)] + pen(0.96, 0.28, 0.46, 0.84, 0.16)
SIGNATURE = [(seg(0.04, 0.92, 0.96, 0.92, 0.08), GREY)] + pen(0.94, 0.04, 0.16, 0.8, 0.24)

if __name__ == "__main__":
    icons = [render(24, layers) for layers in BUTTONS]
    write_strip("toolbar_11.bmp", icons, lambda c: c)
    write_strip("toolbar_hot.bmp", icons, hot)
    write_strip("toolbar_disable.bmp", icons, disabled)
    bookmarks, signatures = render(32, BOOKMARKS), render(32, SIGNATURES)
    write_ico("tab-bookmarks.ico", bookmarks, quiet)
    write_ico("tab-bookmarks-selected.ico", bookmarks)
    write_ico("tab-signatures.ico", signatures, quiet)
    write_ico("tab-signatures-selected.ico", signatures)
    write_ico("signature-16.ico", render(16, SIGNATURE))
