// Check: what a repair would look at, looked at with nothing written. The
// target is mounted read-only with journal replay off, in a mount namespace
// of the check's own thread; the layout, the tools, the kernels, the
// packages, the images and the boot loader are read as the repair reads
// them, the boot chain is verified, and the log ends with the plan (one
// line per change Fix Boot would make) and the verdict as things stand.
#pragma once

#include <cstddef>

#include "loadmend.h"

// Thread body, as repair_worker: owns and frees the request (calloc'd).
void *check_worker(void *request);

// One line per change the repair would make, in the order it makes them.
inline constexpr int MAX_PLAN_LINES = 48;

struct CheckPlan {
    char lines[MAX_PLAN_LINES][LOG_LINE_SIZE];
    int count;
};

__attribute__((format(printf, 2, 3))) void plan_change(CheckPlan *plan, const char *format, ...);

// Pacman's order of two versions ([epoch:]pkgver[-pkgrel]): <0, 0 or >0.
int compare_versions(const char *a, const char *b);

// The newest file of package name in the target's package cache (pacman's
// version order), its version in version; false when there is none.
bool newest_cached_package(const char *name, char *file, std::size_t file_size, char *version,
                           std::size_t version_size);
