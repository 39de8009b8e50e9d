#!/usr/bin/env python3
"""Draws the handwriting pad's pen cursor: one 32 x 32 image of 32 bits a pixel, a pen lying
from the lower left (its tip, the hot spot 4, 28) to the upper right, dark with a light rim so
that it shows on the white pad and on dark screens alike. Run it in this folder."""
import math
import struct

SIZE = 32
SAMPLES = 4
TIP = (4.0, 28.0)
END = (27.0, 5.0)
HOT_SPOT = (4, 28)


def along(x, y):
    """(t along the pen from the tip, 0..1; distance from its axis) in pixels."""
    ax, ay = TIP
    bx, by = END
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    t = ((x - ax) * dx + (y - ay) * dy) / (length * length)
    d = abs((x - ax) * dy - (y - ay) * dx) / length
    return t, d, length


def shape(x, y):
    t, d, length = along(x, y)
    if t < 0 or t > 1:
        return None
    s = t * length
    # The nib narrows to the tip over its first 7 pixels; the body is 2.5 pixels either side.
    half = 2.6 if s > 7 else 0.3 + 2.3 * s / 7
    if d > half + 1.0:
        return None
    if d > half:
        return (255, 255, 255, 255)  # rim
    if s < 7:
        return (20, 20, 20, 255)  # nib
    if s < 9:
        return (200, 170, 60, 255)  # ferrule
    return (40, 70, 140, 255)  # body


def render():
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shape(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    if c is not None:
                        for k in range(3):
                            acc[k] += c[k]
                        acc[3] += 1
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(acc[k] / acc[3]) for k in range(3)) +
                           (round(255 * acc[3] / (SAMPLES * SAMPLES)),))
        rows.append(row)
    return rows


def write_cur(path, rows):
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
    directory = struct.pack("<HHH", 0, 2, 1) + struct.pack(
        "<BBBBHHII", size % 256, size % 256, 0, 0, HOT_SPOT[0], HOT_SPOT[1], len(image), 22)
    with open(path, "wb") as f:
        f.write(directory + image)


write_cur("pen-32.cur", render())
