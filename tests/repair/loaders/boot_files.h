// The boot files the checks take for real ones, as small as the checks
// allow: a bzImage header with its version, a PE image's stub, an
// initramfs's cpio magic. The same fixtures as the boot chain check's.
#pragma once

#include <string>

namespace boot_files {

inline const std::string VERSION = "6.1.0-59-amd64";

// A bzImage's header with the version where the header says it is.
inline std::string kernel_image(const std::string &version = VERSION)
{
    std::string k(0x600, '\0');
    k.replace(0x202, 4, "HdrS");
    k[0x20E] = 0x00; // version at 0x200 + 0x300
    k[0x20F] = 0x03;
    k.replace(0x500, version.size() + 6, version + " (x) #1");
    k[0x1F1] = 0; // setup sectors: the default
    return k;
}

// Enough of a PE image for the check: the DOS stub pointing at "PE\0\0".
inline std::string pe_image(const std::string &tag)
{
    std::string pe(0x80, '\0');
    pe.replace(0, 2, "MZ");
    pe[0x3C] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    return pe + tag;
}

// A PE32+ image whose certificate table is not empty, as a signed one's.
inline std::string signed_pe_image(const std::string &tag)
{
    std::string pe(0x200, '\0');
    pe.replace(0, 2, "MZ");
    pe[0x3C] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    pe[0x40 + 20] = static_cast<char>(0xF0); // size of the optional header
    const std::size_t opt = 0x40 + 24;
    pe[opt] = 0x0B; // PE32+
    pe[opt + 1] = 0x02;
    pe[opt + 108] = 16;           // data directories
    pe[opt + 112 + 4 * 8] = 0x00; // certificate table: at 0x1000
    pe[opt + 112 + 4 * 8 + 1] = 0x10;
    pe[opt + 112 + 4 * 8 + 4] = 0x40; // 0x840 bytes
    pe[opt + 112 + 4 * 8 + 5] = 0x08;
    return pe + tag;
}

inline std::string initramfs_image()
{
    return "070701" + std::string(200, '0');
}

} // namespace boot_files
