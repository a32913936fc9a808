// The checks that every boot loader's part of the boot chain check uses.
// Read only: each logs one line, "[OK]" or "[PROBLEM]", naming the file and
// the fact; a problem also says what it means for booting.
#pragma once

#include <cstddef>

#include "repair/repair.h"
#include "repair/target/partition_info.h"
#include "repair/target/target_path.h"

inline constexpr int MAX_SEEN = 64;

// What an entry's initramfs image turned out to be: a whole one, early
// microcode only, one that could not be told (a decompressor missing on the
// live system), or one that cannot boot.
enum class InitrdKind : unsigned char { initramfs, microcode, unknown, broken };

// What the check found so far.
struct Findings {
    int problems;
    char first[VERDICT_SIZE];
    // Files already reported, so that an entry's kernel is named once.
    char seen[MAX_SEEN][TARGET_PATH_SIZE];
    int seen_count;
    // The initramfs images checked, each unpacked once for every entry.
    char initrds[MAX_SEEN][TARGET_PATH_SIZE];
    InitrdKind initrd_kinds[MAX_SEEN];
    int initrd_count;
};

// The file systems an entry may read from.
struct Places {
    FsIdentity root, boot;
    bool has_boot;
    char boot_live[TARGET_PATH_SIZE]; // where the /boot partition is mounted
    char subvolume[TARGET_PATH_SIZE]; // "/@" on a btrfs subvolume; "/" or empty otherwise
    char root_view[TARGET_PATH_SIZE]; // the root alone, without /boot over it; empty: none
};

// Fills at from the run: the chosen root, the /boot that is mounted, and
// the subvolume mounted as the root.
void find_places(const RepairRun *run, Places *at);

// With a separate /boot, a read-only view of the root file system alone,
// recorded so that teardown also finds it: GRUB reads the root's own /boot
// there. False when it could not be made (then there is none).
bool open_root_view(RepairRun *run, Places *at);
void close_root_view(RepairRun *run, Places *at);

__attribute__((format(printf, 1, 2))) void found_ok(const char *format, ...);
__attribute__((format(printf, 2, 3))) void found_problem(Findings *f, const char *format, ...);

// True the first time path is named.
bool first_look(Findings *f, const char *path);

// Whether source (UUID=, LABEL=, PARTUUID=, PARTLABEL= or a path) names the
// file system id.
bool names(const char *source, const FsIdentity &id);

// Places path, as the entry's file system (the root, or /boot when on_boot)
// names it, on the target: its live path and the name to show. False when
// it does not resolve there.
bool place_file(const Places &at, bool on_boot, const char *path, char *live, std::size_t size,
                char *shown, std::size_t shown_size);

// Whether GRUB reads path from the btrfs top level rather than from the
// root's subvolume: the path lacks the subvolume in front.
bool outside_subvolume(const Places &at, bool on_boot, const char *path);

// Microcode images come first on an initrd line, for the CPU, and are no
// initramfs: by name, where the image itself cannot tell.
bool is_microcode_image(const char *path);

// The initramfs image at live, shown as shown, unpacked whole; logged the
// first time: [OK] when whole or early microcode, [PROBLEM] when it cannot
// boot, [WARNING] when it could not be told. named is the entry's own name
// for it.
InitrdKind check_initramfs(Findings *f, const char *live, const char *shown, const char *named);

// What an entry's initrds came to; an entry needs a whole initramfs unless
// it loads none at all.
struct InitrdTally {
    int initramfs, microcode, other; // other: unknown, broken or missing
    void add(InitrdKind kind)
    {
        if (kind == InitrdKind::initramfs)
            ++initramfs;
        else if (kind == InitrdKind::microcode)
            ++microcode;
        else
            ++other;
    }
    // Nothing but microcode: no problem was named for a file, yet the
    // kernel finds no system.
    bool only_microcode() const { return microcode > 0 && initramfs == 0 && other == 0; }
};

// /dev/sda2 and its kin: names the kernel gives disks in the order it finds
// them.
bool is_kernel_device_name(const char *name);

// Whether the target's own fstab mounts its root from exactly name.
bool fstab_root_is(const char *name);

// Whether path has a ".." component: systemd-boot refuses such paths.
bool climbs_out(const char *path);

// A kernel image with its version's modules in the target.
void check_kernel(Findings *f, const char *live, const char *shown);

// root= (and rootflags=subvol= on a subvolume) of an entry's arguments name
// the chosen root.
void check_root_argument(Findings *f, const Places &at, const char *title, const char *arguments);

// A UEFI loader on the ESP mounted at the target's esp: its EFI programs
// (images, as the ESP names them; the first is the one the firmware should
// start) and a firmware entry the firmware tries for one of them, or the
// fallback path holding a copy of one.
inline constexpr int MAX_EFI_IMAGES = MAX_GRUB_IDS;

struct EfiLoader {
    const char *name;                              // "GRUB"
    char images[MAX_EFI_IMAGES][TARGET_PATH_SIZE]; // "EFI/manjaro/grubx64.efi"
    int count;
};

void check_uefi_loader(Findings *f, const TargetLayout &layout, const EfiLoader &l);

// The file systems fstab mounts at /, /boot, /efi and /boot/efi are there.
void check_fstab(Findings *f, const Places &at);
