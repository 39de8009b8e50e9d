#!/usr/bin/env python3
"""Resident memory of the viewer and of MuPDF's X11 viewer, a document's cost above a one-page one.

    viewer_memory.py [-n ROUNDS] [-r DPI] [--find TEXT] VIEWER FILE ONE_PAGE_FILE

Run on an X server with a window manager, e.g.
    ZELVANE_XVFB_WM=openbox tests/hosts/on-xvfb.sh bench/viewer_memory.py ...
Each round starts, in turn, VIEWER (with a data folder of its own) and `mupdf -r DPI` on
ONE_PAGE_FILE and on FILE, and reads VmRSS once the process is idle (its CPU time still for
2 s): after opening; after a find of TEXT (which no page should hold, so every page is read:
Ctrl+F in the viewer, "/" in mupdf); after 100 pages forward (one every 150 ms, from page 1:
"n" in the viewer, Page Down in mupdf).
The viewer's empty window (no document) is measured once a round. Prints per program and
state the medians and bests of FILE and ONE_PAGE_FILE, their difference, and the ratio of the
differences, ours / mupdf's.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STATES = ("opened", "found", "paged")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_idle(pid, still=2.0, limit=300.0):
    start = time.monotonic()
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() - start < limit:
        time.sleep(0.25)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= still:
            return
    sys.exit(f"process {pid} never went idle")


def keys(*args):
    subprocess.run(["xdotool", *args], check=True)


def measure(cmd, ours, find, one_page):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        wait_idle(proc.pid)
        figures = {"opened": rss_kib(proc.pid)}
        if find is None:
            return figures
        if ours:
            keys("key", "--clearmodifiers", "ctrl+f")
        else:
            keys("key", "--clearmodifiers", "slash")
        time.sleep(1.0)
        keys("type", "--delay", "20", find)
        keys("key", "Return")
        time.sleep(1.0)
        wait_idle(proc.pid)
        figures["found"] = rss_kib(proc.pid)
        # Back to the page, then to its top.
        keys("key", "Escape" if ours else "g")
        if ours:
            keys("key", "ctrl+Home")
        time.sleep(0.5)
        # A page each: "n" in the viewer (Page Down scrolls by the window's height, less than a
        # page at the width it opens with), Page Down in mupdf.
        for _ in range(1 if one_page else 100):
            keys("key", "n" if ours else "Next")
            time.sleep(0.15)
        time.sleep(3.0)
        wait_idle(proc.pid)
        figures["paged"] = rss_kib(proc.pid)
        return figures
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main(argv):
    rounds, dpi, find = 5, "59", "Zener diode key"
    while argv and argv[0].startswith("-"):
        if argv[0] == "-n":
            rounds, argv = int(argv[1]), argv[2:]
        elif argv[0] == "-r":
            dpi, argv = argv[1], argv[2:]
        elif argv[0] == "--find":
            find, argv = argv[1], argv[2:]
        else:
            sys.exit(__doc__)
    if len(argv) != 3:
        sys.exit(__doc__)
    viewer, doc, one = argv
    data = tempfile.mkdtemp(prefix="viewer-memory-")
    results = {}  # (program, file) -> state -> [KiB]
    try:
        for _ in range(rounds):
            for name, path in (("one", one), ("file", doc)):
                for program in ("ours", "mupdf"):
                    if program == "ours":
                        folder = os.path.join(data, "d")
                        shutil.rmtree(folder, ignore_errors=True)
                        os.makedirs(folder)
                        cmd = [viewer, "--data-dir", folder, path]
                    else:
                        cmd = ["mupdf", "-r", dpi, path]
                    got = measure(cmd, program == "ours", find, name == "one")
                    for state, kib in got.items():
                        results.setdefault((program, name), {}).setdefault(state, []).append(kib)
            folder = os.path.join(data, "d")
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            empty = measure([viewer, "--data-dir", folder], True, None, True)
            results.setdefault(("ours", "empty"), {}).setdefault("opened", []).append(
                empty["opened"])
    finally:
        shutil.rmtree(data, ignore_errors=True)

    def mb(kib):
        return kib / 1024.0

    print(f"{rounds} rounds; MB as median / best (VmRSS); file {doc}; one page {one}")
    e = results[("ours", "empty")]["opened"]
    print(f"ours, empty window: {mb(statistics.median(e)):.1f} / {mb(min(e)):.1f}")
    for state in STATES:
        diffs = {}
        for program in ("ours", "mupdf"):
            f = results[(program, "file")][state]
            o = results[(program, "one")][state]
            d = [a - b for a, b in zip(f, o)]
            diffs[program] = d
            print(f"{state:7} {program:6} file {mb(statistics.median(f)):6.1f} / {mb(min(f)):6.1f}"
                  f"  one page {mb(statistics.median(o)):6.1f} / {mb(min(o)):6.1f}"
                  f"  difference {mb(statistics.median(d)):6.1f} (rounds "
                  + ", ".join(f"{mb(x):.1f}" for x in d) + ")")
        mo, mm = statistics.median(diffs["ours"]), statistics.median(diffs["mupdf"])
        ratio = mo / mm if mm > 0 else float("inf")
        whole = (statistics.median(results[("ours", "file")][state]) /
                 statistics.median(results[("mupdf", "file")][state]))
        print(f"{state:7} difference ours / mupdf {ratio:.2f}; whole process {whole:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
