// The disk that holds the target, and the live system's firmware mode.
#pragma once

#include <cstddef>

#include "loadmend.h"

// Fills disk (DEVICE_PATH_SIZE bytes) with the whole-disk device that holds
// root_path: what lsblk names as its parent, else the path without its
// partition number. Never empty for a path of at least one byte.
void resolve_target_disk(const char *root_path, char *disk);

// Whether the live system was started in UEFI mode.
bool live_system_is_uefi();

// size bytes of device at offset; false when fewer could be read.
bool read_device_at(const char *device, long long offset, unsigned char *buf, std::size_t size);

// GPT: the first sector of disk's BIOS boot partition, where grub-install
// puts the core image; -1 when it has none or no GPT.
long long bios_boot_partition_start(const char *disk);

// GPT: the type GUID, as lower-case text, of disk's partition whose unique
// GUID is partuuid; false when it has none or no GPT.
bool gpt_partition_type(const char *disk, const char *partuuid, char *type, std::size_t size);
