// Stages 7 to 9: reinstall GRUB from the live system, regenerate its menu
// inside the target, and check that the menu can boot something.
#pragma once

#include "loadmend.h"

// The name GRUB is installed under on the EFI partition and in the firmware.
inline constexpr const char BOOTLOADER_ID[] = "Tessaline";

// Fills disk (DEVICE_PATH_SIZE bytes) with the whole-disk device that holds
// root_path: what lsblk names as its parent, else the path without its
// partition number. Never empty for a path of at least one byte.
void resolve_target_disk(const char *root_path, char *disk);

// What stage 9 learns from one grub.cfg, read in pieces of at most 511 bytes.
struct GrubCfgCount {
    bool opened;
    int entries;     // pieces holding "menuentry "
    bool has_kernel; // a piece whose first word is linux, linux16 or linuxefi
};

GrubCfgCount count_grub_cfg(const char *path);

// Logs stage 9's verdict on the grub.cfg at path. True when it lists boot
// entries and at least one of them loads a kernel.
bool check_grub_cfg(const char *path);
