// Unified kernel images: an EFI stub with the kernel, its initramfs, its
// command line and the os-release of the system as PE sections, which the
// stub hands to the kernel as systemd-boot starts it. Every offset and size
// comes from a file that is not trusted and is checked against the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "repair/verify/boot_chain.h"
#include "repair/target/partition_info.h"
#include "repair/verify/initramfs_image.h"
#include "repair/verify/root_argument.h"

// --- PE sections ---------------------------------------------------------------

inline constexpr int PE_MAX_SECTIONS = 96; // the format's own limit

struct PeSection {
    bool found;
    long long offset; // where its data begins in the file
    long long size;   // what the stub reads of it: its virtual size
};

// The first section of each name, as the stub takes them.
struct UkiSections {
    std::uint16_t machine;
    int count; // sections in the table
    PeSection linux_image, initrd, cmdline, osrel, uname;
};

// Reads the headers and the section table of the PE image of size bytes
// in fd. False when the firmware could not load it; why follows the file's
// name: "has no PE header", "is cut short", "has a .initrd section outside
// the file".
bool read_uki_sections(int fd, long long size, UkiSections *out, char *why, std::size_t why_size);

// --- the whole image -------------------------------------------------------------

inline constexpr std::size_t OS_NAME_SIZE = 128;

struct UkiCheck {
    Finding image;                     // the PE headers and section table
    Finding kernel;                    // .linux: a bzImage whose version has modules in the target
    Finding initrd;                    // .initrd: a whole initramfs
    Finding command_line;              // .cmdline: root= and rootflags= as for a loader entry
    Finding os_release;                // .osrel: there, with something in it
    char version[KERNEL_VERSION_SIZE]; // of the kernel in .linux
    char uname[KERNEL_VERSION_SIZE];   // .uname, when there
    char os_name[OS_NAME_SIZE];        // PRETTY_NAME of .osrel, else its NAME
    char root[DEVICE_NAME_SIZE];       // root= of .cmdline
    InitramfsCheck initramfs;          // of .initrd
    // Each follows the image's name: the first part that failed ("has no
    // .linux section"), and the first that could not be confirmed ("has a
    // .cmdline that has root=/dev/sda2, a device name that ...").
    char problem[FINDING_SIZE];
    char unconfirmed[FINDING_SIZE];
};

// Checks the UKI at path (a live path). target_root is where the target's
// files are seen (MOUNT_ROOT), for its /usr/lib/modules; root and
// subvolume are the chosen root as judge_root_argument takes them.
// Returns failed when a part failed, else unconfirmed when a part could
// not be confirmed, else passed.
Finding check_uki(const char *path, const char *target_root, const FsIdentity &root,
                  const char *subvolume, UkiCheck *out);
