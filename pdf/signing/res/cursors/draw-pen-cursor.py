#!/usr/bin/env python3
"""Draws the handwriting pad's pen cursor: one 32 x 32 image of 32 bits a pixel, a pen lying
from the lower left (its tip, the hot spot 4, 28) to the upper right, dark with a light rim so
that it shows on the white pad and on dark screens alike. Run it in this folder."""
import importlib.util
import math
import pathlib

SIZE = 32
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
    """The pen in pixel coordinates, through the icons' 4 x 4 supersampling."""
    return ICONS.render(SIZE, lambda x, y: shape(x * SIZE, y * SIZE))


ICONS_SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "icons" / "draw-icons.py"
_spec = importlib.util.spec_from_file_location("draw_icons", ICONS_SCRIPT)
ICONS = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ICONS)

ICONS.write_ico("pen-32.cur", render(), HOT_SPOT)
