#!/bin/sh
# Fails when a file of repair/ includes a header of a folder above its own:
#   worker and detection (repair/*.cpp)
#   loaders, initramfs, kernels, packages  (none of them uses another)
#   verify
#   efi
#   target
#   exec, log                                (never repair/)
# repair/repair.h holds the records every stage shares and may be included
# from anywhere. With --self-test it also checks that a copy of the tree with
# one upward include added fails.
set -eu

rank() {
    case $1 in
    top) echo 6 ;;
    loaders | initramfs | kernels | packages) echo 5 ;;
    verify) echo 4 ;;
    efi) echo 3 ;;
    target) echo 2 ;;
    exec | log) echo 1 ;;
    *) echo 0 ;;
    esac
}

# Prints each upward include of the tree at $1 and returns 1 when there is one.
check_tree() {
    tree=$1
    bad=0
    for file in $(cd "$tree" && find repair exec log -name '*.cpp' -o -name '*.h' | sort); do
        case $file in
        repair/*/*) own=$(echo "$file" | cut -d/ -f2) ;;
        repair/*) own=top ;;
        *) own=$(echo "$file" | cut -d/ -f1) ;;
        esac
        own_rank=$(rank "$own")
        for inc in $(sed -n 's|^#include "\(repair/[^"]*\)".*|\1|p' "$tree/$file"); do
            case $inc in
            repair/repair.h) continue ;;
            repair/*/*) other=$(echo "$inc" | cut -d/ -f2) ;;
            *) other=top ;;
            esac
            [ "$other" = "$own" ] && continue
            if [ "$(rank "$other")" -ge "$own_rank" ]; then
                echo "$file includes $inc: $other is not below $own"
                bad=1
            fi
        done
    done
    return $bad
}

root=$(cd "$(dirname "$0")/../.." && pwd)
check_tree "$root"
echo "repair/: every include points down"

if [ "${1:-}" = --self-test ]; then
    copy=$(mktemp -d)
    trap 'rm -rf "$copy"' EXIT
    cp -r "$root/repair" "$root/exec" "$root/log" "$copy/"
    echo '#include "repair/loaders/loader.h"' >>"$copy/repair/efi/esp.cpp"
    if check_tree "$copy" >"$copy/out"; then
        echo "an include from efi/ up to loaders/ was not found" >&2
        exit 1
    fi
    cat "$copy/out"
    echo "the upward include added to a copy was found"
fi
