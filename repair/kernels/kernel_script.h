// The kernel-restore script: run on the host, it reaches the target only
// through ROOT. The template is the format of one formatted write; its only
// conversion is the "%s" that receives the target's root.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "repair/target/script_text.h"

// Builds a shell script that restores missing kernels on a mounted target, as a small formatted
// head followed by a tail written byte for byte. The script walks the presets, then the module
// trees that no preset names, and hands each missing kernel to restore_kernel, which uses pacman
// or, where the live system has none, bsdtar. If /boot still holds no valid image, it copies
// vmlinuz files found on the live system. A last pass compares image versions with the target's
// modules and exits with 3 on a mismatch. The two C++ writers produce the same text, one into a
// buffer and one into an open file.
inline constexpr char KERNEL_SCRIPT_HEAD[] = R"SH(#!/bin/sh
ROOT='%s'
)SH";

// Functions hand back results in globals such as dest, why, kv and vc, and give their verdict as
// exit status. kver picks the mode: a path means a preset's image, empty means a module tree found
// by its pkgbase. segcmp turns 6.7.arch1 into "6 . 7 . arch 1" and 6.7.1.arch1 into "6 . 7 . 1 .
// arch 1"; the third segments are arch and 1, a number beats letters, so vc becomes -1.
// kernel_version reads a little-endian offset: bytes 128 and 56 give 128 + 256 * 56 = 14464, and
// the text is read at 512 + 14464 = 14976.
inline constexpr char KERNEL_SCRIPT_BODY[] = R"SH(
# sed over a text given as an argument, without echo mangling backslashes
subst() {
    sed "$1" <<EOF
$2
EOF
}

# First word of $1 in tok, the remaining words in rest
pop() {
    read -r tok rest <<EOF
$1
EOF
}

# Whether $1 sorts before $2 byte by byte
before() {
    [ "$1" != "$2" ] && [ "$( (echo "$1"; echo "$2") | LC_ALL=C sort | sed -n 1p)" = "$1" ]
}

# Pacman's segment order, by hand because the live system may lack vercmp and
# sort -V ranks 6.7.arch1 above 6.7.1.arch1. Sets vc to -1, 0 or 1.
segcmp() {
    vc=0
    [ "$1" = "$2" ] && return 0
    # Digit runs, letter runs and runs of other bytes (as dots), as words
    va=$(subst 's/[^A-Za-z0-9]/./g; s/\([0-9]\)\([A-Za-z.]\)/\1 \2/g; s/\([A-Za-z]\)\([0-9.]\)/\1 \2/g; s/\.\([0-9A-Za-z]\)/. \1/g' "$1")
    vb=$(subst 's/[^A-Za-z0-9]/./g; s/\([0-9]\)\([A-Za-z.]\)/\1 \2/g; s/\([A-Za-z]\)\([0-9.]\)/\1 \2/g; s/\.\([0-9A-Za-z]\)/. \1/g' "$2")
    while [ -n "$va" ] && [ -n "$vb" ]; do
        sa=0
        sb=0
        case $va in .*) pop "$va"; sa=${#tok}; va=$rest ;; esac
        case $vb in .*) pop "$vb"; sb=${#tok}; vb=$rest ;; esac
        if [ -z "$va" ] || [ -z "$vb" ]; then
            break
        fi
        if [ "$sa" -ne "$sb" ]; then
            if [ "$sa" -lt "$sb" ]; then vc=-1; else vc=1; fi
            return 0
        fi
        pop "$va"; ta=$tok; va=$rest
        pop "$vb"; tb=$tok; vb=$rest
        case $ta in
        [0-9]*)
            case $tb in [0-9]*) ;; *) vc=1; return 0 ;; esac
            while case $ta in 0*) true ;; *) false ;; esac; do ta=${ta#0}; done
            while case $tb in 0*) true ;; *) false ;; esac; do tb=${tb#0}; done
            if [ "${#ta}" -ne "${#tb}" ]; then
                if [ "${#ta}" -lt "${#tb}" ]; then vc=-1; else vc=1; fi
                return 0
            fi
            ;;
        *)
            case $tb in [0-9]*) vc=-1; return 0 ;; esac
            ;;
        esac
        if [ "$ta" != "$tb" ]; then
            if before "$ta" "$tb"; then vc=-1; else vc=1; fi
            return 0
        fi
    done
    [ -z "$va" ] && [ -z "$vb" ] && return 0
    # A trailing letter run is older than nothing; anything else is newer
    case $va in
    [A-Za-z]*) vc=-1 ;;
    '') case $vb in [A-Za-z]*) vc=1 ;; *) vc=-1 ;; esac ;;
    *) vc=1 ;;
    esac
}

