#!/bin/sh
# Builds, installs and breaks the disk image of the end-to-end boot test: an
# installed system of the kind Loadmend repairs (mkinitcpio presets, pacman
# cache, GRUB), made only from Debian packages that are downloaded once into a
# cache and unpacked, never installed.
#
#   image.sh build LAYOUT DIR     DIR/disk.img, DIR/kernel-version and
#                                 DIR/kernel-package; LAYOUT is "root" (one
#                                 ext4 partition) or "separate_boot" (root on
#                                 p1, an ext4 /boot on p2)
#   image.sh install DISK ROOT [BOOT]
#                                 GRUB's boot code and grub.cfg, as the system's
#                                 own installer left them (needs a private /mnt)
#   image.sh break [--empty-kernel|--no-kernel] DISK ROOT [BOOT]
#                                 deletes kernel, initramfs images and grub.cfg,
#                                 zeroes GRUB's boot code and the post-MBR gap;
#                                 --no-kernel also empties the package cache and
#                                 the kernel's module tree, so nothing can
#                                 bring it back;
#                                 --empty-kernel leaves /boot/vmlinuz-linux as
#                                 a 0-byte file instead of deleting it
#
# Exit status 77: the packages can be neither found in the cache nor fetched.
# LOADMEND_TEST_CACHE overrides the cache, /var/cache/loadmend-tests.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cache=${LOADMEND_TEST_CACHE:-/var/cache/loadmend-tests}
export LC_ALL=C

# The target's libraries are what its dash, gettext and GRUB tools link to.
TARGET_DEBS="libc6 dash busybox-static grub-common gettext-base libdevmapper1.02.1
             libselinux1 libudev1 libpcre2-8-0 liblzma5"
# Applets that would shadow tools grub-mkconfig probes for by name.
SKIP_APPLETS="sh dpkg dpkg-deb rpm rpm2cpio"

