// fstab, and the device names and mount options that it and the kernel
// command line use. Parsing only: nothing is logged or run.
#pragma once

#include <cstddef>
#include <cstdio>

#include "repair/target/target_path.h"

// --- devices as a command line or fstab names them -------------------------

enum class NameKind { absent, uuid, partuuid, label, partlabel, device, none, other };

inline constexpr std::size_t DEVICE_NAME_SIZE = 256;

struct DeviceName {
    NameKind kind;
    char text[DEVICE_NAME_SIZE];  // as written, quotes removed: "UUID=6f2c1d0e", "/dev/sda2"
    char value[DEVICE_NAME_SIZE]; // without the tag: "6f2c1d0e"; the whole text when it has none
};

// Classifies text, which may be cut at length len, into out. A tag's value
// loses one pair of surrounding quotes, as libblkid reads it.
void classify_device_name(const char *text, std::size_t len, DeviceName *out);

// --- comma-separated mount options (fstab's fourth field, rootflags=) -------

// The value of the last name=value in options, quotes removed. False when
// there is none, or when it did not fit in value (then it holds the cut).
bool mount_option_value(const char *options, const char *name, char *value, std::size_t size);
// True when options holds flag as a whole option ("noauto", "bind").
bool has_mount_option(const char *options, const char *flag);

// --- fstab -------------------------------------------------------------------

inline constexpr std::size_t FSTAB_TYPE_SIZE = 32;
inline constexpr std::size_t FSTAB_OPTIONS_SIZE = 512;

struct FstabEntry {
    DeviceName source;
    char mount_point[TARGET_PATH_SIZE];
    char type[FSTAB_TYPE_SIZE];
    char options[FSTAB_OPTIONS_SIZE]; // "defaults" when the line has none
    bool swap;                        // type swap: nothing is mounted
    bool no_mount_point;              // mount point "none"
    bool cut;
};

// The entries of an fstab, in order; at most max are stored. Octal escapes
// (\040 for a blank) are decoded in the device and the mount point; a line
// of fewer than three fields is skipped. Returns the number stored.
int parse_fstab(std::FILE *in, FstabEntry *entries, int max);