# Splits [epoch:]version[-release] into ev_e, ev_v and ev_r (ev_h 1 if any)
evr() {
    ev_e=$(subst '/^[0-9]*:/!d; s/:.*//' "$1")
    ev_v=${1#"$ev_e":}
    [ -n "$ev_e" ] || ev_e=0
    ev_r=
    ev_h=0
    case $ev_v in
    *-*)
        ev_r=${ev_v##*-}
        ev_h=1
        ev_v=$(subst 's/-[^-]*$//' "$ev_v")
        ;;
    esac
}

# Pacman's order of two full versions, by the live vercmp when there is one;
# sets vc to -1, 0 or 1
ver_cmp() {
    if command -v vercmp >/dev/null 2>&1; then
        case $(vercmp "$1" "$2" 2>/dev/null) in
        -[0-9]*) vc=-1; return 0 ;;
        0) vc=0; return 0 ;;
        [0-9]*) vc=1; return 0 ;;
        esac
    fi
    own_vercmp "$1" "$2"
}

own_vercmp() {
    vc=0
    [ "$1" = "$2" ] && return 0
    evr "$1"; e1=$ev_e; v1=$ev_v; r1=$ev_r; h1=$ev_h
    evr "$2"
    segcmp "$e1" "$ev_e"
    [ "$vc" -eq 0 ] || return 0
    segcmp "$v1" "$ev_v"
    [ "$vc" -eq 0 ] || return 0
    if [ "$h1" = 1 ] && [ "$ev_h" = 1 ]; then
        segcmp "$r1" "$ev_r"
    fi
}

# Whether $1 holds an x86 kernel: a non-empty regular file with the boot
# header at 514. An interrupted update leaves empty or cut images behind.
is_kernel() {
    [ -f "$1" ] && [ -s "$1" ] && [ "$(dd if="$1" bs=1 skip=514 count=4 2>/dev/null)" = HdrS ]
}

# Sets dest to where target path $1 is written from the live side (dest_in:
# the same as the target names it), or why to the reason it must not be:
# resolved inside the target, never into what the chroot will show of the
# live system.
dest_for() {
    dest=
    dest_in=
    why=
    if ! in_target "$1"; then
        why="it does not resolve inside the target"
    elif live_dir "$rp"; then
        why="it leads to $rp, which is the live system's $top inside the chroot"
    else
        dest=$ROOT$rp
        dest_in=$rp
    fi
    [ -n "$dest" ]
}

