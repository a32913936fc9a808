#!/bin/sh
# The installed menu entry: valid by desktop-file-validate, and it points at
# things that were installed (the launcher it runs, the icon it shows).
# usage: check_desktop.sh DESTDIR BINDIR DATADIR
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
dest=$1 bindir=$2 datadir=$3
entry=$dest$datadir/applications/org.loadmend.Loadmend.desktop

[ -f "$entry" ] || { fail "no desktop entry at $entry"; finish; }

key() { sed -n "s/^$1=//p" "$entry"; }

exec_line=$(key Exec)
if [ "$exec_line" != "$bindir/loadmend-launcher" ]; then
    fail "Exec is '$exec_line', expected the installed launcher $bindir/loadmend-launcher"
fi
[ -x "$dest$bindir/loadmend-launcher" ] || fail "Exec target $bindir/loadmend-launcher is not installed executable"

case ";$(key Categories)" in
*";System;"*) ;;
*) fail "Categories '$(key Categories)' lack System" ;;
esac
[ "$(key Terminal)" = false ] || fail "Terminal is not false"

icon=$(key Icon)
svg=$dest$datadir/icons/hicolor/scalable/apps/$icon.svg
if [ -z "$icon" ] || [ ! -f "$svg" ]; then
    fail "Icon '$icon' is not installed as $svg"
elif command -v xmllint >/dev/null 2>&1; then
    xmllint --noout "$svg" || fail "icon $svg is not well-formed XML"
    [ "$(xmllint --xpath 'local-name(/*)' "$svg")" = svg ] || fail "icon $svg is not an SVG document"
fi

if ! command -v desktop-file-validate >/dev/null 2>&1; then
    finish_or_skip "desktop-file-validate not installed (package desktop-file-utils)"
fi
# It prints hints too; any output at all is a fault worth fixing.
out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate rejected $entry"
[ -z "$out" ] || fail "desktop-file-validate: $out"
finish
