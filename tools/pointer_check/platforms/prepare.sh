#!/usr/bin/env bash
# Builds the check's kit and checks this project's own header with it, once,
# where a platform builds its grading image (Gradescope's setup.sh,
# PrairieLearn's Dockerfile), so that each submission then compiles only the
# sources that include its header. Its packages come first
# (install_packages.sh).
#
#   prepare.sh
set -uo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
root=$(CDPATH='' cd -- "$here/../../.." && pwd)
# The kit needs CMake 3.25: Ubuntu 24.04 and Debian 12 have it, Ubuntu 22.04 does not.
version=$(cmake --version | sed -n 's/^cmake version //p')
if ! printf '3.25\n%s\n' "$version" | sort -V -C; then
    echo "prepare: the check needs CMake 3.25 or newer, and this image has $version;" \
         "choose an image of Ubuntu 24.04 or Debian 12"
    exit 1
fi
# The project's own header is the check's, so it may run without the
# sandbox where the image's build cannot make one.
timeout 1200 "$root/tools/check_pointer.sh" "$root/src" ||
    timeout 1200 "$root/tools/check_pointer.sh" --no-sandbox "$root/src" ||
    { echo "prepare: the check did not pass this project's own header (above), or stalled (1200 s)"; exit 1; }
