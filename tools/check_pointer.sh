#!/usr/bin/env bash
# Checks another counted_pointer.hpp, or a whole class of them, by what it
# does: tools/check_pointer.sh --help tells how. The check is the Python
# package next to this script.
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# Debian's own interpreter where there is one (the check needs nothing but
# Python's standard library), else the first python3 on the PATH; -B: no
# bytecode files left in the source tree.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
exec "$python" -B "$here/pointer_check" "$@"
