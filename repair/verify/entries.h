// Loader entries as systemd-boot reads them, written: the command line of
// a new one, the file beside the others, and kernel-install's layout of an
// entry for a kernel and its initrd under /<machine-id>/<version>/. Both the
// loader's entry stage and a generator that lays out an image use these.
#pragma once

#include <cstddef>

#include "repair/repair.h"
#include "repair/target/system.h"
#include "repair/target/target_path.h"
#include "repair/verify/bls.h"

// A partition systemd-boot reads entries from.
struct EntryPlace {
    char dir[TARGET_PATH_SIZE]; // below MOUNT_ROOT, no leading "/"
    const char *label;          // "ESP", "/boot"
};

// The file an entry names on its partition: a file that is not empty,
// inside the target and on that partition (".." never leads off it: the
// loader reads that partition alone).
bool entry_file(const EntryPlace &place, const char *path, TargetPath *at);

// The place among places whose root holds path (a file the entry names).
const EntryPlace *place_holding(const EntryPlace *places, int count, const char *path);

// The target's /etc/kernel/cmdline, its lines joined by blanks; empty when
// there is none.
void read_etc_cmdline(char *out, std::size_t size);

// The kernel command line for a new entry, in this order: the target's
// /etc/kernel/cmdline (its lines joined), an old entry's options naming a
// root, else root=<root_name> rw (root_name "UUID=..." or a device), with
// rootflags=subvol= when subvolume is set. Empty texts are absent.
void choose_cmdline(const char *etc_cmdline, const char *old_options, const char *root_name,
                    const char *subvolume, char *out, std::size_t size);

// choose_cmdline for the run's target and root partition, logged with where
// it came from.
void new_entry_cmdline(const RepairRun *run, const char *old_options, char *out, std::size_t size);

// The title of a new entry: the target's PRETTY_NAME, else "Linux".
void entry_title(char *out, std::size_t size);

struct NewEntry {
    const EntryPlace *place;
    char name[BLS_FIELD_SIZE];
    char text[BLS_OPTIONS_SIZE + 6 * BLS_FIELD_SIZE];
    char linux_path[BLS_FIELD_SIZE];
};

// Writes the entry beside the others, made beside its place and renamed
// over it; one of the same name is kept with the suffix ".bak-loadmend"
// (or the first free ".bak-loadmend.N"), where systemd-boot no longer
// reads it.
void write_entry(const NewEntry &n);

// The entry kernel-install writes: <id>-<version>.conf for the kernel and
// initrd under /<id>/<version>/, on the place that holds them.
void write_bls_entry(const EntryPlace *places, int count, const InstalledKernel &k, const char *id,
                     const char *title, const char *cmdline);
