#!/bin/sh
# Makes ROOT an installed system as pacman leaves one, from the packages of
# make-packages.sh in PKGDIR:
#   - the family's merged layout (bin, sbin, lib -> usr/...), busybox-static
#     as its shell and tools, so that pacman's hooks run chrooted;
#   - the upstream pacman.conf with CheckSpace on, and a [core] repository
#     at file:///repo inside ROOT holding the newest package of each name;
#   - a keyring that knows the packages' signing key;
#   - every package of PKGDIR in /var/cache/pacman/pkg with its .sig;
#   - kernel-hooks and the PACKAGES given (default: linux) installed with
#     the live pacman, which chroots into ROOT, in a mount namespace of its
#     own with /proc, /dev and /sys bound there for the time of the install
#     (ROOT bound onto itself when it is no mount point: CheckSpace needs one).
# Needs root, pacman, repo-add, gpg and busybox-static.
set -eu

ROOT=$1
PKGDIR=$2
shift 2
[ $# -gt 0 ] || set -- linux

busybox=$(command -v busybox)
mkdir -p "$ROOT"/usr/bin "$ROOT"/usr/lib "$ROOT"/etc/pacman.d "$ROOT"/boot "$ROOT"/tmp \
    "$ROOT"/proc "$ROOT"/sys "$ROOT"/dev "$ROOT"/run "$ROOT"/repo \
    "$ROOT"/var/lib/pacman "$ROOT"/var/cache/pacman/pkg "$ROOT"/etc/mkinitcpio.d
chmod 1777 "$ROOT/tmp"
ln -sfn usr/bin "$ROOT/bin"
ln -sfn usr/bin "$ROOT/sbin"
ln -sfn usr/lib "$ROOT/lib"
ln -sfn usr/lib "$ROOT/lib64"
cp "$busybox" "$ROOT/usr/bin/busybox"
for tool in sh cat cp mv rm ln mkdir install ls readlink sed grep touch chmod test [; do
    ln -sfn busybox "$ROOT/usr/bin/$tool"
done
ln -sfn ../proc/self/mounts "$ROOT/etc/mtab"
# pacman checks signatures with the gpg it finds inside ROOT
for tool in gpg gpgconf; do
    path=$(command -v "$tool")
    cp "$path" "$ROOT/usr/bin/$tool"
    ldd "$path" | sed -n 's#^[^/]*\(/[^ ]*\) (0x.*#\1#p' | while read -r lib; do
        mkdir -p "$ROOT$(dirname "$lib")"
        cp -L "$lib" "$ROOT$lib"
    done
done

cat >"$ROOT/etc/pacman.conf" <<'EOF'
#
# /etc/pacman.conf
#
# See the pacman.conf(5) manpage for option and repository directives

[options]
#RootDir     = /
#DBPath      = /var/lib/pacman/
#CacheDir    = /var/cache/pacman/pkg/
#LogFile     = /var/log/pacman.log
#GPGDir      = /etc/pacman.d/gnupg/
#HookDir     = /etc/pacman.d/hooks/
HoldPkg     = pacman glibc
Architecture = auto

#Color
#NoProgressBar
CheckSpace
#VerbosePkgLists
ParallelDownloads = 5

SigLevel    = Required DatabaseOptional
LocalFileSigLevel = Optional

[core]
SigLevel = Optional TrustAll
Server = file:///repo
EOF
: >"$ROOT/etc/pacman.d/mirrorlist"

# The keyring pacman reads inside ROOT
gnupg=$ROOT/etc/pacman.d/gnupg
mkdir -p "$gnupg"
chmod 700 "$gnupg"
: >"$gnupg/pubring.gpg"
gpg --batch --quiet --homedir "$gnupg" --import "$PKGDIR/key.asc" 2>/dev/null
echo "$(cat "$PKGDIR/key.id"):6:" | gpg --batch --quiet --homedir "$gnupg" --import-ownertrust 2>/dev/null
# The imports start an agent for this keyring, which would outlive the test
gpgconf --homedir "$gnupg" --kill gpg-agent 2>/dev/null || true

cp "$PKGDIR"/*.pkg.tar.zst "$PKGDIR"/*.pkg.tar.zst.sig "$ROOT/var/cache/pacman/pkg/"

# Sets newest to the newest package file of name $1 in PKGDIR, by pacman's order
newest_of() {
    newest=
    for n_file in "$PKGDIR/$1"-[0-9]*.pkg.tar.zst; do
        v=${n_file##*/"$1"-}
        v=${v%-*.pkg.tar.zst}
        if [ -z "$newest" ] || [ "$(vercmp "$v" "$newest_v")" -gt 0 ]; then
            newest=$n_file
            newest_v=$v
        fi
    done
}

# The repository holds the newest of each name, as a mirror does.
for f in "$PKGDIR"/*.pkg.tar.zst; do
    name=$(bsdtar -xOf "$f" .PKGINFO | sed -n 's/^pkgname = //p')
    newest_of "$name"
    [ "$f" = "$newest" ] && cp "$f" "$f.sig" "$ROOT/repo/"
done
repo-add -q -n "$ROOT/repo/core.db.tar.gz" "$ROOT"/repo/*.pkg.tar.zst >/dev/null 2>&1
[ -e "$ROOT/repo/core.db" ]

files=
for name in kernel-hooks "$@"; do
    newest_of "$name"
    files="$files /var/cache/pacman/pkg/${newest##*/}"
done

# pacman 6 chroots into ROOT, so the files are named as ROOT sees them.
# shellcheck disable=SC2016,SC2086
# Inside a chroot / is no mount point and cannot be made private; ROOT is.
unshare -m --propagation unchanged sh -ec '
    mount --make-rprivate / 2>/dev/null || true
    mountpoint -q "$1" || mount --bind "$1" "$1"
    mount --make-rprivate "$1"
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
    mount --rbind /sys "$1/sys"
    root=$1
    shift
    pacman --sysroot "$root" -Sy --noconfirm >/dev/null
    pacman --sysroot "$root" -U --noconfirm "$@"
' sh "$ROOT" $files