say() { printf 'image.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
skip() { say "$*"; exit 77; }

cached_deb() { # newest cached .deb of package $1, or nothing
    # shellcheck disable=SC2012
    ls "$cache/debs/$1"_*.deb 2>/dev/null | sort -V | tail -n 1
}

kernel_package() { # the versioned image package that linux-image-amd64 pulls in
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}

fetch() { # downloads the listed packages into the cache
    # beside it first, so an interrupted download never passes for a package
    dl=$(mktemp -d "$cache/download.XXXXXX") || return 1
    if (cd "$dl" && apt-get download -q "$@" >/dev/null 2>&1); then
        mv "$dl"/*.deb "$cache/debs/" && rm -rf "$dl"
        return 0
    fi
    rm -rf "$dl"
    return 1
}

missing_debs() { # what the cache lacks, by package name
    missing=""
    for p in $TARGET_DEBS; do
        [ -n "$(cached_deb "$p")" ] || missing="$missing $p"
    done
    # shellcheck disable=SC2012
    if [ -z "$(ls "$cache"/debs/linux-image-[0-9]*-amd64_*.deb 2>/dev/null)" ]; then
        kpkg=$(kernel_package)
        [ -n "$kpkg" ] || return 1
        missing="$missing $kpkg"
    fi
}

ensure_debs() {
    mkdir -p "$cache/debs"
    known=yes
    missing_debs || known=no
    [ $known = yes ] && [ -z "$missing" ] && return 0
    if [ $known = yes ]; then say "downloading:$missing"; fi
    # shellcheck disable=SC2086
    if [ $known = no ] || ! fetch $missing; then
        # apt's lists may be missing or stale (a newer kernel replaced the old)
        apt-get update -q >/dev/null 2>&1 || true
        missing_debs || skip "no linux-image-*-amd64 package known to apt"
        say "downloading:$missing"
        # shellcheck disable=SC2086
        fetch $missing || skip "cannot download:$missing"
    fi
}

# Kernel image and version, unpacked once per kernel package.
ensure_kernel() {
    # shellcheck disable=SC2012
    kdeb=$(ls "$cache"/debs/linux-image-[0-9]*-amd64_*.deb | sort -V | tail -n 1)
    kver=$(basename "$kdeb" | sed 's/^linux-image-\([^_]*\)_.*/\1/')
    kdir="$cache/kernel/$kver"
    [ -s "$kdir/vmlinuz" ] && return 0
    rm -rf "$kdir.new"
    mkdir -p "$kdir.new/x"
    dpkg-deb --fsys-tarfile "$kdeb" |
        bsdtar -xf - -C "$kdir.new/x" "./boot/vmlinuz-$kver" "./lib/modules/$kver/modules.order" \
            "./lib/modules/$kver/modules.builtin"
    mv "$kdir.new/x/boot/vmlinuz-$kver" "$kdir.new/vmlinuz"
    mv "$kdir.new/x/lib/modules/$kver" "$kdir.new/modules"
    rm -rf "$kdir.new/x" "$kdir"
    mv "$kdir.new" "$kdir"
}

unpack() { # unpack DEB into TREE, folding /bin, /sbin, /lib, /lib64 into /usr
    stage="$2.stage"
    rm -rf "$stage"
    mkdir -p "$stage"
    dpkg-deb -x "$1" "$stage"
    for d in bin sbin lib lib64; do
        if [ -d "$stage/$d" ] && [ ! -L "$stage/$d" ]; then
            mkdir -p "$stage/usr/$d"
            cp -a "$stage/$d/." "$stage/usr/$d/"
            rm -rf "${stage:?}/$d"
        fi
    done
    cp -a "$stage/." "$2/"
    rm -rf "$stage"
}

make_tree() { # the installed system, without GRUB's boot code and grub.cfg
    t=$1
    mkdir -p "$t/usr/bin" "$t/usr/sbin" "$t/usr/lib" "$t/usr/lib64"
    for d in bin sbin lib lib64; do ln -s "usr/$d" "$t/$d"; done
    for p in $TARGET_DEBS; do unpack "$(cached_deb "$p")" "$t"; done
    mkdir -p "$t/boot" "$t/dev" "$t/proc" "$t/sys" "$t/run" "$t/root" "$t/etc/mkinitcpio.d" \
        "$t/var/cache/pacman/pkg" "$t/tmp" "$t/var/tmp"
    chmod 1777 "$t/tmp" "$t/var/tmp"
    ln -sf dash "$t/usr/bin/sh"
    for a in $("$t/usr/bin/busybox" --list); do
        case " $SKIP_APPLETS " in *" $a "*) continue ;; esac
        [ -e "$t/usr/bin/$a" ] || [ -e "$t/usr/sbin/$a" ] || ln -s busybox "$t/usr/bin/$a"
    done
    install -m 0755 "$here/target/mkinitcpio" "$t/usr/bin/mkinitcpio"
    install -m 0755 "$here/target/udevadm" "$t/usr/bin/udevadm"
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$t/etc/passwd"
    printf 'root:x:0:\n' >"$t/etc/group"
    printf 'NAME="Loadmend test target"\nID=loadmendtest\n' >"$t/etc/os-release"
    cat >"$t/etc/mkinitcpio.conf" <<'EOF'
MODULES=()
BINARIES=()
FILES=()
HOOKS=(base)
COMPRESSION="gzip"
EOF
    cat >"$t/etc/mkinitcpio.d/linux.preset" <<'EOF'
# mkinitcpio preset file for the 'linux' package

ALL_config="/etc/mkinitcpio.conf"
ALL_kver="/boot/vmlinuz-linux"

PRESETS=('default' 'fallback')

default_image="/boot/initramfs-linux.img"

fallback_image="/boot/initramfs-linux-fallback.img"
fallback_options="-S autodetect"
EOF
    cat >"$t/etc/default/grub" <<'EOF'
GRUB_DEFAULT=0
GRUB_TIMEOUT=0
GRUB_DISTRIBUTOR="Loadmend test"
GRUB_CMDLINE_LINUX_DEFAULT="loglevel=4"
GRUB_CMDLINE_LINUX="console=ttyS0,115200"
GRUB_TERMINAL=serial
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB_DISABLE_OS_PROBER=true
EOF
    mkdir -p "$t/usr/lib/modules/$kver"
    cp "$kdir/modules/"* "$t/usr/lib/modules/$kver/"
    # What depmod writes for a kernel none of whose modules are unpacked.
    : >"$t/usr/lib/modules/$kver/modules.dep"
    install -m 0644 "$kdir/vmlinuz" "$t/boot/vmlinuz-linux"
    chroot "$t" /bin/sh -c 'mkinitcpio -p linux' >&2
    make_package "$t" "$2"
}

