#!/usr/bin/env python3
"""Draws the signature-state icons (valid, warning, invalid at 32 and 16 pixels; to be validated
at 32), the signature tree's folder icons (closed and open, 16 pixels) and the About box's icon
(64 pixels) as one-image .ico files of 32 bits a pixel. Run it in this folder."""
import math
import struct

SAMPLES = 4


def render(size, shape):
    """shape(x, y) in unit coordinates (0..1) gives (r, g, b, a) or None; 4x4 supersampling."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = shape(x, y)
                    if c is not None:
                        a = c[3] / 255.0
                        for k in range(3):
                            acc[k] += c[k] * a
                        acc[3] += a
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            if a > 0:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                            round(a * 255)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def disc(colour, mark):
    def shape(x, y):
        r = math.hypot(x - 0.5, y - 0.5)
        if r > 0.47:
            return None
        if mark(x, y):
            return (255, 255, 255, 255)
        if r > 0.43:
            return tuple(int(c * 0.7) for c in colour) + (255,)
        return colour + (255,)
    return shape


def check_mark(x, y):
    return min(segment_distance(x, y, 0.27, 0.52, 0.43, 0.68),
               segment_distance(x, y, 0.43, 0.68, 0.74, 0.34)) < 0.075


def cross_mark(x, y):
    return min(segment_distance(x, y, 0.32, 0.32, 0.68, 0.68),
               segment_distance(x, y, 0.32, 0.68, 0.68, 0.32)) < 0.075


def warning(x, y):
    # A triangle with rounded feel: inside when below both slanted edges and above the base.
    top, base = 0.06, 0.92
    if y < top or y > base:
        return None
    half = (y - top) / (base - top) * 0.46
    if abs(x - 0.5) > half:
        return None
    inner = abs(x - 0.5) < half - 0.05 and y < base - 0.04 and y > top + 0.09
    bar = abs(x - 0.5) < 0.055 and 0.32 < y < 0.66
    dot = math.hypot(x - 0.5, y - 0.78) < 0.06
    if bar or dot:
        return (30, 30, 30, 255)
    return (250, 200, 30, 255) if inner else (190, 140, 0, 255)


def question_mark(x, y):
    hook = ((0.37, 0.36), (0.42, 0.27), (0.5, 0.24), (0.59, 0.27), (0.63, 0.35), (0.58, 0.44),
            (0.5, 0.5), (0.5, 0.6))
    near = min(segment_distance(x, y, *a, *b) for a, b in zip(hook, hook[1:])) < 0.06
    return near or math.hypot(x - 0.5, y - 0.74) < 0.06


def folder(open_):
    def shape(x, y):
        edge = (150, 105, 20, 255)
        fill = (235, 185, 70, 255)
        if open_ and 0.45 <= y <= 0.86:
            slant = (0.86 - y) * 0.3
            if 0.2 + slant <= x <= 0.98 - slant * 0.2:
                inner = 0.24 + slant < x < 0.94 - slant * 0.2 and 0.49 < y < 0.82
                return (250, 210, 110, 255) if inner else edge
        if 0.06 <= x <= 0.9 and 0.28 <= y <= 0.86:
            inner = 0.1 < x < 0.86 and 0.32 < y < 0.82
            return fill if inner else edge
        if 0.06 <= x <= 0.42 and 0.18 <= y < 0.28:
            inner = 0.1 < x < 0.38 and y > 0.22
            return fill if inner else edge
        return None
    return shape


def about(x, y):
    # A document with a folded corner and a red seal over its lower right.
    if math.hypot(x - 0.66, y - 0.68) < 0.24:
        r = math.hypot(x - 0.66, y - 0.68)
        if 0.17 < r < 0.2 or (abs(x - 0.66) < 0.1 and abs(y - 0.68) < 0.1 and
                              (abs(x - 0.66) > 0.06 or abs(y - 0.68) > 0.06)):
            return (255, 255, 255, 255)
        return (200, 20, 30, 255)
    if 0.14 < x < 0.74 and 0.06 < y < 0.92:
        if x > 0.56 and y < 0.24 and (x - 0.56) > (y - 0.06):
            return None
        edge = x < 0.17 or x > 0.71 or y < 0.09 or y > 0.89
        lines = any(abs(y - ly) < 0.015 and 0.22 < x < 0.62 for ly in (0.3, 0.4, 0.5))
        if edge or lines:
            return (60, 90, 140, 255)
        return (245, 248, 252, 255)
    return None


def write_ico(path, rows, hot_spot=None):
    """One image of 32 bits a pixel as an .ico file, or as a .cur file with a hot spot."""
    size = len(rows)
    colours = b"".join(struct.pack("<BBBB", b, g, r, a) for row in reversed(rows)
                       for (r, g, b, a) in row)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(colours) + len(mask),
                         0, 0, 0, 0)
    image = header + colours + bytes(mask)
    kind, planes, bits = (1, 1, 32) if hot_spot is None else (2, hot_spot[0], hot_spot[1])
    directory = struct.pack("<HHH", 0, kind, 1) + struct.pack(
        "<BBBBHHII", size % 256, size % 256, 0, 0, planes, bits, len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


VALID = disc((40, 160, 60), check_mark)
INVALID = disc((210, 40, 40), cross_mark)

if __name__ == "__main__":
    for name, shape in (("valid", VALID), ("warning", warning), ("invalid", INVALID)):
        for size in (32, 16):
            write_ico(f"{name}-{size}.ico", render(size, shape))
    write_ico("validate-32.ico", render(32, disc((40, 110, 200), question_mark)))
    write_ico("folder-closed-16.ico", render(16, folder(False)))
    write_ico("folder-open-16.ico", render(16, folder(True)))
    write_ico("about-64.ico", render(64, about))
