// The part of the boot chain check that looks past the boot files, at the
// system the kernel hands over to: its own init must run, and what the
// earlier stages could not mend names the verdict. Each check logs one
// "[OK]" or "[PROBLEM]" line.
#pragma once

#include "repair/repair.h"
#include "repair/verify/checks.h"

// The target's init, run in the prepared chroot: systemd's --version; on a
// target without systemd, /sbin/init loaded with its libraries (never run:
// outside PID 1 some inits signal the live system's) and /bin/sh run.
void check_init(Findings *f);

// Every package the kernel stage found damaged is whole again. One that is
// not names the verdict: "glibc is still damaged (37 files)".
void check_damaged_packages(Findings *f, const RepairRun *run);

// A file system that had no room for a boot image the system needs names
// the verdict, unless a damaged package does.
void check_space_left(Findings *f, const RepairRun *run);

// The type of a program file's first bytes: an ELF program with the
// interpreter it names (empty for a static one), a script with the
// interpreter of its "#!" line, or neither.
enum class ProgramKind { elf, script, other };
ProgramKind program_kind(const char *live, char *interpreter, std::size_t size);
