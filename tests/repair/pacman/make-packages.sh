#!/bin/sh
# Builds small kernel packages with the real makepkg, signed with a
# throwaway key, into OUT (default: ./packages):
#
#   kernel-hooks-1-1-any          a pacman hook that copies each installed
#                                 usr/lib/modules/*/vmlinuz to
#                                 /boot/vmlinuz-<pkgbase>, as the family's
#                                 initramfs package does; it fails while the
#                                 target has /etc/kernel-hooks-fail
#   linux-6.7.arch1-1-x86_64      image 6.7.0-arch1-1 under usr/lib/modules
#   linux-6.7.1.arch1-1-x86_64    image 6.7.1-arch1-1 (newer for pacman,
#                                 older for sort -V)
#   linux-6.7.2.arch1-1-x86_64    image 6.7.2-arch1-1, the newest
#   linux612-6.12.1-1-x86_64      ships /boot/vmlinuz-6.12-x86_64 itself
#   linux-cachyos-6.12.1-2-x86_64 image 6.12.1-2-cachyos, hook-copied
#
# Each kernel package holds usr/lib/modules/<version>/{vmlinuz,pkgbase,
# modules.dep,modules.order,kernel/fake.ko}; the image is a file with the x86
# boot header "HdrS" at 514 and its version where the header points. Also
# writes OUT/key.asc (the public key) and OUT/key.id.
#
# makepkg refuses root, so it runs as nobody in a scratch directory. A
# finished OUT (OUT/done matching this script) is kept as it is.
#
# A boot proof can take its kernel from here. With IMAGE (a real kernel
# image) and MODULES (its real module tree, named by its version, e.g.
# /usr/lib/modules/6.1.0-37-amd64), linux-6.7.2.arch1-1 carries them in
# place of the fake image and tree (pkgbase, and the other packages, stay):
#   IMAGE=/boot/vmlinuz-$(uname -r) MODULES=/usr/lib/modules/$(uname -r) \
#       tests/repair/pacman/make-packages.sh /var/cache/loadmend-tests/kernel-packages
# Then make the image's root with make-target.sh (see there), or install by
# hand with the live pacman (6 chroots, so the paths are the root's own, and
# the root needs /proc, /dev and /sys mounted and must be a mount point):
#   cp OUT/*.pkg.tar.zst OUT/*.sig ROOT/var/cache/pacman/pkg/
#   pacman --sysroot ROOT -U --noconfirm /var/cache/pacman/pkg/kernel-hooks-1-1-any.pkg.tar.zst \
#       /var/cache/pacman/pkg/linux-6.7.2.arch1-1-x86_64.pkg.tar.zst
# A different IMAGE or MODULES rebuilds OUT.
#
# With SYSTEM=1, OUT also gets what an upgrade of the rest of a system
# touches, each in 1.0-1 and 1.1-1 (the newer one's files differ in size):
#   libdemo    usr/lib/libdemo.so.1 (48 KiB), a README with a blank in its
#              name, and from 1.1 on a NEWS file
#   demo       usr/bin/demo (24 KiB) and etc/demo.conf in its backup list
set -eu

OUT=${1:-packages}
IMAGE=${IMAGE:-}
MODULES=${MODULES:-}
SYSTEM=${SYSTEM:-}
if [ -n "$IMAGE" ] && [ -z "$MODULES" ] || [ -z "$IMAGE" ] && [ -n "$MODULES" ]; then
    echo "make-packages.sh: IMAGE and MODULES go together" >&2
    exit 2
fi
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
stamp=$( (cat "$self"; [ -z "$IMAGE" ] || { cksum <"$IMAGE"; echo "$MODULES"; }; [ -z "$SYSTEM" ] || echo system) |
    cksum | cut -d' ' -f1)
if [ -f "$OUT/done" ] && [ "$(cat "$OUT/done")" = "$stamp" ]; then
    exit 0
fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
# Test programs run side by side: one builds, the others wait for it.
exec 9>"$OUT/.lock"
flock 9
if [ -f "$OUT/done" ] && [ "$(cat "$OUT/done")" = "$stamp" ]; then
    exit 0
