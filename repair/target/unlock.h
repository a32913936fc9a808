// The encrypted parts of the target opened before anything is mounted from
// them: a LUKS partition with the live cryptsetup, the passphrase on its
// standard input only, and the LVM volume group inside it.
#pragma once

#include <cstddef>

#include "repair/repair.h"

inline constexpr std::size_t PASSPHRASE_SIZE = 512;
inline constexpr int PASSPHRASE_TRIES = 3;

// Opens the chosen root and /boot when they are LUKS partitions and records
// what it opened; rq->root and rq->boot then name what to mount (the
// mapping, or the root's logical volume). A mapping the user opened before
// is used as it is and left open. Fatal, with what it opened closed again,
// when the user cancels or a part cannot be opened.
Outcome open_encrypted_parts(RepairRun *run, RepairRequest *rq);

// The open mapping (/dev/mapper/<name>) whose only slave is device; false
// when there is none.
bool open_mapping_of(const char *device, char *mapped, std::size_t size);

// The name the repair opens a LUKS device under: "loadmend-" and the first
// eight hex digits of its UUID.
void mapping_name(const char *uuid, char *out, std::size_t size);

// Runs argv[0] (no shell) with input on its standard input and its output
// logged as run_command logs it; the line logged is argv, never the input.
// The exit code, or -1.
int run_with_input(const char *const *argv, const char *input, std::size_t length);
