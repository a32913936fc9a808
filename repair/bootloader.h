// Stages 7 to 9: reinstall GRUB from the live system, regenerate its menu
// inside the target, and check that the menu can boot something; and what
// every UEFI loader needs of the ESP and the firmware.
#pragma once

#include "loadmend.h"
#include "repair/repair.h"
#include "repair/target_path.h"

// The name GRUB is installed under on the EFI partition and in the firmware
// when the target keeps it under no id of its own (see grub_id.h).
inline constexpr const char BOOTLOADER_ID[] = "Tessaline";
// systemd-boot's EFI program on the ESP.
inline constexpr const char SYSTEMD_BOOT_IMAGE[] = "EFI/systemd/systemd-bootx64.efi";
// Where a firmware without a boot entry looks (x86-64).
inline constexpr const char FALLBACK_LOADER[] = "EFI/BOOT/BOOTX64.EFI";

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

// --- which firmware GRUB is installed for -------------------------------------

// Whether the live system was started in UEFI mode.
bool live_system_is_uefi();

// size bytes of device at offset; false when fewer could be read.
bool read_device_at(const char *device, long long offset, unsigned char *buf, std::size_t size);

// GPT: the first sector of disk's BIOS boot partition, where grub-install
// puts the core image; -1 when it has none or no GPT.
long long bios_boot_partition_start(const char *disk);

struct GrubModes {
    bool uefi;
    bool bios;
};

// UEFI whenever an ESP is mounted, whatever mode the live system runs in;
// BIOS without one. A live system started in BIOS mode on a disk that also
// has a BIOS boot partition may be how the machine boots: then both.
GrubModes grub_modes(const TargetLayout &layout, const char *disk);

// --- the ESP and the firmware's entries ---------------------------------------

// Resolves relative ("EFI/BOOT/BOOTX64.EFI") on the ESP mounted at the
// target's esp, each component found in whatever case it is spelled, as FAT
// ignores case. make_dirs creates the missing directories of the whole path.
// False when it does not resolve inside the target or a link was followed.
bool esp_path(const char *esp, const char *relative, bool make_dirs, TargetPath *out);

enum class FirmwareEntryState { found, missing, no_variables, not_uefi };

// Lists the firmware's entries (`efibootmgr -v`, logged) and logs whether
// one starts loader ("\EFI\Tessaline\grubx64.efi") on the partition
// esp_device (matched by PARTUUID when it has one; may be empty).
FirmwareEntryState log_firmware_entry(const char *loader, const char *esp_device);

// Whether the ESP's fallback loader is, byte for byte, its loader_relative.
bool fallback_is_copy_of(const char *esp, const char *loader_relative);

// Where the other loader at fallback (FALLBACK_LOADER on the ESP at esp) is
// kept: the first of BOOTX64.EFI.bak-loadmend, .bak-loadmend.2 to .9 that is
// free or holds its bytes already. False when none is.
bool fallback_backup(const char *esp, const TargetPath &fallback, TargetPath *backup);

// Copies loader_relative to FALLBACK_LOADER on the ESP at esp. Another
// loader found there is kept beside it as BOOTX64.EFI.bak-loadmend, unless
// ours_before says it was a copy of ours before the loader was replaced.
// Logs each step; true when the fallback now holds the loader.
bool write_fallback_loader(const char *esp, const char *loader_relative, bool ours_before);

// --- the stage rows --------------------------------------------------------------

// The boot loader's rows for what the target boots with, the boot chain
// check last.
int loader_stages(const TargetTools &tools, const Stage **rows);
