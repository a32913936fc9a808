// The installed systems on the machine's partitions, for the selectors: which
// partition holds which system, and the /boot and ESP its fstab names. The
// files are read without changing a byte of any disk. Needs no toolkit.
#pragma once

#include <cstddef>
#include <cstdio>

#include "devices/partitions.h"
#include "repair/target/fstab.h"

inline constexpr std::size_t PART_ID_SIZE = 128;

// A partition as blkid probes it; a field it has not is empty.
struct PartitionIds {
    char uuid[PART_ID_SIZE];
    char partuuid[PART_ID_SIZE];
    char label[PART_ID_SIZE];
    char partlabel[PART_ID_SIZE];
    char version[16]; // a LUKS header's, "1" or "2"
};

inline constexpr int MAX_SYSTEMS = 16;
inline constexpr std::size_t SYSTEM_NAME_SIZE = 96;
inline constexpr std::size_t SUBVOLUME_SIZE = 96;

struct FoundSystem {
    int part;                       // the row of its root in the table
    char name[SYSTEM_NAME_SIZE];    // os-release's PRETTY_NAME, else NAME, else ID, else "Linux"
    char subvolume[SUBVOLUME_SIZE]; // its btrfs subvolume below the top level; "" when none
    bool installed;                 // not a copy of one: its fstab mounts no other subvolume as /
    int boot; // the row of the /boot its fstab names; -1: none, or not in the table
    int esp;  // the row of its ESP (/efi, /boot/efi, or a FAT /boot); -1 likewise
};

struct SystemScan {
    PartitionIds ids[MAX_PARTITIONS]; // beside the table's rows
    FoundSystem systems[MAX_SYSTEMS]; // in table order
    int count;
};

// Fills *out for table: probes the partitions' names with blkid, then reads
// each Linux file system's os-release and fstab (every btrfs subvolume at
// the top level too) on a thread of its own, in a private mount namespace.
// A partition the live system has mounted is read where it is mounted; any
// other is mounted read-only without journal replay, from a read-only loop
// device except btrfs, and never on a path. Blocks until done; systems it
// cannot read are left out.
void detect_installed_systems(const PartitionTable *table, SystemScan *out);

// --- the pure parts, on texts read elsewhere ----------------------------------

// Fills ids, beside table's rows, from `blkid -p -o export` output.
void read_blkid_export(std::FILE *in, const PartitionTable *table, PartitionIds *ids);

// The name os-release gives its system, fit to show: PRETTY_NAME, else NAME,
// else ID. False when it has none of them.
bool os_release_name(const char *text, char *out, std::size_t size);

// text as a selector may show it: control bytes dropped, what is not UTF-8
// as "?", cut to fit on a whole character.
void fit_for_display(const char *text, std::size_t len, char *out, std::size_t size);

// The row of table that name means; of several, one on the same disk as row
// near. -1 when none answers to it.
int row_named(const DeviceName &name, const PartitionTable *table, const PartitionIds *ids,
              int near);

// A system from its files, read from part (subvolume with subvolume_id, or
// "" and 5 for the top level or no btrfs). False when they show none: no
// os-release, and no fstab that mounts a /.
bool system_of_files(const char *os_release, const char *fstab, std::size_t fstab_len, int part,
                     const char *subvolume, long subvolume_id, const PartitionTable *table,
                     const PartitionIds *ids, FoundSystem *out);

// What to choose for the user: with exactly one installed system, its root
// and the /boot and ESP rows that its selectors offer; else -1 everywhere.
struct Preselection {
    int root, boot, esp;
};
Preselection choose_preselection(const PartitionTable *table, const SystemScan *scan);

// What the root selector says a row holds, after its dash: "Arch Linux (@)",
// several joined by ", ", or "encrypted (LUKS2, UUID=...)". Empty: nothing.
void partition_note(const PartitionTable *table, const SystemScan *scan, int part, char *out,
                    std::size_t size);
