// The stages that mount the target: its root, /boot and ESP the way it
// mounts them itself (with the package cache and /usr), and the chroot's
// API file systems.
#pragma once

#include "repair/repair.h"

Outcome mount_root(RepairRun *run, const StageContext &at);
Outcome mount_boot(RepairRun *run, const StageContext &at);
Outcome mount_efi(RepairRun *run, const StageContext &at);
Outcome prepare_chroot(RepairRun *run, const StageContext &at);

// Runs command, which holds one "%s" for the target's /boot as one shell
// word, when /boot may be listed.
void list_boot(const char *command);
