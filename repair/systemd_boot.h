// The boot loader stages of a systemd-boot target: the loader installed or
// refreshed with the target's own bootctl, its loader entries checked (and
// written when none boots an installed kernel), and the entries counted.
#pragma once

#include <cstddef>
#include <cstdio>

#include "repair/efi_entries.h"
#include "repair/repair.h"

// What bootctl and kernel-install are run with: they check the ESP and an
// extended boot loader partition they are given before they use them (FAT,
// and a partition type read through udev's database on newer versions, or
// by probing the disk). A live system without that database, or a
// FUSE-mounted FAT, fails the check although the repair already knows the
// partitions, chosen in the window or named by the target's fstab; so the
// checks are relaxed, never the paths.
inline constexpr const char RELAXED_CHECKS[] =
    "SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_RELAX_XBOOTLDR_CHECKS=1";

// The three rows; the boot chain check follows them.
int systemd_boot_stages(const Stage **rows);

Outcome install_systemd_boot(RepairRun *run, const StageContext &at);
Outcome repair_loader_entries(RepairRun *run, const StageContext &at);
Outcome count_loader_entries(RepairRun *run, const StageContext &at);

// --- loader entries ------------------------------------------------------------

// Whether the entry's kernel is the installed kernel version (from pkgbase,
// may be empty): its version line, a path component (kernel-install's
// /<machine-id>/<version>/linux) or the image's name (vmlinuz-<pkgbase>).
bool entry_names_kernel(const BlsEntry &entry, const char *version, const char *pkgbase);

// The kernel command line for a new entry, in this order: the target's
// /etc/kernel/cmdline (its lines joined), an old entry's options naming a
// root, else root=<root_name> rw (root_name "UUID=..." or a device), with
// rootflags=subvol= when subvolume is set. Empty texts are absent.
void choose_cmdline(const char *etc_cmdline, const char *old_options, const char *root_name,
                    const char *subvolume, char *out, std::size_t size);
