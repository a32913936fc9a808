#!/bin/sh
# Builds, once, the qemu guest that plays the live system in the tests that
# need what this kernel lacks (device-mapper for LUKS and LVM, real EFI
# variables): a Debian 12 root file system with the live system's programs,
# the GTK runtime of the program, qemu-guest-agent and Xvfb, packed into an
# ext4 image, and the Debian kernel with a small initramfs (virtio and ext4
# only) to start it directly with -kernel/-initrd.
#
#   guest.sh build    prints the directory holding vmlinuz, initrd.img,
#                     root.img (raw ext4, the guest's /dev/vda), cmdline,
#                     kernel-version and packages; builds it first when the
#                     cache has none for this script and this machine's apt
#                     sources
#   guest.sh key      prints the cache key alone
#
# Messages go to stderr. Exit status 77: the guest cannot be built here (not
# root, or neither mmdebstrap nor the packages can be had); the last line on
# stderr says why. LOADMEND_TEST_CACHE overrides /var/cache/loadmend-tests;
# the guest lives in its guest/ folder, under a name that changes with this
# script (and so with its package list) and with the apt sources copied in.
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive
SUITE=bookworm
# The live system: the boot loaders and tools the repair runs, what LUKS, LVM
# and EFI variables need, the program's GTK runtime under Xvfb with xdotool
# to drive it, and the agent the tests talk to.
PACKAGES="systemd-sysv udev kmod procps linux-image-amd64 initramfs-tools qemu-guest-agent
          cryptsetup lvm2 dosfstools btrfs-progs e2fsprogs fdisk mtools
          grub-efi-amd64-bin grub-pc-bin grub2-common systemd-boot efibootmgr
          util-linux mount coreutils findutils sed grep libarchive-tools
          pacman-package-manager pkexec
          xvfb xauth xdotool x11-utils x11-xserver-utils
          libgtk-3-0 adwaita-icon-theme librsvg2-common fonts-dejavu-core"
# Loaded by the initramfs to find the root; everything else loads from it.
BOOT_MODULES="virtio_pci virtio_blk crc32c_generic ext4"
CMDLINE="root=/dev/vda rw rootfstype=ext4 console=ttyS0 quiet loglevel=3 fsck.mode=skip
         systemd.show_status=false mitigations=off"
# Fixed, so systemd-firstboot has nothing to ask.
MACHINE_ID=4c6f61646d656e64e2e0000000000002
FREE_MIB=768

cache=${LOADMEND_TEST_CACHE:-/var/cache/loadmend-tests}/guest
self=$(readlink -f "$0")

say() { echo "guest.sh: $*" >&2; }
die() { say "$*"; exit 1; }
skip() { say "$*"; exit 77; }

