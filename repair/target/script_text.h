// Shell functions shared by the embedded scripts, and the compile-time join
// that puts them into each script's text.
#pragma once

#include <array>
#include <cstddef>

// How a script resolves a path of the target the way the target itself
// would, from ROOT (the mount root on the live side, empty inside the
// chroot), and what it must never write to. No "%": the kernel script's text
// is a format.
inline constexpr char TARGET_PATH_FUNCTIONS[] = R"SH(
# Sets rp to path $1 as the target sees it: each symbolic link followed from
# the target's own root, ".." never above it. Fails on a link loop, when a
# name in the middle is not a directory, or on ".." out of a missing one.
in_target() {
    it_todo=$1
    rp=
    it_hops=0
    it_missing=
    while :; do
        while case $it_todo in /*) true ;; *) false ;; esac; do it_todo=${it_todo#/}; done
        [ -n "$it_todo" ] || break
        it_part=${it_todo%%/*}
        case $it_todo in */*) it_todo=${it_todo#*/} ;; *) it_todo= ;; esac
        [ "$it_part" = . ] && continue
        if [ "$it_part" = .. ]; then
            [ -z "$it_missing" ] && [ -d "$ROOT$rp/" ] || return 1
            rp=${rp%/*}
            continue
        fi
        # Nothing below a missing name exists, so nothing there links.
        if [ -n "$it_missing" ]; then
            rp=$rp/$it_part
            continue
        fi
        [ -d "$ROOT$rp/" ] || return 1
        if [ -L "$ROOT$rp/$it_part" ]; then
            it_hops=$((it_hops + 1))
            [ "$it_hops" -le 40 ] || return 1
            it_lt=$(readlink -- "$ROOT$rp/$it_part") || return 1
            case $it_lt in /*) rp= ;; esac
            it_todo=$it_lt/$it_todo
        else
            rp=$rp/$it_part
            [ -e "$ROOT$rp" ] || it_missing=1
        fi
    done
    [ -n "$rp" ] || rp=/
}

# Sets top to the live system's directory that the chroot shows at target
# path $1; fails when the path is the target's own.
live_dir() {
    case $1/ in
    /dev/*) top=/dev ;;
    /proc/*) top=/proc ;;
    /sys/*) top=/sys ;;
    /run/*) top=/run ;;
    *) return 1 ;;
    esac
}

# Sets rd to where target directory $1 is listed from (rd_in: as the target
# names it), resolved inside the target, so that a link never turns a
# listing into one of the live system's files; fails unless it is a
# directory of the target's own.
own_dir() {
    { in_target "$1" && ! live_dir "$rp" && [ -d "$ROOT$rp" ]; } || return 1
    rd=$ROOT$rp
    rd_in=$rp
}

# Sets rf to where regular file $1 of the target is read from, resolved the
# same way; fails unless it is a regular file of the target's own.
own_file() {
    { in_target "$1" && ! live_dir "$rp" && [ -f "$ROOT$rp" ] && [ ! -L "$ROOT$rp" ]; } || return 1
    rf=$ROOT$rp
}
)SH";

// The texts one after the other, as one constant with one terminator.
template <std::size_t... N>
constexpr std::array<char, (N + ...) - sizeof...(N) + 1> join_texts(const char (&...texts)[N])
{
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    std::size_t at = 0;
    auto put = [&](const char *text, std::size_t n) {
        for (std::size_t i = 0; i + 1 < n; ++i)
            out[at++] = text[i];
    };
    (put(texts, N), ...);
    out[at] = '\0';
    return out;
}
