#!/bin/sh
# The installed launcher against a real X server and the real xhost (only
# pkexec is a stand-in): the root user is on the server's access list while
# the program runs, and afterwards the list is as it was before.
# usage: test_launcher_xhost.sh LAUNCHER PROGRAM
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
launcher=$1 program=$2

command -v Xvfb >/dev/null 2>&1 || skip "Xvfb not installed (package xvfb)"
command -v xhost >/dev/null 2>&1 || skip "xhost not installed (package x11-xserver-utils)"

work=$(mktemp -d)
xvfb_pid=""
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
    [ -z "$xvfb_pid" ] || { kill "$xvfb_pid"; wait "$xvfb_pid"; } 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Access control stays on (no -ac), as on a desktop's server.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp -noreset 3>"$work/displayfd" \
    >/dev/null 2>&1 &
xvfb_pid=$!
read -r number <"$work/displayfd" || skip "Xvfb did not start"
DISPLAY=":$number"
export DISPLAY

mkdir "$work/bin"
cat >"$work/bin/pkexec" <<'STUB'
#!/bin/sh
echo "$1" >"$LM_STATE/program"
xhost >"$LM_STATE/during"
case $LM_PKEXEC in
term-launcher) kill -TERM "$PPID"; exit 0 ;;
*) exit "$LM_PKEXEC" ;;
esac
STUB
chmod +x "$work/bin/pkexec"

granted() { grep -qxF SI:localuser:root "$1"; }

# name|granted before|pkexec ends with|launcher status
cases="fresh grant|no|0|0
fresh grant, program fails|no|1|1
launcher terminated|no|term-launcher|143
grant made earlier by the user|yes|0|0"

echo "$cases" | {
    while IFS='|' read -r name before ends want_status; do
        if [ "$before" = yes ]; then
            xhost +SI:localuser:root >/dev/null
        else
            xhost -SI:localuser:root >/dev/null
        fi
        xhost >"$work/before"
        env -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" LM_STATE="$work" LM_PKEXEC="$ends" \
            "$launcher" >/dev/null 2>&1 </dev/null
        status=$?
        xhost >"$work/after"
        [ "$status" = "$want_status" ] || fail "$name: status $status, expected $want_status"
        [ "$(cat "$work/program")" = "$program" ] || fail "$name: pkexec ran '$(cat "$work/program")'"
        granted "$work/during" || fail "$name: root was not on the access list while the program ran"
        cmp -s "$work/before" "$work/after" ||
            fail "$name: access list changed: before '$(cat "$work/before")', after '$(cat "$work/after")'"
    done
    [ "$failures" = 0 ]
} || failures=$((failures + 1))
finish
