#!/bin/sh
# The installed polkit action: valid against polkit's DTD when that is here,
# and it lets pkexec start exactly the installed program with its window.
# usage: check_polkit.sh DESTDIR DATADIR PROGRAM
set -u
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
dest=$1 datadir=$2 program=$3
policy=$dest$datadir/polkit-1/actions/org.loadmend.pkexec.loadmend.policy
dtd=/usr/share/polkit-1/policyconfig-1.dtd

[ -f "$policy" ] || { fail "no polkit action at $policy"; finish; }
command -v xmllint >/dev/null 2>&1 || skip "xmllint not installed (package libxml2-utils)"

xmllint --noout "$policy" || { fail "$policy is not well-formed XML"; finish; }
note=""
if [ -f "$dtd" ]; then
    xmllint --noout --dtdvalid "$dtd" "$policy" || fail "$policy does not follow $dtd"
else
    note="polkit's DTD ($dtd) not installed (package polkitd); checked the elements only"
fi

q() { xmllint --xpath "string($1)" "$policy"; }
action=/policyconfig/action
[ "$(q "count($action)")" = 1 ] || fail "expected exactly one action"
[ "$(q "$action/@id")" = org.loadmend.pkexec.loadmend ] || fail "action id is '$(q "$action/@id")'"
[ -n "$(q "$action/description")" ] || fail "action has no description"
[ -n "$(q "$action/message")" ] || fail "action has no message"

path=$(q "$action/annotate[@key='org.freedesktop.policykit.exec.path']")
[ "$path" = "$program" ] || fail "exec.path is '$path', expected $program"
[ -x "$dest$path" ] || fail "exec.path $path is not an installed program"
gui=$(q "$action/annotate[@key='org.freedesktop.policykit.exec.allow_gui']")
[ "$gui" = true ] || fail "exec.allow_gui is '$gui'; without it pkexec drops DISPLAY"

# Only an administrator may run it, in any kind of session.
for who in allow_active allow_inactive allow_any; do
    v=$(q "$action/defaults/$who")
    case $v in
    auth_admin | auth_admin_keep | no) ;;
    *) fail "$who is '$v', expected auth_admin, auth_admin_keep or no" ;;
    esac
done
[ "$(q "$action/defaults/allow_active")" != no ] || fail "allow_active must let an active session authenticate"
[ -z "$note" ] || echo "note: $note"
finish
