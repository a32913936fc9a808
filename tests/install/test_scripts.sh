#!/bin/sh
# The shell the package ships or runs: the launcher, the screenshot script,
# the Arch PKGBUILD and these tests parse, and shellcheck finds nothing.
# usage: test_scripts.sh SOURCE_DIR LAUNCHER
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
src=$1 launcher=$2

posix="$launcher $src/scripts/screenshot.sh $src/tests/install/lib.sh"
for f in "$src"/tests/install/*.sh; do
    posix="$posix $f"
done
for f in $posix; do
    sh -n "$f" || fail "$f does not parse"
done
pkgbuild=$src/packaging/arch/PKGBUILD
if command -v bash >/dev/null 2>&1; then
    bash -n "$pkgbuild" || fail "$pkgbuild does not parse"
fi

command -v shellcheck >/dev/null 2>&1 || finish_or_skip "shellcheck not installed (package shellcheck)"
# shellcheck disable=SC2086 # one word per file
shellcheck -x -P SCRIPTDIR -s sh $posix || fail "shellcheck found problems in the shell scripts"
# makepkg reads the variables and defines srcdir and pkgdir itself.
shellcheck -s bash -e SC2034,SC2154 "$pkgbuild" || fail "shellcheck found problems in the PKGBUILD"
finish
