// Mounting the target so that nothing can be written to it: in a mount
// namespace of the calling thread's own, from a read-only loop device the
// kernel cannot write through, with journal replay off. Read-only mounts
// alone are not enough: ext4 and f2fs clean up orphaned inodes even then,
// and every journaling file system replays its journal unless told not to.
#pragma once

#include <cstddef>

#include "repair/repair.h"

// A loop device over device that nothing can write through, cleared once
// its last user (the returned descriptor, then a mount of it) lets go.
// Writes its path to path; -1 when none could be set up.
int read_only_loop(const char *device, char *path, std::size_t size);

// Gives the calling thread a mount namespace of its own, whose mounts never
// reach the live system's (and the commands it starts inherit it). False
// when the kernel refused.
bool enter_private_mounts();

// The options that mount type read-only with journal replay off
// ("ro,noload" for ext4, "ro,norecovery" for xfs and f2fs,
// "ro,rescue=nologreplay" for btrfs, "ro" for the others), then extra (may
// be empty); and whether the device must be reached through a read-only
// loop device (all but btrfs, which must see its real devices and writes
// nothing once log replay is off).
bool read_only_options(const char *type, const char *extra, char *out, std::size_t size,
                       bool *through_loop);

// mount_on_target for a run that only looks: the mount point must be there
// already (nothing is made in the target); the mount is read-only as above
// and recorded under device. True when mount exited 0.
bool mount_read_only_on_target(RepairRun *run, const char *device, const char *relative,
                               const char *options);