# Sets kv to the version that the boot header of image $1 points to: the
# first word there, as the kernel's own "uname -r" prints it.
kernel_version() {
    kv=
    # shellcheck disable=SC2046
    set -- "$1" $(dd if="$1" bs=1 skip=526 count=2 2>/dev/null | od -An -tu1)
    [ $# -eq 3 ] || return 1
    kv_at=$(($2 + 256 * $3))
    [ "$kv_at" -gt 0 ] || return 1
    kv=$(dd if="$1" bs=1 skip=$((512 + kv_at)) count=128 2>/dev/null | tr '\000' '\n' |
        LC_ALL=C sed -n '1{s/ .*//;p;}')
    case $kv in
    '' | .* | */* | *[!A-Za-z0-9._+~-]*) kv= ; return 1 ;;
    esac
}

# Whether the target has modules for version $1
has_modules() {
    dest_for "/usr/lib/modules/$1/modules.dep" && [ -f "$dest" ]
}

# Whether image $1 has its modules; an image without a readable version
# cannot be judged here and passes.
modules_ok() {
    ! kernel_version "$1" || has_modules "$kv"
}

# Whether kernel image $1 (as the target names it) is whole, with modules
image_ok() {
    dest_for "$1" && is_kernel "$dest" && modules_ok "$dest"
}

# Whether the module tree of pkgbase $1 holds its image and modules.dep,
# and its /boot copy is in place where the target's hooks make one
tree_ok() {
    if [ "$copies" = 1 ]; then
        image_ok "/boot/vmlinuz-$1" || return 1
    fi
    own_dir /usr/lib/modules || return 1
    t_mods=$rd_in
    for t_dir in "$rd"/*/; do
        t_dir=${t_dir%/}
        t_dir=$t_mods/${t_dir##*/}
        { own_file "$t_dir/pkgbase" && [ "$(sed -n 1p "$rf")" = "$1" ]; } || continue
        own_file "$t_dir/vmlinuz" && is_kernel "$rf" && own_file "$t_dir/modules.dep" && return 0
    done
    return 1
}

# The kernel being restored is in place: the preset's image, or the tree
kernel_in_place() {
    if [ -n "$kver" ]; then
        image_ok "$kver"
    else
        tree_ok "$name"
    fi
}

# Sets pkg (as the live side reaches it) and pkg_in (as the target names
# it) to the newest cached package of $1 by pacman's order: only its own
# files (the name, then a version starting with a digit), no signatures,
# partial downloads or links.
newest_cached() {
    pkg=
    pkg_in=
    pkgv=
    dest_for /var/cache/pacman/pkg || return 1
    for f in "$dest"/"$1"-[0-9]*.pkg.tar.*; do
        case ${f##*/} in *.pkg.tar.*.*) continue ;; esac
        { [ -f "$f" ] && [ ! -L "$f" ]; } || continue
        fv=$(subst 's/-[^-]*\.pkg\.tar\.[^.]*$//' "${f##*/}")
        fv=${fv#"$1"-}
        if [ -n "$pkg" ]; then
            ver_cmp "$fv" "$pkgv"
            [ "$vc" -gt 0 ] || continue
        fi
        pkg=$f
        pkg_in=$dest_in/${f##*/}
        pkgv=$fv
    done
    [ -n "$pkg" ]
}

# Current packages hold the image as usr/lib/modules/VERSION/vmlinuz beside
# pkgbase: print that member, taking a directory only when it has both.
modules_image() {
    bsdtar -tf "$1" 2>/dev/null |
        grep -Ex '(\./)?usr/lib/modules/[^/]+/(pkgbase|vmlinuz)' |
        LC_ALL=C sort -u | sed 's#/[^/]*$##' | uniq -d | sed -n '1s#$#/vmlinuz#p'
}

# Extracts the preset's image from pkg beside host_kver under a hidden
# temporary name and moves it into place only when bsdtar succeeded and the
# result is not empty, so no later stage takes a failed extraction for a kernel.
extract_kernel() {
    member=$(bsdtar -tf "$pkg" 2>/dev/null |
        grep -Fx -e "${kver#/}" -e "./${kver#/}" -e "${dest_in#/}" -e "./${dest_in#/}" | sed -n 1p)
    [ -n "$member" ] || member=$(modules_image "$pkg")
    [ -n "$member" ] || return 1
    tmp=$(mktemp "$(dirname "$host_kver")/.$(basename "$host_kver").XXXXXX") || return 1
    if bsdtar -xOf "$pkg" -- "$member" >"$tmp" 2>/dev/null && [ -s "$tmp" ] && mv -f "$tmp" "$host_kver"; then
        return 0
    fi
    rm -f "$tmp"
    return 1
}

# Brings back the package's module tree, the directory of its image under
# usr/lib/modules, never overwriting a file that is present and not empty:
# the empty ones are what an interrupted update leaves, and go first. bsdtar
# refuses to extract through a link, so the tree stays inside the target.
# Sets tree_ver; fails when the package has no tree or it cannot be written.
extract_tree() {
    tree_ver=
    t_member=$(modules_image "$pkg")
    t_member=${t_member%/vmlinuz}
    [ -n "$t_member" ] || return 1
    tree_ver=${t_member##*/}
    case $tree_ver in
    .* | *[!A-Za-z0-9._+~-]*) return 1 ;;
    esac
    if ! dest_for /usr/lib/modules || { [ -e "$dest" ] && [ ! -d "$dest" ]; }; then
        echo "  Not writing /usr/lib/modules/$tree_ver: ${why:-it is not a directory}"
        return 1
    fi
    mkdir -p "$dest" || return 1
    if [ -d "$dest/$tree_ver" ] && [ ! -L "$dest/$tree_ver" ]; then
        find "$dest/$tree_ver" -type f -empty -exec rm -f {} + 2>/dev/null
    fi
    bsdtar -xkf "$pkg" -C "$dest" -s '#^\(\./\)\{0,1\}usr/lib/modules/##' -- "$t_member" 2>&1
}

# The copy of the target's pacman.conf with LocalFileSigLevel = Never that
# the stage writes beside this script, at this name on both sides
LOCAL_FILES_UNSIGNED=/tmp/lm_pacman.conf

# Whether pacman's output $1 says the target's keyring could not check a
# signature, or the target has no keyring at all
keyring_trouble() {
    case $1 in
    *"PGP signature"* | *"signature from"* | *"unknown public key"* | *GPGME* | *"keyring"*)
        return 0 ;;
    esac
    ! dest_for /etc/pacman.d/gnupg || [ ! -d "$dest" ]
}

# Whether $1 is a name pacman could have given a package
package_name() {
    case $1 in
    '' | -* | .* | *[!A-Za-z0-9@._+-]*) return 1 ;;
    esac
}

# Brings back the kernel of package name: the preset's image at kver (empty
# for a tree of its own, found through its pkgbase). With pacman, a
# reinstall from the target's repositories, else the newest cached package
# installed whole; without it, the files extracted from that package.
restore_kernel() {
    if [ -n "$pacman" ]; then
        # No --needed: an installed package whose image was deleted must be
        # reinstalled, and pacman's success alone proves nothing.
        echo "  Trying: pacman --sysroot $ROOT -S --noconfirm $name"
        if pacman --sysroot "$ROOT" -S --noconfirm -- "$name" 2>&1; then
            if kernel_in_place; then
                echo "  pacman reinstall OK"
                return 0
            fi
            echo "  pacman succeeded but ${kver:-the kernel of $name} is still missing or empty"
        fi
        if ! newest_cached "$name"; then
            echo "  No cached package for '$name' in target /var/cache/pacman/pkg/"
            return 1
        fi
        # pacman 6 chroots into the target and opens the file there; 7 and
        # later open it on the live side.
        if [ -z "$pacman_major" ]; then
            pacman_major=$(pacman --version 2>/dev/null |
                sed -n 's/.*Pacman v\([0-9][0-9]*\)\..*/\1/p' | sed -n 1p)
            [ -n "$pacman_major" ] || pacman_major=6
        fi
        upath=$pkg_in
        [ "$pacman_major" -lt 7 ] || upath=$pkg
        echo "  Installing cached package: $(basename "$pkg")"
        echo "  Trying: pacman --sysroot $ROOT -U --noconfirm $upath"
        u_rc=0
        u_out=$(pacman --sysroot "$ROOT" -U --noconfirm -- "$upath" 2>&1) || u_rc=$?
        [ -z "$u_out" ] || printf '%s\n' "$u_out"
        if [ "$u_rc" -eq 0 ] && kernel_in_place; then
            echo "  pacman install from cache OK"
            return 0
        fi
        # The file in the target's own cache was checked when it was
        # downloaded: a keyring that cannot check it must not cost the
        # system its kernel. Signature checks stay on for anything else.
        if [ "$u_rc" -ne 0 ] && keyring_trouble "$u_out" && [ -f "$LOCAL_FILES_UNSIGNED" ]; then
            echo "  [WARNING] The target's keyring cannot check the signature of $(basename "$pkg"). It is the target's own cached package, checked when it was downloaded: installing this one file with signature checking off (a copy of pacman.conf with LocalFileSigLevel = Never). Repair the keyring afterwards: pacman-key --init, pacman-key --populate."
            echo "  Trying: pacman --sysroot $ROOT --config $LOCAL_FILES_UNSIGNED -U --noconfirm $upath"
            if pacman --sysroot "$ROOT" --config "$LOCAL_FILES_UNSIGNED" -U --noconfirm -- "$upath" 2>&1 &&
                kernel_in_place; then
                echo "  pacman install from cache OK"
                return 0
            fi
        fi
        echo "  pacman did not bring back ${kver:-the kernel of $name} from $(basename "$pkg")"
        return 1
    fi

    if ! newest_cached "$name"; then
        echo "  No cached package for '$name' in target /var/cache/pacman/pkg/"
        return 1
    fi
    echo "  Extracting kernel from cached package: $(basename "$pkg")"
    extract_tree
    if [ -z "$kver" ]; then
        # The tree holds the image; the /boot copy is what the hooks make.
        if [ -n "$tree_ver" ] && [ "$copies" = 1 ] && dest_for "/usr/lib/modules/$tree_ver/vmlinuz" &&
            is_kernel "$dest" && t_from=$dest && dest_for "/boot/vmlinuz-$name" &&
            [ -d "$(dirname "$dest")" ] && { [ ! -e "$dest" ] || [ -f "$dest" ]; }; then
            cp "$t_from" "$dest" && chmod 644 "$dest"
        fi
        if tree_ok "$name"; then
            echo "  Extracted OK"
            return 0
        fi
        echo "  bsdtar extract failed"
        return 1
    fi
    # A whole image stays; only its modules were missing.
    if dest_for "$kver" && is_kernel "$dest"; then
        if image_ok "$kver"; then
            echo "  Extracted OK"
            return 0
        fi
        echo "  bsdtar extract failed"
    elif ! dest_for "$kver"; then
        echo "  Not writing $kver for '$name': $why"
    elif host_kver=$dest && [ -e "$host_kver" ] && [ ! -f "$host_kver" ]; then
        echo "  Not writing $kver for '$name': it exists and is not a regular file"
    elif [ ! -d "$(dirname "$host_kver")" ]; then
        echo "  Not writing $kver for '$name': $(dirname "$dest_in") does not exist in the target"
    elif extract_kernel; then
        chmod 644 "$host_kver"
        echo "  Extracted OK"
        return 0
    else
        echo "  bsdtar extract failed"
    fi
    return 1
}

# Whether the live system has pacman; its major version is asked once -U needs it
pacman=
command -v pacman >/dev/null 2>&1 && pacman=1
pacman_major=

# Nothing runs on a target that is not booted: a lock is what an
# interrupted update left, and pacman refuses every transaction while it is there.
# The lock's own name goes, never what a link there points to.
if own_dir /var/lib/pacman; then
    lock=$rd/db.lck
    if [ -L "$lock" ]; then
        lock_to=$(readlink -- "$lock")
        rm -f -- "$lock" &&
            echo "  Removed a stale pacman lock left by an interrupted update: $rd_in/db.lck, a symbolic link to $lock_to (left as it was)"
    elif [ -f "$lock" ]; then
        rm -f -- "$lock" &&
            echo "  Removed a stale pacman lock left by an interrupted update: $rd_in/db.lck"
    fi
fi

# The presets, listed and read inside the target; none when their directory
# is not the target's own
preset_dir=
if own_dir /etc/mkinitcpio.d; then
    preset_dir=$rd_in
elif in_target /etc/mkinitcpio.d && live_dir "$rp"; then
    echo "  Not reading /etc/mkinitcpio.d: it leads to $rp, which is the live system's $top inside the chroot"
fi

# Sets rf to preset file $1 (a name listed in preset_dir), saying why one
# that leads onto the live system is passed over
preset_file() {
    [ -n "$preset_dir" ] || return 1
    own_file "$preset_dir/$1" && return 0
    if in_target "$preset_dir/$1" && live_dir "$rp"; then
        echo "  Not reading $preset_dir/$1: it leads to $rp, which is the live system's $top inside the chroot"
    fi
    return 1
}

# Kernels copied to /boot by the package's hooks, unless kernel-install
# places them on the ESP
copies=1
{ dest_for /etc/kernel/install.conf && [ -f "$dest" ]; } && copies=0

for preset in "$ROOT$preset_dir"/*.preset; do
    preset_file "${preset##*/}" || continue
    name=$(basename "$preset" .preset)
    preset=$rf
    kver=$(grep '^ALL_kver=' "$preset" | sed -n '1s/^ALL_kver=//p' | tr -d '"')
    [ -n "$kver" ] || kver="/boot/vmlinuz-${name}"

    # kver comes from the target and is written to as root on the live side
    case $kver in
    /*) dest_for "$kver" ;;
    *) why="not an absolute path" ;;
    esac
    if [ -n "$why" ]; then
        echo "  Not writing $kver for '$name': $why"
        echo "  Could not restore kernel for preset '$name' — will try live-env copy"
        continue
    fi
    host_kver=$dest

    if is_kernel "$host_kver"; then
        if modules_ok "$host_kver"; then
            echo "  [OK] $name: kernel $(basename "$kver") present"
            continue
        fi
        echo "  [MISSING] $name: $kver is $kv but /usr/lib/modules/$kv/modules.dep is missing"
    elif [ -f "$host_kver" ] && [ ! -s "$host_kver" ]; then
        echo "  [MISSING] $name: $kver is empty"
    elif [ -f "$host_kver" ]; then
        echo "  [MISSING] $name: $kver is not a kernel image (no boot header)"
    else
        echo "  [MISSING] $name: $kver not in target /boot"
    fi
    [ -n "$pacman" ] || echo "  pacman is not on the live system: the files come from the cache"
    restore_kernel && continue
    echo "  Could not restore kernel for preset '$name' — will try live-env copy"
done

# Kernels without presets (dracut, kernel-install): the image lives in its
# module tree, named by the tree's pkgbase
kver=
trees=
if own_dir /usr/lib/modules; then
    modules_dir=$rd_in
    for tree in "$rd"/*/; do
        tree=${tree%/}
        own_file "$modules_dir/${tree##*/}/pkgbase" || continue
        name=$(sed -n 1p "$rf")
        package_name "$name" || continue
        { [ -n "$preset_dir" ] && own_file "$preset_dir/$name.preset"; } && continue
        case $trees in *"/$name/"*) continue ;; esac
        trees="$trees/$name/"
    done
fi
rest=$(subst 's#^/##; s#/$##; s#//# #g' "$trees")
while [ -n "$rest" ]; do
    pop "$rest"
    name=$tok
    if tree_ok "$name"; then
        echo "  [OK] $name: kernel in its module tree present"
        continue
    fi
    echo "  [MISSING] $name: its module tree lacks the kernel or modules.dep, or /boot lacks vmlinuz-$name"
    [ -n "$pacman" ] || echo "  pacman is not on the live system: the files come from the cache"
    restore_kernel && continue
    echo "  Could not restore kernel for '$name' — will try live-env copy"
done

kernels=0
if own_dir /boot; then
    boot_dir=$rd_in
    for kp in "$rd"/vmlinuz-*; do
        if own_file "$boot_dir/${kp##*/}" && is_kernel "$rf"; then
            kernels=1
            break
        fi
    done
fi
if [ "$kernels" = 1 ]; then
    echo "  All kernels accounted for."
else
    echo "  Falling back to live-env kernel search..."
    copied=
    find /run /boot /efi -name 'vmlinuz-*' 2>/dev/null | sort -u | while IFS= read -r kp; do
        [ -f "$kp" ] || continue
        kn=$(basename "$kp")
        if ! dest_for "/boot/$kn"; then
            echo "  Not copying $kn: $why"
            continue
        fi
        if [ ! -d "$(dirname "$dest")" ]; then
            echo "  Not copying $kn: $(dirname "$dest_in") does not exist in the target"
            continue
        fi
        # The first of each name wins; a good kernel already there stays.
        case $copied in *"/$kn/"*) continue ;; esac
        is_kernel "$dest" && continue
        echo "  Copying $kn from live env ($kp)"
        if cp "$kp" "$dest"; then
            chmod 644 "$dest"
            copied="$copied/$kn/"
        fi
    done
