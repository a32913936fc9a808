#!/bin/sh
# Builds, installs and breaks the disk image of the end-to-end boot test: an
# installed system of the kind Loadmend repairs, made only from Debian
# packages that are downloaded once into a cache and unpacked, never
# installed (bootctl and systemd-boot's EFI image, pacman and makepkg are the
# live system's own, from Debian's packages).
#
#   image.sh build LAYOUT DIR     DIR/disk.img, DIR/kernel-version,
#                                 DIR/kernel-package and DIR/token (what the
#                                 initramfs prints once it has mounted the
#                                 right root)
#   image.sh install LAYOUT DISK  the boot loader as the system's own
#                                 installer left it (needs a private /mnt)
#   image.sh top LAYOUT DISK      lists the top level of a btrfs root, one
#                                 name a line (needs a private /mnt)
#   image.sh break [--empty-kernel|--no-kernel] [--empty-esp]
#                  [--no-kernel-install] LAYOUT DISK
#                                 deletes kernel, initramfs images, grub.cfg
#                                 or the loader entries, and the boot code:
#                                 on BIOS disks GRUB's boot code and the
#                                 post-MBR gap, on UEFI disks the ESP's
#                                 loaders and its fallback EFI/BOOT/BOOTX64.EFI;
#                                 --no-kernel also empties the package cache and
#                                 the kernel's module tree, so nothing can
#                                 bring it back;
#                                 --empty-kernel leaves /boot/vmlinuz-linux as
#                                 a 0-byte file instead of deleting it;
#                                 --empty-esp also deletes the machine-id's
#                                 directory on the ESP, as an emptied ESP
#                                 lacks it; --no-kernel-install deletes the
#                                 target's kernel-install
#
# Layouts (partitions of DISK as pN):
#   root                      MBR, p1 ext4 /, GRUB for BIOS
#   separate_boot             MBR, p1 ext4 /, p2 ext4 /boot (fstab by LABEL)
#   separate_boot_root_only   the same, fstab by UUID
#   btrfs_bios                MBR, p1 btrfs: @ is /, @pkg the package cache,
#                             @snapshots with a read-only snapshot of @
#   uefi_esp_boot             GPT, p1 the ESP at /boot (kernels on it), p2 ext4 /
#   uefi_btrfs_esp_boot_efi   GPT, p1 the ESP at /boot/efi, p2 btrfs @ and @home
#   archinstall_sdboot        GPT, p1 the ESP at /boot, p2 ext4 /, systemd-boot
#                             with loader/entries/*_linux.conf, mkinitcpio
#   endeavour_sdboot          GPT, p1 the ESP at /efi, p2 ext4 /, systemd-boot
#                             with kernel-install's entries, dracut
#   archinstall_uki           GPT, p1 the ESP at /boot, p2 ext4 /, systemd-boot
#                             with no loader entries: mkinitcpio's presets make
#                             unified kernel images in EFI/Linux
#   pacman_restore            as root, the kernel a package of the real
#                             makepkg installed by the real pacman, a file://
#                             repository inside the target
#   pacman_cut_short          the same, broken as an upgrade cut short leaves
#                             it: a stale lock, pacman.log without
#                             "transaction completed", the kernel image and
#                             the user's library empty, the user's program
#                             cut to half, the images gone
#
# Every layout boots into its own /sbin/init, which runs the user's program
# e2e-hello (package e2e-hello) linked against libe2e.so.1 (package libe2e),
# both built with the real makepkg; only that program prints the marker.
# The pacman layouts install them with the real pacman, the others unpack
# them.
#
# Exit status 77: the packages can be neither found in the cache nor fetched.
# LOADMEND_TEST_CACHE overrides the cache, /var/cache/loadmend-tests.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cache=${LOADMEND_TEST_CACHE:-/var/cache/loadmend-tests}
export LC_ALL=C
# fusefat leaves the FAT's clean-shutdown bits in a state mtools refuses
export MTOOLS_SKIP_CHECK=1

# The target's libraries are what its dash, gettext and GRUB tools link to.
TARGET_DEBS="libc6 dash busybox-static grub-common gettext-base libdevmapper1.02.1
             libselinux1 libudev1 libpcre2-8-0 liblzma5"
# Applets that would shadow tools grub-mkconfig probes for by name.
SKIP_APPLETS="sh dpkg dpkg-deb rpm rpm2cpio"
# What the initramfs needs to mount a virtio disk with ext4 or btrfs.
BOOT_MODULES="virtio_pci virtio_blk crc32c_generic ext4 btrfs"
# Fixed, so a layout's files name it before the disk exists.
MACHINE_ID=4c6f61646d656e64e2e0000000000001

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

