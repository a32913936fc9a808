// The GPT reads, on a disk image sfdisk partitions: the BIOS boot partition's
// start and a partition's type by its unique GUID.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "repair/target/disk.h"
#include "tests/support/support.h"

namespace {

// One image file serves the whole test: partitioned first, queried by GUID, then blanked for the
// failure cases, so the order of the steps matters.
TEST(Gpt, FindsTypesByPartitionGuid)
{
    SKIP_UNLESS_READY(test::need_program("sfdisk", "fdisk"));
    const std::string image = testing::TempDir() + "gpt.img";
    const std::string esp = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
    const std::string xbootldr = "1c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
    // The partitions lie back to back: 4096 + 8192 = 12288, where the third starts. sfdisk's own
    // output is discarded, so "ok" appears only if each command in the chain succeeded.
    ASSERT_EQ(test::sh_output(
                  "rm -f " + image + " && truncate -s 16M " + image + " && printf '%s\\n' "
                  "'label: gpt' "
                  "'start=2048, size=2048, type=21686148-6449-6E6F-744E-656564454649' "
                  "'start=4096, size=8192, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=" +
                  esp + "' 'start=12288, size=8192, type=BC13C2FF-59E6-4262-A352-B275FD6F7172, uuid=" +
                  xbootldr + "' | sfdisk -q " + image + " >/dev/null 2>&1 && echo ok"),
              "ok\n");
    EXPECT_EQ(bios_boot_partition_start(image.c_str()), 2048);
    // A GUID's text is 36 characters, so 40 bytes also hold the terminating NUL.
    char type[40] = {};
    ASSERT_TRUE(gpt_partition_type(image.c_str(), xbootldr.c_str(), type, sizeof type));
    // sfdisk was given this type in upper case; the read returns it in lower case.
    EXPECT_STREQ(type, "bc13c2ff-59e6-4262-a352-b275fd6f7172");
    // GUIDs are compared whatever their case.
    std::string upper = esp;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(gpt_partition_type(image.c_str(), upper.c_str(), type, sizeof type));
    EXPECT_STREQ(type, "c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    EXPECT_FALSE(gpt_partition_type(image.c_str(), "00000000-0000-0000-0000-000000000000", type,
                                    sizeof type));
    // No GPT at all: a disk of zeros.
    test::sh_output("truncate -s 0 " + image + " && truncate -s 1M " + image);
    EXPECT_EQ(bios_boot_partition_start(image.c_str()), -1);
    // This GUID was found before the image was cut to zero length and regrown, which discarded the
    // old table.
    EXPECT_FALSE(gpt_partition_type(image.c_str(), esp.c_str(), type, sizeof type));
    // A failed ASSERT returns before this line; the rm -f at the start clears such a leftover.
    std::remove(image.c_str());
}

} // namespace
