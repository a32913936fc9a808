// The disks the live system runs from: a partition of one is the live
// medium's (its ESP, its data) or a disk the live system works from, never
// part of a target, unless the user chose it in the window.
#pragma once

#include <cstddef>

// Whether device lies on a disk (the whole disk or any of its partitions)
// that holds a file system the live system has mounted outside MOUNT_ROOT.
// Stores the mount point of one such file system in where.
bool on_live_disk(const char *device, char *where, std::size_t size);
