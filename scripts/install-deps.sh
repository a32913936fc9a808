#!/bin/sh
# Installs what building (and, with "test", testing) Loadmend needs, with
# apt-get on Debian and pacman on Arch. Runs as root, or through sudo.
set -eu

want=${1:-build}
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

if command -v apt-get >/dev/null 2>&1; then
    pkgs="build-essential cmake pkg-config libgtk-3-dev"
    if [ "$want" = test ]; then
        pkgs="$pkgs googletest libgtest-dev xvfb xauth xdotool x11-utils imagemagick
              clang libclang-rt-14-dev shellcheck libarchive-tools busybox-static dash
              util-linux fdisk e2fsprogs dosfstools fusefat kmod
              grub-common grub2-common grub-pc-bin grub-efi-amd64-bin qemu-system-x86
              desktop-file-utils appstream libxml2-utils polkitd groff-base man-db x11-xserver-utils"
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
    pkgs="base-devel cmake pkgconf gtk3"
    if [ "$want" = test ]; then
        pkgs="$pkgs gtest xorg-server-xvfb xorg-xauth xdotool xorg-xwininfo imagemagick
              clang shellcheck libarchive busybox dash util-linux e2fsprogs dosfstools
              grub qemu-system-x86 desktop-file-utils appstream libxml2 polkit groff man-db xorg-xhost"
    fi
    # shellcheck disable=SC2086
    as_root pacman -S --needed --noconfirm $pkgs
else
    echo "install-deps: neither apt-get nor pacman found; install GTK 3, CMake and GoogleTest yourself" >&2
    exit 1
fi
