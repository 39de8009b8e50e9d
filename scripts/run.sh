#!/usr/bin/env bash
# The main job on its built-in defaults: installs what is missing, builds the demo's programs
# (the host and its tools) in release form, gives $ZELVANE_HOME the demo profile when it has
# none, registers the built native-messaging host with the user's browsers for the example
# extension, and holds a demo session with the host (build/release/hosts/demo.sh, generated
# from hosts/demo.sh.in).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${ZELVANE_BUILD_DIR:-build/release}
JOBS=${ZELVANE_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVANE_TESTS=OFF \
    -DZELVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target zelvane-demo
exec "$BUILD/hosts/demo.sh"
