#!/usr/bin/env python3
"""Runs every ```sh block of the README as a reader would, from the source tree.

Each block runs in bash with -e, on a copy of the tree made of links (so `build/ci` and
`build/release` both lead to the build under test and nothing is written into the sources),
with a home folder, a profile and a temporary folder of its own, and no display. A block that
fails prints its first line in the README and what it wrote.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def blocks(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    found, start, body = [], None, []
    for number, line in enumerate(lines, 1):
        if start is None and line.strip() == "```sh":
            start, body = number + 1, []
        elif start is not None and line.strip() == "```":
            found.append((start, "\n".join(body) + "\n"))
            start = None
        elif start is not None:
            body.append(line)
    return found


def tree_of_links(source, build, where):
    for entry in os.listdir(source):
        if entry not in ("build", ".git"):
            os.symlink(os.path.join(source, entry), os.path.join(where, entry))
    os.mkdir(os.path.join(where, "build"))
    for name in ("ci", "release"):
        os.symlink(build, os.path.join(where, "build", name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--cc", default="cc")
    args = parser.parse_args()
    found = blocks(os.path.join(args.source, "README.md"))
    if not found:
        print("README.md holds no ```sh block")
        return 1
    failures = 0
    for line, script in found:
        with tempfile.TemporaryDirectory(prefix="readme-") as scratch:
            tree = os.path.join(scratch, "tree")
            os.mkdir(tree)
            tree_of_links(os.path.abspath(args.source), os.path.abspath(args.build), tree)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ZELVANE_UI_SCRIPT",
                                "PKG_CONFIG_PATH", "CDPATH")}
            for name in ("home", "zelvane", "tmp", "run"):
                os.mkdir(os.path.join(scratch, name), 0o700)
            env.update(HOME=os.path.join(scratch, "home"),
                       ZELVANE_HOME=os.path.join(scratch, "zelvane"),
                       TMPDIR=os.path.join(scratch, "tmp"),
                       XDG_RUNTIME_DIR=os.path.join(scratch, "run"),
                       ZELVANE_UI_PRESENTER="off", CC=args.cc, LC_ALL="C.UTF-8")
            # Under the sanitizers the system libraries' own leaks are the suite's to suppress.
            suppressions = os.path.join(os.path.abspath(args.source), "tests/support/lsan.supp")
            env["LSAN_OPTIONS"] = ":".join(
                filter(None, [env.get("LSAN_OPTIONS"), "suppressions=" + suppressions]))
            run = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=tree,
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 timeout=300)
            if run.returncode != 0:
                failures += 1
                print(f"README.md:{line}: the block failed with exit status {run.returncode}")
                print(run.stdout.decode("utf-8", "replace")[-8000:])
            else:
                print(f"README.md:{line}: ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
