// Small initramfs images made in memory, as the kernel's unpacker reads
// them: newc cpio members and the trailer, each padded to four bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cpio_image {

struct Member {
    std::string name;
    std::string data;
    unsigned mode; // with the file type: 0100755, 040755
};

inline std::string newc(const std::vector<Member> &members)
{
    std::string out;
    auto pad = [&] { out.append((4 - out.size() % 4) % 4, '\0'); };
    auto put = [&](const Member &m, unsigned ino) {
        char header[111];
        std::snprintf(header, sizeof header,
                      "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, m.mode, 0u,
                      0u, 1u, 0u, static_cast<unsigned>(m.data.size()), 0u, 0u, 0u, 0u,
                      static_cast<unsigned>(m.name.size() + 1), 0u);
        out += header;
        out += m.name;
        out += '\0';
        pad();
        out += m.data;
        pad();
    };
    unsigned ino = 1;
    for (const Member &m : members)
        put(m, ino++);
    put({"TRAILER!!!", "", 0}, 0);
    return out;
}

// An initramfs with an init of its own.
inline std::string initramfs()
{
    return newc(
        {{".", "", 040755},
         {"usr", "", 040755},
         {"usr/bin", "", 040755},
         {"usr/bin/busybox", "elf", 0100755},
         {"init", "#!/usr/bin/busybox sh\nexec switch_root /new_root /sbin/init\n", 0100755}});
}

// Early microcode and nothing else, as intel-ucode.img holds it.
inline std::string microcode(const std::string &vendor = "GenuineIntel")
{
    return newc({{"kernel", "", 040755},
                 {"kernel/x86", "", 040755},
                 {"kernel/x86/microcode", "", 040755},
                 {"kernel/x86/microcode/" + vendor + ".bin", std::string(64, 'u'), 0100644}});
}

} // namespace cpio_image
