// A LUKS header as it lies at the start of its partition, read directly:
// what the scan shows of it and what GRUB can open.
#pragma once

#include <cstddef>

inline constexpr std::size_t LUKS_UUID_SIZE = 40;
// What is read of a LUKS2 header: the binary part and its JSON area
// (12 KiB by default, at most 4 MiB; the key slots come first in it).
inline constexpr std::size_t LUKS_READ_SIZE = 64 * 1024;

struct LuksHeader {
    int version;               // 1 or 2
    char uuid[LUKS_UUID_SIZE]; // as the header holds it
    int pbkdf2_slots;          // key slots whose key is derived with PBKDF2
    int other_slots;           // with anything else (argon2i, argon2id)
};

// Parses the first size bytes of a partition. False when they hold no
// LUKS1 or LUKS2 header.
bool parse_luks_header(const unsigned char *data, std::size_t size, LuksHeader *out);

// Reads the header of device. False when it holds none or cannot be read.
bool read_luks_header(const char *device, LuksHeader *out);

// Whether GRUB can open it: LUKS1, or LUKS2 whose every key slot uses PBKDF2.
bool grub_can_open(const LuksHeader &h);
