#!/usr/bin/env bash
# The class report of a class written out by hand (sample_page.py), opened
# in chromium and held to its CSV (browser_test.sh): needs no build.
#
#   tools/pointer_check/tests/report_page/sample_test.sh OUT_DIR
set -uo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
out=$1
timeout 60 python3 -B "$here/sample_page.py" "$out" || { echo "sample test: the sample page was not written"; exit 1; }
exec "$here/browser_test.sh" "$out/report.html" "$out/class.csv" "$out/behaviours.json" "$out/screenshots"
