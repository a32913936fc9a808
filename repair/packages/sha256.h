// SHA-256, for the file digests of the local database: the live system's
// sha256sum would cost one process per file.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256 {
    std::uint32_t state[8];
    std::uint64_t length; // bytes so far
    unsigned char block[64];
    std::size_t used; // bytes waiting in block
};

void sha256_start(Sha256 *h);
void sha256_add(Sha256 *h, const void *data, std::size_t size);
// The digest in lower-case hex, as the local database writes it.
void sha256_hex(Sha256 *h, char hex[65]);