fi

# Every kernel image needs the modules of its own version.
problems=0
checked=/
for image in $(for preset in "$ROOT$preset_dir"/*.preset; do
    [ -n "$preset_dir" ] && own_file "$preset_dir/${preset##*/}" &&
        grep '^ALL_kver=' "$rf" | sed -n '1s/^ALL_kver=//p' | tr -d '"'
done | grep '^/[^[:space:]*?[]*$'); do
    case $checked in *"/$image/"*) continue ;; esac
    checked="$checked$image/"
    if dest_for "$image" && is_kernel "$dest" && kernel_version "$dest" && ! has_modules "$kv"; then
        echo "  [PROBLEM] $(basename "$image") is $kv but the target has no modules for it"
        problems=1
    fi
done
if own_dir /boot; then
    boot_dir=$rd_in
    for kp in "$rd"/vmlinuz-*; do
        case $checked in *"//boot/${kp##*/}/"*) continue ;; esac
        own_file "$boot_dir/${kp##*/}" || continue
        kimg=$rf
        if is_kernel "$kimg" && kernel_version "$kimg" && ! has_modules "$kv"; then
            echo "  [PROBLEM] ${kp##*/} is $kv but the target has no modules for it"
            problems=1
        fi
    done
fi

echo
echo "Target /boot after kernel restore:"
{ dest_for /boot && ls -lh "$dest"/vmlinuz-* 2>/dev/null; } || echo "  (none found)"
[ "$problems" = 0 ] || exit 3
)SH";

