#!/usr/bin/env bash
# Gradescope runs this once, as root, when it builds the grading image from
# autograder.zip (unpacked here, in /autograder/source): it installs what
# the pointer check needs and builds the check's kit and checks this
# project's own header with it, so that each submission then compiles only
# the sources that include its header. Made by
# tools/check_pointer.sh --autograder-zip FILE.
set -euo pipefail
here=$(CDPATH='' cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
export DEBIAN_FRONTEND=noninteractive
apt_install() { timeout 1800 apt-get install -y -qq --no-install-recommends "$@"; }
timeout 600 apt-get update -qq || { echo "setup: apt-get update failed or stalled (600 s)"; exit 1; }
apt_install python3 cmake ninja-build g++ libgtest-dev libseccomp-dev strace util-linux ||
    { echo "setup: apt-get install failed or stalled (1800 s)"; exit 1; }
# Without bubblewrap, run_autograder relies on the container alone, and says so.
apt_install bubblewrap || echo "setup: bubblewrap could not be installed; the check will run without its sandbox"
# The kit needs CMake 3.25: Gradescope's Ubuntu 24.04 image has it, 22.04 does not.
if ! printf '3.25\n%s\n' "$(cmake --version | sed -n 's/^cmake version //p')" | sort -V -C; then
    echo "setup: the check needs CMake 3.25 or newer, and this image has $(cmake --version | head -1);" \
         "choose the Ubuntu 24.04 base image in the autograder's settings"
    exit 1
fi
# The project's own header is the check's, so it may run without the
# sandbox where the image's build cannot make one.
timeout 1200 "$here/tools/check_pointer.sh" "$here/src" ||
    timeout 1200 "$here/tools/check_pointer.sh" --no-sandbox "$here/src" ||
    { echo "setup: the check did not pass this project's own header (above), or stalled (1200 s)"; exit 1; }
