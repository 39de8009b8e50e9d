#!/usr/bin/env bash
# Runs a program and checks its standard output: it must succeed and print lines matching each
# PATTERN (grep -E, whole line) in the order given, other lines between them allowed.
# Usage: expect-lines.sh PATTERN... -- PROGRAM [ARGS...]
set -u
patterns=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    patterns+=("$1")
    shift
done
[ $# -gt 1 ] || { echo "usage: expect-lines.sh PATTERN... -- PROGRAM [ARGS...]" >&2; exit 2; }
shift
out=$("$@")
status=$?
printf '%s\n' "$out"
[ $status -eq 0 ] || { echo "expect-lines.sh: the program failed ($status)" >&2; exit 1; }
rest=$out
for p in "${patterns[@]}"; do
    line=$(printf '%s\n' "$rest" | grep -n -x -E -m1 -- "$p" | cut -d: -f1)
    if [ -z "$line" ]; then
        echo "expect-lines.sh: no line matching '$p' (in this order)" >&2
        exit 1
    fi
    rest=$(printf '%s\n' "$rest" | tail -n +"$((line + 1))")
done
