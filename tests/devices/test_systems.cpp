// What the files of a partition say about the system on it, on recorded
// texts: os-release names, blkid's export listing, fstab's device names
// matched against the table, and the choice the selectors are given.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "devices/lsblk.h"
#include "devices/systems.h"
#include "tests/devices/listing.h"
#include "tests/support/support.h"

namespace {

// --- os-release --------------------------------------------------------------------

struct NameCase {
    // One os-release text and the name expected from it. The name member labels the case in test
    // output and is not part of the input.
    const char *name;
    std::string text;
    std::string want; // "" with found false
    // Size of the output buffer with its terminating zero, which one case shrinks to 3.
    std::size_t size = 96;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name and not
// the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const NameCase &c)
{
    return os << c.name;
}

class OsReleaseName : public ::testing::TestWithParam<NameCase> {};

TEST_P(OsReleaseName, TakesThePrettiestNameFitToShow)
{
    const NameCase &c = GetParam();
    // Filled with X so that a call which writes nothing, or leaves out the terminator, cannot pass
    // as an empty name.
    std::vector<char> out(c.size, 'X');
    bool found = os_release_name(c.text.c_str(), out.data(), out.size());
    // The return value and the text must agree: false goes with an empty string, which still has
    // to be written to the buffer.
    EXPECT_EQ(found, !c.want.empty());
    EXPECT_EQ(std::string(out.data()), c.want);
}

// PRETTY_NAME wins over NAME and NAME over ID, wherever the lines stand, and an empty value counts
// as absent. In control_bytes_dropped only the escape byte and the tab go, so "[31m" stays as
// plain text. In cut_on_a_whole_character the text is 3 bytes long, since Ä takes two; a buffer of
// 3 leaves room for 2, which would split the Ä, so only "a" is kept.
INSTANTIATE_TEST_SUITE_P(
    Texts, OsReleaseName,
    ::testing::Values(
        NameCase{"arch", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n",
                 "Arch Linux"},
        NameCase{"pretty_before_name", "PRETTY_NAME=\"Manjaro 24.1\"\nNAME=\"Manjaro Linux\"\n",
                 "Manjaro 24.1"},
        NameCase{"name_without_pretty", "ID=endeavouros\nNAME='EndeavourOS'\n", "EndeavourOS"},
        NameCase{"id_alone", "ID=garuda\n", "garuda"},
        NameCase{"empty_pretty_falls_back", "PRETTY_NAME=\"\"\nNAME=Artix\n", "Artix"},
        NameCase{"escapes_in_double_quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name\"\n",
                 "A \"quoted\" $name"},
        NameCase{"bare_value_ends_at_a_blank", "NAME=Arch trailing words\n", "Arch"},
        NameCase{"comments_and_indent", "# PRETTY_NAME=\"not this\"\n  NAME=\"Arch\"\n", "Arch"},
        NameCase{"key_as_prefix_is_not_the_key", "PRETTY_NAMES=\"no\"\nNAME=yes\n", "yes"},
        NameCase{"last_line_without_a_break", "PRETTY_NAME=\"CachyOS\"", "CachyOS"},
        NameCase{"control_bytes_dropped", "PRETTY_NAME=\"Ar\x1b[31mch\tLinux\"\n", "Ar[31mchLinux"},
        NameCase{"not_utf8_shown_as_question_marks", "PRETTY_NAME=\"Arch \xff\xfe\"\n", "Arch ??"},
        NameCase{"cut_on_a_whole_character", "PRETTY_NAME=\"aÄ\"\n", "a", 3},
        NameCase{"nothing_named", "VERSION_ID=rolling\nHOME_URL=x\n", ""},
        NameCase{"empty_file", "", ""}),
    test::by_name);

TEST(FitForDisplay, KeepsValidUtf8AndRefusesOverlongAndSurrogateForms)
{
    char out[64];
    const std::string good = "Ελληνικά 日本 🐧";
    // The length is passed separately from the text, and the output size is that of the array with
    // room for the terminator.
    fit_for_display(good.data(), good.size(), out, sizeof out);
    EXPECT_EQ(std::string(out), good);
    // An overlong slash, a UTF-16 surrogate, and a code point past U+10FFFF.
    const std::string bad = "a\xc0\xaf"
                            "b\xed\xa0\x80"
                            "c\xf4\x90\x80\x80";
    // The literal is written in pieces because a b or c directly after a \x escape would be read
    // as another hex digit.
    fit_for_display(bad.data(), bad.size(), out, sizeof out);
    // One question mark for each refused byte, not for each sequence: two, three and four of them,
    // with the letters between kept.
    EXPECT_EQ(std::string(out), "a??b???c????");
    // A character cut by the end of the text is not UTF-8 either.
    const std::string cut = "x\xe6\x97";
    fit_for_display(cut.data(), cut.size(), out, sizeof out);
    // The first two bytes of a three-byte character, each replaced on its own.
    EXPECT_EQ(std::string(out), "x??");
}

// --- blkid ----------------------------------------------------------------------------

TEST(ReadBlkidExport, FillsEachListedPartitionsNamesUnquoted)
{
    // The rows of this listing are 0 for the disk, 1 for /dev/sdc1, 2 for the LUKS partition and 3
    // for the device opened from it. ids runs parallel to the table: ids[i] holds the names of
    // parts[i].
    PartitionTable table = test::table_of(test::fixture_text("luks.pairs"));
    PartitionIds ids[MAX_PARTITIONS];
    // The added record names a device the table lacks. Its UUID and LABEL lines must be skipped
    // and not credited to the row read before it.
    test::ListingStream in(test::fixture_text("luks.blkid") +
                           "\nDEVNAME=/dev/not-listed\nUUID=stray\nLABEL=stray\n");
    ASSERT_NE(in.get(), nullptr);
    read_blkid_export(in.get(), &table, ids);

    // Pins the row order that the fixed indices below depend on, and stops the test if it differs.
    ASSERT_EQ(std::string(table.parts[1].name), "/dev/sdc1");
    EXPECT_EQ(std::string(ids[1].uuid), "3A1F-0C22");
    EXPECT_EQ(std::string(ids[1].label), "SYSTEM");
    EXPECT_EQ(std::string(ids[1].partlabel), "EFI system partition");
    EXPECT_EQ(std::string(ids[1].partuuid), "5f1c2a7e-0b6d-4a43-9b52-1c0f8e3d9a11");
    // The version read for the LUKS row, which partition_note later shows as LUKS2.
    EXPECT_EQ(std::string(ids[2].version), "2");
    EXPECT_EQ(std::string(ids[2].uuid), "9d3f6c1a-5e2b-4c7d-8a90-3b1e2f4c5d6e");
    EXPECT_EQ(std::string(ids[3].uuid), "2b8e0c4d-6f1a-4b3c-9d2e-5a7f8c1e3b90");
    EXPECT_EQ(std::string(ids[3].partuuid), "");
    // The disk was not asked about, and a device not in the table lends
    // its names to no row.
    EXPECT_EQ(std::string(ids[0].uuid), "");
    // Goes over the whole array and not just the rows in use, so a stray write past the end of the
    // table would be noticed too.
    for (const PartitionIds &id : ids)
        EXPECT_NE(std::string(id.uuid), "stray");
}

TEST(ReadBlkidExport, ALineTooLongForTheBufferLendsItsEndToNoKey)
{
    PartitionTable table = test::table_of(test::fixture_text("luks.pairs"));
    PartitionIds ids[MAX_PARTITIONS];
    // There is no line break between the letters and "UUID=forged", so it is all one LABEL line. A
    // reader that takes long lines in pieces could find the tail at the start of a piece and
    // mistake it for a key.
    std::string text =
        "DEVNAME=/dev/sdc1\nLABEL=" + std::string(1500, 'a') + "UUID=forged\nPART_ENTRY_NAME=esp\n";
    test::ListingStream in(text);
    read_blkid_export(in.get(), &table, ids);
    EXPECT_EQ(std::string(ids[1].uuid), "");
    // The overlong label is dropped altogether, not kept in part.
    EXPECT_EQ(std::string(ids[1].label), "");
    // Reading picks up again at the next real line, still for the same device.
    EXPECT_EQ(std::string(ids[1].partlabel), "esp");
}

// --- fstab's names --------------------------------------------------------------------

// Two disks that were cloned: the same file system names on both.
const std::string CLONED =
    "NAME=\"/dev/sda\" SIZE=\"1T\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"disk\"\n"
    "NAME=\"/dev/sda1\" SIZE=\"1G\" FSTYPE=\"vfat\" LABEL=\"EFI\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
    "NAME=\"/dev/sda2\" SIZE=\"900G\" FSTYPE=\"ext4\" LABEL=\"root\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/sdb\" SIZE=\"1T\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"disk\"\n"
    "NAME=\"/dev/sdb1\" SIZE=\"1G\" FSTYPE=\"vfat\" LABEL=\"EFI\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
    "NAME=\"/dev/sdb2\" SIZE=\"900G\" FSTYPE=\"ext4\" LABEL=\"root\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/sdb3\" SIZE=\"20G\" FSTYPE=\"xfs\" LABEL=\"my data\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n";

// The clones share UUID, LABEL and PART_ENTRY_NAME, and only PART_ENTRY_UUID tells them apart.
// /dev/sdb2 has none, so its row is found by the shared names or its path. The label of /dev/sdb3
// has a backslash before its blank, while the fstab cases ask for it as "my data".
const std::string CLONED_BLKID =
    "DEVNAME=/dev/sda1\nUUID=AB12-CD34\nLABEL=EFI\n"
    "PART_ENTRY_UUID=11111111-aaaa-4bbb-8ccc-000000000001\n"
    "PART_ENTRY_NAME=esp\n"
    "DEVNAME=/dev/sda2\nUUID=0f0e0d0c-aaaa-4bbb-8ccc-000000000002\n"
    "LABEL=root\nPART_ENTRY_UUID=11111111-aaaa-4bbb-8ccc-000000000002\n"
    "DEVNAME=/dev/sdb1\nUUID=AB12-CD34\nLABEL=EFI\n"
    "PART_ENTRY_UUID=22222222-aaaa-4bbb-8ccc-000000000001\n"
    "PART_ENTRY_NAME=esp\n"
    "DEVNAME=/dev/sdb2\nUUID=0f0e0d0c-aaaa-4bbb-8ccc-000000000002\n"
    "LABEL=root\n"
    "DEVNAME=/dev/sdb3\nUUID=9999aaaa-0000-4000-8000-000000000003\n"
    "LABEL=my\\ data\n";

// A parsed listing together with the blkid names of its rows. The table and ids must be passed on
// as a pair, because a row number is the only link between them.
struct Machine {
    PartitionTable table{};
    PartitionIds ids[MAX_PARTITIONS];
    Machine(const std::string &listing, const std::string &blkid)
    {
        // The table has to be filled before the blkid text is read, since each DEVNAME is looked
        // up in it.
        table = test::table_of(listing);
        test::ListingStream in(blkid);
        read_blkid_export(in.get(), &table, ids);
    }
};

// An fstab device name and the row it should lead to. near is the row of the root partition, whose
// disk is preferred when a name fits more than one row, and want is -1 when no row fits.
struct NamedCase {
    const char *name;
    const char *fstab_name;
    int near;
    int want;
};

std::ostream &operator<<(std::ostream &os, const NamedCase &c)
{
    return os << c.name;
}

class RowNamed : public ::testing::TestWithParam<NamedCase> {};

TEST_P(RowNamed, FindsTheRowAnFstabNameMeans)
{
    const NamedCase &c = GetParam();
    Machine m(CLONED, CLONED_BLKID);
    DeviceName name;
    // Sorts the text into a kind of name and its value first; row_named then works on that result
    // and not on the raw fstab word.
    classify_device_name(c.fstab_name, std::strlen(c.fstab_name), &name);
    EXPECT_EQ(row_named(name, &m.table, m.ids, c.near), c.want);
}

// Rows count from 0: /dev/sda is 0, sda1 and sda2 are 1 and 2, /dev/sdb is 3, and sdb1 to sdb3 are
// 4 to 6. UUID=AB12-CD34 fits rows 1 and 4, so near 5 gives 4 and near 2 gives 1. Nearness only
// settles such ties: a PARTUUID found on the other disk alone is still taken, as with near 2 and
// result 4. UUIDs match in either case, labels only in their own.
INSTANTIATE_TEST_SUITE_P(
    Names, RowNamed,
    ::testing::Values(
        NamedCase{"uuid_on_the_roots_own_disk", "UUID=AB12-CD34", 5, 4},
        NamedCase{"uuid_on_the_other_disk_first", "UUID=AB12-CD34", 2, 1},
        NamedCase{"uuid_in_capitals", "UUID=0F0E0D0C-AAAA-4BBB-8CCC-000000000002", 5, 5},
        NamedCase{"uuid_nowhere", "UUID=0f0e0d0c-ffff-4bbb-8ccc-000000000002", 2, -1},
        NamedCase{"partuuid_is_one_disks", "PARTUUID=22222222-aaaa-4bbb-8ccc-000000000001", 2, 4},
        NamedCase{"label", "LABEL=root", 5, 5},
        NamedCase{"label_in_another_case_is_another", "LABEL=ROOT", 5, -1},
        NamedCase{"label_with_a_blank", "LABEL=my data", 2, 6},
        NamedCase{"partlabel", "PARTLABEL=esp", 2, 1}, NamedCase{"device_path", "/dev/sdb3", 2, 6},
        NamedCase{"whole_disk_path", "/dev/sdb", 2, 3},
        NamedCase{"by_uuid_link", "/dev/disk/by-uuid/9999aaaa-0000-4000-8000-000000000003", 2, 6},
        NamedCase{"by_label_link_escaped", "/dev/disk/by-label/my\\x20data", 2, 6},
        NamedCase{"by_partuuid_link", "/dev/disk/by-partuuid/11111111-aaaa-4bbb-8ccc-000000000002",
                  5, 2},
        NamedCase{"empty_tag", "UUID=", 2, -1}, NamedCase{"not_a_device", "tmpfs", 2, -1}),
    test::by_name);

// --- a system from its files ------------------------------------------------------------

const std::string ARCH = "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n";

// Row 0 is the disk, 1 the vfat ESP, 2 the btrfs root, 3 an ext4 boot partition and 4 a vfat one.
// The tests below use these numbers directly, so a line added in the middle would shift them.
const std::string NVME =
    "NAME=\"/dev/nvme0n1\" SIZE=\"953.9G\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"disk\"\n"
    "NAME=\"/dev/nvme0n1p1\" SIZE=\"1G\" FSTYPE=\"vfat\" LABEL=\"EFI\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/nvme0n1p2\" SIZE=\"952.9G\" FSTYPE=\"btrfs\" LABEL=\"system\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/nvme0n1p3\" SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"boot\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/nvme0n1p4\" SIZE=\"1G\" FSTYPE=\"vfat\" LABEL=\"BOOT\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n";
const std::string NVME_BLKID = "DEVNAME=/dev/nvme0n1p1\nUUID=1A2B-3C4D\n"
                               "DEVNAME=/dev/nvme0n1p2\nUUID=aaaaaaaa-0000-4000-8000-000000000002\n"
                               "DEVNAME=/dev/nvme0n1p3\nUUID=aaaaaaaa-0000-4000-8000-000000000003\n"
                               "LABEL=boot\n"
                               "DEVNAME=/dev/nvme0n1p4\nUUID=5E6F-7A8B\n";

// The files found in one subvolume of row 2, and what should be made of them. boot and esp are row
// numbers, with -1 for none. For a case that is no system the fields after is_system are not
// compared.
struct FilesCase {
    const char *name;
    std::string os_release;
    std::string fstab;
    const char *subvolume;
    long subvolume_id;
    bool is_system;
    std::string system_name;
    bool installed;
    int boot, esp;
};

std::ostream &operator<<(std::ostream &os, const FilesCase &c)
{
    return os << c.name;
}

class SystemOfFiles : public ::testing::TestWithParam<FilesCase> {};

TEST_P(SystemOfFiles, NamesTheSystemItsBootAndEspAndWhetherItIsACopy)
{
    const FilesCase &c = GetParam();
    Machine m(NVME, NVME_BLKID);
    FoundSystem s;
    // An empty os_release in a case stands for a missing file and is passed as null, whereas a
    // missing fstab is passed as a text of length 0.
    bool found =
        system_of_files(c.os_release.empty() ? nullptr : c.os_release.c_str(), c.fstab.c_str(),
                        c.fstab.size(), 2, c.subvolume, c.subvolume_id, &m.table, m.ids, &s);
    ASSERT_EQ(found, c.is_system);
    // Without a system there is nothing in s to compare.
    if (!found)
        return;
    EXPECT_EQ(s.part, 2);
    EXPECT_EQ(std::string(s.name), c.system_name);
    EXPECT_EQ(std::string(s.subvolume), c.subvolume);
    EXPECT_EQ(s.installed, c.installed);
    EXPECT_EQ(s.boot, c.boot);
    EXPECT_EQ(s.esp, c.esp);
}

// The subvol option is written with a leading slash, while the cases name the subvolume "@". The
// two must be taken as equal, or the first case would count as a copy.
const std::string ROOT_AT = "UUID=aaaaaaaa-0000-4000-8000-000000000002 / btrfs "
                            "rw,noatime,compress=zstd:3,subvol=/@ 0 0\n";

// A subvolume counts as installed unless its fstab mounts a different one at /. With subvol=/@,
// "@" is installed and "@snapshot-2024" is a copy; with subvolid=256, id 300 is a copy. With
// neither option it cannot be told, so it counts as installed. A vfat partition at /boot is boot
// and ESP at once, giving 4 and 4. An fstab with a root line but no os-release gives the name
// "Linux", while one without a root line makes no system.
INSTANTIATE_TEST_SUITE_P(
    Files, SystemOfFiles,
    ::testing::Values(
        FilesCase{"subvolume_its_fstab_mounts", ARCH,
                  ROOT_AT + "UUID=1A2B-3C4D /efi vfat umask=0077 0 2\n", "@", 256, true,
                  "Arch Linux", true, -1, 1},
        FilesCase{"copy_of_another_subvolume", ARCH, ROOT_AT, "@snapshot-2024", 261, true,
                  "Arch Linux", false, -1, -1},
        FilesCase{"top_level_below_a_system_in_a_subvolume", ARCH, ROOT_AT, "", 5, true,
                  "Arch Linux", false, -1, -1},
        FilesCase{"subvolume_named_by_id", ARCH, "/dev/nvme0n1p2 / btrfs subvolid=256 0 0\n", "@",
                  256, true, "Arch Linux", true, -1, -1},
        FilesCase{"another_subvolume_by_id", ARCH, "/dev/nvme0n1p2 / btrfs subvolid=256 0 0\n",
                  "@old", 300, true, "Arch Linux", false, -1, -1},
        FilesCase{"default_subvolume_cannot_be_told", ARCH, "/dev/nvme0n1p2 / btrfs defaults 0 0\n",
                  "@old", 300, true, "Arch Linux", true, -1, -1},
        FilesCase{"separate_boot_and_esp_below_it", ARCH,
                  ROOT_AT + "LABEL=boot /boot ext4 defaults 0 2\n"
                            "UUID=1a2b-3c4d /boot/efi vfat defaults 0 2\n",
                  "@", 256, true, "Arch Linux", true, 3, 1},
        FilesCase{"esp_mounted_at_boot", ARCH,
                  ROOT_AT + "UUID=5E6F-7A8B /boot vfat defaults,noauto 0 2\n", "@", 256, true,
                  "Arch Linux", true, 4, 4},
        FilesCase{"boot_not_on_this_machine", ARCH,
                  ROOT_AT + "UUID=ffffffff-0000-4000-8000-000000000009 /boot ext4 defaults 0 2\n",
                  "@", 256, true, "Arch Linux", true, -1, -1},
        FilesCase{"fstab_without_os_release", "", ROOT_AT, "@", 256, true, "Linux", true, -1, -1},
        FilesCase{"os_release_without_fstab", ARCH, "", "@", 256, true, "Arch Linux", true, -1, -1},
        FilesCase{"home_is_no_system", "",
                  "# a stray fstab in a home subvolume\nLABEL=data /data xfs defaults 0 0\n",
                  "@home", 257, false, "", false, -1, -1},
        FilesCase{"nothing_at_all", "", "", "@cache", 258, false, "", false, -1, -1}),
    test::by_name);

TEST(SystemOfFiles, SubvolumeNameIsFitToShow)
{
    Machine m(NVME, NVME_BLKID);
    FoundSystem s;
    std::string fstab = "/dev/nvme0n1p2 / btrfs defaults 0 0\n";
    // The literal holds a line break, an escape byte and a byte that is not UTF-8. The first two
    // are dropped and the last becomes a question mark, as for the os-release names.
    ASSERT_TRUE(system_of_files(ARCH.c_str(), fstab.c_str(), fstab.size(), 2, "@\n\x1b\xff", 300,
                                &m.table, m.ids, &s));
    EXPECT_EQ(std::string(s.subvolume), "@?");
}

// --- what the selectors are given ---------------------------------------------------------

FoundSystem found(int part, const char *name, const char *subvolume, bool installed, int boot,
                  int esp)
{
    // Builds a result by hand, so the tests below do not depend on system_of_files. The texts are
    // copied into fixed arrays of FoundSystem and must be short enough to fit.
    FoundSystem s{};
    s.part = part;
    std::strcpy(s.name, name);
    std::strcpy(s.subvolume, subvolume);
    s.installed = installed;
    s.boot = boot;
    s.esp = esp;
    return s;
}

// The systems a scan found on the NVME machine, and the rows expected to be chosen, in the order
// root, boot, esp, with -1 for no choice.
struct PickCase {
    const char *name;
    std::vector<FoundSystem> systems;
    Preselection want;
};

std::ostream &operator<<(std::ostream &os, const PickCase &c)
{
    return os << c.name;
}

class ChoosePreselection : public ::testing::TestWithParam<PickCase> {};

// Feeds the systems in as if a scan had just found them. Only the table and the scan go in, so
// what the user may have chosen already plays no part here.
TEST_P(ChoosePreselection, ChoosesOnlyForExactlyOneInstalledSystem)
{
    const PickCase &c = GetParam();
    Machine m(NVME, NVME_BLKID);
    auto scan = std::make_unique<SystemScan>();
    scan->count = 0;
    for (const FoundSystem &s : c.systems)
        scan->systems[scan->count++] = s;
    Preselection got = choose_preselection(&m.table, scan.get());
    EXPECT_EQ(got.root, c.want.root);
    EXPECT_EQ(got.boot, c.want.boot);
    EXPECT_EQ(got.esp, c.want.esp);
}

// A copy does not count, so one installed system beside its copy is still chosen, while two
// installed ones leave all three at -1 even though they share an ESP. A boot or ESP row that does
// not fit is dropped without giving up the root: boot 2 is the root itself, boot 0 is a whole
// disk, and ESP 3 is ext4, so each of these gives 2, -1, -1.
INSTANTIATE_TEST_SUITE_P(
    Systems, ChoosePreselection,
    ::testing::Values(
        PickCase{"none", {}, {-1, -1, -1}},
        PickCase{"one_with_boot_and_esp", {found(2, "Arch", "@", true, 3, 1)}, {2, 3, 1}},
        PickCase{"one_beside_its_copy",
                 {found(2, "Arch", "@", true, -1, 1), found(2, "Arch", "@old", false, -1, 1)},
                 {2, -1, 1}},
        PickCase{"two_installed",
                 {found(2, "Arch", "@", true, -1, 1), found(3, "Manjaro", "", true, -1, 1)},
                 {-1, -1, -1}},
        PickCase{"only_copies", {found(2, "Arch", "@old", false, -1, 1)}, {-1, -1, -1}},
        PickCase{"boot_is_the_root_itself", {found(2, "Arch", "@", true, 2, -1)}, {2, -1, -1}},
        PickCase{"esp_that_is_no_fat", {found(2, "Arch", "@", true, -1, 3)}, {2, -1, -1}},
        PickCase{"boot_that_is_a_whole_disk", {found(2, "Arch", "@", true, 0, -1)}, {2, -1, -1}},
        PickCase{"fat_boot_is_boot_and_esp", {found(2, "Arch", "@", true, 4, 4)}, {2, 4, 4}}),
    test::by_name);

TEST(PartitionNote, JoinsThePartitionsSystemsAndCutsAtAWholeOne)
{
    Machine m(test::fixture_text("luks.pairs"), test::fixture_text("luks.blkid"));
    auto scan = std::make_unique<SystemScan>();
    // partition_note takes the LUKS version and UUID from the scan, so the names read into the
    // Machine have to be copied there.
    std::memcpy(scan->ids, m.ids, sizeof m.ids);
    scan->count = 0;
    scan->systems[scan->count++] = found(3, "Arch Linux", "", true, -1, 1);
    scan->systems[scan->count++] = found(3, "Arch Linux", "@old", false, -1, 1);
    // Belongs to row 1 and must not appear in the note for row 3.
    scan->systems[scan->count++] = found(1, "Not this row", "", true, -1, -1);

    char note[64];
    partition_note(&m.table, scan.get(), 3, note, sizeof note);
    EXPECT_EQ(std::string(note), "Arch Linux, Arch Linux (@old)");
    // Both systems together need 29 characters and a terminator. A buffer of 20 has no room for
    // that, so the second is left out whole and its comma with it, not cut to "Arch Li".
    partition_note(&m.table, scan.get(), 3, note, 20);
    EXPECT_EQ(std::string(note), "Arch Linux");
    // Row 2 has no system in the scan, but the table lists it as crypto_LUKS. The text is 60
    // characters long and just fits the buffer of 64.
    partition_note(&m.table, scan.get(), 2, note, sizeof note);
    EXPECT_EQ(std::string(note), "encrypted (LUKS2, UUID=9d3f6c1a-5e2b-4c7d-8a90-3b1e2f4c5d6e)");
    // The disk itself holds no system and is not encrypted, so the note is empty. The buffer still
    // has the previous text in it, which shows that the empty string is really written.
    partition_note(&m.table, scan.get(), 0, note, sizeof note);
    EXPECT_EQ(std::string(note), "");
    // A row number past the end of the table gives an empty note too.
    partition_note(&m.table, scan.get(), 99, note, sizeof note);
    EXPECT_EQ(std::string(note), "");

    // An encrypted partition blkid could not read is still one.
    scan->ids[2] = PartitionIds{};
    // The names of this row have just been cleared, so the version and UUID are left out. That it
    // is encrypted is still known from the filesystem type in the table.
    partition_note(&m.table, scan.get(), 2, note, sizeof note);
    EXPECT_EQ(std::string(note), "encrypted (LUKS)");
}

} // namespace
