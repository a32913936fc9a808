// The initramfs script: copied into the target and run there through chroot,
// so every path in it is a path of the target and every program the target's
// own. It has to run under whatever sh the target has (busybox sh, dash).
//
// Values read from preset files come from the target's disk: they are only
// ever expanded inside double quotes and passed as single arguments, and
// printed with printf '%s' because dash's echo would rewrite backslashes.
#pragma once

#include "repair/target/script_text.h"

// This piece has to stay first in the joined script. Its text starts right after the opening
// parenthesis, with no newline, because #! is honoured only in the first two bytes of a file. ROOT
// is set, and empty, before the functions that are joined in after it, so a path put behind it
// still starts at the target's own root. The named delimiter LMSH is needed in the body: shell
// such as "$(new_of "$at")" holds a closing parenthesis followed by a quote, which would end a
// plain raw string early.
inline constexpr char INITRAMFS_SCRIPT_HEAD[] = R"LMSH(#!/bin/sh
# Inside the chroot the target's root is /; its /dev, /proc, /sys and /run
# are the live system's.
ROOT=
)LMSH";

// The first pass leaves $work/$idx.later holding "preset" or "modules", and the second reads it to
// choose how the fallback is built. Both walk the same glob and raise idx before any skip, so a
// number means the same preset in each. With work empty, mkinitcpio writes straight to its
// destinations and the second pass skips every preset. In fits, an image of 20480 KiB needs 20480
// + 640 + 64 = 21184 KiB free. Only the first pass changes built and failed; one success gives
// exit status 0 even when other presets failed.
inline constexpr char INITRAMFS_SCRIPT_BODY[] = R"LMSH(
built=0
failed=0
skipped=0

# Every image is written into NEW beside where it belongs and renamed over
# the one there only when mkinitcpio succeeded and the file is not empty: a
# full /boot never costs the system the image it had. The main images of
# all presets come first, the fallbacks after, each only where it fits.
NEW=.loadmend-new
# The temporary presets that name those files, and what each preset left
# for the fallback pass
work=/tmp/lm_mkinit.d
rm -rf -- "$work" && mkdir -m 700 -- "$work" || work=

# The value of the first line of preset file $1 that begins with key $2,
# without the key and without double quotes.
preset_value() {
    grep -e "^$2" -- "$1" | head -n 1 | sed -e "s/^$2//" | tr -d '"'
}

# Sets bad to why path $2, named by $1, must not be written, and fails when
# it may; sets at to where it leads.
unsafe() {
    bad=
    at=
    if ! in_target "$2"; then
        bad="$1 $2 does not resolve inside the target"
    elif live_dir "$rp"; then
        bad="$1 $2 leads to $rp, on the live system's $top"
    else
        at=$rp
        return 1
    fi
}

# Fails, with bad set, when any kernel or image path of preset $1 leads onto
# the live system: mkinitcpio writes to all of them.
preset_is_safe() {
    for key in $(grep -E -o '^[A-Za-z0-9_]+_(kver|image|uki)=' -- "$1" | tr -d =); do
        value=$(preset_value "$1" "$key=")
        [ -z "$value" ] && continue
        unsafe "$key" "$value" && return 1
    done
    return 0
}

