#!/bin/sh
# Installs what building and running (and, with "test", testing) Loadmend
# needs, with apt-get on Debian and pacman on Arch. Runs as root, or through
# sudo.
set -eu

want=${1:-build}
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if command -v apt-get >/dev/null 2>&1; then
    pkgs="build-essential cmake pkg-config libgtk-3-dev"
    # What the running program draws with and calls: the icons of the spinner
    # and the selector arrows (SVG, so the SVG loader), the programs of the
    # repair, and xhost and pkexec for the launcher.
    pkgs="$pkgs adwaita-icon-theme librsvg2-common
          util-linux mount coreutils findutils sed grep libarchive-tools
          grub2-common grub-pc-bin grub-efi-amd64-bin efibootmgr pacman-package-manager
          x11-xserver-utils pkexec"
    if [ "$want" = test ]; then
        pkgs="$pkgs googletest libgtest-dev xvfb xauth xdotool x11-utils imagemagick
              clang libclang-rt-14-dev shellcheck busybox-static dash
              fdisk e2fsprogs btrfs-progs dosfstools fusefat kmod qemu-system-x86
              desktop-file-utils appstream libxml2-utils polkitd groff-base man-db
              cpio zstd xz-utils lz4 lzop bzip2
              makepkg gnupg mtools ovmf systemd-boot dracut-core
              xfsprogs ntfs-3g cryptsetup-bin"
    fi
    missing=""
    for p in $pkgs; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
        # shellcheck disable=SC2086
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
    fi
elif command -v pacman >/dev/null 2>&1; then
    pkgs="base-devel cmake pkgconf gtk3
          adwaita-icon-theme librsvg util-linux coreutils findutils sed grep libarchive
          grub efibootmgr pacman xorg-xhost polkit"
    if [ "$want" = test ]; then
        pkgs="$pkgs gtest xorg-server-xvfb xorg-xauth xdotool xorg-xwininfo imagemagick
              clang shellcheck busybox dash e2fsprogs btrfs-progs dosfstools
              qemu-system-x86 desktop-file-utils appstream libxml2 groff man-db
              cpio zstd xz lz4 lzop bzip2 mtools edk2-ovmf dracut
              xfsprogs ntfs-3g cryptsetup"
    fi
    # shellcheck disable=SC2086
    as_root pacman -S --needed --noconfirm $pkgs
else
    echo "install-deps: neither apt-get nor pacman found; install GTK 3 and CMake (and GoogleTest for the tests) yourself" >&2
    exit 1
fi
