// The boot loader stages of a systemd-boot target: the loader installed or
// refreshed with the target's own bootctl, its loader entries checked (and
// written when none boots an installed kernel), and the entries counted.
#pragma once

#include <cstddef>
#include <cstdio>

#include "repair/efi/firmware.h"
#include "repair/verify/bls.h"
#include "repair/verify/entries.h"
#include "repair/loaders/loader.h"
#include "repair/repair.h"


// systemd-boot's EFI program on the ESP.
inline constexpr const char SYSTEMD_BOOT_IMAGE[] = "EFI/systemd/systemd-bootx64.efi";

// The three rows; the boot chain check follows them.
int systemd_boot_stages(const Stage **rows);

Outcome install_systemd_boot(RepairRun *run, const StageContext &at);
Outcome repair_loader_entries(RepairRun *run, const StageContext &at);
Outcome count_loader_entries(RepairRun *run, const StageContext &at);
