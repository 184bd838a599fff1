#!/usr/bin/env bash
# Checks another implementation of the counted pointer: builds the
# demonstration and its tests against the counted_pointer.hpp in DIR (this
# project's tracer_element.hpp stays), runs the tests behaviour by
# behaviour, and ends with a verdict. For the trace, it shows the first line
# where the demonstration's output leaves the reference run.
#
#   tools/check_pointer.sh DIR [BUILD_DIR]
#
# BUILD_DIR defaults to build/check. Exit status: 0 when every behaviour
# holds, 1 when one does not or the header does not compile, 2 on bad use.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 DIR [BUILD_DIR]" >&2
    exit 2
fi
if ! dir=$(cd "$1" 2>/dev/null && pwd) || [ ! -f "$dir/counted_pointer.hpp" ]; then
    echo "check: there is no counted_pointer.hpp in $1" >&2
    exit 2
fi
build=${2:-$root/build/check}
mkdir -p "$build"
build=$(cd "$build" && pwd)
log="$build/check.log"

# Behaviours, and the tests that show each (ctest name patterns).
names=("exact trace" "pauses" "counts" "release messages" "failure handling" "no leaks")
patterns=(
    'StandardStreams\..*/(Input|KeysGiven|FewerKeys)|CountedPtrAccess\.|CountedPtrOwnership\.OwnsItsOwnCopy|AllocationCount\.Beyond'
    'Console/Pauses\.|Console/EndOfInput\.|OutputBuffering\.'
    'CountedPtrOwnership\.(Copies|Moving)|CountedPtrAssignment\.Shares|CountedPtrAliasedAssignment\.'
    'CountedPtrRelease\.|CountedPtrAssignment\.WritesOnly'
    'AllocationFailure\.(Reports|NonStandard)|CountedPtrConstructionFailure\.|CountedPtrAllocationFailure\.|UnwritableOutput\.|StandardStreams\..*/Output'
    'AllocationFailure\.FreesEverything|AllocationCount\.NormalRun'
)

echo "Checking $dir/counted_pointer.hpp (log: $log)"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOUNTED_PTR_HEADER_DIR="$dir" \
    -DCOUNTED_PTR_BUILD_BENCHMARKS=OFF -DCOUNTED_PTR_INSTALL=OFF >"$log" 2>&1 ||
    ! cmake --build "$build" >>"$log" 2>&1; then
    echo
    grep -m 5 -E 'error' "$log"
    echo
    echo "Verdict: FAIL. The header does not build with the demonstration and its tests (see above)."
    exit 1
fi

echo
failed=0
for i in "${!names[@]}"; do
    out=$(ctest --test-dir "$build" -R "${patterns[$i]}" -j "$(nproc)" --timeout 30 --no-tests=error 2>&1)
    if [ $? -eq 0 ]; then
        printf '  holds       %s\n' "${names[$i]}"
    else
        failed=$((failed + 1))
        printf '  DOES NOT    %s\n' "${names[$i]}"
        # ctest lists the failures as "  N - NAME (Failed)"; name three.
        sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\).*/                failing: \1/p' <<<"$out" | head -3
    fi
done

# The trace with no input: the demonstration's output beside the reference
# run (its pause markers removed), compared line by line.
expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
sed 's/\[pause [1-5]\]//g' "$root/tests/reference_run.txt" >"$expected"
timeout 10 "$build/counted_ptr_demo" </dev/null >"$actual" 2>/dev/null
status=$?
echo
trace_exact=true
if cmp -s "$expected" "$actual"; then
    echo "The trace is the reference run, byte for byte."
else
    trace_exact=false
    echo "The trace leaves the reference run (the demonstration exited with status $status):"
    awk -v want="$expected" -v got="$actual" 'BEGIN {
        for (n = 1;; n++) {
            w = (getline a < want) > 0
            g = (getline b < got) > 0
            if (!w && !g) { print "  only in the line end of the last line"; exit }
            if (w && g && a == b) continue
            print "  at line " n
            print "  expected: " (w ? a : "(the reference run ends before this line)")
            print "  got:      " (g ? b : "(the output ends before this line)")
            exit
        }
    }'
fi

echo
if [ "$failed" -eq 0 ] && [ "$trace_exact" = true ]; then
    echo "Verdict: PASS. All ${#names[@]} behaviours hold."
    exit 0
fi
if [ "$failed" -eq 0 ]; then
    echo "Verdict: FAIL. Every tested behaviour holds, but the trace is not the reference run."
else
    echo "Verdict: FAIL. $failed of ${#names[@]} behaviours do not hold."
fi
exit 1
