#!/usr/bin/env bash
# Runs a test program on an X server of its own, with the screen the display tests expect
# (1280 x 1024 at 96 DPI, the size the dialogs are laid out for; ZELVANE_XVFB_SCREEN="WxH"
# gives another size, for a screen the test splits into monitors). Xvfb picks a free display
# number itself and reports it (-displayfd), so tests started side by side never share a screen:
# xvfb-run -a chooses the number before the server takes it, and two runs can race to one.
# -noreset: by default the server resets when its last client leaves and drops a connection that
# arrives meanwhile, so a host opening the display just as a short xdotool call ends would fail
# to open it at random, the more often the busier the machine.
# ZELVANE_XVFB_NO_SHM=1 starts the server without its shared-memory extension (MIT-SHM), as a
# display on another machine is: the windows' frames then go to it the long way.
# ZELVANE_XVFB_WM=openbox runs the program under that window manager, as a desktop does: windows
# get its frames, and full screen is its to grant (_NET_WM_STATE_FULLSCREEN).
# Listing a program's tests needs no server. Without Xvfb the program runs with no display at
# all (never on the developer's own desktop), and its display tests say what is missing.
set -u
for arg in "$@"; do
    [ "$arg" = --gtest_list_tests ] && exec "$@"
done
command -v Xvfb >/dev/null 2>&1 || exec env -u DISPLAY -u WAYLAND_DISPLAY "$@"

screen=${ZELVANE_XVFB_SCREEN:-1280x1024}
if ! [[ "$screen" =~ ^[0-9]+x[0-9]+$ ]]; then
    echo "on-xvfb.sh: ZELVANE_XVFB_SCREEN must be WxH, not \"$screen\"" >&2
    exit 1
fi
extensions=()
[ "${ZELVANE_XVFB_NO_SHM:-}" = 1 ] && extensions=(-extension MIT-SHM)
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -dpi 96 -nolisten tcp -noreset "${extensions[@]}" \
    3>"$dir/display" 2>"$dir/xvfb.log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT
number=""
read -r -t 30 number <"$dir/display" || true
if [ -z "$number" ]; then
    echo "on-xvfb.sh: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
if [ -n "${ZELVANE_XVFB_WM:-}" ]; then
    if [ "$ZELVANE_XVFB_WM" != openbox ] || ! command -v openbox >/dev/null 2>&1; then
        echo "on-xvfb.sh: window manager \"$ZELVANE_XVFB_WM\" is missing (scripts/install-deps.sh)" >&2
        exit 1
    fi
    # Its own configuration folder: the person's menus and key bindings stay out of the test.
    mkdir -p "$dir/config"
    DISPLAY=":$number" XDG_CONFIG_HOME="$dir/config" openbox --sm-disable 2>"$dir/wm.log" &
    wm=$!
    trap 'kill "$wm" "$server" 2>/dev/null; wait "$wm" "$server" 2>/dev/null; rm -rf "$dir"' EXIT
    # Managing once it has announced itself on the root window.
    for _ in $(seq 1 300); do
        DISPLAY=":$number" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
            break
        sleep 0.05
    done
fi
DISPLAY=":$number" env -u WAYLAND_DISPLAY -u XAUTHORITY "$@"
