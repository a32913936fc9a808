// How the installed system mounts itself: which of its fstab's entries a
// boot repair mounts and where, which device an fstab name means, and which
// btrfs subvolume is the system. The choices are pure functions of what was
// read, so that they can be tried on listings; the probes run blkid and
// btrfs on the live system.
#pragma once

#include <cstddef>

#include "loadmend.h"
#include "repair/target/fstab.h"
#include "repair/target/partition_info.h"

// --- the mount plan ----------------------------------------------------------

inline constexpr int MAX_FSTAB_ENTRIES = 64;
inline constexpr int MAX_EXTRA_MOUNTS = 8;

// The entries of a boot repair, as indices into the parsed fstab; -1: none.
// The last entry of a mount point counts, as mount would stack it last.
struct FstabMounts {
    int root;
    int boot;
    int efi;
    int boot_efi;
    // The package cache's file systems and /usr, parents first.
    int extra[MAX_EXTRA_MOUNTS];
    int extra_count;
};

// Entries that mount a disk somewhere a boot repair needs it. Swap, "none",
// binds and what names no disk (tmpfs, proc) are never taken; noauto only
// for /boot, /efi and /boot/efi, which a repair needs whether the system
// mounts them at boot or on first use.
void find_fstab_mounts(const FstabEntry *entries, int count, FstabMounts *out);

enum class BootFrom {
    none,       // /boot is the root's own directory
    chosen,     // the /boot partition chosen in the window
    chosen_efi, // the chosen EFI partition, which fstab mounts at /boot
    fstab,      // fstab's /boot, found by its name
};

enum class EspFrom {
    none,
    chosen,  // the chosen EFI partition, mounted at esp_point
    fstab,   // fstab's ESP entry, found by its name
    at_boot, // the /boot mount is the ESP: mounted once
};

struct MountPlan {
    BootFrom boot;
    int boot_entry; // fstab's /boot, for a disagreement or the mount; -1: none
    EspFrom esp;
    char esp_point[16]; // "boot", "efi" or "boot/efi"; empty when esp is none
    int esp_entry;      // fstab's entry at esp_point; -1: none
};

struct ChosenParts {
    bool has_boot = false;
    bool boot_vfat = false; // the chosen /boot holds a FAT file system: an ESP
    bool has_efi = false;
    bool efi_is_boot = false; // the same partition chosen as /boot and as EFI
};

// Where /boot and the ESP come from. A chosen partition wins over fstab;
// the ESP goes where fstab mounts it (/efi, /boot/efi, or a FAT /boot),
// else at boot/efi.
void plan_mounts(const FstabEntry *entries, const FstabMounts &found, const ChosenParts &chosen,
                 MountPlan *out);

// fstab's options as mount gets them: only those that choose what is
// mounted (subvol=, subvolid=). The others are the system's business at its
// own boot (ro, x-systemd.*, noauto, user) or would only make a repair's
// mount fail. Empty when none is left.
void repair_mount_options(const char *options, char *out, std::size_t size);

// --- devices fstab names ------------------------------------------------------

// True when name names the file system id describes by a tag (UUID=,
// PARTUUID=, LABEL=, PARTLABEL=); a path is compared by the caller.
bool tag_names(const DeviceName &name, const FsIdentity &id);

// The block device name means, found by probing with blkid (never through
// /dev/disk/by-* links, which a live system without udev lacks; such a path
// is read as the tag it spells). A path must be a block device. Of several
// that answer to a tag, the one on the disk that holds near (the chosen
// root), else the first. Fills id from the probe. False when nothing
// answers to the name.
bool find_named_device(const DeviceName &name, char *device, std::size_t size, FsIdentity *id,
                       const char *near = nullptr);

// Two device paths for the same block device (a link and its node).
bool same_device(const char *a, const char *b);

// --- btrfs --------------------------------------------------------------------

inline constexpr int MAX_SUBVOLUMES = 64;

struct Subvolume {
    long id;
    char path[TARGET_PATH_SIZE]; // from the top level, no leading "/"
    bool snapshot;               // listed by "btrfs subvolume list -s", or kept where snapshots are
    bool names_itself_root;      // its own etc/fstab mounts this file system at / from it
};

// One line of "btrfs subvolume list" (with or without -s): id and path.
bool parse_subvolume_line(const char *line, long *id, char *path, std::size_t size);

// A path where snapshot tools keep their copies: a component .snapshots,
// @snapshots, or one of timeshift's.
bool is_snapshot_path(const char *path);

// True when entry (fstab's "/") mounts subvolume sv: its subvol= (a leading
// "/" aside) is sv's path, or its subvolid= is sv's id.
bool entry_mounts_subvolume(const FstabEntry &entry, const Subvolume &sv);

enum class SubvolumeReason { none, fstab, default_subvolume, usual_name };

struct SubvolumeChoice {
    int index; // into the list; -1 with reason none
    SubvolumeReason reason;
};

// The system among a file system's subvolumes: the one whose own fstab
// mounts it as /, else the default subvolume, else the first of @, @root,
// root. A snapshot is taken only when its own fstab names it (a system
// restored from a snapshot is one); snapshot paths never.
SubvolumeChoice choose_system_subvolume(const Subvolume *list, int count, long default_id);
