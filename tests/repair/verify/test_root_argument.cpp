// The root= and rootflags= of a command line against the chosen root, as
// the kernel and the initramfs read them.
#include <string>

#include "repair/verify/root_argument.h"
#include "tests/support/support.h"

namespace {

// Judges kernel command lines against one fixed identity of the chosen root and compares the
// finding and its reason word for word. The defaults describe a line that passes with no subvolume
// wanted, so a case states only what differs. The test fills an FsIdentity with a device path,
// UUID, PARTUUID and label, and root= may name the root by any of them. A name that contradicts
// them fails, while a device name that cannot be compared is left unconfirmed.
struct RootCase {
    const char *name;
    const char *command_line;
    // Empty when the root needs no subvolume. It is given with a leading slash, "/@", while the
    // reasons print it without one, as subvol=@.
    const char *subvolume = "";
    Finding finding = Finding::passed;
    // Compared for passing cases too, so a pass has to leave the reason empty.
    const char *why = "";
};

void PrintTo(const RootCase &c, std::ostream *os)
{
    *os << c.name;
}

class RootArgument : public ::testing::TestWithParam<RootCase> {};

TEST_P(RootArgument, Judged)
{
    const RootCase &c = GetParam();
    FsIdentity root{};
    // A stable name the live system resolves to the chosen device.
    format_text(root.device, sizeof root.device, "/dev/null");
    format_text(root.uuid, sizeof root.uuid, "5c0a7e55-1d2b");
    format_text(root.partuuid, sizeof root.partuuid, "0f9e8d7c-01");
    // The blank is there for by_label_link: the link's name spells it \x20, and the two still have
    // to count as the same label.
    format_text(root.label, sizeof root.label, "Arch Root");
    RootJudgement j;
    // The return value and j.finding carry the same verdict, and both are checked so that they
    // cannot drift apart.
    EXPECT_EQ(judge_root_argument(c.command_line, root, c.subvolume, &j), c.finding) << j.why;
    EXPECT_EQ(j.finding, c.finding);
    EXPECT_EQ(std::string(j.why), c.why);
}

// Quotes the root= word as the command line has it, then the device of the chosen root.
const char OTHER[] = "has root=UUID=0000, which is not the chosen root partition /dev/null";

// Two rules show when cases are read together. The last root= wins, so root=UUID=0000 before the
// right UUID does no harm. And a sure failure outranks a doubt: /dev/sda2 alone is unconfirmed,
// but with subvol=@home where /@ is wanted it fails, which also shows that a name merely starting
// with @ is no match.
INSTANTIATE_TEST_SUITE_P(
    Cases, RootArgument,
    ::testing::Values(
        RootCase{.name = "uuid", .command_line = "root=UUID=5c0a7e55-1d2b rw"},
        RootCase{.name = "uuid_in_quotes", .command_line = "root=UUID=\"5c0a7e55-1d2b\" rw"},
        RootCase{.name = "partuuid", .command_line = "quiet root=PARTUUID=0f9e8d7c-01"},
        RootCase{.name = "by_uuid_link", .command_line = "root=/dev/disk/by-uuid/5c0a7e55-1d2b"},
        // udev escapes a blank in a label as \x20.
        RootCase{.name = "by_label_link", .command_line = "root=/dev/disk/by-label/Arch\\x20Root"},
        RootCase{.name = "stable_path_of_the_device", .command_line = "root=/dev/null"},
        RootCase{.name = "the_last_root_counts",
                 .command_line = "root=UUID=0000 root=UUID=5c0a7e55-1d2b"},
        RootCase{.name = "no_root",
                 .command_line = "rw quiet",
                 .finding = Finding::failed,
                 .why = "names no root="},
        RootCase{.name = "another_uuid",
                 .command_line = "root=UUID=0000 rw",
                 .finding = Finding::failed,
                 .why = OTHER},
        RootCase{.name = "by_uuid_link_of_another",
                 .command_line = "root=/dev/disk/by-uuid/0000",
                 .finding = Finding::failed,
                 .why = "has root=/dev/disk/by-uuid/0000, which is not the chosen root partition "
                        "/dev/null"},
        // Names the kernel gives at boot, and names the live system lacks.
        RootCase{.name = "sda",
                 .command_line = "root=/dev/sda2 rw",
                 .finding = Finding::unconfirmed,
                 .why = "has root=/dev/sda2, a device name that can differ between boots, so it "
                        "cannot be compared with the chosen root /dev/null"},
        RootCase{.name = "nvme",
                 .command_line = "root=/dev/nvme0n1p2",
                 .finding = Finding::unconfirmed,
                 .why = "has root=/dev/nvme0n1p2, a device name that can differ between boots, so "
                        "it cannot be compared with the chosen root /dev/null"},
        RootCase{.name = "mapper_name_not_here",
                 .command_line = "root=/dev/mapper/cryptroot",
                 .finding = Finding::unconfirmed,
                 .why = "has root=/dev/mapper/cryptroot, a device name that can differ between "
                        "boots, so it cannot be compared with the chosen root /dev/null"},
        RootCase{.name = "subvolume",
                 .command_line = "root=UUID=5c0a7e55-1d2b rootflags=subvol=@",
                 .subvolume = "/@"},
        RootCase{.name = "subvolume_with_a_slash",
                 .command_line = "root=UUID=5c0a7e55-1d2b rootflags=rw,subvol=/@",
                 .subvolume = "/@"},
        RootCase{.name = "subvolume_missing",
                 .command_line = "root=UUID=5c0a7e55-1d2b rw",
                 .subvolume = "/@",
                 .finding = Finding::failed,
                 .why = "lacks rootflags=subvol=@"},
        RootCase{.name = "subvolume_missing_behind_a_kernel_name",
                 .command_line = "root=/dev/sda2 rootflags=subvol=@home",
                 .subvolume = "/@",
                 .finding = Finding::failed,
                 .why = "lacks rootflags=subvol=@"},
        // A wrong root is named before a missing subvolume.
        RootCase{.name = "another_root_and_no_subvolume",
                 .command_line = "root=UUID=0000",
                 .subvolume = "/@",
                 .finding = Finding::failed,
                 .why = OTHER}),
    test::by_name);

} // namespace
