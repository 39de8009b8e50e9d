#!/usr/bin/env python3
"""Draws the canvas's images: the reload cue (a 16 by 16 bitmap), the signature field's icon
(32 pixels) and the two cursors (the closed drag hand and the signature-area cross, 32 pixels,
32 bits a pixel). Run it in this folder."""
import importlib.util
import math
import os
import struct

# The supersampling renderer and the segment distance of the signature icons' script.
_HERE = os.path.dirname(os.path.abspath(__file__))
_SPEC = importlib.util.spec_from_file_location(
    "draw_icons", os.path.join(_HERE, "..", "..", "..", "signing", "res", "icons", "draw-icons.py"))
_ICONS = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(_ICONS)
render = _ICONS.render
segment_distance = _ICONS.segment_distance
write_ico = _ICONS.write_ico


def reload_cue(x, y):
    """A blue arrow turning clockwise round the centre on white."""
    blue = (30, 90, 200, 255)
    r = math.hypot(x - 0.5, y - 0.5)
    angle = math.degrees(math.atan2(y - 0.5, x - 0.5)) % 360
    if 0.26 <= r <= 0.40 and not (300 <= angle <= 360):
        return blue
    # The arrow head at the gap's start (the top right), pointing down the circle.
    hx, hy = 0.5 + 0.33 * math.cos(math.radians(300)), 0.5 + 0.33 * math.sin(math.radians(300))
    if abs(x - hx) + abs(y - hy - 0.04) < 0.17 and y >= hy - 0.06:
        return blue
    return (255, 255, 255, 255)


def signature_icon(x, y):
    """A red seal stamp with a pen stroke across it."""
    if segment_distance(x, y, 0.15, 0.85, 0.85, 0.15) < 0.06:
        return (40, 40, 40, 255)
    r = math.hypot(x - 0.5, y - 0.5)
    if r <= 0.44:
        if r >= 0.36 or (abs(x - 0.5) < 0.18 and abs(y - 0.5) < 0.18):
            return (200, 30, 30, 255)
        return (255, 240, 240, 255)
    return None


def drag_hand(x, y):
    """A closed hand seen from above: black outline, white fill."""
    def inside(px, py):
        if 0.28 <= px <= 0.74 and 0.38 <= py <= 0.82:
            return True
        for cx in (0.34, 0.46, 0.58, 0.70):
            if math.hypot(px - cx, py - 0.38) <= 0.07:
                return True
        return math.hypot(px - 0.26, py - 0.56) <= 0.07
    if inside(x, y):
        edge = not all(inside(x + dx, y + dy) for dx, dy in
                       ((0.04, 0), (-0.04, 0), (0, 0.04), (0, -0.04)))
        return (0, 0, 0, 255) if edge else (255, 255, 255, 255)
    return None


def signature_cross(x, y):
    """A thin cross over the hot spot with a small rectangle below right."""
    if (abs(x - 0.5) < 0.03 and abs(y - 0.5) < 0.45) or (abs(y - 0.5) < 0.03 and abs(x - 0.5) < 0.45):
        return (0, 0, 0, 255)
    if 0.62 <= x <= 0.92 and 0.62 <= y <= 0.82:
        on_edge = x < 0.66 or x > 0.88 or y < 0.66 or y > 0.78
        return (0, 0, 0, 255) if on_edge else (255, 220, 200, 255)
    return None


def write_bmp(path, rows):
    size = len(rows)
    stride = (size * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):
        line = b"".join(struct.pack("<BBB", b, g, r) for (r, g, b, a) in row)
        pixels += line + bytes(stride - len(line))
    header = struct.pack("<IiiHHIIiiII", 40, size, size, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 14 + len(header) + len(pixels), 0, 0, 54))
        f.write(header + pixels)


write_bmp("reload-cue.bmp", render(16, reload_cue))
write_ico("signature-field.ico", render(32, signature_icon))
write_ico("drag-hand.cur", render(32, drag_hand), (16, 16))
write_ico("signature-area.cur", render(32, signature_cross), (16, 16))
