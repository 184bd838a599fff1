#!/usr/bin/env bash
# Installs, as root, those of the pointer check's Debian packages that are
# missing, and nothing else: a package that is there (by dpkg, or by its
# command on PATH, however it came) is left as it is, and apt-get is told
# to upgrade nothing. With nothing missing, apt-get is not run at all.
# Gradescope's setup.sh, PrairieLearn's grading image and GitHub
# Classroom's workflow run it; bubblewrap is the one that may fail (the
# check then runs in the platform's container alone, and says so).
#
#   install_packages.sh
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive
# package:command that shows it is there (none: dpkg alone says)
required=(python3:python3 cmake:cmake ninja-build:ninja g++:g++ libgtest-dev: libseccomp-dev: strace:strace util-linux:prlimit)
optional=(bubblewrap:bwrap)

missing() {
    local need package command status
    for need in "$@"; do
        package=${need%%:*} command=${need#*:}
        if [ -n "$command" ] && command -v "$command" >/dev/null 2>&1; then
            continue
        fi
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=
        [ "$status" = "install ok installed" ] || echo "$package"
    done
}

updated=
install() {
    [ "$#" -gt 0 ] || return 0
    if [ -z "$updated" ]; then
        timeout 600 apt-get update -qq || { echo "install: apt-get update failed or stalled (600 s)"; return 1; }
        updated=1
    fi
    echo "install: installing $*"
    timeout 1800 apt-get install -y -qq --no-install-recommends --no-upgrade "$@" ||
        { echo "install: apt-get install $* failed or stalled (1800 s)"; return 1; }
}

mapfile -t need < <(missing "${required[@]}")
mapfile -t may < <(missing "${optional[@]}")
if [ "${#need[@]}" -eq 0 ] && [ "${#may[@]}" -eq 0 ]; then
    echo "install: every package the check needs is there; nothing installed"
    exit 0
fi
install "${need[@]}" || exit 1
install "${may[@]}" || echo "install: ${may[*]} could not be installed; the check will run without its sandbox"
exit 0
