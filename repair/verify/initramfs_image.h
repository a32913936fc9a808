// Whether an initramfs image unpacks whole, read as the kernel's unpacker
// reads it: cpio archives and compressed ones one after another, zeros
// between them, each to its end, and an init among what they hold. The
// image comes from a disk that is not trusted: compressed parts go through
// the live system's own decompressors as data on their standard input,
// never on a command line, and what comes out is only parsed, never stored.
#pragma once

#include <cstddef>

#include "repair/verify/boot_chain.h"

// yes: the image is whole; no: it is not; unknown: it could not be told,
// as when the live system lacks the decompressor it needs.
enum class Whole { yes, no, unknown };

inline constexpr std::size_t COMPRESSION_NAME_SIZE = 16;

struct InitramfsCheck {
    Whole whole;
    // Unless whole, follows the image's name: "is cut short", "has no init
    // in it", "is in the lz4 frame format, which the kernel does not unpack".
    char why[REASON_SIZE];
    char compression[COMPRESSION_NAME_SIZE]; // of its last part: "zstd", or "none"
    bool early;         // an uncompressed archive of early files came before a compressed one
    bool early_only;    // early microcode and nothing else, so no initramfs of its own
    bool systemd;       // init leads to usr/lib/systemd/systemd
    long long files;    // members of all its archives, trailers left out
    long long unpacked; // bytes of cpio read, after decompression
};

// The image at path, which must be a regular file.
Whole initramfs_is_whole(const char *path, InitramfsCheck *out);

// The length bytes at offset of the open file fd, such as the .initrd
// section of a unified kernel image, read where they lie.
Whole initramfs_range_is_whole(int fd, long long offset, long long length, InitramfsCheck *out);

// Names looked for while an image is read: one starting with '/' is a whole
// path from the image's root ("/crypto_keyfile.bin"), any other the start
// of a last component ("dm-crypt.ko" finds "dm-crypt.ko.zst").
inline constexpr int MAX_WANTED = 8;
struct WantedNames {
    const char *names[MAX_WANTED];
    int count;
    bool found[MAX_WANTED];
};

// initramfs_is_whole, which also tells which of wanted the image holds.
Whole initramfs_find_names(const char *path, WantedNames *wanted, InitramfsCheck *out);
