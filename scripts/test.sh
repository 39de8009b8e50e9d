#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors under AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs every test but the slow ones.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${ZELVANE_BUILD_DIR:-build/ci}
JOBS=${ZELVANE_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELVANE_SANITIZE=ON \
    -DZELVANE_WERROR=ON -DZELVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Tests labelled "slow" run on request only (see the README).
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -LE slow
