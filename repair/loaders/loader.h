// A boot loader as the repair knows it: how it recognises itself in a
// target, the stages that reinstall it, and its part of the boot chain
// check. A loader is one file with its driver record and one row in the
// table of loaders.cpp.
#pragma once

#include "repair/repair.h"
#include "repair/target/evidence.h"
#include "repair/verify/checks.h"

struct LoaderDriver {
    Loader id;
    const char *name; // as the log names it: "GRUB"
    // Its EFI program as the firmware's entries name it: a file name
    // ("grubx64.efi") in whatever directory, or a path on the ESP
    // ("EFI/limine/BOOTX64.EFI") where the name alone is no loader's own.
    const char *efi_program;
    // Fills its part of the evidence from the target under MOUNT_ROOT.
    void (*probe)(const TargetLayout &layout, ToolEvidence *found);
    Claim (*judge)(const ToolEvidence &found);
    // Its rows: install, menu or entries, their check. The boot chain check
    // follows them.
    int (*rows)(const Stage **rows);
    // Its part of the boot chain check: menu or entries, and its loader.
    void (*check)(Findings *f, const RepairRun *run, const Places &at);
};

extern const LoaderDriver GRUB_DRIVER;
extern const LoaderDriver SYSTEMD_BOOT_DRIVER;
extern const LoaderDriver LIMINE_DRIVER;

// The table, in the order of precedence: the first is the default.
int loader_drivers(const LoaderDriver *const **table);
const LoaderDriver &loader_driver(Loader id);

inline constexpr int LOADER_ROWS = 4; // every loader brings this many, the check included

// The loader's rows for what the target boots with, the boot chain check
// last.
int loader_stages(const TargetTools &tools, const Stage **rows);

struct LoaderChoice {
    Loader loader;
    bool fallback; // nothing, or disagreeing evidence: the first of the table
    char why[TOOL_REASON_SIZE];
};

// The walk: the loader whose evidence goes furthest and can be used. Two
// that are both configured disagree (the default, said so); two that are
// only installed are settled by the firmware's first entry, else the default.
LoaderChoice choose_loader(const ToolEvidence &found);
void probe_loaders(const TargetLayout &layout, ToolEvidence *found);

// Read only: whether the boot chain left behind holds together, each check
// of the target's loader and those every loader shares.
Outcome verify_boot_chain(RepairRun *run, const StageContext &at);
