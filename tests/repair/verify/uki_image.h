// Unified kernel images put together as mkinitcpio does without ukify:
// objcopy adds the sections to systemd-boot-efi's stub, each at the next
// section alignment after the stub's own.
#pragma once

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace uki_image {

inline const char STUB[] = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";

// Why UKIs cannot be made here, or empty.
inline std::string missing()
{
    return test::first_of({test::need_program("objcopy", "binutils"),
                           test::need_program("objdump", "binutils"),
                           test::need_file(STUB, "systemd-boot-efi")});
}

// $sections holds NAME=FILE pairs in order.
inline const char MAKE_UKI[] = R"sh(set -e
last=$(objdump -h "$stub" | awk 'NF == 7 { size = $3; vma = $4 } END { print size, vma }')
offs=$(( 0x${last% *} + 0x${last#* } ))
align=$(( 0x$(objdump -p "$stub" | awk '$1 == "SectionAlignment" { print $2 }') ))
offs=$(( offs + align - offs % align ))
args=
for s in $sections; do
    name=${s%%=*}
    file=${s#*=}
    args="$args --add-section $name=$file --change-section-vma $name=$(printf 0x%x $offs)"
    offs=$(( offs + $(stat -Lc%s "$file") ))
    offs=$(( offs + align - offs % align ))
done
objcopy $args "$stub" "$out"
)sh";

struct Section {
    std::string name; // ".linux"
    std::string data;
};

// The UKI of sections, in order; its bytes, or empty when objcopy failed.
inline std::string build(const std::vector<Section> &sections)
{
    test::TempDir dir;
    std::string list;
    for (const Section &s : sections) {
        std::string file = dir / ("section" + s.name);
        test::write_file(file, s.data);
        list += s.name + "=" + file + " ";
    }
    std::string out = dir / "uki.efi";
    int status = -1;
    test::sh_output(std::string("exec 2>&1; stub='") + STUB + "' out='" + out + "' sections='" +
                        list + "'; " + MAKE_UKI,
                    &status);
    return status == 0 ? test::read_file(out) : std::string();
}

// The four sections mkinitcpio gives one, in its order.
inline std::string of(const std::string &kernel, const std::string &initrd,
                      const std::string &cmdline,
                      const std::string &osrel = "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch "
                                                 "Linux\"\nID=arch\nBUILD_ID=rolling\n")
{
    return build(
        {{".osrel", osrel}, {".cmdline", cmdline}, {".linux", kernel}, {".initrd", initrd}});
}

} // namespace uki_image
