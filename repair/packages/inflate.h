// gzip decompression for the local database's file lists. An Arch live
// system has zcat, but one process per package would cost more than the
// whole check; the files come from a disk that is not trusted, so every
// length is checked and the trailer's CRC and size must match.
#pragma once

#include <cstddef>
#include <string>

// Appends the decompressed members of the gzip data in[0..size) to out.
// False when the data is not gzip, is cut short, fails its CRC or length,
// or would grow out beyond limit bytes; out then holds what was decoded.
bool gunzip(const unsigned char *in, std::size_t size, std::string *out, std::size_t limit);

// The CRC-32 of gzip over data, continued from crc (0 to start).
unsigned long crc32_update(unsigned long crc, const unsigned char *data, std::size_t size);