# The kernel package in the target's cache, laid out the way the live
# distribution ships it ("modules": image beside its modules plus a pkgbase
# file; "boot": the older layout with the image under boot/), with the
# .PKGINFO that marks it as package linux.
make_package() {
    p="$1.pkg"
    rm -rf "$p"
    mkdir -p "$p/usr/lib/modules/$kver"
    pkgver=$(printf '%s' "$kver" | sed 's/-amd64$//; s/-/./g')
    printf 'pkgname = linux\npkgbase = linux\npkgver = %s-1\narch = x86_64\n' "$pkgver" >"$p/.PKGINFO"
    cp "$kdir/modules/"* "$p/usr/lib/modules/$kver/"
    : >"$p/usr/lib/modules/$kver/modules.dep"
    if [ "$2" = separate_boot ]; then
        mkdir -p "$p/boot"
        cp "$kdir/vmlinuz" "$p/boot/vmlinuz-linux"
    else
        cp "$kdir/vmlinuz" "$p/usr/lib/modules/$kver/vmlinuz"
        printf 'linux\n' >"$p/usr/lib/modules/$kver/pkgbase"
    fi
    pkgdir="$1/var/cache/pacman/pkg"
    package=linux-$pkgver-1-x86_64.pkg.tar.zst
    (cd "$p" && bsdtar --zstd -cf "$pkgdir/$package" .PKGINFO ./*)
    rm -rf "$p"
    # What else a real cache holds beside it: its signature, the firmware
    # package (its name sorts after the kernel's), and an older kernel
    # package whose image is no kernel, so taking it would not boot.
    printf 'not a signature\n' >"$pkgdir/linux-$pkgver-1-x86_64.pkg.tar.zst.sig"
    mkdir -p "$p/usr/lib/firmware"
    printf 'pkgname = linux-firmware\npkgver = 20230210.1-1\n' >"$p/.PKGINFO"
    printf 'firmware\n' >"$p/usr/lib/firmware/test.bin"
    (cd "$p" && bsdtar --zstd -cf "$pkgdir/linux-firmware-20230210.1-1-any.pkg.tar.zst" .PKGINFO usr)
    rm -rf "$p"
    old=5.10.0.1.arch1
    mkdir -p "$p/usr/lib/modules/5.10.0-1-old" "$p/boot"
    printf 'pkgname = linux\npkgbase = linux\npkgver = %s-1\n' "$old" >"$p/.PKGINFO"
    printf 'an old image that is no kernel\n' >"$p/usr/lib/modules/5.10.0-1-old/vmlinuz"
    printf 'linux\n' >"$p/usr/lib/modules/5.10.0-1-old/pkgbase"
    cp "$p/usr/lib/modules/5.10.0-1-old/vmlinuz" "$p/boot/vmlinuz-linux"
    (cd "$p" && bsdtar --zstd -cf "$pkgdir/linux-$old-1-x86_64.pkg.tar.zst" .PKGINFO boot usr)
    rm -rf "$p"
}

MIB=1048576
build() {
    layout=$1 out=$2
    case "$layout" in root | separate_boot) ;; *) die "unknown layout '$layout'" ;; esac
    for tool in dpkg-deb apt-get bsdtar sfdisk mke2fs flock; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    mkdir -p "$cache" "$out"
    exec 9>"$cache/.lock"
    flock 9
    ensure_debs
    ensure_kernel
    exec 9>&-
    tree="$out/tree"
    rm -rf "$tree" "$out/boot-tree" "$out/disk.img"
    mkdir -p "$tree"
    make_tree "$tree" "$layout"
    # By label, as the file systems are made below.
    printf 'LABEL=root / ext4 defaults 0 1\n' >"$tree/etc/fstab"
    if [ "$layout" = separate_boot ]; then
        printf 'LABEL=boot /boot ext4 defaults 0 2\n' >>"$tree/etc/fstab"
        mv "$tree/boot" "$out/boot-tree"
        mkdir "$tree/boot"
        printf 'label: dos\nstart=2048, size=327680, type=83\nstart=329728, size=131072, type=83, bootable\n' >"$out/table"
        truncate -s $((226 * MIB)) "$out/disk.img"
        sfdisk -q "$out/disk.img" <"$out/table"
        mke2fs -q -F -t ext4 -L root -d "$tree" -E offset=$((2048 * 512)) "$out/disk.img" 160M
        mke2fs -q -F -t ext4 -L boot -d "$out/boot-tree" -E offset=$((329728 * 512)) \
            "$out/disk.img" 64M
    else
        printf 'label: dos\nstart=2048, size=393216, type=83, bootable\n' >"$out/table"
        truncate -s $((193 * MIB)) "$out/disk.img"
        sfdisk -q "$out/disk.img" <"$out/table"
        mke2fs -q -F -t ext4 -L root -d "$tree" -E offset=$((2048 * 512)) "$out/disk.img" 192M
    fi
    rm -rf "$tree" "$out/boot-tree" "$out/table"
    printf '%s\n' "$kver" >"$out/kernel-version"
    printf '%s\n' "$package" >"$out/kernel-package"
}

# Mounts the target on /mnt/e2e_target, boot partition too; a private /mnt is
# the caller's (the test runs this in its own mount namespace).
mnt=/mnt/e2e_target
mount_target() {
    mkdir -p "$mnt"
    mount "$1" "$mnt"
    if [ -n "${2:-}" ]; then mount "$2" "$mnt/boot"; fi
}
unmount_target() {
    umount -R "$mnt" 2>/dev/null || umount -Rl "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
}

install_grub() {
    disk=$1 root=$2 boot=${3:-}
    trap unmount_target EXIT
    mount_target "$root" "$boot"
    mount -t proc proc "$mnt/proc"
    mount --rbind /sys "$mnt/sys"
    mount --rbind /dev "$mnt/dev"
    grub-install --target=i386-pc --boot-directory="$mnt/boot" "$disk"
    chroot "$mnt" sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o /boot/grub/grub.cfg'
    grep -q '^menuentry ' "$mnt/boot/grub/grub.cfg" || die "grub.cfg has no menu entry"
    unmount_target
    trap - EXIT
}

break_image() {
    empty_kernel=no no_kernel=no
    case $1 in
    --empty-kernel) empty_kernel=yes; shift ;;
    --no-kernel) no_kernel=yes; shift ;;
    esac
    disk=$1 root=$2 boot=${3:-}
    trap unmount_target EXIT
    mount_target "$root" "$boot"
    rm -f "$mnt"/boot/vmlinuz-* "$mnt"/boot/initramfs-*.img "$mnt/boot/grub/grub.cfg"
    # what an update interrupted while writing the image leaves behind
    if [ $empty_kernel = yes ]; then : >"$mnt/boot/vmlinuz-linux"; fi
    if [ $no_kernel = yes ]; then rm -rf "$mnt"/var/cache/pacman/pkg/* "$mnt"/usr/lib/modules/*; fi
    unmount_target
    trap - EXIT
    # boot code before the partition table, then the gap up to the first partition
    dd if=/dev/zero of="$disk" bs=440 count=1 conv=notrunc,fsync status=none
    dd if=/dev/zero of="$disk" bs=512 seek=1 count=2047 conv=notrunc,fsync status=none
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
build) [ $# -eq 2 ] || die "usage: image.sh build LAYOUT DIR"; build "$@" ;;
install) [ $# -ge 2 ] || die "usage: image.sh install DISK ROOT [BOOT]"; install_grub "$@" ;;
break)
    n=$#
    case ${1:-} in --empty-kernel | --no-kernel) n=$((n - 1)) ;; esac
    [ $n -ge 2 ] || die "usage: image.sh break [--empty-kernel|--no-kernel] DISK ROOT [BOOT]"
    break_image "$@"
    ;;
*) die "usage: image.sh build|install|break ..." ;;
esac
