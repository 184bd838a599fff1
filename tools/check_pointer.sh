#!/usr/bin/env bash
# Checks another counted_pointer.hpp, or a whole class of them, by what it
# does: tools/check_pointer.sh --help tells how. The check is the Python
# package next to this script.
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# -B: no bytecode files left in the source tree.
exec python3 -B "$here/pointer_check" "$@"
