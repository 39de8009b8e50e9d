#!/usr/bin/env python3
"""Whole-process CPU time (user + system, from wait4) of commands run alternately.

    compare_cpu.py [-n RUNS] [--clean PATH]... -- CMD1 -- CMD2 [-- CMD3 ...]

Each round runs every command once, in order, with its output thrown away; PATHs given with
--clean are removed before each run (an OUT that must not exist). Prints per command the best
and the median in milliseconds, and the first command's ratios to each other command's.
A command that fails stops the comparison with its exit status.
"""
import os
import statistics
import subprocess
import sys


def run(cmd, clean):
    for path in clean:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.execvp(cmd[0], cmd)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed ({status}): {' '.join(cmd)}")
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def split_commands(words):
    """The commands of "-- CMD1 -- CMD2 ...", each a list of words; None when one is empty."""
    cmds, cur = [], None
    for word in words:
        if word == "--":
            cur = []
            cmds.append(cur)
        else:
            cur.append(word)
    return cmds if cmds and all(cmds) else None


def main(argv):
    runs, clean, i = 5, [], 0
    while i < len(argv) and argv[i] != "--":
        if argv[i] == "-n":
            runs, i = int(argv[i + 1]), i + 2
        elif argv[i] == "--clean":
            clean.append(argv[i + 1])
            i += 2
        else:
            sys.exit(__doc__)
    cmds = split_commands(argv[i:])
    if cmds is None:
        sys.exit(__doc__)
    times = [[] for _ in cmds]
    for _ in range(runs):
        for k, cmd in enumerate(cmds):
            times[k].append(run(cmd, clean))
    summary = [(min(t), statistics.median(t)) for t in times]
    for cmd, (best, median) in zip(cmds, summary):
        print(f"{best:9.1f} {median:9.1f} ms  {' '.join(cmd)}")
    for k in range(1, len(cmds)):
        print(f"ratio 1/{k + 1}: best {summary[0][0] / summary[k][0]:.2f}"
              f"  median {summary[0][1] / summary[k][1]:.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