# Kernel image, version and the modules of BOOT_MODULES with what they need
# (and a modules.dep for just those), unpacked once per kernel package.
ensure_kernel() {
    # shellcheck disable=SC2012
    kdeb=$(ls "$cache"/debs/linux-image-[0-9]*-amd64_*.deb | sort -V | tail -n 1)
    kver=$(basename "$kdeb" | sed 's/^linux-image-\([^_]*\)_.*/\1/')
    kdir="$cache/boot-kernel/$kver"
    [ -s "$kdir/vmlinuz" ] && [ -s "$kdir/modules/modules.dep" ] && return 0
    rm -rf "$kdir.new"
    mkdir -p "$kdir.new/x" "$kdir.new/sub/lib/modules/$kver"
    m="./lib/modules/$kver"
    dpkg-deb --fsys-tarfile "$kdeb" |
        bsdtar -xf - -C "$kdir.new/x" "./boot/vmlinuz-$kver" "$m/modules.order" \
            "$m/modules.builtin" "$m/modules.builtin.modinfo" "$m/kernel/fs" "$m/kernel/lib" \
            "$m/kernel/crypto" "$m/kernel/arch/x86/crypto" "$m/kernel/drivers/virtio" \
            "$m/kernel/drivers/block"
    depmod -b "$kdir.new/x" "$kver"
    for mod in $BOOT_MODULES; do
        modprobe -d "$kdir.new/x" -S "$kver" --show-depends "$mod" | sed -n 's/^insmod \([^ ]*\).*/\1/p'
    done | sort -u | while read -r ko; do
        rel=${ko#"$kdir.new/x/lib/modules/$kver/"}
        mkdir -p "$(dirname "$kdir.new/sub/lib/modules/$kver/$rel")"
        cp "$ko" "$kdir.new/sub/lib/modules/$kver/$rel"
    done
    cp "$kdir.new/x/lib/modules/$kver"/modules.order "$kdir.new/x/lib/modules/$kver"/modules.builtin* \
        "$kdir.new/sub/lib/modules/$kver/"
    depmod -b "$kdir.new/sub" "$kver"
    [ -s "$kdir.new/sub/lib/modules/$kver/modules.dep" ] || die "depmod wrote no modules.dep"
    mv "$kdir.new/x/boot/vmlinuz-$kver" "$kdir.new/vmlinuz"
    mv "$kdir.new/sub/lib/modules/$kver" "$kdir.new/modules"
    rm -rf "$kdir.new/x" "$kdir.new/sub" "$kdir"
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

# A live program into the target, with the libraries it links to that the
# target lacks.
copy_program() { # PROGRAM TREE
    mkdir -p "$2$(dirname "$1")"
    cp -L "$1" "$2$1"
    ldd "$1" | sed -n 's#^[^/]*\(/[^ ]*\) (0x.*#\1#p' | while read -r lib; do
        real=$(readlink -f "$lib")
        case "$lib" in /lib/* | /lib64/*) lib=/usr$lib ;; esac
        [ -e "$2$lib" ] && continue
        mkdir -p "$2$(dirname "$lib")"
        cp -L "$real" "$2$lib"
    done
}

# The installed system, without its boot loader. The generator and where the
# kernel lives depend on the layout.
make_tree() {
    t=$1 layout=$2
    mkdir -p "$t/usr/bin" "$t/usr/sbin" "$t/usr/lib" "$t/usr/lib64"
    for d in bin sbin lib lib64; do ln -s "usr/$d" "$t/$d"; done
    for p in $TARGET_DEBS; do unpack "$(cached_deb "$p")" "$t"; done
    mkdir -p "$t/boot" "$t/dev" "$t/proc" "$t/sys" "$t/run" "$t/root" "$t/var/cache/pacman/pkg" \
        "$t/tmp" "$t/var/tmp" "$t/home"
    chmod 1777 "$t/tmp" "$t/var/tmp"
    ln -sf dash "$t/usr/bin/sh"
    ln -sf ../proc/self/mounts "$t/etc/mtab"
    for a in $("$t/usr/bin/busybox" --list); do
        case " $SKIP_APPLETS " in *" $a "*) continue ;; esac
        [ -e "$t/usr/bin/$a" ] || [ -e "$t/usr/sbin/$a" ] || ln -s busybox "$t/usr/bin/$a"
    done
    mkdir -p "$t/usr/lib/loadmend-e2e"
    install -m 0755 "$here/target/mkinitramfs" "$t/usr/lib/loadmend-e2e/mkinitramfs"
    install -m 0755 "$here/target/udevadm" "$t/usr/bin/udevadm"
    install -m 0755 "$here/target/init" "$t/usr/sbin/init"
    case "$layout" in
    pacman_*) ;;
    *)
        for f in $user_packages; do
            bsdtar -xf "$f" -C "$t" --exclude '.*'
        done
        ;;
    esac
    printf 'root:x:0:0:root:/root:/bin/sh\n' >"$t/etc/passwd"
    printf 'root:x:0:\n' >"$t/etc/group"
    printf 'NAME="Loadmend test target"\nID=loadmendtest\n' >"$t/etc/os-release"
    printf '%s\n' "$token" >"$t/etc/loadmend-e2e-token"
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
    cp -a "$kdir/modules/." "$t/usr/lib/modules/$kver/"
    case "$layout" in
    endeavour_sdboot)
        # kernel-install systems keep the image beside its modules only
        install -m 0644 "$kdir/vmlinuz" "$t/usr/lib/modules/$kver/vmlinuz"
        printf 'linux\n' >"$t/usr/lib/modules/$kver/pkgbase"
        install -m 0755 "$here/target/dracut" "$t/usr/bin/dracut"
        install -m 0755 "$here/target/kernel-install" "$t/usr/bin/kernel-install"
        mkdir -p "$t/etc/kernel" "$t/etc/dracut.conf.d" "$t/efi"
        printf 'layout=bls\ninitrd_generator=dracut\n' >"$t/etc/kernel/install.conf"
        printf 'hostonly="no"\n' >"$t/etc/dracut.conf.d/loadmend-e2e.conf"
        ;;
    *)
        install -m 0755 "$here/target/mkinitcpio" "$t/usr/bin/mkinitcpio"
        mkdir -p "$t/etc/mkinitcpio.d"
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
        install -m 0644 "$kdir/vmlinuz" "$t/boot/vmlinuz-linux"
        ;;
    esac
    case "$layout" in
    archinstall_sdboot | endeavour_sdboot | archinstall_uki)
        printf '%s\n' "$MACHINE_ID" >"$t/etc/machine-id"
        copy_program /usr/bin/bootctl "$t"
        mkdir -p "$t/usr/lib/systemd/boot/efi"
        cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$t/usr/lib/systemd/boot/efi/"
        ;;
    esac
    if [ "$layout" = archinstall_uki ]; then
        # what mkinitcpio puts unified kernel images together with
        copy_program /usr/bin/objcopy "$t"
        copy_program /usr/bin/objdump "$t"
        cp /usr/lib/systemd/boot/efi/linuxx64.efi.stub "$t/usr/lib/systemd/boot/efi/"
        # archinstall's presets: the image lines commented out
        cat >"$t/etc/mkinitcpio.d/linux.preset" <<'EOF'
# mkinitcpio preset file for the 'linux' package

#ALL_config="/etc/mkinitcpio.conf"
ALL_kver="/boot/vmlinuz-linux"

PRESETS=('default' 'fallback')

#default_config="/etc/mkinitcpio.conf"
#default_image="/boot/initramfs-linux.img"
default_uki="/boot/EFI/Linux/arch-linux.efi"
default_options="--splash=/usr/share/systemd/bootctl/splash-arch.bmp"

#fallback_config="/etc/mkinitcpio.conf"
#fallback_image="/boot/initramfs-linux-fallback.img"
fallback_uki="/boot/EFI/Linux/arch-linux-fallback.efi"
fallback_options="-S autodetect"
EOF
        # systemd-boot shows a UKI only with a name and a version
        printf 'NAME="Arch Linux"\nPRETTY_NAME="Arch Linux"\nID=arch\nBUILD_ID=rolling\n' \
            >"$t/etc/os-release"
        mkdir -p "$t/boot/EFI/Linux"
    fi
}

# The kernel package in the target's cache, laid out the way the live
# distribution ships it ("modules": image beside its modules plus a pkgbase
# file; "boot": the older layout with the image under boot/), with the
# .PKGINFO that marks it as package linux.
make_package() {
    p="$1.pkg"
    rm -rf "$p"
    mkdir -p "$p/usr/lib/modules/$kver"
    printf 'pkgname = linux\npkgbase = linux\npkgver = %s-1\narch = x86_64\n' "$pkgver" >"$p/.PKGINFO"
    cp -a "$kdir/modules/." "$p/usr/lib/modules/$kver/"
    if [ "$2" = separate_boot ]; then
        mkdir -p "$p/boot"
        cp "$kdir/vmlinuz" "$p/boot/vmlinuz-linux"
    else
        cp "$kdir/vmlinuz" "$p/usr/lib/modules/$kver/vmlinuz"
        printf 'linux\n' >"$p/usr/lib/modules/$kver/pkgbase"
    fi
    pkgdir="$1/var/cache/pacman/pkg"
    (cd "$p" && bsdtar --zstd -cf "$pkgdir/$package" .PKGINFO ./*)
    rm -rf "$p"
    # What else a real cache holds beside it: its signature, the firmware
    # package (its name sorts after the kernel's), and an older kernel
    # package whose image is no kernel, so taking it would not boot.
    printf 'not a signature\n' >"$pkgdir/$package.sig"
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

# The user's program and its library as two packages of the real makepkg
# (libe2e and e2e-hello), built into DIR/user-packages; user_packages names
# their files, the library first.
make_user_packages() {
    w=$(mktemp -d /tmp/lm-e2e-user.XXXXXX)
    mkdir -p "$w/src" "$w/out"
    cc -O2 -shared -fPIC -Wl,-soname,libe2e.so.1 -o "$w/src/libe2e.so.1" "$here/target/libe2e.c" ||
        die "cannot build libe2e"
    cc -O2 -o "$w/src/e2e-hello" "$here/target/e2e-hello.c" -L"$w/src" -l:libe2e.so.1 ||
        die "cannot build e2e-hello"
    for name in libe2e e2e-hello; do
        mkdir -p "$w/$name"
        if [ $name = libe2e ]; then
            body="install -Dm0755 '$w/src/libe2e.so.1' \"\$pkgdir/usr/lib/libe2e.so.1\""
            depends=""
        else
            body="install -Dm0755 '$w/src/e2e-hello' \"\$pkgdir/usr/bin/e2e-hello\""
            depends="libe2e"
        fi
        cat >"$w/$name/PKGBUILD" <<EOF
pkgname=$name
pkgver=1.0
pkgrel=1
pkgdesc='A user program of the boot test'
arch=(x86_64)
license=(GPL2)
depends=($depends)
options=(!strip !debug)
package() {
    $body
}
EOF
    done
    chmod -R a+rX "$w"
    chown -R 65534:65534 "$w"
    for name in libe2e e2e-hello; do
        (cd "$w/$name" && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$w" \
            PKGDEST="$w/out" SRCDEST="$w" BUILDDIR="$w/build" PKGEXT=.pkg.tar.zst \
            makepkg --nodeps --noconfirm >&2) || die "makepkg failed for $name"
    done
    rm -rf "$1/user-packages"
    mkdir -p "$1/user-packages"
    cp "$w"/out/*.pkg.tar.zst "$1/user-packages/"
    rm -rf "$w"
    user_packages="$1/user-packages/libe2e-1.0-1-x86_64.pkg.tar.zst $1/user-packages/e2e-hello-1.0-1-x86_64.pkg.tar.zst"
    for f in $user_packages; do [ -s "$f" ] || die "makepkg left no $f"; done
}

# The kernel as a package of the real makepkg, installed with the real
# pacman as the system's own update left it: a local database that knows it,
# the package in the cache and in a file:// repository inside the target,
# upstream's pacman.conf, and the hook that copies the image to /boot.
make_pacman_package() {
    t=$1
    w=$(mktemp -d /tmp/lm-e2e-makepkg.XXXXXX)
    mkdir -p "$w/src" "$w/out"
    cp "$kdir/vmlinuz" "$w/src/vmlinuz"
    cp -a "$kdir/modules" "$w/src/modules"
    cat >"$w/PKGBUILD" <<EOF
pkgname=linux
pkgver=$pkgver
pkgrel=1
pkgdesc='The Linux kernel and modules (boot test)'
arch=(x86_64)
license=(GPL2)
options=(!strip !debug)
package() {
    install -d "\$pkgdir/usr/lib/modules/$kver"
    cp -a "$w/src/modules/." "\$pkgdir/usr/lib/modules/$kver/"
    install -m 0644 "$w/src/vmlinuz" "\$pkgdir/usr/lib/modules/$kver/vmlinuz"
    echo linux >"\$pkgdir/usr/lib/modules/$kver/pkgbase"
}
EOF
    chmod -R a+rX "$w"
    chown -R 65534:65534 "$w"
    (cd "$w" && setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$w" \
        PKGDEST="$w/out" SRCDEST="$w" BUILDDIR="$w/build" PKGEXT=.pkg.tar.zst \
        makepkg --nodeps --noconfirm --skipinteg >&2) || die "makepkg failed"
    built=$(ls "$w"/out/linux-*.pkg.tar.zst)
    package=$(basename "$built")
    mkdir -p "$t/repo" "$t/var/lib/pacman/sync" "$t/var/log" "$t/usr/share/libalpm/hooks" \
        "$t/usr/share/libalpm/scripts"
    # shellcheck disable=SC2086
    cp "$built" $user_packages "$t/var/cache/pacman/pkg/"
    # shellcheck disable=SC2086
    cp "$built" $user_packages "$t/repo/"
    repo-add -q "$t/repo/core.db.tar.gz" "$t/repo/$package" "$t"/repo/libe2e-*.pkg.tar.zst \
        "$t"/repo/e2e-hello-*.pkg.tar.zst >&2
    cp "$t/repo/core.db.tar.gz" "$t/var/lib/pacman/sync/core.db"
    cat >"$t/etc/pacman.conf" <<'EOF'
[options]
HoldPkg     = pacman glibc
Architecture = auto
CheckSpace
SigLevel    = Required DatabaseOptional
LocalFileSigLevel = Optional

[core]
SigLevel = Optional TrustAll
Server = file:///repo
EOF
    cat >"$t/usr/share/libalpm/hooks/90-mkinitcpio-install.hook" <<'EOF'
[Trigger]
Type = Path
Operation = Install
Operation = Upgrade
Target = usr/lib/modules/*/vmlinuz

[Action]
Description = Updating linux initcpios...
When = PostTransaction
Exec = /usr/share/libalpm/scripts/mkinitcpio-install
NeedsTargets
EOF
    cat >"$t/usr/share/libalpm/scripts/mkinitcpio-install" <<'EOF'
#!/bin/sh
# the image to /boot under its package base's name, then its initramfs
while read -r line; do
    dir=/${line%/vmlinuz}
    read -r base <"$dir/pkgbase" || exit 1
    cp "/$line" "/boot/vmlinuz-$base" || exit 1
    mkinitcpio -p "$base" || exit 1
done
EOF
    chmod 755 "$t/usr/share/libalpm/scripts/mkinitcpio-install"
    # the package's files are its own, not the tree's
    rm -rf "${t:?}/usr/lib/modules/$kver"
    # Installed as the system's own pacman would, in a namespace of our own:
    # pacman chroots into the target, needs its /proc (CheckSpace reads
    # /etc/mtab) and a mount point at its root.
    unshare -m --propagation private sh -c '
        set -e
        mount --bind "$1" "$1"
        mount -t proc proc "$1/proc"
        mount --rbind /dev "$1/dev"
        root=$1
        shift
        pacman --sysroot "$root" -U --noconfirm "$@"' sh "$t" "/var/cache/pacman/pkg/$package" \
        /var/cache/pacman/pkg/libe2e-1.0-1-x86_64.pkg.tar.zst \
        /var/cache/pacman/pkg/e2e-hello-1.0-1-x86_64.pkg.tar.zst >&2 ||
        die "pacman could not install $package and the user's packages"
    rm -rf "$w"
    [ -s "$t/boot/vmlinuz-linux" ] || die "the package's hook left no /boot/vmlinuz-linux"
}

# Partition tables, in 512-byte sectors. The ESP comes first on GPT disks.
MIB=1048576
ESP_START=2048 ESP_SIZE=131072
table() { # LAYOUT: sfdisk's input, and the disk's size in sectors in $sectors
    case "$1" in
    separate_boot | separate_boot_root_only)
        printf 'label: dos\nstart=2048, size=327680, type=83\nstart=329728, size=131072, type=83, bootable\n'
        sectors=$((226 * 2048))
        ;;
    btrfs_bios)
        printf 'label: dos\nstart=2048, size=524288, type=83, bootable\n'
        sectors=$((257 * 2048))
        ;;
    uefi_esp_boot | archinstall_sdboot | endeavour_sdboot | archinstall_uki)
        printf 'label: gpt\nstart=%s, size=%s, type=U\nstart=133120, size=393216, type=L, uuid=%s\n' \
            $ESP_START $ESP_SIZE "$root_partuuid"
        sectors=$((258 * 2048))
        ;;
    uefi_btrfs_esp_boot_efi)
        printf 'label: gpt\nstart=%s, size=%s, type=U\nstart=133120, size=524288, type=L\n' \
            $ESP_START $ESP_SIZE
        sectors=$((322 * 2048))
        ;;
    *)
        printf 'label: dos\nstart=2048, size=393216, type=83, bootable\n'
        sectors=$((193 * 2048))
        ;;
    esac
}

