#!/usr/bin/env bash
# The step-through pages in Debian's chromium (browser_test.mjs says what it
# checks): installs puppeteer-core and axe-core from npm, pinned by
# package-lock.json and without a browser of its own, when there is no
# node_modules yet (npm ci under a time limit, tried once more after a failure
# or a stall); writes the screenshots into SCREENSHOT_DIR (docs/step-through
# for the docs').
#
#   tools/step_through/browser_test.sh OWN.html COMPARED.html CRASHED.html CORRECT.html SCREENSHOT_DIR
set -uo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
npm_seconds=300 test_seconds=600
if [ ! -d "$here/node_modules/puppeteer-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
    if [ -e "$here/node_modules" ]; then
        # npm ci would remove that folder first, and it may not be ours.
        echo "browser test: $here/node_modules lacks puppeteer-core or axe-core: remove it, or run npm ci there yourself"
        exit 1
    fi
    # Tried once more after a failure or a stall, as the diagram renderer does.
    for try in 1 2; do
        (cd "$here" && timeout --kill-after=10 "$npm_seconds" npm ci --prefer-offline --no-audit --no-fund \
            --loglevel=error)
        status=$?
        [ "$status" -eq 0 ] && break
        if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
            why="stalled: stopped after $npm_seconds s"
        else
            why="failed (status $status)"
        fi
        echo "browser test: npm ci in $here $why$([ "$try" -eq 1 ] && echo '; trying once more')"
        [ "$try" -eq 2 ] && exit 1
    done
fi
timeout --kill-after=10 "$test_seconds" node "$here/browser_test.mjs" "$@"
status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "browser test: node with chromium stalled: stopped after $test_seconds s"
fi
exit "$status"
