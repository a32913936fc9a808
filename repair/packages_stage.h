// Stage 5: what an interrupted update left of the installed packages, then
// the kernels. Before anything is written the stale lock goes and the last
// transaction and every package's files are read; the damaged packages are
// reinstalled, the upgrade cut short is finished, and then the kernel
// script brings back what is still missing.
#pragma once

#include "repair/repair.h"

Outcome restore_packages_and_kernels(RepairRun *run, const StageContext &at);

struct DamageReport;

// Keeps in run what a package check found damaged (before) and what stays
// so (after), for the boot chain check.
void record_packages(RepairRun *run, const DamageReport &before, const DamageReport &after);
