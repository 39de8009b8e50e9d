#!/bin/sh
# Runs a test program on an X server of its own: xvfb-run starts Xvfb with the screen the display
# tests expect (1280 x 1024 at 96 DPI, the size the dialogs are laid out for) on a free display
# number, so tests running side by side never share a screen. Listing a program's tests needs no
# server. Without xvfb-run the program runs with no display at all (never on the developer's own
# desktop), and its display tests say what is missing.
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" "$@"
fi
exec env -u DISPLAY -u WAYLAND_DISPLAY "$@"
