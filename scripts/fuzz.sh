#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and fuzzes each for the given number of
# seconds (default 60), several targets at once: one per core unless -j says otherwise, so that a
# 10-minute campaign over every target takes about an hour on 8 cores.
#
# A target keeps going past a crash, a timeout or running out of memory (libFuzzer's fork mode):
# each input that made it fail is written to $BUILD/crashes/<target>/ and kept at once as a seed
# of the target (fuzz/<area>/corpus/<target>/), so that it is run again by every later run,
# CI's included, and fails there until the fault is mended. At the end a table gives each
# target's executions, coverage, corpus and failures; the status is 1 when any target failed.
#
# With 0 seconds, each target instead runs once over every one of its seeds and stops: the smoke
# run CI makes, so that the targets keep building with clang and their seeds keep passing.
#
# Usage: scripts/fuzz.sh [-j JOBS] [seconds] [target-regex]
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
while getopts "j:" opt; do
    case $opt in
    j) JOBS=$OPTARG ;;
    *)
        echo "usage: scripts/fuzz.sh [-j JOBS] [seconds] [target-regex]" >&2
        exit 2
        ;;
    esac
done
shift $((OPTIND - 1))
SECONDS_EACH=${1:-60}
FILTER=${2:-.}
BUILD=${ZELVANE_FUZZ_BUILD_DIR:-build/fuzz}
scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVANE_SANITIZE=ON -DZELVANE_FUZZ=ON -DZELVANE_TESTS=OFF -DZELVANE_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j "${ZELVANE_JOBS:-$(nproc)}" --target zelvane-fuzzers
# fontconfig's process-wide cache lives until exit, as the tests know (tests/support/lsan.supp).
export LSAN_OPTIONS="suppressions=$PWD/tests/support/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# One target: its seeds only (0 seconds), or fuzzed for SECONDS_EACH. Writes $BUILD/<name>.log
# and, when fuzzed, $BUILD/<name>.summary; returns non-zero when the target failed.
run_target() {
    local exe=$1 name seeds log
    name=$(basename "$exe")
    seeds=$(find fuzz -type d -path "*/corpus/$name" | head -1)
    log="$BUILD/$name.log"
    if [ "$SECONDS_EACH" = 0 ]; then
        # Files as arguments: each is run once, no fuzzing.
        local files=() run
        [ -n "$seeds" ] && mapfile -t files < <(find "$seeds" -type f | sort)
        if [ ${#files[@]} -gt 0 ]; then
            run=("$exe" -rss_limit_mb=2048 -timeout=30 "${files[@]}")
        else
            run=("$exe" -runs=100 -rss_limit_mb=2048)
        fi
        if ! "${run[@]}" >"$log" 2>&1; then
            echo "!! $name failed on its seeds: see $log"
            return 1
        fi
        return 0
    fi
    local work="$BUILD/corpus-$name" crashes="$BUILD/crashes/$name" dirs
    # This run's failures only: those of earlier runs are among the seeds already.
    rm -rf "$crashes"
    mkdir -p "$work" "$crashes"
    dirs=("$work")
    [ -n "$seeds" ] && dirs+=("$seeds")
    echo "== $name for ${SECONDS_EACH}s (log $log, failing inputs in $crashes/)"
    "$exe" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$crashes/" "${dirs[@]}" >"$log" 2>&1 || true
    # The last progress line of fork mode: "#N: cov: C ft: F corp: K/S exec/s: E
    # oom/timeout/crash: O/T/X time: Ts job: J ...".
    local last execs cov ft corp failed
    last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
    execs=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
    cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
    ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
    corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
    failed=$(sed -nE 's#.* oom/timeout/crash: ([0-9/]+).*#\1#p' <<<"$last")
    local kept=0 f
    # A target without seeds gets a folder beside its source.
    if [ -z "$seeds" ]; then
        seeds=$(grep -rl "zelvane_fuzzer($name" fuzz | head -1 || true)
        seeds=$(dirname "${seeds:-fuzz/x}")/corpus/$name
    fi
    for f in "$crashes"/*; do
        [ -f "$f" ] || continue
        mkdir -p "$seeds"
        cp -n "$f" "$seeds/$(basename "$f")"
        kept=$((kept + 1))
    done
    printf '%-26s %6ss %12s %7s %8s %7s %9s %5s\n' "$name" "$SECONDS_EACH" "${execs:-?}" \
        "${cov:-?}" "${ft:-?}" "${corp:-?}" "${failed:-?}" "$kept" >"$BUILD/$name.summary"
    if [ "$kept" -gt 0 ]; then
        echo "!! $name failed on $kept input(s): $crashes/, kept as seeds in $seeds/"
        return 1
    fi
    return 0
}

mapfile -t targets < <(find "$BUILD/fuzz" -type f -perm -u+x -name 'fuzz_*' | sort)
status=0
running=0
ran=()
for exe in "${targets[@]}"; do
    [[ "$(basename "$exe")" =~ $FILTER ]] || continue
    ran+=("$BUILD/$(basename "$exe").summary")
    rm -f "${ran[-1]}"
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_target "$exe" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
if [ "$SECONDS_EACH" != 0 ]; then
    printf '%-26s %7s %12s %7s %8s %7s %9s %5s\n' target time executions cov features corpus \
        oom/to/crash kept
    cat "${ran[@]}" 2>/dev/null || true
fi
exit $status
