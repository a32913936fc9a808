// GRUB's stages: reinstall it from the live system, regenerate its menu
// inside the target, and check that the menu can boot something; and its
// part of the boot chain check.
#pragma once

#include "loadmend.h"
#include "repair/repair.h"
#include "repair/loaders/loader.h"
#include "repair/target/target_path.h"

// The name GRUB is installed under on the EFI partition and in the firmware
// when the target keeps it under no id of its own (see grub_id.h).
inline constexpr const char BOOTLOADER_ID[] = "Tessaline";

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

// --- which firmware GRUB is installed for -------------------------------------

struct GrubModes {
    bool uefi;
    bool bios;
};

// UEFI whenever an ESP is mounted, whatever mode the live system runs in;
// BIOS without one. A live system started in BIOS mode on a disk that also
// has a BIOS boot partition may be how the machine boots: then both.
GrubModes grub_modes(const TargetLayout &layout, const char *disk);

// --- the stages ------------------------------------------------------------------

Outcome install_grub(RepairRun *run, const StageContext &at);
Outcome generate_grub_menu(RepairRun *run, const StageContext &at);
Outcome check_grub_menu(RepairRun *run, const StageContext &at);

// GRUB's rows, the boot chain check last, whatever the request.
int bootloader_stages(const RepairRequest *request, const Stage **rows);
