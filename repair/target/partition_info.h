// What a partition holds, as blkid probes it, for the checks and the log.
#pragma once

#include <cstddef>

#include "loadmend.h"

inline constexpr std::size_t FS_ID_SIZE = 128;

struct FsIdentity {
    char device[DEVICE_PATH_SIZE];
    char uuid[FS_ID_SIZE];
    char partuuid[FS_ID_SIZE];
    char label[FS_ID_SIZE];
    char partlabel[FS_ID_SIZE];
    char type[FS_ID_SIZE];
};

// Probes the device itself, never blkid's cache; fields it has not are empty.
void identify_file_system(const char *device, FsIdentity *id);

// The device's size for people ("459.4 GiB"), or "size unknown".
void device_size_text(const char *device, char *out, std::size_t size);
