#!/bin/sh
# The installed man page renders without a single warning, with man-db's
# checks where man is installed and with groff's own always.
# usage: check_manpage.sh DESTDIR MANDIR
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
dest=$1 mandir=$2
page=$dest$mandir/man8/loadmend.8

[ -f "$page" ] || { fail "no man page at $page"; finish; }
command -v groff >/dev/null 2>&1 || skip "groff not installed (package groff-base)"

warn=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
[ -z "$warn" ] || fail "groff warnings: $warn"

note=""
if command -v man >/dev/null 2>&1; then
    warn=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [ -z "$warn" ] || fail "man warnings: $warn"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
    for want in "NAME" "loadmend-launcher" "REPAIR STAGES" "EXIT STATUS" "10. Verify the boot chain" "11. Show /boot"; do
        case $text in
        *"$want"*) ;;
        *) fail "rendered page lacks '$want'" ;;
        esac
    done
else
    note="man not installed (package man-db); checked with groff only"
fi
[ -z "$note" ] || echo "note: $note"
finish
