// The initramfs script: copied into the target and run there through chroot,
// so every path in it is a path of the target and every program the target's
// own. It has to run under whatever sh the target has (busybox sh, dash).
//
// Values read from preset files come from the target's disk: they are only
// ever expanded inside double quotes and passed as single arguments, and
// printed with printf '%s' because dash's echo would rewrite backslashes.
#pragma once

#include "repair/target/script_text.h"

inline constexpr char INITRAMFS_SCRIPT_HEAD[] = R"LMSH(#!/bin/sh
# Inside the chroot the target's root is /; its /dev, /proc, /sys and /run
# are the live system's.
ROOT=
)LMSH";

inline constexpr char INITRAMFS_SCRIPT_BODY[] = R"LMSH(
built=0
failed=0
skipped=0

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

for preset in "$preset_dir"/*.preset; do
    [ -n "$preset_dir" ] || break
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

                if [ -n "$img" ]; then
                    printf '%s\n' "    mkinitcpio -k $mod_ver -c $conf -g $img"
                    mkinitcpio -k "$mod_ver" -c "$conf" -g "$img"
                else
                    printf '%s\n' "    mkinitcpio -k $mod_ver -c $conf -U $uki"
                    mkinitcpio -k "$mod_ver" -c "$conf" -U "$uki"
                fi
                ec=$?
                if [ "$ec" -eq 0 ]; then
                    built=$((built + 1))
                else
                    failed=$((failed + 1))
                fi
                printf '%s\n' "    exit code: $ec"
                if [ -n "$fbimg" ]; then
                    mkinitcpio -k "$mod_ver" -c "$conf" -g "$fbimg" -S autodetect
                else
                    mkinitcpio -k "$mod_ver" -c "$conf" -U "$fbuki" -S autodetect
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
    mkinitcpio -p "$name"
    ec=$?
    printf '%s\n' "    exit code: $ec"
    echo ""
    if [ "$ec" -eq 0 ]; then
        built=$((built + 1))
    else
        failed=$((failed + 1))
    fi
done

echo "=== mkinitcpio done: $built built, $failed failed, $skipped skipped ==="
if [ "$built" -gt 0 ]; then
    exit 0
fi
exit 1
)LMSH";

inline constexpr auto INITRAMFS_SCRIPT_TEXT =
    join_texts(INITRAMFS_SCRIPT_HEAD, TARGET_PATH_FUNCTIONS, INITRAMFS_SCRIPT_BODY);
inline constexpr const char *INITRAMFS_SCRIPT = INITRAMFS_SCRIPT_TEXT.data();