fi
rm -f "$OUT"/*.pkg.tar.* "$OUT/done"

work=$(mktemp -d /tmp/lm-makepkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/gnupg" "$work/out"
chmod 700 "$work/gnupg"
chown -R 65534:65534 "$work"

as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        env HOME="$work" GNUPGHOME="$work/gnupg" PKGDEST="$work/out" SRCDEST="$work" \
        BUILDDIR="$work/build" PKGEXT=.pkg.tar.zst PACKAGER="Loadmend Test <test@loadmend.invalid>" \
        "$@"
}

as_nobody gpg --batch --quiet --passphrase '' --quick-gen-key \
    'Loadmend Test <test@loadmend.invalid>' ed25519 sign never 2>/dev/null
keyid=$(as_nobody gpg --batch --with-colons --list-keys 2>/dev/null | sed -n 's/^fpr:*\([0-9A-F]*\):*$/\1/p' | sed -n 1p)

# The image: zeros, "HdrS" at 514, at 526 the little-endian offset 0x200 of
# the version from 0x200, so the version starts at 1024.
cat >"$work/mkimage.sh" <<'EOF'
{
    head -c 514 /dev/zero
    printf 'HdrS'
    head -c 8 /dev/zero
    printf '\000\002'
    head -c 496 /dev/zero
    printf '%s (test@loadmend) #1 SMP PREEMPT_DYNAMIC\000' "$1"
    head -c 1024 /dev/zero
} >"$2"
EOF

# package NAME PKGVER PKGREL ARCH BODY [real]: BODY is the package() function's
# body; "real" puts IMAGE and MODULES beside the PKGBUILD. BACKUP, when set,
# is the package's backup list.
package() {
    dir=$work/$1-$2-$3
    mkdir -p "$dir"
    cp "$work/mkimage.sh" "$dir/"
    if [ "${6:-}" = real ] && [ -n "$IMAGE" ]; then
        cp "$IMAGE" "$dir/image"
        mkdir "$dir/modules"
        cp -a "$MODULES/." "$dir/modules/"
    fi
    cat >"$dir/PKGBUILD" <<EOF
pkgname=$1
pkgver=$2
pkgrel=$3
pkgdesc='Loadmend test package'
arch=($4)
license=(GPL2)
options=(!strip !debug)
backup=(${BACKUP:-})
package() {
$5
}
EOF
    chown -R 65534:65534 "$dir"
    (cd "$dir" && as_nobody makepkg --sign --key "$keyid" --nodeps --noconfirm -f >"$dir/log" 2>&1) ||
        { cat "$dir/log" >&2; exit 1; }
}

# modules PKGBASE VERSION: the module tree with its image, or the real ones
modules() {
    cat <<EOF
    if [ -f "\$startdir/image" ]; then
        m="\$pkgdir/usr/lib/modules/$(basename "${MODULES:-none}")"
        mkdir -p "\$m"
        cp -a "\$startdir/modules/." "\$m/"
        cp "\$startdir/image" "\$m/vmlinuz"
        echo '$1' >"\$m/pkgbase"
        return 0
    fi
    m="\$pkgdir/usr/lib/modules/$2"
    mkdir -p "\$m/kernel"
    sh "\$startdir/mkimage.sh" '$2' "\$m/vmlinuz"
    echo '$1' >"\$m/pkgbase"
    echo 'kernel/fake.ko:' >"\$m/modules.dep"
    echo 'kernel/fake.ko' >"\$m/modules.order"
    echo 'not a module' >"\$m/kernel/fake.ko"
EOF
}

# shellcheck disable=SC2016
package kernel-hooks 1 1 any '
    mkdir -p "$pkgdir/usr/share/libalpm/hooks" "$pkgdir/usr/share/libalpm/scripts"
    cat >"$pkgdir/usr/share/libalpm/hooks/90-copy-kernel.hook" <<HOOK
[Trigger]
Type = Path
Operation = Install
Operation = Upgrade
Target = usr/lib/modules/*/vmlinuz

[Action]
Description = Copying kernel images to /boot...
When = PostTransaction
Exec = /usr/share/libalpm/scripts/copy-kernel
NeedsTargets
HOOK
    cat >"$pkgdir/usr/share/libalpm/scripts/copy-kernel" <<SCRIPT
#!/bin/sh
if [ -e /etc/kernel-hooks-fail ]; then
    echo "copy-kernel: refusing, /etc/kernel-hooks-fail exists" >&2
    exit 1
fi
while read -r line; do
    base=\$(cat "/\${line%/vmlinuz}/pkgbase")
    cp "/\$line" "/boot/vmlinuz-\$base"
done
SCRIPT
    chmod 755 "$pkgdir/usr/share/libalpm/scripts/copy-kernel"'

package linux 6.7.arch1 1 x86_64 "$(modules linux 6.7.0-arch1-1)"
package linux 6.7.1.arch1 1 x86_64 "$(modules linux 6.7.1-arch1-1)"
package linux 6.7.2.arch1 1 x86_64 "$(modules linux 6.7.2-arch1-1)" real
package linux612 6.12.1 1 x86_64 "$(modules linux612 6.12.1-1-MANJARO)
    mkdir -p \"\$pkgdir/boot\"
    cp \"\$m/vmlinuz\" \"\$pkgdir/boot/vmlinuz-6.12-x86_64\""
package linux-cachyos 6.12.1 2 x86_64 "$(modules linux-cachyos 6.12.1-2-cachyos)"

if [ -n "$SYSTEM" ]; then
    for v in 1.0:49152 1.1:50176; do
        ver=${v%:*}
        size=${v#*:}
        package libdemo "$ver" 1 x86_64 "
    mkdir -p \"\$pkgdir/usr/lib\" \"\$pkgdir/usr/share/doc/libdemo\"
    yes 'libdemo $ver' | head -c $size >\"\$pkgdir/usr/lib/libdemo.so.1\"
    echo 'libdemo $ver' >\"\$pkgdir/usr/share/doc/libdemo/read me.txt\"
    [ $ver = 1.0 ] || echo 'new in $ver' >\"\$pkgdir/usr/share/doc/libdemo/NEWS\""
        BACKUP=etc/demo.conf package demo "$ver" 1 x86_64 "
    mkdir -p \"\$pkgdir/usr/bin\" \"\$pkgdir/etc\"
    yes 'demo $ver needs libdemo.so.1' | head -c $((size / 2)) >\"\$pkgdir/usr/bin/demo\"
    chmod 755 \"\$pkgdir/usr/bin/demo\"
    echo 'greeting = hello' >\"\$pkgdir/etc/demo.conf\""
    done
fi

cp "$work"/out/*.pkg.tar.zst "$work"/out/*.pkg.tar.zst.sig "$OUT/"
as_nobody gpg --batch --armor --export "$keyid" >"$OUT/key.asc"
echo "$keyid" >"$OUT/key.id"
as_nobody gpgconf --kill gpg-agent 2>/dev/null || true
echo "$stamp" >"$OUT/done"
