#!/bin/sh
# The installed launcher against stand-in xhost and pkexec that record their
# calls: the root user's X grant exists while the program runs and exactly the
# grant the launcher added is gone afterwards, whatever way the program ends.
# Runs the launcher under every POSIX shell here (dash is Debian's /bin/sh,
# bash Arch's).
# usage: test_launcher.sh LAUNCHER PROGRAM
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
launcher=$1 program=$2

[ -x "$launcher" ] || { fail "launcher $launcher is not installed executable"; finish; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# xhost: no argument lists the grants; +NAME/-NAME add or remove one.
cat >"$work/bin/xhost" <<'STUB'
#!/bin/sh
echo "xhost $*" >>"$LM_STATE/calls"
case ${1:-} in
"")
    echo "access control enabled, only authorized clients can connect"
    [ -e "$LM_STATE/granted" ] && echo "SI:localuser:root"
    ;;
+SI:localuser:root)
    [ -z "${LM_ADD_FAILS:-}" ] || { echo "xhost: unable to open display" >&2; exit 1; }
    touch "$LM_STATE/granted"
    echo "localuser:root being added to access control list"
    ;;
-SI:localuser:root)
    rm -f "$LM_STATE/granted"
    echo "localuser:root being removed from access control list"
    ;;
esac
exit 0
STUB
# pkexec: records its arguments, whether the grant is in place and the backend
# the program would get, then ends as the case asks.
cat >"$work/bin/pkexec" <<'STUB'
#!/bin/sh
granted=no
[ -e "$LM_STATE/granted" ] && granted=yes
{ printf 'pkexec'; printf ' [%s]' "$@"; echo " granted=$granted GDK_BACKEND=${GDK_BACKEND:-}"; } >>"$LM_STATE/calls"
case $LM_PKEXEC in
term-launcher) kill -TERM "$PPID"; exit 0 ;;
*) exit "$LM_PKEXEC" ;;
esac
STUB
chmod +x "$work/bin/xhost" "$work/bin/pkexec"

list="xhost "
add="xhost +SI:localuser:root"
del="xhost -SI:localuser:root"
run_g="pkexec [$program] [--class=a b] granted=yes GDK_BACKEND=x11"
run_n="pkexec [$program] [--class=a b] granted=no GDK_BACKEND=x11"

# name|granted before|DISPLAY|pkexec ends with|launcher status|granted after|calls
cases="fresh grant, program succeeds|no|:0|0|0|no|$list;$add;$run_g;$del
fresh grant, authentication dismissed|no|:0|126|126|no|$list;$add;$run_g;$del
fresh grant, program fails|no|:0|1|1|no|$list;$add;$run_g;$del
launcher terminated while running|no|:0|term-launcher|143|no|$list;$add;$run_g;$del
grant made earlier by the user|yes|:0|0|0|yes|$list;$run_g
grant made earlier, program fails|yes|:0|3|3|yes|$list;$run_g
xhost cannot add the grant|no|:0|0|0|no|$list;$add;$run_n
no X display at all|no||0|0|no|$run_n"

shells=""
for sh in /bin/sh dash bash; do
    command -v "$sh" >/dev/null 2>&1 && shells="$shells $sh"
done

for sh in $shells; do
    echo "$cases" | {
    while IFS='|' read -r name before display ends want_status want_after want_calls; do
        state=$(mktemp -d "$work/state.XXXXXX")
        [ "$before" = yes ] && touch "$state/granted"
        add_fails=""
        [ "$name" = "xhost cannot add the grant" ] && add_fails=1
        env -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" DISPLAY="$display" \
            LM_STATE="$state" LM_PKEXEC="$ends" LM_ADD_FAILS="$add_fails" \
            "$sh" "$launcher" "--class=a b" >"$state/out" 2>&1 </dev/null
        status=$?
        after=no
        [ -e "$state/granted" ] && after=yes
        calls=$(tr '\n' ';' <"$state/calls" 2>/dev/null)
        calls=${calls%;}
        [ "$status" = "$want_status" ] || fail "$sh, $name: status $status, expected $want_status"
        [ "$after" = "$want_after" ] || fail "$sh, $name: grant afterwards '$after', expected '$want_after'"
        [ "$calls" = "$want_calls" ] || fail "$sh, $name: calls
    got:      $calls
    expected: $want_calls"
        [ -s "$state/out" ] && fail "$sh, $name: launcher printed: $(cat "$state/out")"
    done
    # The loop runs in a subshell: hand its verdict out through the status.
    [ "$failures" = 0 ]
    } || failures=$((failures + 1))
done
finish
