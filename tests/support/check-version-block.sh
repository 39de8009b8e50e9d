#!/usr/bin/env bash
# A library's .zelvane.version section holds exactly the given "key=value" texts, in order,
# each ended by a zero byte and nothing after the last.
set -euo pipefail
library="$1"
shift
expected=""
for pair in "$@"; do
    expected+="$pair"$'\n'
done
section=$(mktemp)
trap 'rm -f "$section"' EXIT
objcopy -O binary --only-section=.zelvane.version "$library" "$section"
actual=$(tr '\0' '\n' <"$section"; echo .)
if [ "${actual%.}" != "$expected" ]; then
    echo "version block of $library:" >&2
    od -c "$section" >&2
    echo "expected (one text a line):" >&2
    printf '%s' "$expected" >&2
    exit 1
fi