# The ESP as a file system image, filled with mtools from DIR.
make_esp() { # IMAGE DIR
    truncate -s $((ESP_SIZE * 512)) "$1"
    mkfs.vfat -F 16 -n ESP -i "$esp_id" "$1" >/dev/null
    if [ -n "$(ls -A "$2")" ]; then
        for f in "$2"/*; do mcopy -s -i "$1" "$f" ::/; done
    fi
}

# A btrfs file system with the system in @, the package cache in a subvolume
# of its own (CACHE, holding what the tree had at CACHE_DIR), @home, and
# @snapshots with a read-only snapshot of @ made before the token was
# written, so a repair that boots the snapshot shows no token.
make_btrfs() { # IMAGE SIZE_MIB TREE CACHE CACHE_DIR
    truncate -s $(($2 * MIB)) "$1"
    mkfs.btrfs -q -f -L "$root_label" -U "$root_uuid" "$1"
    unshare -m --propagation private sh -c '
        set -e
        img=$1 tree=$2 cache=$3 cache_dir=$4 m=$(mktemp -d)
        mount -o loop "$img" "$m"
        for v in @ "$cache" @home @snapshots; do btrfs -q subvolume create "$m/$v"; done
        cp -a "$tree/." "$m/@/"
        mv "$m/@/$cache_dir/"* "$m/$cache/"
        mkdir -p "$m/@/.snapshots"
        mv "$m/@/etc/loadmend-e2e-token" "$m/token"
        btrfs -q subvolume snapshot -r "$m/@" "$m/@snapshots/1"
        mv "$m/token" "$m/@/etc/loadmend-e2e-token"
        umount "$m"
        rmdir "$m"' sh "$1" "$3" "$4" "$5"
}

# The loader entries and EFI images of systemd-boot, as its installer left
# them, in the ESP's tree DIR.
sdboot_files() { # DIR
    mkdir -p "$1/EFI/systemd" "$1/EFI/BOOT" "$1/loader/entries"
    cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$1/EFI/systemd/systemd-bootx64.efi"
    cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "$1/EFI/BOOT/BOOTX64.EFI"
    printf 'timeout 0\nconsole-mode keep\n' >"$1/loader/loader.conf"
}

build() {
    layout=$1 out=$2
    case "$layout" in
    root | separate_boot | separate_boot_root_only | btrfs_bios | uefi_esp_boot | \
        uefi_btrfs_esp_boot_efi | archinstall_sdboot | endeavour_sdboot | pacman_restore | \
        archinstall_uki) ;;
        pacman_cut_short) ;;
    *) die "unknown layout '$layout'" ;;
    esac
    for tool in dpkg-deb apt-get bsdtar sfdisk mke2fs flock depmod modprobe; do
        command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
    done
    mkdir -p "$cache" "$out"
    exec 9>"$cache/.lock"
    flock 9
    ensure_debs
    ensure_kernel
    exec 9>&-
    pkgver=$(printf '%s' "$kver" | sed 's/-amd64$//; s/-/./g')
    package=linux-$pkgver-1-x86_64.pkg.tar.zst
    token=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    root_uuid=$(cat /proc/sys/kernel/random/uuid)
    boot_uuid=$(cat /proc/sys/kernel/random/uuid)
    root_partuuid=$(cat /proc/sys/kernel/random/uuid)
    esp_id=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
    esp_uuid=$(printf '%s' "$esp_id" | sed 's/^\(....\)\(....\)$/\1-\2/')
    # Labels of this image only: test images side by side must not meet
    # each other's file systems through LABEL=.
    root_label=root-$(printf '%s' "$token" | cut -c1-6)
    boot_label=boot-$(printf '%s' "$token" | cut -c1-6)
    tree="$out/tree"
    rm -rf "$tree" "$out/boot-tree" "$out/disk.img" "$out"/*.part
    mkdir -p "$tree" "$out/boot-tree"
    make_user_packages "$out"
    make_tree "$tree" "$layout"
    if [ "$layout" = endeavour_sdboot ]; then
        printf 'root=UUID=%s rw console=ttyS0,115200 loglevel=4\n' "$root_uuid" \
            >"$tree/etc/kernel/cmdline"
    else
        if [ "$layout" = archinstall_uki ]; then
            mkdir -p "$tree/etc/kernel"
            printf 'root=PARTUUID=%s rw rootfstype=ext4 console=ttyS0,115200\n' \
                "$root_partuuid" >"$tree/etc/kernel/cmdline"
        fi
        chroot "$tree" /bin/sh -c 'mkinitcpio -p linux' >&2
    fi
    if [ "$layout" = pacman_restore ] || [ "$layout" = pacman_cut_short ]; then
        rm -f "$tree/boot/vmlinuz-linux" "$tree"/boot/initramfs-*.img
        make_pacman_package "$tree"
    else
        make_package "$tree" "$layout"
    fi

    # fstab as each installer writes it; the boot file systems moved out of
    # the tree into their own partitions.
    case "$layout" in
    root | pacman_restore | pacman_cut_short)
        printf 'LABEL=%s / ext4 defaults 0 1\n' "$root_label" >"$tree/etc/fstab"
        ;;
    separate_boot)
        printf 'LABEL=%s / ext4 defaults 0 1\nLABEL=%s /boot ext4 defaults 0 2\n' \
            "$root_label" "$boot_label" >"$tree/etc/fstab"
        ;;
    separate_boot_root_only)
        printf '# <file system> <dir> <type> <options> <dump> <pass>\nUUID=%s\t/\text4\trw,relatime\t0 1\nUUID=%s\t/boot\text4\trw,relatime\t0 2\n' \
            "$root_uuid" "$boot_uuid" >"$tree/etc/fstab"
        ;;
    btrfs_bios)
        printf 'UUID=%s / btrfs rw,relatime,compress=zstd:3,subvol=/@ 0 0\nUUID=%s /home btrfs rw,relatime,subvol=/@home 0 0\nUUID=%s /var/cache/pacman/pkg btrfs rw,relatime,subvol=/@pkg 0 0\nUUID=%s /.snapshots btrfs rw,relatime,subvol=/@snapshots 0 0\n' \
            "$root_uuid" "$root_uuid" "$root_uuid" "$root_uuid" >"$tree/etc/fstab"
        ;;
    uefi_esp_boot | archinstall_sdboot | archinstall_uki)
        printf 'UUID=%s / ext4 rw,relatime 0 1\nUUID=%s /boot vfat rw,relatime,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,errors=remount-ro 0 2\n' \
            "$root_uuid" "$esp_uuid" >"$tree/etc/fstab"
        ;;
    uefi_btrfs_esp_boot_efi)
        printf 'UUID=%s / btrfs subvol=/@,defaults,noatime 0 0\nUUID=%s /home btrfs subvol=/@home,defaults,noatime 0 0\nUUID=%s /var/cache btrfs subvol=/@cache,defaults,noatime 0 0\nUUID=%s /boot/efi vfat umask=0077 0 2\n' \
            "$root_uuid" "$root_uuid" "$root_uuid" "$esp_uuid" >"$tree/etc/fstab"
        mkdir -p "$tree/boot/efi"
        ;;
    endeavour_sdboot)
        printf 'UUID=%s /efi vfat fmask=0137,dmask=0027 0 2\nUUID=%s / ext4 noatime 0 1\n' \
            "$esp_uuid" "$root_uuid" >"$tree/etc/fstab"
        ;;
    esac
    case "$layout" in
    separate_boot | separate_boot_root_only | uefi_esp_boot | archinstall_sdboot | archinstall_uki)
        cp -a "$tree/boot/." "$out/boot-tree/"
        rm -rf "${tree:?}/boot"
        mkdir "$tree/boot"
        ;;
    esac
    case "$layout" in
    archinstall_sdboot)
        sdboot_files "$out/boot-tree"
        for kind in linux linux-fallback; do
            image=initramfs-linux.img
            [ $kind = linux ] || image=initramfs-linux-fallback.img
            printf '# Created by: archinstall\n# Created on: 2024-05-01_10-00-00\ntitle   Arch Linux (%s)\nlinux   /vmlinuz-linux\ninitrd  /%s\noptions root=PARTUUID=%s rw rootfstype=ext4 console=ttyS0,115200\n' \
                "$kind" "$image" "$root_partuuid" >"$out/boot-tree/loader/entries/2024-05-01_10-00-00_$kind.conf"
        done
        printf 'default 2024-05-01_10-00-00_linux.conf\n' >>"$out/boot-tree/loader/loader.conf"
        ;;
    archinstall_uki)
        # no loader entries: systemd-boot finds the UKIs in EFI/Linux
        sdboot_files "$out/boot-tree"
        printf 'default arch-linux.efi\n' >>"$out/boot-tree/loader/loader.conf"
        ;;
    endeavour_sdboot)
        sdboot_files "$out/boot-tree"
        mkdir -p "$out/boot-tree/$MACHINE_ID"
        unshare -m --propagation private sh -c '
            mount --bind "$2" "$1/efi" && chroot "$1" kernel-install add "$3" "/usr/lib/modules/$3/vmlinuz"' \
            sh "$tree" "$out/boot-tree" "$kver" >&2 || die "kernel-install failed"
        ;;
    esac

    table "$layout" >"$out/table"
    truncate -s $((sectors * 512)) "$out/disk.img"
    sfdisk -q "$out/disk.img" <"$out/table"
    case "$layout" in
    separate_boot | separate_boot_root_only)
        mke2fs -q -F -t ext4 -L "$root_label" -U "$root_uuid" -d "$tree" -E offset=$((2048 * 512)) "$out/disk.img" 160M
        mke2fs -q -F -t ext4 -L "$boot_label" -U "$boot_uuid" -d "$out/boot-tree" \
            -E offset=$((329728 * 512)) "$out/disk.img" 64M
        ;;
    btrfs_bios)
        make_btrfs "$out/root.part" 256 "$tree" @pkg var/cache/pacman/pkg
        dd if="$out/root.part" of="$out/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
        ;;
    uefi_esp_boot | archinstall_sdboot | endeavour_sdboot | uefi_btrfs_esp_boot_efi | archinstall_uki)
        make_esp "$out/esp.part" "$out/boot-tree"
        dd if="$out/esp.part" of="$out/disk.img" bs=1M seek=1 conv=notrunc,sparse status=none
        if [ "$layout" = uefi_btrfs_esp_boot_efi ]; then
            make_btrfs "$out/root.part" 256 "$tree" @cache var/cache
            dd if="$out/root.part" of="$out/disk.img" bs=1M seek=65 conv=notrunc,sparse status=none
        else
            mke2fs -q -F -t ext4 -L "$root_label" -U "$root_uuid" -d "$tree" -E offset=$((133120 * 512)) \
                "$out/disk.img" 192M
        fi
        ;;
    *)
        mke2fs -q -F -t ext4 -L "$root_label" -U "$root_uuid" -d "$tree" -E offset=$((2048 * 512)) \
            "$out/disk.img" 192M
        ;;
    esac
    rm -rf "$tree" "$out/boot-tree" "$out/table" "$out"/*.part
    printf '%s\n' "$kver" >"$out/kernel-version"
    printf '%s\n' "$package" >"$out/kernel-package"
    printf '%s\n' "$token" >"$out/token"
}

# Where each layout keeps its file systems: ROOT (and BOOT, ESP and where
# the ESP is mounted) from the layout and the disk.
parts() { # LAYOUT DISK
    root=$2p1 boot="" esp="" esp_at="" btrfs=no uefi=no
    case "$1" in
    separate_boot | separate_boot_root_only) boot=$2p2 ;;
    btrfs_bios) btrfs=yes ;;
    uefi_esp_boot | archinstall_sdboot | archinstall_uki) root=$2p2 esp=$2p1 esp_at=boot uefi=yes ;;
    endeavour_sdboot) root=$2p2 esp=$2p1 esp_at=efi uefi=yes ;;
    uefi_btrfs_esp_boot_efi) root=$2p2 esp=$2p1 esp_at=boot/efi uefi=yes btrfs=yes ;;
    esac
}

# Mounts the target on /mnt/e2e_target as its fstab would, the ESP through
# FUSE (the kernel here has no vfat); a private /mnt is the caller's (the test
# runs this in its own mount namespace).
mnt=/mnt/e2e_target
mount_target() {
    mkdir -p "$mnt"
    if [ $btrfs = yes ]; then mount -o subvol=@ "$root" "$mnt"; else mount "$root" "$mnt"; fi
    if [ -n "$boot" ]; then mount "$boot" "$mnt/boot"; fi
    if [ -n "$esp" ]; then
        mkdir -p "$mnt/$esp_at"
        fusefat -o "rw+,fsname=$esp,subtype=vfat" "$esp" "$mnt/$esp_at"
    fi
}
unmount_target() {
    umount -R "$mnt" 2>/dev/null || umount -Rl "$mnt" 2>/dev/null || true
    rmdir "$mnt" 2>/dev/null || true
    # fusefat writes back when it exits
    for _ in $(seq 1 50); do
        pgrep -f "fusefat .*$esp" >/dev/null 2>&1 || break
        sleep 0.1
    done
}

install_loader() {
    layout=$1 disk=$2
    parts "$@"
    # systemd-boot's files were written with the ESP
    case "$layout" in archinstall_sdboot | endeavour_sdboot | archinstall_uki) return 0 ;; esac
    trap unmount_target EXIT
    mount_target
    mount -t proc proc "$mnt/proc"
    mount --rbind /sys "$mnt/sys"
    mount --rbind /dev "$mnt/dev"
    if [ $uefi = yes ]; then
        grub-install --target=x86_64-efi --efi-directory="$mnt/$esp_at" \
            --boot-directory="$mnt/boot" --bootloader-id=GRUB --no-nvram
        mkdir -p "$mnt/$esp_at/EFI/BOOT"
        cp "$mnt/$esp_at/EFI/GRUB/grubx64.efi" "$mnt/$esp_at/EFI/BOOT/BOOTX64.EFI"
    else
        grub-install --target=i386-pc --boot-directory="$mnt/boot" "$disk"
    fi
    chroot "$mnt" sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o /boot/grub/grub.cfg'
    grep -q '^menuentry ' "$mnt/boot/grub/grub.cfg" || die "grub.cfg has no menu entry"
    unmount_target
    trap - EXIT
}

break_image() {
    empty_kernel=no no_kernel=no empty_esp=no no_kernel_install=no
    case $1 in
    --empty-kernel) empty_kernel=yes; shift ;;
    --no-kernel) no_kernel=yes; shift ;;
    esac
    while :; do
        case $1 in
        --empty-esp) empty_esp=yes; shift ;;
        --no-kernel-install) no_kernel_install=yes; shift ;;
        *) break ;;
        esac
    done
    layout=$1 disk=$2
    parts "$@"
    esp_was=$esp esp=""
    trap unmount_target EXIT
    mount_target
    rm -f "$mnt"/boot/vmlinuz-* "$mnt"/boot/initramfs-*.img "$mnt/boot/grub/grub.cfg"
    # what an update interrupted while writing the image leaves behind
    if [ $empty_kernel = yes ]; then : >"$mnt/boot/vmlinuz-linux"; fi
    if [ $no_kernel = yes ]; then rm -rf "$mnt"/var/cache/pacman/pkg/* "$mnt"/usr/lib/modules/*; fi
    if [ $no_kernel_install = yes ]; then rm -f "$mnt/usr/bin/kernel-install"; fi
    case "$layout" in
    endeavour_sdboot) rm -f "$mnt"/usr/lib/modules/*/vmlinuz ;;
    pacman_restore)
        # the package's files gone, its database entry and a lock left
        rm -rf "$mnt"/usr/lib/modules/*
        : >"$mnt/var/lib/pacman/db.lck"
        ;;
    pacman_cut_short)
        # what a power cut leaves of an upgrade: written, never flushed
        : >"$mnt/var/lib/pacman/db.lck"
        at=$(date -u +%Y-%m-%dT%H:%M:%S+0000)
        {
            printf "[%s] [PACMAN] Running 'pacman -Syu'\n" "$at"
            printf '[%s] [ALPM] transaction started\n' "$at"
            for p in linux libe2e e2e-hello; do
                printf '[%s] [ALPM] upgraded %s (0-1 -> %s)\n' "$at" "$p" \
                    "$(sed -n '/^%VERSION%$/{n;p;}' "$mnt"/var/lib/pacman/local/"$p"-[0-9]*/desc)"
            done
        } >>"$mnt/var/log/pacman.log"
        : >"$mnt/boot/vmlinuz-linux"
        for f in "$mnt"/usr/lib/modules/*/vmlinuz "$mnt/usr/lib/libe2e.so.1"; do : >"$f"; done
        truncate -s $(($(stat -c %s "$mnt/usr/bin/e2e-hello") / 2)) "$mnt/usr/bin/e2e-hello"
        ;;
    esac
    unmount_target
    trap - EXIT
    if [ -n "$esp_was" ]; then
        # fusefat cannot write over a file's data, so what the repair writes
        # again goes whole: GRUB's directory on an ESP that is /boot
        if [ "$esp_at" = boot ] && mdir -i "$esp_was" ::grub >/dev/null 2>&1; then
            mdeltree -i "$esp_was" ::grub
        fi
        # on the ESP: kernels, initramfs images, menus, entries and loaders
        for f in $(mdir -b -/ -i "$esp_was" ::/ 2>/dev/null | tr -d '\r'); do
            case "${f#::/}" in
            */) ;;
            vmlinuz-* | initramfs-*.img | grub/grub.cfg | loader/entries/*.conf | \
                EFI/BOOT/BOOTX64.EFI | EFI/GRUB/grubx64.efi | EFI/systemd/systemd-bootx64.efi | \
                "$MACHINE_ID"/*/*)
                mdel -i "$esp_was" "$f"
                ;;
            esac
        done
        # the machine-id's directory with everything in it
        if [ $empty_esp = yes ] && mdir -i "$esp_was" "::$MACHINE_ID" >/dev/null 2>&1; then
            mdeltree -i "$esp_was" "::$MACHINE_ID"
        fi
        # the unified kernel images and the loader's directories, whole
        if [ "$layout" = archinstall_uki ]; then
            for d in EFI/Linux EFI/systemd EFI/BOOT; do
                mdeltree -i "$esp_was" "::$d"
            done
        fi
    else
        # boot code before the partition table, then the gap up to the first partition
        dd if=/dev/zero of="$disk" bs=440 count=1 conv=notrunc,fsync status=none
        dd if=/dev/zero of="$disk" bs=512 seek=1 count=2047 conv=notrunc,fsync status=none
    fi
}

list_top_level() {
    parts "$@"
    [ $btrfs = yes ] || die "$1 has no btrfs root"
    mkdir -p /mnt/e2e_top
    mount -o ro,subvolid=5 "$root" /mnt/e2e_top
    ls -A /mnt/e2e_top
    umount /mnt/e2e_top
    rmdir /mnt/e2e_top
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case "$cmd" in
build) [ $# -eq 2 ] || die "usage: image.sh build LAYOUT DIR"; build "$@" ;;
install) [ $# -eq 2 ] || die "usage: image.sh install LAYOUT DISK"; install_loader "$@" ;;
top) [ $# -eq 2 ] || die "usage: image.sh top LAYOUT DISK"; list_top_level "$@" ;;
break)
    n=$#
    for a in "$@"; do
        case $a in --empty-kernel | --no-kernel | --empty-esp | --no-kernel-install) n=$((n - 1)) ;; esac
    done
    [ $n -eq 2 ] || die "usage: image.sh break [--empty-kernel|--no-kernel] [--empty-esp] [--no-kernel-install] LAYOUT DISK"
    break_image "$@"
    ;;
*) die "usage: image.sh build|install|top|break ..." ;;
esac
