// Stage 5: the target's missing or damaged kernels brought back from its
// package cache or repositories.
#pragma once

#include "repair/repair.h"

Outcome restore_kernels(RepairRun *run, const StageContext &at);
