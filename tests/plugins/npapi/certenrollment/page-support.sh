# Sourced by the page scripts: a fresh state root and work folder (removed on exit, the agent's
# temporary files inside), and the helpers. Needs $harness and $plugin.
export ZELVANE_HOME LC_ALL=C
ZELVANE_HOME=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$ZELVANE_HOME" "$work"' EXIT
export TMPDIR=$work
fail() { echo "FAILED: $*" >&2; exit 1; }
# play PAGE: plays $work/PAGE, needing every check to pass; its output stays in $work/PAGE.out
play() {
    "$harness" "$plugin" "$work/$1" >"$work/$1.out" 2>&1 || { cat "$work/$1.out"; fail "$1"; }
}
