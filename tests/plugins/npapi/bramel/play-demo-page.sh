#!/usr/bin/env bash
# Plays a page script with zelvane-npharness against a plug-in on a fresh demo profile.
set -euo pipefail
store="$1" harness="$2" plugin="$3" page="$4"
export ZELVANE_HOME
ZELVANE_HOME=$(mktemp -d)
trap 'rm -rf "$ZELVANE_HOME"' EXIT
"$store" demo >/dev/null
LC_ALL=C ZELVANE_UI_PRESENTER=off "$harness" --timeout 120 "$plugin" "$page"
