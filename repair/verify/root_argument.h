// Whether a kernel command line mounts the chosen root: root= names its
// file system and, on a btrfs subvolume, rootflags= names the subvolume.
// A name the kernel gives a disk at boot ("/dev/sda2") cannot be compared
// with the live system's names, which differ between boots: such a root
// is neither confirmed nor refused.
#pragma once

#include <cstddef>

#include "repair/verify/boot_chain.h"
#include "repair/target/partition_info.h"

// unchecked: not looked at (yet); unconfirmed: nothing wrong was found,
// but something could not be confirmed.
enum class Finding { unchecked, passed, failed, unconfirmed };

inline constexpr std::size_t FINDING_SIZE = 256;

struct RootJudgement {
    Finding finding;
    char root[DEVICE_NAME_SIZE]; // root= as the kernel reads it, empty when there is none
    // Unless passed, follows what holds the command line (an entry, a
    // UKI's .cmdline): "names no root=", "has root=UUID=..., which is not
    // the chosen root partition /dev/sdb2".
    char why[FINDING_SIZE];
};

// subvolume: the one mounted as the root ("/@"), or "/" or "" for none.
Finding judge_root_argument(const char *command_line, const FsIdentity &root, const char *subvolume,
                            RootJudgement *out);

// Whether the root= or fstab source text names the file system id; a
// path counts when it is the same device here. Of a name the kernel gives
// at boot, only that it names it on the live system.
bool names_file_system(const char *source, const FsIdentity &id);
