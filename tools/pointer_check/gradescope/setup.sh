#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the grading image from
# autograder.zip (unpacked here, in /autograder/source): it installs those
# of the check's packages that are missing (upgrading none), builds the
# check's kit and checks this project's own header with it, so that each
# submission then compiles only the sources that include its header. Made
# by tools/check_pointer.sh --autograder-zip FILE.
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
"$here/tools/pointer_check/platforms/install_packages.sh"
"$here/tools/pointer_check/platforms/prepare.sh"
