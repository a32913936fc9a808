#!/bin/sh
# Without a display the program must say so in one line on standard error
# and exit 1, not abort inside the toolkit, whoever starts it.
# usage: test_no_display.sh PROGRAM
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
program=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|environment given on top of one without any display variable
cases="no display variable at all|
X display without a server|DISPLAY=:64999
Wayland only, no compositor|GDK_BACKEND=wayland WAYLAND_DISPLAY=loadmend-none XDG_RUNTIME_DIR=$work
X forced, no DISPLAY|GDK_BACKEND=x11"

echo "$cases" | {
    while IFS='|' read -r name extra; do
        # shellcheck disable=SC2086 # the case's variables are separate words
        env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND $extra \
            "$program" >"$work/out" 2>"$work/err" </dev/null
        status=$?
        [ "$status" = 1 ] || fail "$name: exit status $status, expected 1"
        [ -s "$work/out" ] && fail "$name: printed on standard output: $(cat "$work/out")"
        lines=$(wc -l <"$work/err")
        [ "$lines" = 1 ] || fail "$name: $lines lines on standard error, expected 1: $(cat "$work/err")"
        grep -q '^loadmend: .*display' "$work/err" || fail "$name: unclear message: $(cat "$work/err")"
    done
    [ "$failures" = 0 ]
} || failures=$((failures + 1))
finish