# The host's apt files that the guest's apt gets, as the fresh-system builder
# copies them: the active sources and the local settings about fetching.
apt_files() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
             /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -q '^[[:space:]]*[^#[:space:]]' "$f" && echo "$f"
    done
    owned=$(dpkg-query -S '/etc/apt/apt.conf.d/*' 2>/dev/null | sed 's/^.*: //')
    for f in /etc/apt/apt.conf.d/*; do
        [ -f "$f" ] || continue
        printf '%s\n' "$owned" | grep -qxF "$f" && continue
        grep -q '^[^#/]*Acquire' "$f" && echo "$f"
    done
    return 0
}

# Removes a build's folder, first unmounting what an mmdebstrap killed half-way
# left mounted in its root (its /proc, /sys and /dev), never crossing into one.
clear_dir() {
    [ -e "$1" ] || return 0
    grep -F " $1/" /proc/mounts | cut -d' ' -f2 | sort -r | while read -r m; do
        umount -l "$m" || true
    done
    rm -rf --one-file-system "$1"
}

cache_key() {
    { cat "$self"; for f in $(apt_files); do echo "== $f"; cat "$f"; done; } |
        sha256sum | cut -c1-12
}

# Runs inside mmdebstrap before any package is unpacked: the small initramfs
# must be what the kernel's own postinst builds, so no large one is made.
setup_hook() {
    root=$1
    mkdir -p "$root/etc/initramfs-tools/conf.d" "$root/etc/initramfs-tools/hooks"
    printf 'MODULES=list\nRESUME=none\nCOMPRESS=zstd\n' >"$root/etc/initramfs-tools/conf.d/loadmend-guest"
    {
        # shellcheck disable=SC2016 # the hook's own words
        printf '%s\n' '#!/bin/sh' '[ "$1" = prereqs ] && exit 0' \
            '. /usr/share/initramfs-tools/hook-functions'
        for m in $BOOT_MODULES; do echo "force_load $m"; done
    } >"$root/etc/initramfs-tools/hooks/loadmend-guest"
    chmod 0755 "$root/etc/initramfs-tools/hooks/loadmend-guest"
}

# Runs inside mmdebstrap once everything is installed: a system that boots
# straight to the agent with nothing waiting on a console or a timer.
customize_hook() {
    root=$1 out=$2
    echo "$MACHINE_ID" >"$root/etc/machine-id"
    echo loadmend-guest >"$root/etc/hostname"
    printf '/dev/vda / ext4 rw,noatime 0 0\n' >"$root/etc/fstab"
    mkdir -p "$root/etc/systemd/journald.conf.d"
    printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/loadmend-guest.conf"
    for unit in systemd-firstboot.service apt-daily.timer apt-daily-upgrade.timer \
                e2scrub_all.timer e2scrub_reap.service fstrim.timer getty@tty1.service \
                systemd-timesyncd.service man-db.timer dpkg-db-backup.timer; do
        ln -sf /dev/null "$root/etc/systemd/system/$unit"
    done
    chroot "$root" passwd -d root >/dev/null
    kver=$(for k in "$root"/boot/vmlinuz-*; do echo "${k#"$root"/boot/vmlinuz-}"; done | sort -V | tail -n 1)
    if [ ! -s "$root/boot/vmlinuz-$kver" ] || [ ! -s "$root/boot/initrd.img-$kver" ]; then
        die "the kernel or its initramfs is missing"
    fi
    for m in $BOOT_MODULES; do
        chroot "$root" lsinitramfs "/boot/initrd.img-$kver" | grep -q "/$m\.ko" ||
            grep -q "/$m\.ko\$" "$root/lib/modules/$kver/modules.builtin" ||
            die "the initramfs lacks $m"
    done
    cp "$root/boot/vmlinuz-$kver" "$out/vmlinuz"
    cp "$root/boot/initrd.img-$kver" "$out/initrd.img"
    echo "$kver" >"$out/kernel-version"
    # shellcheck disable=SC2016 # dpkg-query's fields
    chroot "$root" dpkg-query -W -f '${Package} ${Version}\n' >"$out/packages"
}

build() {
    [ "$(id -u)" = 0 ] || skip "building the guest needs root"
    files=$(apt_files)
    [ -n "$files" ] || skip "found no apt sources on this machine to copy into the guest"
    case $files in *[[:blank:]]*) die "an apt file's path holds a blank: $files" ;; esac
    key=$(cache_key)
    dir=$cache/$SUITE-$key
    if [ -s "$dir/root.img" ]; then
        touch "$dir/last-used"
        echo "$dir"
        return 0
    fi
    mkdir -p "$cache" || die "cannot create $cache"
    exec 9>"$cache/.lock"
    flock -w 1800 9 || die "timed out waiting for another build in $cache"
    if [ -s "$dir/root.img" ]; then # built while we waited
        touch "$dir/last-used"
        echo "$dir"
        return 0
    fi

    for tool in mmdebstrap:mmdebstrap mkfs.ext4:e2fsprogs; do
        command -v "${tool%%:*}" >/dev/null && continue
        say "installing ${tool#*:}"
        { apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${tool#*:}" ||
          { apt-get update -q && apt-get -o DPkg::Lock::Timeout=900 install -y -q \
                --no-install-recommends "${tool#*:}"; }; } >&2 ||
            skip "cannot install ${tool#*:}, which building the guest needs"
    done

    # The host's apt files go in at their own paths, in place of the sources
    # that mmdebstrap writes itself.
    # shellcheck disable=SC2016 # mmdebstrap's $1, the new root
    set -- --setup-hook='rm -f "$1/etc/apt/sources.list" "$1"/etc/apt/sources.list.d/*'
    for d in $(for f in $files; do dirname "$f"; done | sort -u); do
        set -- "$@" --setup-hook="copy-in $(for f in $files; do
            [ "$(dirname "$f")" = "$d" ] && printf '%s ' "$f"; done)$d"
    done

    work=$cache/$SUITE-$key.new
    clear_dir "$work"
    mkdir -p "$work/out"
    start=$(date +%s)
    say "building the guest's root file system into $dir (a few minutes, once)"
    # shellcheck disable=SC2086 # the package list is one word a package
    if ! mmdebstrap --mode=root --variant=minbase --include="$(echo $PACKAGES | tr ' ' ,)" \
        --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/info/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
        "$@" \
        --setup-hook="'$self' setup-hook \"\$1\"" \
        --customize-hook="'$self' customize-hook \"\$1\" '$work/out'" \
        "$SUITE" "$work/root" >"$work/mmdebstrap.log" 2>&1; then
        tail -n 20 "$work/mmdebstrap.log" >&2
        if grep -qE 'Failed to fetch|Temporary failure resolving|Could not resolve|Unable to connect|Network is unreachable|Connection failed' \
            "$work/mmdebstrap.log"; then
            clear_dir "$work"
            skip "the guest's packages cannot be downloaded"
        fi
        clear_dir "$work"
        die "mmdebstrap failed"
    fi
    built=$(date +%s)
    mib=$(du -sm "$work/root" | cut -f1)
    mkfs.ext4 -q -F -L guest-root -d "$work/root" "$work/out/root.img" "$((mib + FREE_MIB))M" >&2 ||
        die "mkfs.ext4 -d failed"
    clear_dir "$work/root"
    # shellcheck disable=SC2086 # one line, one blank between words
    echo $CMDLINE >"$work/out/cmdline"
    chmod 0444 "$work/out/root.img"
    rm -rf "$dir"
    mv "$work/out" "$dir"
    mv "$work/mmdebstrap.log" "$dir/"
    clear_dir "$work"
    touch "$dir/last-used"
    # Guests of other versions of this script that no test used for a day.
    for old in "$cache/$SUITE"-*; do
        [ "$old" = "$dir" ] || [ ! -d "$old" ] && continue
        [ -n "$(find "$old/last-used" -mmin -1440 2>/dev/null)" ] || rm -rf "$old"
    done
    say "built in $(( $(date +%s) - start )) s (mmdebstrap $(( built - start )) s):" \
        "$(wc -l <"$dir/packages") packages, kernel $(cat "$dir/kernel-version")," \
        "$(du -sh "$dir/root.img" | cut -f1) in the image"
    echo "$dir"
}

case "${1:-}" in
    build) build ;;
    key) cache_key ;;
    setup-hook) setup_hook "$2" ;;
    customize-hook) customize_hook "$2" "$3" ;;
    *) echo "usage: guest.sh build|key" >&2; exit 2 ;;
esac
