#!/bin/sh
# The installed AppStream metainfo: valid offline, and launching the menu
# entry that was installed beside it.
# usage: check_appstream.sh DESTDIR DATADIR
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
dest=$1 datadir=$2
info=$dest$datadir/metainfo/org.loadmend.Loadmend.metainfo.xml

[ -f "$info" ] || { fail "no metainfo at $info"; finish; }

launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$info")
[ -f "$dest$datadir/applications/$launchable" ] ||
    fail "launchable '$launchable' is not an installed desktop entry"
id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$info")
[ "$id.desktop" = "$launchable" ] || fail "component id '$id' does not match the desktop entry '$launchable'"
grep -q '<binary>loadmend</binary>' "$info" || fail "metainfo does not provide the loadmend binary"

if ! command -v appstreamcli >/dev/null 2>&1; then
    finish_or_skip "appstreamcli not installed (package appstream)"
fi
appstreamcli validate --no-net --explain "$info" || fail "appstreamcli validate rejected $info"
finish
