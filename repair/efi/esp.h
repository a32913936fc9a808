// What every UEFI loader needs of the ESP: its paths, found as FAT finds
// them, and the fallback loader the firmware starts without a boot entry.
#pragma once

#include "repair/target/target_path.h"

// Where a firmware without a boot entry looks (x86-64).
inline constexpr const char FALLBACK_LOADER[] = "EFI/BOOT/BOOTX64.EFI";

// Resolves relative ("EFI/BOOT/BOOTX64.EFI") on the ESP mounted at the
// target's esp, each component found in whatever case it is spelled, as FAT
// ignores case. make_dirs creates the missing directories of the whole path.
// False when it does not resolve inside the target or a link was followed.
bool esp_path(const char *esp, const char *relative, bool make_dirs, TargetPath *out);

// Whether the ESP's fallback loader is, byte for byte, its loader_relative.
bool fallback_is_copy_of(const char *esp, const char *loader_relative);

// Where the other loader at fallback (FALLBACK_LOADER on the ESP at esp) is
// kept: the first of BOOTX64.EFI.bak-loadmend, .bak-loadmend.2 to .9 that is
// free or holds its bytes already. False when none is.
bool fallback_backup(const char *esp, const TargetPath &fallback, TargetPath *backup);

// Copies the file at the live path from to the live path to, as a new file
// made without following a link: a file or link of that name (a stale copy,
// or one planted there) goes first, the name itself, never what it points
// to; anything else there stays and fails the copy. An ESP from fstab need
// not be FAT, so this holds on any file system. False with errno set; no
// half copy is left.
bool copy_to_new_file(const char *from, const char *to);

// Copies loader_relative to FALLBACK_LOADER on the ESP at esp. Another
// loader found there is kept beside it as BOOTX64.EFI.bak-loadmend, unless
// ours_before says it was a copy of ours before the loader was replaced.
// Logs each step; true when the fallback now holds the loader.
bool write_fallback_loader(const char *esp, const char *loader_relative, bool ours_before);

// What bootctl and kernel-install are run with: they check the ESP and an
// extended boot loader partition they are given before they use them (FAT,
// and a partition type read through udev's database on newer versions, or
// by probing the disk). A live system without that database, or a
// FUSE-mounted FAT, fails the check although the repair already knows the
// partitions, chosen in the window or named by the target's fstab; so the
// checks are relaxed, never the paths.
inline constexpr const char RELAXED_CHECKS[] =
    "SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_RELAX_XBOOTLDR_CHECKS=1";