# Makes the directory of each unified kernel image preset $1 names: the ESP
# may have lost EFI/Linux, and mkinitcpio writes only into one that exists.
make_uki_dirs() {
    for key in $(grep -E -o '^[A-Za-z0-9_]+_uki=' -- "$1" | tr -d =); do
        value=$(preset_value "$1" "$key=")
        [ -n "$value" ] || continue
        unsafe "$key" "$value" && continue
        dir=${at%/*}
        if [ -n "$dir" ] && [ ! -d "$dir" ]; then
            printf '%s\n' "    Creating $dir for $key"
            mkdir -p -- "$dir"
        fi
    done
}

# KiB free on the file system that holds directory $1 in fs_free, and how
# the log names it ("/boot (/dev/sdb1)") in fs_name; fails when df cannot
# tell, and the image is then built as if it fitted.
free_space() {
    fs_free=
    fs_name=
    fs_line=$(df -Pk -- "$1" 2>/dev/null | sed -n 2p)
    set -f
    # shellcheck disable=SC2086
    set -- $fs_line
    set +f
    [ $# -ge 6 ] || return 1
    case $4 in '' | *[!0-9]*) return 1 ;; esac
    fs_free=$4
    fs_name="$6 ($1)"
}

# The size of file $1 in KiB, rounded up; 0 when there is none
size_kib() {
    if [ -f "$1" ]; then
        sk_bytes=$(wc -c <"$1" 2>/dev/null) || sk_bytes=0
        echo $(((sk_bytes + 1023) / 1024))
    else
        echo 0
    fi
}

# KiB $1 as the log shows sizes: "640 KiB", "14.2 MiB"
mib() {
    if [ "$1" -lt 1024 ]; then
        echo "$1 KiB"
    else
        echo "$(($1 / 1024)).$(($1 % 1024 * 10 / 1024)) MiB"
    fi
}

# Whether a file of $1 KiB fits beside what is there, on a file system
# with $2 KiB free: blocks and metadata take a little more.
fits() {
    [ "$2" -ge $(($1 + $1 / 32 + 64)) ]
}

# The entries of PRESETS=(...) of preset $1 that could be names, one a line
preset_entries() {
    preset_value "$1" PRESETS= | tr -c 'A-Za-z0-9_' '\n' | grep -v -e '^$'
}

# The entries of preset $1 that are ($2) main or fallback images, as
# words: a fallback is named so, or built without autodetect.
entries_of() {
    for eo_entry in $(preset_entries "$1"); do
        eo_kind=main
        [ "$eo_entry" = fallback ] && eo_kind=fallback
        case $(preset_value "$1" "${eo_entry}_options=") in *autodetect*) eo_kind=fallback ;; esac
        [ "$eo_kind" = "$2" ] && printf '%s ' "$eo_entry"
    done
}

# Single-quoted for a preset file, which mkinitcpio sources
quoted() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# Where the new file for target file $1 is written
new_of() {
    printf '%s\n' "$(dirname -- "$1")/$NEW/$(basename -- "$1")"
}

# Makes the directory for the new file of target file $1, afresh.
new_dir() {
    nd_dir=$(dirname -- "$1")/$NEW
    rm -rf -- "$nd_dir" && mkdir -- "$nd_dir"
}

# Before a main image is written: says so when it may not fit.
room_for_main() {
    rm_need=$(size_kib "$1")
    if [ "$rm_need" -gt 0 ] && free_space "$(dirname -- "$1")" && ! fits "$rm_need" "$fs_free"; then
        printf '%s\n' "    [WARNING] $fs_name has $(mib "$fs_free") free and $1 needs about $(mib "$rm_need"): it may not fit; the image that is there stays if it does not."
    fi
}

# Whether fallback image $1 fits: it needs what the one there took, and at
# least what the main image of $2 KiB took, for it holds all of that.
room_for_fallback() {
    rf_need=$(size_kib "$1")
    [ "$rf_need" -ge "$2" ] || rf_need=$2
    free_space "$(dirname -- "$1")" || return 0
    fits "$rf_need" "$fs_free" && return 0
    printf '%s\n' "    [WARNING] Not building the fallback image $1: $fs_name has $(mib "$fs_free") free and it needs about $(mib "$rf_need")."
    return 1
}

# Writes $work/$3.preset from preset $1 for its entries $2 (words), each
# file into NEW beside where the preset names it, and lists those files in
# $work/$3.files, one a line as the target names them. $4 is main or
# fallback: a fallback entry is left out when it does not fit.
temp_preset() {
    tp_out=$work/$3
    : >"$tp_out.files" || return 1
    # mkinitcpio sources the preset: what is added last is what it uses.
    { cat -- "$1" && echo ""; } >"$tp_out.preset" || return 1
    tp_built=
    for tp_entry in $2; do
        tp_lines=
        tp_ok=1
        for tp_key in image uki efi_image; do
            tp_value=$(preset_value "$1" "${tp_entry}_$tp_key=")
            [ -n "$tp_value" ] || continue
            unsafe image "$tp_value"
            if [ "$4" = fallback ]; then
                room_for_fallback "$at" "$tp_main" || { tp_ok=; break; }
            else
                room_for_main "$at"
            fi
            new_dir "$at" || { tp_ok=; break; }
            printf '%s\n' "$at" >>"$tp_out.files"
            tp_lines="$tp_lines${tp_entry}_$tp_key=$(quoted "$(new_of "$at")")
"
        done
        [ -n "$tp_ok" ] || continue
        printf '%s' "$tp_lines" >>"$tp_out.preset"
        tp_built="$tp_built'$tp_entry' "
    done
    [ -n "$tp_built" ] || return 1
    printf '\nPRESETS=(%s)\n' "$tp_built" >>"$tp_out.preset"
}

# After a run that exited $1: each new file of $work/$2.files renamed over
# the one there when the run succeeded and it is not empty, else removed,
# and said so when its file system is full. $3 is main or fallback.
settle() {
    while read -r st_final; do
        st_new=$(new_of "$st_final")
        if [ "$1" -eq 0 ] && [ -s "$st_new" ]; then
            sync -- "$st_new" 2>/dev/null || sync
            mv -f -- "$st_new" "$st_final" || rm -f -- "$st_new"
        else
            if free_space "$(dirname -- "$st_final")" && [ "$fs_free" -lt 1024 ]; then
                st_what=$st_final
                [ "$3" = main ] || st_what="the fallback image $st_final"
                printf '%s\n' "    [WARNING] $fs_name is full: $st_what could not be rebuilt; nothing was written over it."
            fi
            rm -f -- "$st_new"
        fi
        rmdir -- "$(dirname -- "$st_new")" 2>/dev/null
    done <"$work/$2.files"
}

# The largest file of $work/$1.files in KiB, once renamed into place
largest() {
    lg_max=0
    while read -r lg_file; do
        lg_size=$(size_kib "$lg_file")
        [ "$lg_size" -le "$lg_max" ] || lg_max=$lg_size
    done <"$work/$1.files"
    echo "$lg_max"
}
# The presets are listed and read inside the target: what the chroot shows
# of the live system is never taken for one.
preset_dir=
if own_dir /etc/mkinitcpio.d; then
    preset_dir=$rd_in
elif in_target /etc/mkinitcpio.d && live_dir "$rp"; then
    printf '%s\n' "  Not reading /etc/mkinitcpio.d: it leads to $rp, on the live system's $top"
fi

echo "=== Preset files in /etc/mkinitcpio.d/ ==="
{ [ -n "$preset_dir" ] && ls -- "$preset_dir" 2>/dev/null; } || echo "  (none)"
echo ""

idx=0
for preset in "$preset_dir"/*.preset; do
    [ -n "$preset_dir" ] || break
    idx=$((idx + 1))
    name=$(basename "$preset" .preset)
    if ! own_file "$preset"; then
        if in_target "$preset" && live_dir "$rp"; then
            printf '%s\n' "    SKIP: preset $preset leads to $rp, on the live system's $top — not building '$name'"
            skipped=$((skipped + 1))
        fi
        continue
    fi
    preset=$rf
    kver=$(preset_value "$preset" ALL_kver=)
    [ -n "$kver" ] || kver="/boot/vmlinuz-${name}"

    printf '%s\n' ">>> Preset: $name"
    printf '%s\n' "    kernel : $kver"

    img=$(preset_value "$preset" default_image=)
    [ -n "$img" ] || img="/boot/initramfs-${name}.img"
    fbimg=$(preset_value "$preset" fallback_image=)
    [ -n "$fbimg" ] || fbimg="/boot/initramfs-${name}-fallback.img"
    if unsafe kernel "$kver" || unsafe image "$img" || unsafe image "$fbimg" ||
        ! preset_is_safe "$preset"; then
        printf '%s\n' "    SKIP: $bad — not building '$name'"
        skipped=$((skipped + 1))
        echo ""
        continue
    fi
    unsafe kernel "$kver"
    kpath=$at
    make_uki_dirs "$preset"

    # An empty image is what an interrupted update leaves: missing too.
    if [ ! -f "$kpath" ] || [ ! -s "$kpath" ]; then
        # The first by name, as ls sorts, of the target's own kernels.
        any=
        if own_dir /boot; then
            for k in "$rd"/vmlinuz-*; do
                if own_file "$k"; then
                    any=$rf
                    break
                fi
            done
        fi
        if [ -n "$any" ]; then
            printf '%s\n' "    Kernel '$kver' missing — copying '$any' as substitute"
            cp -- "$any" "$kpath" && chmod -- 644 "$kpath"
        else
            mod_ver=
            # shellcheck disable=SC2012
            own_dir /lib/modules && mod_ver=$(ls -- "$rd" 2>/dev/null | head -n 1)
            if [ -z "$mod_ver" ]; then
                printf '%s\n' "    SKIP: no kernel binary and no /lib/modules — cannot build '$name'"
                skipped=$((skipped + 1))
            else
                printf '%s\n' "    No kernel binary — using modules version '$mod_ver' directly"
                conf=$(preset_value "$preset" ALL_config=)
                [ -f "$conf" ] || conf="/etc/mkinitcpio.conf"
                # A preset of unified kernel images has its image lines
                # commented out: it makes only those.
                uki=$(preset_value "$preset" default_uki=)
                fbuki=$(preset_value "$preset" fallback_uki=)
                grep -q -e '^default_image=' -- "$preset" || [ -z "$uki" ] || img=
                grep -q -e '^fallback_image=' -- "$preset" || [ -z "$fbuki" ] || fbimg=

                if [ -z "$img" ]; then
                    printf '%s\n' "    mkinitcpio -k $mod_ver -c $conf -U $uki"
                    mkinitcpio -k "$mod_ver" -c "$conf" -U "$uki"
                    ec=$?
                else
                    printf '%s\n' "    mkinitcpio -k $mod_ver -c $conf -g $img"
                    unsafe image "$img"
                    if [ -n "$work" ] && printf '%s\n' "$at" >"$work/$idx.main.files" &&
                        room_for_main "$at" && new_dir "$at"; then
                        mkinitcpio -k "$mod_ver" -c "$conf" -g "$(new_of "$at")"
                        ec=$?
                        settle "$ec" "$idx.main" main
                        echo modules >"$work/$idx.later"
                    else
                        mkinitcpio -k "$mod_ver" -c "$conf" -g "$img"
                        ec=$?
                    fi
                fi
                if [ "$ec" -eq 0 ]; then
                    built=$((built + 1))
                else
                    failed=$((failed + 1))
                fi
                printf '%s\n' "    exit code: $ec"
                if [ -z "$fbimg" ]; then
                    [ -z "$fbuki" ] || mkinitcpio -k "$mod_ver" -c "$conf" -U "$fbuki" -S autodetect
                else
                    [ -n "$work" ] || mkinitcpio -k "$mod_ver" -c "$conf" -g "$fbimg" -S autodetect
                fi
                echo ""
            fi
            echo ""
            continue
        fi
    fi

    if [ ! -r "$kpath" ]; then
        echo "    kernel not readable — fixing permissions"
        chmod -- 644 "$kpath"
    fi

    printf '%s\n' "    Running: mkinitcpio -p $name"
    main=
    [ -z "$work" ] || main=$(entries_of "$preset" main)
    if [ -n "$main" ]; then
        if temp_preset "$preset" "$main" "$idx.main" main; then
            mkinitcpio -p "$work/$idx.main.preset"
            ec=$?
            settle "$ec" "$idx.main" main
        else
            ec=1
        fi
        [ -z "$(entries_of "$preset" fallback)" ] || echo preset >"$work/$idx.later"
    else
        # No entries to tell apart: mkinitcpio builds the preset as it is.
        mkinitcpio -p "$name"
        ec=$?
    fi
    printf '%s\n' "    exit code: $ec"
    echo ""
    if [ "$ec" -eq 0 ]; then
        built=$((built + 1))
    else
        failed=$((failed + 1))
    fi
done

# The fallbacks, once every main image is in place
idx=0
for preset in "$preset_dir"/*.preset; do
    [ -n "$preset_dir" ] || break
    idx=$((idx + 1))
    if [ -z "$work" ] || [ ! -f "$work/$idx.later" ] || ! own_file "$preset"; then
        continue
    fi
    name=$(basename "$preset" .preset)
    preset=$rf
    printf '%s\n' ">>> Preset: $name, fallback image"
    tp_main=$(largest "$idx.main")
    if [ "$(cat "$work/$idx.later")" = modules ]; then
        fbimg=$(preset_value "$preset" fallback_image=)
        [ -n "$fbimg" ] || fbimg="/boot/initramfs-${name}-fallback.img"
        unsafe image "$fbimg"
        mod_ver=
        # shellcheck disable=SC2012
        own_dir /lib/modules && mod_ver=$(ls -- "$rd" 2>/dev/null | head -n 1)
        conf=$(preset_value "$preset" ALL_config=)
        [ -f "$conf" ] || conf="/etc/mkinitcpio.conf"
        if printf '%s\n' "$at" >"$work/$idx.fallback.files" && room_for_fallback "$at" "$tp_main" &&
            new_dir "$at"; then
            mkinitcpio -k "$mod_ver" -c "$conf" -g "$(new_of "$at")" -S autodetect
            settle "$?" "$idx.fallback" fallback
        fi
    elif temp_preset "$preset" "$(entries_of "$preset" fallback)" "$idx.fallback" fallback; then
        printf '%s\n' "    Running: mkinitcpio -p $name (fallback)"
        mkinitcpio -p "$work/$idx.fallback.preset"
        ec=$?
        printf '%s\n' "    exit code: $ec"
        settle "$ec" "$idx.fallback" fallback
    fi
    echo ""
done
[ -z "$work" ] || rm -rf -- "$work"

echo "=== mkinitcpio done: $built built, $failed failed, $skipped skipped ==="
if [ "$built" -gt 0 ]; then
    exit 0
fi
exit 1
)LMSH";

// The order of the three pieces matters, since sh runs a script from top to bottom. The head must
// lead, for its #! line and for ROOT. The path functions must precede the body, which calls
// in_target, live_dir, own_dir and own_file without defining them, and calls some of them while
// the preset loop is already running. The body also reads the variables those calls leave behind:
// rp and top after a path check, rd, rd_in and rf after a directory or file was accepted. Renaming
// one of these in the shared functions breaks the body without any compile error, as the joining
// only sees text.
inline constexpr auto INITRAMFS_SCRIPT_TEXT =
    join_texts(INITRAMFS_SCRIPT_HEAD, TARGET_PATH_FUNCTIONS, INITRAMFS_SCRIPT_BODY);
// Points into INITRAMFS_SCRIPT_TEXT and owns nothing. The joined text has to be a named object at
// namespace scope: it then lives as long as the program, and its address can be used in a constant
// expression. Calling data() on the result of join_texts directly would leave a pointer to a
// temporary that is already gone.
inline constexpr const char *INITRAMFS_SCRIPT = INITRAMFS_SCRIPT_TEXT.data();
