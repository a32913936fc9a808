// The kernel-restore script: run on the host, it reaches the target only
// through ROOT. The template is the format of one formatted write; its only
// conversion is the "%s" that receives the target's root.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "repair/script_text.h"

// The raw string starts right after its opening parenthesis so that "#!" are the first two bytes
// of the script, and it ends with a newline so that the joined functions begin on a line of their
// own. The root lands between single quotes exactly as given: spaces and "$" in it stay literal,
// but a single quote would end the shell string, so the root must not contain one. Without the
// root the fixed text is 18 characters, which makes 22 for "/mnt".
inline constexpr char KERNEL_SCRIPT_HEAD[] = R"SH(#!/bin/sh
ROOT='%s'
)SH";

// Needs ROOT, in_target and live_dir defined ahead of it. Each preset tries the present image, a
// pacman reinstall, then the newest cached package; dest_for runs again after pacman because links
// may have changed. The live-env search starts only when no vmlinuz-* in the target's /boot passes
// is_kernel. For version order, segcmp turns 6.7.arch1 into "6 . 7 . arch 1" and 6.7.1.arch1 into
// "6 . 7 . 1 . arch 1"; the first difference is "arch" against "1", and letters rank below digits,
// so vc is -1.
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

# Pacman's order of two full versions; sets vc to -1, 0 or 1
vercmp() {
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

# A kernel is in place when kver now resolves to a kernel inside the target
kernel_in_place() {
    dest_for "$kver" && is_kernel "$dest"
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

for preset in "$ROOT"/etc/mkinitcpio.d/*.preset; do
    [ -f "$preset" ] || continue
    name=$(basename "$preset" .preset)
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
        echo "  [OK] $name: kernel $(basename "$kver") present"
        continue
    fi
    if [ -f "$host_kver" ] && [ ! -s "$host_kver" ]; then
        echo "  [MISSING] $name: $kver is empty"
    elif [ -f "$host_kver" ]; then
        echo "  [MISSING] $name: $kver is not a kernel image (no boot header)"
    else
        echo "  [MISSING] $name: $kver not in target /boot"
    fi

    # No --needed: an installed package whose image was deleted must be
    # reinstalled, and pacman's success alone proves nothing.
    echo "  Trying: pacman --sysroot $ROOT -S --noconfirm $name"
    if pacman --sysroot "$ROOT" -S --noconfirm -- "$name" 2>&1; then
        if kernel_in_place; then
            echo "  pacman reinstall OK"
            continue
        fi
        # The package may have replaced a link on the way.
        dest_for "$kver" && host_kver=$dest
        echo "  pacman succeeded but $kver is still missing or empty"
    fi

    # Only this package's own files (the name, then a version starting with a
    # digit), no signatures or partial downloads, and the newest version
    pkg=
    pkgv=
    for f in "$ROOT"/var/cache/pacman/pkg/"$name"-[0-9]*.pkg.tar.*; do
        case ${f##*/} in *.pkg.tar.*.*) continue ;; esac
        [ -f "$f" ] || continue
        fv=$(subst 's/-[^-]*\.pkg\.tar\.[^.]*$//' "${f##*/}")
        fv=${fv#"$name"-}
        if [ -n "$pkg" ]; then
            vercmp "$fv" "$pkgv"
            [ "$vc" -gt 0 ] || continue
        fi
        pkg=$f
        pkgv=$fv
    done

    if [ -n "$pkg" ]; then
        echo "  Extracting kernel from cached package: $(basename "$pkg")"
        if ! dest_for "$kver"; then
            echo "  Not writing $kver for '$name': $why"
        elif host_kver=$dest && [ -e "$host_kver" ] && [ ! -f "$host_kver" ]; then
            echo "  Not writing $kver for '$name': it exists and is not a regular file"
        elif [ ! -d "$(dirname "$host_kver")" ]; then
            echo "  Not writing $kver for '$name': $(dirname "$dest_in") does not exist in the target"
        elif extract_kernel; then
            chmod 644 "$host_kver"
            echo "  Extracted OK"
            continue
        else
            echo "  bsdtar extract failed"
        fi
    else
        echo "  No cached package for '$name' in target /var/cache/pacman/pkg/"
    fi
    echo "  Could not restore kernel for preset '$name' — will try live-env copy"
done

kernels=0
if dest_for /boot; then
    for kp in "$dest"/vmlinuz-*; do
        if is_kernel "$kp"; then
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

echo
echo "Target /boot after kernel restore:"
{ dest_for /boot && ls -lh "$dest"/vmlinuz-* 2>/dev/null; } || echo "  (none found)"
)SH";

