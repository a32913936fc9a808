// Paths of the target as the target itself sees them. The repair runs as
// root on the live system, so a symbolic link on the target followed from
// the live side could lead anywhere; every path the repair mounts onto,
// writes, creates or removes is first resolved here, inside the target.
#pragma once

#include <cstddef>

#include "exec/exec.h"

inline constexpr std::size_t TARGET_PATH_SIZE = 1024;

enum class PathKind { missing, directory, regular, other };

struct TargetPath {
    char live[TARGET_PATH_SIZE];   // the same file from the live side, below the root
    char inside[TARGET_PATH_SIZE]; // as the target names it, "/" when the root itself
    PathKind kind;
    bool linked; // a symbolic link was followed on the way
};

// Resolves path, as the target names it, below root: each symbolic link is
// followed as the target would follow it (an absolute one from the target's
// own root) and ".." never climbs above root. With make_dirs every missing
// component is created as a directory (0755) on the way, but never below
// /dev, /proc, /sys or /run, which may be the live system's. False when the
// path cannot be resolved: a link loop, a file in the middle, too long, or
// a directory that would have to be made there.
bool resolve_in_target(const char *root, const char *path, bool make_dirs, TargetPath *out);

// The live system's directory that the chroot shows where the target names
// inside ("/dev", "/proc", "/sys" or "/run"), or nullptr when it is the
// target's own.
const char *live_directory_of(const char *inside);

// Resolves relative below MOUNT_ROOT for a mount point of the repair,
// creating what is missing. When it is unusable (it cannot be resolved, is
// not a directory, or leads into the live system's directories other than
// its own, own_live), logs one line, "<prefix>Refusing target /<relative>:
// ..." naming what it leads to, and returns false.
bool mount_point_in_target(const char *relative, const char *own_live, const char *prefix,
                           TargetPath *out);

// The live path of the target's directory relative, for a listing: false
// when it does not resolve inside the target's own files, since a listing
// through a link would show the live system's files as the target's.
bool listing_dir_in_target(const char *relative, char *out, std::size_t size);

// Finds the first symbolic link anywhere below dir (a live path), looking at
// most depth levels down. Tools that write a tree from the live side follow
// such links on the live system. Stores its path and its target.
bool find_link_below(const char *dir, int depth, char *link, std::size_t link_size, char *target,
                     std::size_t target_size);

// A live path as one shell word; ok is false when it does not fit.
struct PathWord {
    char text[4 * TARGET_PATH_SIZE + 3];
    bool ok;
    explicit PathWord(const char *path) : ok(shell_word(path, text, sizeof text)) {}
};
