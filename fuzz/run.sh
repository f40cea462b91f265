#!/usr/bin/env bash
# Run every fuzz target of build-fuzz/ for a while (make fuzz).
#   fuzz/run.sh SECONDS [TARGET...]
# Each target starts from its seeds in fuzz/corpus/NAME, the inputs it once
# failed on (tests/fuzz/inputs/NAME), the minimised corpus of the campaigns
# (fuzz/grown/NAME) and the inputs it found before (build-fuzz/corpus/NAME);
# a crash, a leak, undefined behaviour, an input running over 10 seconds or
# more than 2 Gb of memory ends it with a non-zero status and leaves the
# input in build-fuzz/artifacts/.
# The status is non-zero when any target failed. The targets change into
# a scratch directory of their own, so every path given them is absolute.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
build=build-fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi
logs=${FUZZ_LOG_DIR:-$build/logs}
mkdir -p "$build/artifacts" "$logs"
failed=()
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    dict=()
    [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
    log="$logs/$t.log"
    # The inputs it once failed on come first.
    regressions=()
    [ -d "tests/fuzz/inputs/$t" ] && regressions=("$root/tests/fuzz/inputs/$t")
    [ -d "fuzz/grown/$t" ] && regressions+=("$root/fuzz/grown/$t")
    echo "fuzz: $t for $seconds s"
    (cd "$build" && "$root/$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -malloc_limit_mb=2048 -max_len=262144 -close_fd_mask=3 -print_final_stats=1 -report_slow_units=1 \
        -artifact_prefix="$root/$build/artifacts/$t-" "${dict[@]}" \
        "$root/$build/corpus/$t" "$root/fuzz/corpus/$t" "${regressions[@]}") >"$log" 2>&1
    status=$?
    grep -E "DONE|stat::number_of_executed_units|stat::average_exec_per_sec" "$log" | sed "s/^/  /"
    if [ $status -ne 0 ]; then
        echo "fuzz: $t FAILED (status $status), see $log"
        grep -E "ERROR|SUMMARY|ALARM|Test unit written" "$log" | head -5 | sed "s/^/  /"
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}"
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean"
