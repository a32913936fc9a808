// What the repair set up on the live system for the target, as a record
// that teardown unwinds, and the record of the repair left in the target.
#pragma once

#include "exec/exec.h"
#include "repair/repair.h"
#include "repair/target/target_path.h"

// The device paths come from lsblk and the mount points from the target:
// one that holds a shell byte must reach mount as one word, never as code. Should the quoted form
// ever not fit, an empty word ('') makes mount fail rather than look the mount point up in fstab,
// as it would with one argument.
struct ShellWord {
    char text[4 * TARGET_PATH_SIZE + 3];
    explicit ShellWord(const char *path)
    {
        if (!shell_word(path, text, sizeof text))
            format_text(text, sizeof text, "''");
    }
};


// Whether point is MOUNT_ROOT or below it.
bool is_below_mount_root(const char *point);

// Remembers a mount that succeeded.
void record(RepairRun *run, const char *device, const char *point, const char *options);

// Remembers a LUKS mapping opened or a volume group activated, by name.
void record_opened(RepairRun *run, SetUp kind, const char *name);

// mount, with its options (may be empty), and the record of it; mount's
// exit code.
int mount_recorded(RepairRun *run, const char *device, const char *point, const char *options);

// Unmounts what was mounted last, MOUNT_ROOT itself, and forgets it.
bool unmount_last(RepairRun *run);

// Whether the file system the target's fstab mounts at /var/log (or /var)
// is not mounted now; point then names it. What goes to /var/log/loadmend
// would land hidden below its mount point.
bool log_home_unmounted(const RepairRun *run, char *point, std::size_t size);

// The record of this repair, left in the installed system so that it
// survives the reboot: the last thing the repair writes there. Only onto the
// file system the target's fstab mounts at /var/log (or /var), and only
// while run's record holds that mount: else it would lie hidden below the
// mount point at the next boot.
void save_log_in_target(const RepairRun *run);
