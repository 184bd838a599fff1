#!/usr/bin/env bash
# PrairieLearn runs this for each submission (info.json names it as the
# entry point, in /grade/tests): the check that the grading image holds
# (in /opt/counted-pointer, or POINTER_CHECK_HOME) grades the
# counted_pointer.hpp in /grade/student with the settings in
# /grade/tests/autograder.json and writes /grade/results/results.json.
# GRADE_ROOT moves /grade (the check's own tests run it in a folder of
# theirs). Made by tools/check_pointer.sh --prairielearn-question DIR.
set -uo pipefail
root=${GRADE_ROOT:-/grade}
check=${POINTER_CHECK_HOME:-/opt/counted-pointer}
if [ ! -f "$check/tools/pointer_check/__main__.py" ]; then
    echo "run.sh: the grading image has no check in $check: build it from the question's image/ folder"
    mkdir -p "$root/results"
    printf '%s\n' '{"gradable": false, "score": 0, "message": "The grader could not check this submission: its image lacks the check. Your instructor can see why in the grading job'"'"'s output.", "tests": []}' \
        >"$root/results/results.json"
    exit 0
fi
exec python3 -B "$check/tools/pointer_check" --prairielearn "$root"
