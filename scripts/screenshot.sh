#!/bin/sh
# Retakes docs/screenshot.png: the real Loadmend window on a private Xvfb,
# fed a small recorded device list instead of this machine's disks, with a
# root, /boot and EFI partition chosen as a user would.
#
# usage: scripts/screenshot.sh [PROGRAM [OUTPUT]]
# Without PROGRAM it builds build/run/loadmend first. Runs as root, as
# Loadmend itself must; needs Xvfb, xdotool and ImageMagick's import.
set -eu
cd "$(dirname "$0")/.."
# The window's title has an em dash, which xdotool matches only in a UTF-8
# locale; a clean environment has none.
LC_ALL=C.UTF-8
export LC_ALL
program=${1:-build/run/loadmend}
output=${2:-docs/screenshot.png}

if [ "$(id -u)" != 0 ]; then
    echo "screenshot: Loadmend runs only as root; run this as root" >&2
    exit 1
fi
for tool in Xvfb xdotool import; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "screenshot: $tool is missing (packages xvfb, xdotool, imagemagick)" >&2
        exit 1
    }
done
if [ $# -eq 0 ]; then
    cmake -S . -B build/run -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build/run -j "$(nproc 2>/dev/null || echo 2)" --target loadmend >/dev/null
fi
program=$(realpath "$program")

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
cleanup() {
    [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null || true
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM

# A laptop beside the live USB it was booted from.
mkdir "$work/bin"
cat >"$work/bin/lsblk" <<'EOF'
#!/bin/sh
cat <<'LIST'
NAME="/dev/nvme0n1" SIZE="476.9G" FSTYPE="" LABEL="" MOUNTPOINT="" TYPE="disk"
NAME="/dev/nvme0n1p1" SIZE="512M" FSTYPE="vfat" LABEL="EFI" MOUNTPOINT="" TYPE="part"
NAME="/dev/nvme0n1p2" SIZE="1G" FSTYPE="ext4" LABEL="boot" MOUNTPOINT="" TYPE="part"
NAME="/dev/nvme0n1p3" SIZE="459.4G" FSTYPE="ext4" LABEL="system" MOUNTPOINT="" TYPE="part"
NAME="/dev/nvme0n1p4" SIZE="16G" FSTYPE="swap" LABEL="" MOUNTPOINT="" TYPE="part"
NAME="/dev/sda" SIZE="28.7G" FSTYPE="" LABEL="" MOUNTPOINT="" TYPE="disk"
NAME="/dev/sda1" SIZE="1.2G" FSTYPE="iso9660" LABEL="LIVE" MOUNTPOINT="/run/live/medium" TYPE="part"
NAME="/dev/sda2" SIZE="15M" FSTYPE="vfat" LABEL="LIVE_EFI" MOUNTPOINT="" TYPE="part"
NAME="/dev/loop0" SIZE="846.2M" FSTYPE="squashfs" LABEL="" MOUNTPOINT="/run/live/rootfs" TYPE="loop"
LIST
EOF
chmod +x "$work/bin/lsblk"

# Xvfb picks a free display number itself and writes it to the fd we give.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/displayfd" \
    >/dev/null 2>&1 &
xvfb_pid=$!
read -r number <"$work/displayfd"
DISPLAY=":$number"
export DISPLAY

# The stock theme, not this machine's, so that the picture can be retaken.
env -u GTK_THEME -u WAYLAND_DISPLAY GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
    PATH="$work/bin:$PATH" "$program" >"$work/log" 2>&1 &
app_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Loadmend — System Boot Repair$' | head -n 1)
if [ -z "$window" ]; then
    echo "screenshot: the window did not appear; the program said:" >&2
    cat "$work/log" >&2
    exit 1
fi

eval "$(xdotool getwindowgeometry --shell "$window")"
# Choose partitions as a user would: click a selector open, step down its
# list, take the entry. Rows are those of the window's grid. The list is a
# window of its own; waiting for it to open and to close again keeps the
# keys from going astray on a slow machine.
windows_shown() {
    xdotool search --onlyvisible --classname loadmend 2>/dev/null | wc -l
}
wait_windows() { # count, tenths of a second
    tries=0
    while [ "$(windows_shown)" -ne "$1" ]; do
        tries=$((tries + 1))
        [ "$tries" -le "$2" ] || return 1
        sleep 0.1
    done
}
choose() { # row-centre-y, steps down from the placeholder
    clicks=0
    while :; do
        xdotool mousemove $((X + 480)) $((Y + $1)) click 1
        wait_windows 2 10 && break
        clicks=$((clicks + 1))
        if [ "$clicks" -ge 10 ]; then
            echo "screenshot: a selector's list did not open" >&2
            exit 1
        fi
    done
    sleep 0.2
    n=0
    while [ "$n" -lt "$2" ]; do
        xdotool key Down
        n=$((n + 1))
    done
    xdotool key Return
    wait_windows 1 100 || {
        echo "screenshot: a selector's list did not close" >&2
        exit 1
    }
}
choose 126 2 # root: /dev/nvme0n1p3
choose 168 2 # /boot: /dev/nvme0n1p2
choose 210 1 # EFI: /dev/nvme0n1p1
xdotool mousemove 0 0
sleep 0.3

eval "$(xdotool getwindowgeometry --shell "$window")"
mkdir -p "$(dirname "$output")"
# shellcheck disable=SC2153 # WIDTH, HEIGHT, X and Y come from the eval above
import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage -strip "$work/shot.png"
mv "$work/shot.png" "$output"
echo "screenshot: wrote $output (${WIDTH}x${HEIGHT})"
