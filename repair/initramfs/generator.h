// An initramfs generator as the repair knows it: how it recognises itself
// in a target and how it rebuilds the images. A generator is one file with
// its driver record and one row in the table of generators.cpp.
#pragma once

#include "repair/repair.h"
#include "repair/target/evidence.h"

struct GeneratorDriver {
    Generator id;
    const char *name;    // as the log names it: "mkinitcpio"
    const char *heading; // the rebuild stage's heading
    void (*probe)(const TargetLayout &layout, ToolEvidence *found);
    Claim (*judge)(const ToolEvidence &found);
    Outcome (*rebuild)(RepairRun *run);
};

// What a rebuild counts, for its closing line.
struct Counts {
    int built, failed, skipped;
    void add(int rc)
    {
        if (rc == 0)
            ++built;
        else
            ++failed;
    }
};

extern const GeneratorDriver MKINITCPIO_DRIVER;
extern const GeneratorDriver DRACUT_DRIVER;
extern const GeneratorDriver KERNEL_INSTALL_DRIVER;

int generator_drivers(const GeneratorDriver *const **table);
const GeneratorDriver &generator_driver(Generator id);

struct GeneratorChoice {
    Generator generator;
    bool fallback;
    char why[TOOL_REASON_SIZE];
};

// The walk: the generator whose evidence goes furthest and can be used; two
// that go equally far disagree (the default, said so).
GeneratorChoice choose_generator(const ToolEvidence &found);
void probe_generators(const TargetLayout &layout, ToolEvidence *found);

// The stage: with the target's own generator, headed by it.
Outcome rebuild_initramfs_headed(RepairRun *run, const StageContext &at);
// The same without the heading.
Outcome rebuild_initramfs(RepairRun *run, const StageContext &at);
