#!/usr/bin/env bash
# Records a run of the demonstration under gdb and writes a page to step
# through it in a browser: tools/step_through.sh --help tells how. The tool
# is tools/step_through/.
#
#   tools/step_through.sh [HEADER_OR_FOLDER] [-o OUT.html] [--json FILE] [--compare OTHER.json]
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# -B: no bytecode files left in the source tree.
exec python3 -B "$here/step_through/step_through.py" "$@"