// Only the head is a format: the shared functions use "%" of their own.
inline constexpr auto KERNEL_SCRIPT_TAIL = join_texts(TARGET_PATH_FUNCTIONS, KERNEL_SCRIPT_BODY);

// One "%s" and no other "%": the file then holds the template unchanged
// apart from the root.
constexpr bool kernel_script_has_one_placeholder(std::string_view text)
{
    // Counts the percent signs met so far. It must survive the whole loop, because a second
    // placeholder is as wrong as a malformed one: the formatted writes pass exactly one argument.
    std::size_t count = 0;
    // For ROOT='%s' the count becomes 1 at the percent sign and the next character is "s", so the
    // loop goes on. "%d" fails on the letter, a second "%s" fails on the count, and even "%%"
    // fails because its second character is not "s". The order of the tests matters: the bound on
    // i + 1 is checked before text[i + 1] is read, so a percent sign at the very end is refused
    // without reading past the view.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && (++count > 1 || i + 1 >= text.size() || text[i + 1] != 's'))
            return false;
    // A text without any percent sign passes the loop untouched and is refused here with a count
    // of 0, since the root would then never reach the script.
    return count == 1;
}
// Stops the build if an edit to the head adds or loses a conversion. Both snprintf and fprintf
// below rely on this, as the compiler's own format warning is switched off around them.
static_assert(kernel_script_has_one_placeholder(KERNEL_SCRIPT_HEAD));

// The template is a constant checked above, never outside input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The script as written for root, into dest as format_text would cut it.
// Returns the full length, so a caller can see that dest was too small.
inline int format_kernel_script(char *dest, std::size_t size, const char *root)
{
    // snprintf returns the length the head would need, not what it stored, so head can be equal to
    // or larger than size. It also ends the stored part with a NUL whenever size is not 0.
    int head = std::snprintf(dest, size, KERNEL_SCRIPT_HEAD, root);
    if (head < 0)
        return head;
    // The joined text ends in a NUL, which is left out of the length here; the copy below adds its
    // own.
    const std::size_t tail = KERNEL_SCRIPT_TAIL.size() - 1;
    // When the head alone fills or overflows the buffer, snprintf has already cut and ended it,
    // and nothing of the tail may follow. This also covers a size of 0, where dest is not touched
    // at all.
    if (static_cast<std::size_t>(head) < size) {
        // Cannot wrap around, because head is less than size here; one byte is kept back for the
        // NUL. With root "/mnt" and size 32, head is 22 and room is 32 - 1 - 22 = 9, so nine
        // characters of the tail are copied and the NUL goes to dest[31].
        std::size_t room = size - 1 - static_cast<std::size_t>(head);
        std::size_t n = tail < room ? tail : room;
        for (std::size_t i = 0; i < n; ++i)
            dest[head + static_cast<int>(i)] = KERNEL_SCRIPT_TAIL[i];
        // Since n is at most room, this index is at most size - 1. With no room left it rewrites
        // the NUL that snprintf had put in the same place.
        dest[static_cast<std::size_t>(head) + n] = '\0';
    }
    // Counts the whole tail even when only part of it was copied, following snprintf's convention:
    // a result equal to or above size means the text was cut, and the result plus 1 is the buffer
    // size that would hold it.
    return head + static_cast<int>(tail);
}

// The one write of the script into an open file.
inline int write_kernel_script(std::FILE *fp, const char *root)
{
    int head = std::fprintf(fp, KERNEL_SCRIPT_HEAD, root);
    // The tail is written only if the head went out, and it goes through fputs, which interprets
    // nothing and stops at the closing NUL. After -1 the file may already hold part of the script,
    // so it must not be run. Success means only that stdio accepted the text: a full disk may not
    // show until the buffer is flushed, so the caller still has to check fflush or fclose.
    if (head < 0 || std::fputs(KERNEL_SCRIPT_TAIL.data(), fp) < 0)
        return -1;
    // The same sum that format_kernel_script returns for the same root, so the two lengths can be
    // compared.
    return head + static_cast<int>(KERNEL_SCRIPT_TAIL.size() - 1);
}

#pragma GCC diagnostic pop
