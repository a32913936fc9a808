// One repair at a time on the live system, and what a repair that was cut
// short (killed, crashed) left behind: the target still mounted below
// MOUNT_ROOT and the stages' scripts in /tmp.
#pragma once

// Held for the whole repair; the kernel lets it go however the program ends.
inline constexpr const char REPAIR_LOCK[] = "/run/loadmend.lock";

enum class LockState { taken, held_elsewhere, unavailable };

// Takes REPAIR_LOCK without waiting. *fd is what release_repair_lock lets
// go, -1 unless taken; unavailable leaves errno set.
LockState take_repair_lock(int *fd);
void release_repair_lock(int fd);

// Unmounts what is mounted on or below MOUNT_ROOT, deepest first and lazily
// as the last resort, and removes the stages' scripts, logging each. Only
// while the lock is held, when none of it can be a running repair's. False,
// having logged its [FATAL] line, when something stays mounted.
bool clear_leftovers();
