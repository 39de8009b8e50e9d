#!/usr/bin/env python3
"""Draws the built-in seal cursor shown while a seal is placed without a seal image of its own:
one 256 x 256 image of 32 bits a pixel with its hot spot in the middle (128, 128): a round red
seal (an outer and an inner ring around a five-pointed star) over a transparent background, with
a small cross at the centre that marks the point the click places. Run it in this folder."""
import importlib.util
import math
import pathlib

SIZE = 256
HOT_SPOT = (128, 128)
RED = (200, 32, 32, 230)


def in_star(x, y, outer, inner):
    """Whether (x, y), relative to the centre with y downwards, lies inside the star."""
    r = math.hypot(x, y)
    if r > outer:
        return False
    angle = math.atan2(x, -y) % (2 * math.pi / 5)  # 0 at a point of the star
    half = math.pi / 5
    # Edge of the star between a point (outer, 0) and the next notch (inner, half), in polar form.
    t = abs(angle - half) / half  # 1 at a point, 0 at a notch
    px, py = outer * math.sin(0), outer * math.cos(0)
    nx, ny = inner * math.sin(half), inner * math.cos(half)
    # Intersect the ray at angle |angle - half| measured from the notch with the edge.
    a = half * (1 - t)
    dx, dy = math.sin(a), math.cos(a)
    ex, ey = px - nx, py - ny
    denom = dx * ey - dy * ex
    if abs(denom) < 1e-12:
        return r <= inner
    s = (nx * ey - ny * ex) / denom
    return r <= s


def shape(u, v):
    x, y = u * SIZE - HOT_SPOT[0], v * SIZE - HOT_SPOT[1]
    r = math.hypot(x, y)
    # The centre mark: a black cross with a white rim.
    if abs(x) <= 1 and abs(y) <= 9 or abs(y) <= 1 and abs(x) <= 9:
        return (0, 0, 0, 255)
    if abs(x) <= 2.5 and abs(y) <= 10.5 or abs(y) <= 2.5 and abs(x) <= 10.5:
        return (255, 255, 255, 255)
    if 112 <= r <= 124 or 98 <= r <= 102:
        return RED
    if in_star(x, y, 78, 31):
        return RED
    return None


ICONS_SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "icons" / "draw-icons.py"
_spec = importlib.util.spec_from_file_location("draw_icons", ICONS_SCRIPT)
ICONS = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ICONS)

ICONS.write_ico("seal-256.cur", ICONS.render(SIZE, shape), HOT_SPOT)
