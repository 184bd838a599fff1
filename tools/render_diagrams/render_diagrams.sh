#!/usr/bin/env bash
# Renders every Mermaid diagram of README.md and docs/*.md in Debian's
# chromium to PNG files in OUT (default build/diagrams): each as the document
# shows it, and each for slides, titled and at twice the scale. OUT must be
# absent, empty or made by an earlier run; render_diagrams.py says more.
#
#   tools/render_diagrams/render_diagrams.sh [OUT]
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
exec python3 "$here/render_diagrams.py" "$@"
