// Files written on the ESP (or a /boot the loader reads): each is made
// beside its place, never through a link, and renamed over it once whole,
// so a loader never meets half a file and a link placed there is replaced
// rather than followed. Directories are live paths resolved inside the
// target by the caller.
#pragma once

#include <cstddef>

// What a new file is called beside its place while it is written.
inline constexpr const char BESIDE_SUFFIX[] = ".loadmend-new";

// Writes len bytes of data as dir/name: created as name.loadmend-new with
// O_EXCL | O_NOFOLLOW (whatever had that name removed first), synced, then
// renamed over name. False, with errno set, when a step fails; nothing is
// left beside and name is as it was.
bool write_beside(const char *dir, const char *name, const char *data, std::size_t len);

// The same with the bytes of the regular file from, opened without
// following a link.
bool copy_beside(const char *dir, const char *name, const char *from);

// Writes len bytes as dir/name.loadmend-new and leaves it there, for the
// caller to put in place (or drop) once it has settled what goes where.
bool write_new_beside(const char *dir, const char *name, const char *data, std::size_t len);
// Renames dir/name.loadmend-new over dir/name.
bool put_beside_in_place(const char *dir, const char *name);
void drop_beside(const char *dir, const char *name);

// A directory of the repair's own in dir, dir/.loadmend-new, made anew
// (an earlier one and its files removed first), for another program to
// write a file into that keeps its name; out receives its live path.
bool make_scratch_dir(const char *dir, char *out, std::size_t size);
// Renames the regular, non-empty file name of the scratch directory over
// dir/name; false when it is not such a file or the rename fails.
bool put_in_place(const char *scratch, const char *dir, const char *name);
// Removes the scratch directory and the files left in it.
void remove_scratch_dir(const char *scratch);