// Only the head is a format: the shared functions use "%" of their own.
inline constexpr auto KERNEL_SCRIPT_TAIL = join_texts(TARGET_PATH_FUNCTIONS, KERNEL_SCRIPT_BODY);

// One "%s" and no other "%": the file then holds the template unchanged
// apart from the root.
constexpr bool kernel_script_has_one_placeholder(std::string_view text)
{
    // Counts the percent signs met so far, not the valid conversions. A sign that does not start a
    // "%s" ends the check at once, so the two numbers agree whenever the loop runs to its end.
    std::size_t count = 0;
    // One pass over the text. In the head, the sign is at index 16, after the 10 bytes of the
    // first line and the 6 of "ROOT='", and the "s" at index 17 lets the loop go on. A second sign
    // fails through ++count > 1. "%%" fails too, although printf would accept it, because the next
    // byte is not "s". The size test stands before text[i + 1], so a sign in last place is
    // rejected without reading past the view.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && (++count > 1 || i + 1 >= text.size() || text[i + 1] != 's'))
            return false;
    // The loop has already refused two or more, so this tells one from none. A head without a
    // placeholder would still compile and print, but printf would ignore the surplus argument and
    // the script would carry no root.
    return count == 1;
}
// Ties the head to the two printf calls below, which each pass exactly one string. An edit that
// adds a literal percent sign or drops the placeholder stops the build instead of changing what
// the script says at run time. The root is inserted as it stands between single quotes, so it must
// not contain a single quote itself, or the shell would end the assignment there.
static_assert(kernel_script_has_one_placeholder(KERNEL_SCRIPT_HEAD));

