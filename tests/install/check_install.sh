#!/bin/sh
# Installs the build into a fresh DESTDIR and compares what landed there,
# with modes, against the one list of files a package should contain.
# usage: check_install.sh CMAKE BUILD_DIR DESTDIR BINDIR DATADIR MANDIR
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
cmake=$1 build=$2 dest=$3 bindir=$4 datadir=$5 mandir=$6

rm -rf "$dest"
if ! DESTDIR="$dest" "$cmake" --install "$build" >"$dest.log" 2>&1; then
    cat "$dest.log" >&2
    fail "cmake --install into DESTDIR failed"
    finish
fi

expected=$(sort <<LIST
755 $bindir/loadmend
755 $bindir/loadmend-launcher
644 $datadir/applications/org.loadmend.Loadmend.desktop
644 $datadir/icons/hicolor/scalable/apps/org.loadmend.Loadmend.svg
644 $datadir/metainfo/org.loadmend.Loadmend.metainfo.xml
644 $datadir/polkit-1/actions/org.loadmend.pkexec.loadmend.policy
644 $mandir/man8/loadmend.8
LIST
)
# Links count as files: a package must not ship one we did not list.
actual=$(cd "$dest" && find . \( -type f -o -type l \) -printf '%m /%P\n' | sort)
if [ "$actual" != "$expected" ]; then
    fail "installed files differ from the expected list"
    echo "--- expected" >&2
    echo "$expected" >&2
    echo "--- installed" >&2
    echo "$actual" >&2
fi

# Nothing may escape DESTDIR: the install log names every file it wrote.
if grep -E '^-- (Installing|Up-to-date): ' "$dest.log" | grep -vF -- ": $dest/" >&2; then
    fail "files were installed outside DESTDIR"
fi
finish
