// Which boot loader and which initramfs generator the installed system
// uses, decided from its own files by a walk over each table of drivers.
#pragma once

#include <cstddef>

#include "repair/repair.h"
#include "repair/target/evidence.h"
#include "repair/target/system.h"

struct ToolChoice {
    TargetTools tools;
    bool loader_fallback;    // nothing, or disagreeing evidence: GRUB by default
    bool generator_fallback; // likewise mkinitcpio
    char loader_why[TOOL_REASON_SIZE];
    char generator_why[TOOL_REASON_SIZE];
};

// The decision. systemd-boot needs its files on an ESP and the target's
// bootctl. When GRUB has a menu too, the one with a configuration wins: a
// grub.cfg beside systemd-boot's loader entries is a disagreement (GRUB, by
// default); a grub.cfg beside a bare loader.conf is GRUB's. Where neither
// has a menu or entries, the firmware's first entry decides, else GRUB.
// Limine is set up with its config and its package or images; beside a
// grub.cfg or systemd-boot's entries that too is a disagreement.
// kernel-install
// wins over dracut, which its plugins call, when its configuration, its
// entries, its plug-ins or its package are there, or dracut's plug-in beside
// systemd-boot; mkinitcpio presets beside dracut are a disagreement.
ToolChoice choose_tools(const ToolEvidence &found);

// Looks at the target under MOUNT_ROOT, every path resolved inside it, with
// the ESP where layout says.
ToolEvidence probe_target_tools(const TargetLayout &layout);

// Fills run->tools from the target's files and logs what was found and why.
void detect_target_tools(RepairRun *run);
