// A copy of every file the repair replaces or removes in the target or on
// its ESP, kept in the target below /var/log/loadmend/backup-YYYYMMDD-HHMMSS/
// under the path the target names it by, so that any one can be put back
// by hand. One repair at a time: the worker thread alone calls these.
#pragma once

#include <cstddef>

#include "repair/target/target_path.h"

inline constexpr long long BACKUP_COPY_LIMIT = 64LL << 20; // larger files are listed only
// In the backup directory: what was too large to copy, and the firmware's
// boot entries before the repair.
inline constexpr const char BACKUP_NOT_COPIED[] = "not-copied.txt";
inline constexpr const char BACKUP_FIRMWARE[] = "efibootmgr-v.txt";

// Makes this repair's backup directory (0700) in the target below root,
// resolved inside it, logs its name, and keeps `efibootmgr -v` there when
// the live system runs on UEFI firmware. False, with one warning, when it
// cannot be made: the repair then goes on without backups.
bool begin_backups(const char *root);
// Forgets the directory; later calls keep nothing.
void end_backups();
// The backup directory as the target names it; empty when there is none.
const char *backup_directory();

// Keeps a copy of file (resolved inside the target) before it is replaced
// or removed, with its mode. Its first copy of this repair stays: that is
// the file as it was. Nothing is done for a file that is not there; a file
// over BACKUP_COPY_LIMIT is listed in BACKUP_NOT_COPIED instead. A symbolic
// link anywhere on the way in the backup directory is refused, never
// followed. False (said why) when a file that is there has no copy.
bool back_up(const TargetPath &file);
// The same for a path as the target names it, below root.
bool back_up_in_target(const char *relative);

// Writes text as the file name in the backup directory.
bool back_up_text(const char *name, const char *text, std::size_t length);
