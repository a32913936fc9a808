// What the repair reads of the live system's firmware mode, made up for a
// test: inside a private mount namespace only, a fresh tmpfs over
// /sys/firmware holds efi/efivars for UEFI and nothing for BIOS, whatever
// the machine running the tests was started in.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

namespace test {

inline bool pretend_live_firmware(bool uefi)
{
    if (mount("loadmend-test", "/sys/firmware", "tmpfs", 0, "mode=0755") != 0)
        return false;
    return !uefi ||
           (mkdir("/sys/firmware/efi", 0755) == 0 && mkdir("/sys/firmware/efi/efivars", 0755) == 0);
}

} // namespace test
