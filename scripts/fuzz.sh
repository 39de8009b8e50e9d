#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for the given number of
# seconds (default 60), several at once. With 0 seconds, each target instead runs once over
# every one of its seeds and stops: the smoke run CI makes, so that the targets keep building
# with clang and their seeds keep passing. Usage: scripts/fuzz.sh [seconds] [target-regex]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
FILTER=${2:-.}
BUILD=${ZELVANE_FUZZ_BUILD_DIR:-build/fuzz}
scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVANE_SANITIZE=ON -DZELVANE_FUZZ=ON -DZELVANE_TESTS=OFF -DZELVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "${ZELVANE_JOBS:-$(nproc)}" --target zelvane-fuzzers
# fontconfig's process-wide cache lives until exit, as the tests know (tests/support/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
status=0
for exe in $(find "$BUILD/fuzz" -type f -perm -u+x -name 'fuzz_*' | sort); do
    name=$(basename "$exe")
    [[ "$name" =~ $FILTER ]] || continue
    seeds=$(find fuzz -type d -path "*/corpus/$name" | head -1)
    if [ "$SECONDS_EACH" = 0 ]; then
        # Files as arguments: each is run once, no fuzzing.
        files=()
        [ -n "$seeds" ] && mapfile -t files < <(find "$seeds" -type f | sort)
        if [ ${#files[@]} -gt 0 ]; then
            run=("$exe" -rss_limit_mb=2048 -timeout=30 "${files[@]}")
        else
            run=("$exe" -runs=100 -rss_limit_mb=2048)
        fi
        if ! "${run[@]}" >"$BUILD/$name.log" 2>&1; then
            echo "!! $name failed on its seeds: see $BUILD/$name.log"
            status=1
        fi
        continue
    fi
    work="$BUILD/corpus-$name"
    mkdir -p "$work"
    echo "== $name for ${SECONDS_EACH}s"
    if ! "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$BUILD/$name-" "$work" ${seeds:+"$seeds"} >"$BUILD/$name.log" 2>&1; then
        echo "!! $name failed: see $BUILD/$name.log"
        status=1
    fi
    tail -1 "$BUILD/$name.log"
done
exit $status
