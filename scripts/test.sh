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
if ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -LE slow; then
    exit 0
fi
# The desktop tests (those run on an X server of their own by on-xvfb.sh) drive windows with
# xdotool as a person would, and a machine loaded enough can starve one of them past its waits.
# When every failure is such a test, each gets one more run, alone, and the run names them; any
# other failure, or a desktop test failing twice, fails the run.
failed="$BUILD/Testing/Temporary/LastTestsFailed.log"
desktop=$(ctest --test-dir "$BUILD" --show-only=json-v1 -LE slow | python3 -c '
import json, sys
failed = {line.split(":", 1)[1].strip() for line in open(sys.argv[1]) if ":" in line}
tests = json.load(sys.stdin)["tests"]
onx = {t["name"] for t in tests if any(a.endswith("/on-xvfb.sh") for a in t.get("command", []))}
print("\n".join(sorted(failed)) if failed and failed <= onx else "")
' "$failed")
if [ -z "$desktop" ]; then
    exit 1
fi
echo "test.sh: desktop tests failed once and run again, alone:" >&2
echo "$desktop" | sed 's/^/    /' >&2
ctest --test-dir "$BUILD" --output-on-failure --rerun-failed
