#!/usr/bin/env python3
"""Viewers compared as a person meets them, on the X server of DISPLAY, run alternately.

    compare_viewers.py first [-n RUNS] -- CMD1 -- CMD2 [-- CMD3 ...]
    compare_viewers.py paging [-n RUNS] [--pages N] [--every MS] -- CMD1 -- CMD2 ...

first: each command is started and the screen polled (xwd) without pause until it shows what
it will keep showing: 97 % of the pixels that are dark once the screen and the process have
been still for a second and a half, and were not before the start (the first page's text); the
screen's background is made white for it (xsetroot) first. Printed per command: the wall time
from the start to the first poll that saw it, and the process's CPU time (user + system of all
its threads, from /proc/PID/stat) read just before that poll. It needs xwd, xsetroot and
xdotool.

paging: each command is started, its screen left to settle, then N Page Downs are typed
(xdotool, one every MS milliseconds) and the process's CPU time is taken from before the first
key until its screen and its CPU time are still again.

A word {fresh} in a command is a new empty folder for each run (a viewer's --data-dir).
Each round runs every command once, in order; printed per command are the best and the median,
and the first command's ratios to each other command's. Every process is ended (SIGTERM) after
its run. Run it under a window manager, on a screen nothing else draws on; the load average is
printed at the start and at the end.
"""
import atexit
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from compare_cpu import split_commands  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
# Text, not the grey of a window's background around its page.
DARK = bytes(1 if i < 80 else 0 for i in range(256))


def cpu_ms(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        fields = f.read().rsplit(b")", 1)[1].split()
    # utime and stime: fields 14 and 15 of the line, 12 and 13 after the command's name.
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICK


def dark_mask(xwd):
    """The screen's dark pixels (green below 80) as an integer of one byte a pixel."""
    head = [int.from_bytes(xwd[i:i + 4], "big") for i in range(0, 100, 4)]
    header_size, width, byte_order = head[0], head[4], head[7]
    per_line, ncolors = head[12], head[19]
    # Words of four bytes a pixel, whatever the header says of its bits (it says 24 while a
    # window of another visual is on the screen).
    if per_line != 4 * width:
        sys.exit(f"xwd: {per_line} bytes a line, {4 * width} expected")
    data = xwd[header_size + 12 * ncolors:]
    green = data[1::4] if byte_order == 0 else data[2::4]
    return int.from_bytes(green.translate(DARK), "big")


def screen():
    return subprocess.run(["xwd", "-root", "-silent"], check=True, capture_output=True).stdout


def start(cmd):
    # A word {fresh} is a new empty folder for each run: settings, history and thumbnails of
    # one run never reach the next.
    fresh = tempfile.mkdtemp(prefix="compare_viewers.")
    atexit.register(shutil.rmtree, fresh, True)
    cmd = [fresh if word == "{fresh}" else word for word in cmd]
    return subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    # The next program starts on a screen with nothing of this one left.
    time.sleep(0.5)


def settle(proc, polls=None, t0=0.0, still=1.5, limit=60.0):
    """Polls until the screen and the process's CPU time have not changed for STILL seconds;
    the last screen's dark pixels. Each poll goes to POLLS, when given, as (seconds since T0,
    the CPU time read just before the screen, the screen's dark pixels)."""
    deadline = time.monotonic() + limit
    last, since, cpu = None, time.monotonic(), None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"ended early ({proc.returncode}): {' '.join(proc.args)}")
        t, now_cpu = time.monotonic() - t0, cpu_ms(proc.pid)
        mask = dark_mask(screen())
        if polls is not None:
            polls.append((t, now_cpu, mask))
        if mask != last or now_cpu != cpu:
            last, cpu, since = mask, now_cpu, time.monotonic()
        elif time.monotonic() - since >= still:
            return last
        if polls is None:
            time.sleep(0.1)
    sys.exit(f"never settled: {' '.join(proc.args)}")


def first(cmd):
    empty = dark_mask(screen())
    polls = []
    t0 = time.monotonic()
    proc = start(cmd)
    final = settle(proc, polls, t0) & ~empty
    stop(proc)
    want = bin(final).count("1")
    for t, cpu, mask in polls:
        if want and bin(mask & final).count("1") >= 0.97 * want:
            return t * 1000.0, cpu
    sys.exit(f"the first page never came: {' '.join(cmd)}")


def paging(cmd, pages, every):
    proc = start(cmd)
    before_keys = settle(proc)
    before = cpu_ms(proc.pid)
    subprocess.run(["xdotool", "key", "--delay", str(every)] + ["Next"] * pages, check=True)
    after_keys = settle(proc)
    spent = cpu_ms(proc.pid) - before
    stop(proc)
    if after_keys == before_keys:
        sys.exit(f"the screen did not change: {' '.join(cmd)}")
    return spent


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(names, times):
    summary = [(min(t), statistics.median(t)) for t in times]
    for name, (best, median), t in zip(names, summary, times):
        rounds = " ".join(f"{x:.0f}" for x in t)
        print(f"{best:9.1f} {median:9.1f} ms  {name}  [{rounds}]")
    for k in range(1, len(names)):
        print(f"  ratio 1/{k + 1}: best {summary[0][0] / summary[k][0]:.2f}"
              f"  median {summary[0][1] / summary[k][1]:.2f}")


def main(argv):
    if not argv or argv[0] not in ("first", "paging"):
        sys.exit(__doc__)
    mode, argv = argv[0], argv[1:]
    runs, pages, every, i = 5, 100, 150, 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] in ("-n", "--pages", "--every") and i + 1 < len(argv):
            value = int(argv[i + 1])
            if argv[i] == "-n":
                runs = value
            elif argv[i] == "--pages":
                pages = value
            else:
                every = value
            i += 2
        else:
            sys.exit(__doc__)
    cmds = split_commands(argv[i:])
    if cmds is None:
        sys.exit(__doc__)
    # A black background would hide the page's text from the comparison with the empty screen.
    subprocess.run(["xsetroot", "-solid", "white"], check=True)
    print(f"load at the start: {load()}")
    names = [" ".join(c) for c in cmds]
    if mode == "first":
        wall, cpu = [[] for _ in cmds], [[] for _ in cmds]
        for _ in range(runs):
            for k, cmd in enumerate(cmds):
                w, c = first(cmd)
                wall[k].append(w)
                cpu[k].append(c)
        print("wall time until the first page is on the screen")
        report(names, wall)
        print("CPU time until then")
        report(names, cpu)
    else:
        spent = [[] for _ in cmds]
        for _ in range(runs):
            for k, cmd in enumerate(cmds):
                spent[k].append(paging(cmd, pages, every))
        print(f"CPU time over {pages} Page Downs")
        report(names, spent)
    print(f"load at the end: {load()}")


if __name__ == "__main__":
    main(sys.argv[1:])