// The template is a constant checked above, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The script as written for root, into dest as format_text would cut it.
// Returns the full length, so a caller can see that dest was too small.
inline int format_kernel_script(char *dest, std::size_t size, const char *root)
{
    // Writes at most size bytes with the terminator, yet returns the length the whole head would
    // need. The head is 20 characters with its placeholder, so a root of "/mnt" gives 20 - 2 + 4 =
    // 22. With size 0 nothing is written and the length still comes back.
    int head = std::snprintf(dest, size, KERNEL_SCRIPT_HEAD, root);
    // Must come before the casts below: a negative int turned into std::size_t becomes a huge
    // number, and the sum at the end would hide the failure. The caller gets the negative value
    // itself and should not use the contents of dest.
    if (head < 0)
        return head;
    // The joined array counts its closing NUL as an element, which fputs in the other writer
    // relies on. Taking one off leaves the number of characters, so neither the copy nor the
    // returned length includes the terminator.
    const std::size_t tail = KERNEL_SCRIPT_TAIL.size() - 1;
    // True only when the head went in whole with its terminator. Otherwise snprintf has already
    // filled dest up to a NUL in its last byte, and appending the tail after a cut head would
    // leave a gap in the script. This also covers size 0, where no byte of dest may be touched.
    if (static_cast<std::size_t>(head) < size) {
        // Bytes left for the tail once one is kept for the terminator. It cannot wrap below zero,
        // because the test above guarantees that head is at most size - 1. With size 30 and a head
        // of 22, room is 30 - 1 - 22 = 7.
        std::size_t room = size - 1 - static_cast<std::size_t>(head);
        // Takes the whole tail when it fits and otherwise as much of its start as there is room
        // for. In the example with 7 bytes left, just the first 7 characters are copied; with no
        // room, n is 0 and the head stands alone.
        std::size_t n = tail < room ? tail : room;
        // Starts on the terminator that snprintf left at dest[head], so head and tail join without
        // a NUL between them. The bytes are copied, not formatted, because the tail has percent
        // signs of its own, such as those in ${tree%/}, which a printf call would take for
        // conversions.
        for (std::size_t i = 0; i < n; ++i)
            dest[head + static_cast<int>(i)] = KERNEL_SCRIPT_TAIL[i];
        // The copy brings no terminator along, so it is set here. The index is at most size - 1:
        // in the example 22 + 7 = 29, the last byte of a 30-byte buffer. With n equal to 0 it
        // rewrites the NUL already there.
        dest[static_cast<std::size_t>(head) + n] = '\0';
    }
    // The length before any cut, as snprintf reports it, and without the terminator. A result
    // equal to or above size means the text was shortened: a buffer of exactly this length is
    // still one byte too small. The cast is fine for a script of this size, which is far below the
    // range of int.
    return head + static_cast<int>(tail);
}

// The one write of the script into an open file.
inline int write_kernel_script(std::FILE *fp, const char *root)
{
    // Sends the head to the stream and keeps its length for the result. The root is the single
    // argument the checked format consumes. The stream stays the caller's: it is neither flushed
    // nor closed here.
    int head = std::fprintf(fp, KERNEL_SCRIPT_HEAD, root);
    // The test order matters, since a failed head skips the tail. fputs takes the tail as plain
    // text, so its percent signs reach the file unchanged, and it stops at the array's closing
    // NUL. A failure here can leave the head or part of the tail in the file, so on -1 the caller
    // has to discard what was written. Because the stream may buffer, a late error can still show
    // up when it is flushed or closed, and that result needs checking as well.
    if (head < 0 || std::fputs(KERNEL_SCRIPT_TAIL.data(), fp) < 0)
        return -1;
    // The same number that format_kernel_script returns for this root. It is above zero on
    // success, as the head alone has fixed text, so write_script in the kernel stage can test for
    // > 0 and treat -1 as failure.
    return head + static_cast<int>(KERNEL_SCRIPT_TAIL.size() - 1);
}

#pragma GCC diagnostic pop
