// The unified kernel images systemd-boot finds by itself: EFI/Linux/*.efi
// on the ESP and on an extended boot loader partition, shown as boot
// entries without any loader entry naming them.
#pragma once

#include <cstddef>

#include "repair/target/target_path.h"
#include "repair/verify/checks.h"

inline constexpr int MAX_UKIS = 16;

struct UkiFile {
    char inside[TARGET_PATH_SIZE]; // "/boot/EFI/Linux/arch-linux.efi"
    char live[TARGET_PATH_SIZE];
};

// The images in EFI/Linux on the partition mounted at the target's part
// ("boot", "efi"), found in any case as FAT finds them: regular files
// named *.efi, not hidden, in name order. At most max.
int find_ukis(const char *part, UkiFile *out, int max);

// The kernel version a UKI carries: its .uname, else the version its
// .linux kernel names. False when neither can be read.
bool uki_kernel_version(const char *live, char *version, std::size_t size);

// Checks each UKI on part as systemd-boot would boot it, one line each:
// [OK], [PROBLEM] when it cannot boot, [WARNING] when a part of it cannot
// be confirmed from the live system. Returns how many may boot (all but
// those with a problem); *found gets how many there are.
int check_ukis(Findings *f, const Places &at, const char *part, int *found);
