// The block device scan against recorded listings served by a stand-in
// lsblk, and the line parser it is built on.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/support/support.h"

namespace {

struct Row {
    std::string name, size, fstype, label, mountpoint;
    int whole;
    bool operator==(const Row &) const = default;
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << "{" << r.name << " | " << r.size << " | " << r.fstype << " | " << r.label << " | "
        << r.mountpoint << " | " << r.whole << "}";
}

Row row_of(const PartitionRecord &p)
{
    return Row{p.name, p.size, p.fstype, p.label, p.mountpoint, p.is_whole_disk};
}

std::vector<Row> table_rows()
{
    std::vector<Row> rows;
    for (int i = 0; i < app.table.count; ++i)
        rows.push_back(row_of(app.table.parts[i]));
    return rows;
}

// A table left over from an earlier scan, so that each scan must replace it.
void fill_stale_table()
{
    std::memset(&app.table, 0, sizeof app.table);
    app.table.count = 3;
    for (int i = 0; i < 3; ++i)
        format_text(app.table.parts[i].name, sizeof app.table.parts[i].name, "/dev/stale%d", i);
}

// --- whole listings ----------------------------------------------------------

struct ListingCase {
    const char *name;
    std::string listing;
    std::vector<Row> rows;
};

class ScanListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ScanListing, StoresEveryNamedLineAsLsblkPrintedIt)
{
    const ListingCase &c = GetParam();
    test::StandInLsblk lsblk;
    lsblk.set_listing(c.listing);
    fill_stale_table();
    scan_block_devices();
    EXPECT_EQ(table_rows(), c.rows);
}

const std::string long_label(1400, 'L');

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ScanListing,
    ::testing::Values(
        ListingCase{"sata_efi_ext4_swap",
                    test::fixture_text("sata_efi_ext4_swap.pairs"),
                    {{"/dev/sda", "465.8G", "", "", "", 1},
                     {"/dev/sda1", "512M", "vfat", "", "", 0},
                     {"/dev/sda2", "457.3G", "ext4", "root", "", 0},
                     {"/dev/sda3", "8G", "swap", "", "[SWAP]", 0}}},
        ListingCase{"nvme_btrfs",
                    test::fixture_text("nvme_btrfs.pairs"),
                    {{"/dev/nvme0n1", "953.9G", "", "", "", 1},
                     {"/dev/nvme0n1p1", "1G", "vfat", "EFI", "", 0},
                     {"/dev/nvme0n1p2", "952.9G", "btrfs", "My\\x20System", "", 0}}},
        // Logical volume names end in a letter; their TYPE still says
        // they are no whole disks.
        ListingCase{"lvm",
                    test::fixture_text("lvm.pairs"),
                    {{"/dev/sdb", "931.5G", "", "", "", 1},
                     {"/dev/sdb1", "1G", "ext4", "boot", "", 0},
                     {"/dev/sdb2", "930.5G", "LVM2_member", "", "", 0},
                     {"/dev/mapper/vg0-root", "50G", "xfs", "", "", 0},
                     {"/dev/mapper/vg0-swap", "16G", "swap", "", "", 0},
                     {"/dev/mapper/vg0-home", "864.5G", "ext4", "home", "", 0}}},
        ListingCase{"luks",
                    test::fixture_text("luks.pairs"),
                    {{"/dev/sdc", "232.9G", "", "", "", 1},
                     {"/dev/sdc1", "300M", "vfat", "SYSTEM", "", 0},
                     {"/dev/sdc2", "232.6G", "crypto_LUKS", "", "", 0},
                     {"/dev/mapper/cryptroot", "232.6G", "ext4", "", "", 0}}},
        ListingCase{"live_loop_rom",
                    test::fixture_text("live_loop_rom.pairs"),
                    {{"/dev/loop0", "795.1M", "squashfs", "", "/run/live/rootfs", 1},
                     {"/dev/loop1", "2G", "", "", "", 1},
                     {"/dev/loop1p1", "200M", "vfat", "ESP", "", 0},
                     {"/dev/loop1p2", "1.8G", "ext4", "", "", 0},
                     {"/dev/sr0", "1.2G", "iso9660", "LIVE_2024", "/run/live/medium", 1}}},
        // Escapes stay as printed: decoding \x22 would put a quote into the
        // entry text and \x20 a blank into what the launch reads as a path.
        ListingCase{
            "odd_labels",
            test::fixture_text("odd_labels.pairs"),
            {{"/dev/sdd", "14.9G", "vfat", "USB\\x20STICK", "", 1},
             {"/dev/sde", "1.8T", "", "", "", 1},
             {"/dev/sde1", "16M", "", "", "", 0},
             {"/dev/sde2", "1.2T", "ntfs", "Windows\\x20Data", "", 0},
             {"/dev/sde3", "600G", "ext4", "caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback", "", 0},
             {"/dev/sde4", "12G", "f2fs", "tab\\x09here", "/run/media/my\\x20files", 0}}},
        ListingCase{"empty", test::fixture_text("empty.pairs"), {}},
        // Lines that name nothing take no slot.
        ListingCase{
            "unnamed_lines_skipped",
            "\n"
            "NAME=\"\" SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
            "SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
            "NAME=\"/dev/vda1\" SIZE=\"2G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" "
            "TYPE=\"part\"\n",
            {{"/dev/vda1", "2G", "ext4", "", "", 0}}},
        // The first 1023 bytes carry the name but cut the label before its
        // closing quote: no label, and without a TYPE the name decides. The
        // rest of the line has no name and adds nothing.
        ListingCase{
            "line_longer_than_buffer",
            "NAME=\"/dev/sdf1\" SIZE=\"3G\" FSTYPE=\"btrfs\" LABEL=\"" + long_label +
                "\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
                "NAME=\"/dev/sdf2\" SIZE=\"4G\" FSTYPE=\"xfs\" LABEL=\"\" MOUNTPOINT=\"\" "
                "TYPE=\"part\"\n",
            {{"/dev/sdf1", "3G", "btrfs", "", "", 0}, {"/dev/sdf2", "4G", "xfs", "", "", 0}}},
        ListingCase{"no_final_line_break",
                    "NAME=\"/dev/sr1\" SIZE=\"1024M\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" "
                    "TYPE=\"rom\"",
                    {{"/dev/sr1", "1024M", "", "", "", 1}}}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST(ScanBlockDevices, RunsTheListingCommandWithStderrSilenced)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");

    // The stand-in writes to stderr; none of it may reach ours.
    test::TempDir err_dir;
    std::fflush(stderr);
    int saved = dup(2);
    int err = open((err_dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    scan_block_devices();
    dup2(saved, 2);
    close(saved);
    close(err);

    EXPECT_EQ(lsblk.calls(), "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n");
    EXPECT_EQ(test::read_file(err_dir / "stderr"), "");
    EXPECT_EQ(app.table.count, 4);
}

TEST(ScanBlockDevices, KeepsTheFirst64NamedLinesInOrder)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("many.pairs");
    scan_block_devices();
    ASSERT_EQ(app.table.count, MAX_PARTITIONS);
    for (int i = 0; i < MAX_PARTITIONS; ++i)
        EXPECT_EQ(std::string(app.table.parts[i].name), "/dev/loop" + std::to_string(i));
}

// Once the table is full the pipe is closed: a listing that goes on and on
// must end the scan, not be read to its end.
TEST(ScanBlockDevices, StopsReadingAfterTheLinePastAFullTable)
{
    test::StandInLsblk lsblk;
    lsblk.set_script(
        "i=0\n"
        "while [ $i -lt 200000 ]; do\n"
        "  echo \"NAME=\\\"/dev/loop$i\\\" SIZE=\\\"1M\\\" FSTYPE=\\\"\\\" LABEL=\\\"\\\" "
        "MOUNTPOINT=\\\"\\\" TYPE=\\\"loop\\\"\" || exit 0\n"
        "  i=$((i + 1))\n"
        "done\n"
        ": > '" +
        lsblk.dir() / "read_to_the_end" + "'\n");
    scan_block_devices();
    EXPECT_EQ(app.table.count, MAX_PARTITIONS);
    EXPECT_EQ(std::string(app.table.parts[63].name), "/dev/loop63");
    EXPECT_FALSE(test::exists(lsblk.dir() / "read_to_the_end"));
}

struct FailureCase {
    const char *name;
    std::string script;
    int count;
};

class ScanFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScanFailure, KeepsWhatWasListedAndNoMore)
{
    const FailureCase &c = GetParam();
    test::StandInLsblk lsblk;
    lsblk.set_script(c.script);
    fill_stale_table();
    scan_block_devices();
    EXPECT_EQ(app.table.count, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFailure,
    ::testing::Values(
        FailureCase{"exits_without_output", "exit 32\n", 0},
        FailureCase{"killed_midway",
                    "echo 'NAME=\"/dev/sda\" SIZE=\"1G\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" "
                    "TYPE=\"disk\"'\nkill -9 $$\n",
                    1},
        FailureCase{"fails_after_two_lines",
                    "echo 'NAME=\"/dev/sda\" TYPE=\"disk\"'\n"
                    "echo 'NAME=\"/dev/sda1\" TYPE=\"part\"'\nexit 1\n",
                    2}),
    [](const auto &tc) { return std::string(tc.param.name); });

// No lsblk at all, or one that cannot be run: the shell starts, the
// listing never does.
TEST(ScanBlockDevices, ListingCommandThatCannotStartLeavesAnEmptyTable)
{
    test::TempDir dir;
    test::write_file(dir / "lsblk", "#!/bin/sh\necho 'NAME=\"/dev/sda\"'\n", 0644);
    const char *old = std::getenv("PATH");
    std::string saved = old ? old : "";
    for (const std::string &path : {dir.path(), std::string("/nonexistent")}) {
        SCOPED_TRACE(path);
        setenv("PATH", path.c_str(), 1);
        fill_stale_table();
        scan_block_devices();
        EXPECT_EQ(app.table.count, 0);
    }
    setenv("PATH", saved.c_str(), 1);
}

// --- one pair ------------------------------------------------------------------

struct FieldCase {
    const char *name;
    const char *line;
    const char *key;
    std::size_t width;
    bool found;
    const char *value; // dest afterwards; "keep" when untouched
};

class ExtractField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ExtractField, CopiesTheValueOrLeavesDestAlone)
{
    const FieldCase &c = GetParam();
    char dest[64];
    std::memset(dest, '#', sizeof dest);
    std::memcpy(dest, "keep", 5);
    EXPECT_EQ(extract_field(c.line, c.key, dest, c.width), c.found);
    EXPECT_STREQ(dest, c.value);
    // Nothing past the width is written.
    for (std::size_t i = std::max<std::size_t>(c.width, 5); i < sizeof dest; ++i)
        ASSERT_EQ(dest[i], '#') << "byte " << i;
}

constexpr char PART[] = "NAME=\"/dev/sda1\" SIZE=\"512M\" FSTYPE=\"vfat\" LABEL=\"\" "
                        "MOUNTPOINT=\"\" TYPE=\"part\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractField,
    ::testing::Values(
        FieldCase{"key_at_line_start", PART, "NAME", 64, true, "/dev/sda1"},
        FieldCase{"key_after_blank", PART, "SIZE", 64, true, "512M"},
        FieldCase{"type_not_inside_fstype", PART, "TYPE", 64, true, "part"},
        FieldCase{"type_only_inside_fstype", "NAME=\"/dev/sda1\" FSTYPE=\"vfat\"", "TYPE", 64,
                  false, "keep"},
        FieldCase{"key_only_inside_a_value", "NAME=\"/dev/sda1\" LABEL=\"xTYPE=\"", "TYPE", 64,
                  false, "keep"},
        FieldCase{"empty_value", PART, "LABEL", 64, true, ""},
        FieldCase{"missing_key", PART, "UUID", 64, false, "keep"},
        FieldCase{"missing_closing_quote", "NAME=\"/dev/sda1 SIZE=", "NAME", 64, false, "keep"},
        FieldCase{"unquoted_value", "NAME=/dev/sda1 TYPE=\"part\"", "NAME", 64, false, "keep"},
        FieldCase{"cut_at_width_less_one", PART, "NAME", 5, true, "/dev"},
        FieldCase{"value_as_long_as_width", PART, "NAME", 9, true, "/dev/sda"},
        FieldCase{"exact_fit", PART, "NAME", 10, true, "/dev/sda1"},
        FieldCase{"width_one_gives_empty", PART, "NAME", 1, true, ""},
        FieldCase{"width_zero_writes_nothing", PART, "NAME", 0, false, "keep"},
        FieldCase{"escape_kept", "LABEL=\"My\\x20Disk\"", "LABEL", 64, true, "My\\x20Disk"},
        FieldCase{"first_of_two", "NAME=\"/dev/a\" NAME=\"/dev/b\"", "NAME", 64, true, "/dev/a"}),
    [](const auto &tc) { return std::string(tc.param.name); });

// --- one line --------------------------------------------------------------------

struct LineCase {
    const char *name;
    std::string line;
    bool named;
    int whole;
    std::size_t label_len;
    std::size_t fstype_len;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, DecidesWholeDiskAndCutsFields)
{
    const LineCase &c = GetParam();
    PartitionRecord r;
    std::memset(&r, 0x55, sizeof r);
    ASSERT_EQ(parse_lsblk_line(c.line.c_str(), &r), c.named);
    if (!c.named)
        return;
    EXPECT_EQ(r.is_whole_disk, c.whole);
    EXPECT_EQ(std::strlen(r.label), c.label_len);
    EXPECT_EQ(std::strlen(r.fstype), c.fstype_len);
}

std::string line_with(const std::string &name, const std::string &type,
                      const std::string &fstype = "ext4", const std::string &label = "")
{
    std::string line = "NAME=\"" + name + "\" SIZE=\"1G\" FSTYPE=\"" + fstype + "\" LABEL=\"" +
                       label + "\" MOUNTPOINT=\"\"";
    if (type != "-")
        line += " TYPE=\"" + type + "\"";
    return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLine,
    ::testing::Values(
        LineCase{"partition", line_with("/dev/sda1", "part", "vfat"), true, 0, 0, 4},
        LineCase{"disk_with_filesystem", line_with("/dev/sdb", "disk", "vfat"), true, 1, 0, 4},
        LineCase{"loop", line_with("/dev/loop3", "loop"), true, 1, 0, 4},
        LineCase{"rom", line_with("/dev/sr0", "rom"), true, 1, 0, 4},
        LineCase{"lvm_named_like_a_disk", line_with("/dev/mapper/vg-root", "lvm"), true, 0, 0, 4},
        LineCase{"type_compared_exactly", line_with("/dev/sdb", "Disk"), true, 0, 0, 4},
        LineCase{"no_type_name_ends_in_letter", line_with("/dev/sdb", "-"), true, 1, 0, 4},
        LineCase{"no_type_name_ends_in_digit", line_with("/dev/sdb2", "-"), true, 0, 0, 4},
        LineCase{"empty_type_nvme_namespace", line_with("/dev/nvme0n1", ""), true, 0, 0, 4},
        LineCase{"empty_type_name_ends_in_slash", line_with("/dev/", ""), true, 1, 0, 4},
        LineCase{"empty_type_name_without_slash", line_with("sdc", ""), true, 1, 0, 4},
        LineCase{"label_of_200_cut_to_127",
                 line_with("/dev/sda2", "part", "btrfs", std::string(200, 'x')), true, 0, 127, 5},
        LineCase{"fstype_of_70_cut_to_63", line_with("/dev/sda2", "part", std::string(70, 'f')),
                 true, 0, 0, 63},
        LineCase{"no_name_pair", "SIZE=\"1G\" TYPE=\"disk\"\n", false, 0, 0, 0},
        LineCase{"empty_name", line_with("", "disk"), false, 0, 0, 0}),
    [](const auto &tc) { return std::string(tc.param.name); });

// A name filling its field leaves the terminator inside it.
TEST(ParseLine, LongNameIsCutAndTerminated)
{
    PartitionRecord r;
    std::memset(&r, 0x55, sizeof r);
    std::string name = "/dev/" + std::string(300, 'n');
    ASSERT_TRUE(parse_lsblk_line(line_with(name, "part").c_str(), &r));
    EXPECT_EQ(std::string(r.name), name.substr(0, sizeof r.name - 1));
    EXPECT_STREQ(r.size, "1G");
}

// --- filesystem classes --------------------------------------------------------

TEST(IsLinuxFs, ExactCaseSensitiveMatchOfTheNineTypes)
{
    for (const char *t :
         {"ext4", "ext3", "ext2", "btrfs", "xfs", "f2fs", "nilfs2", "jfs", "reiserfs"})
        EXPECT_TRUE(is_linux_fs(t)) << t;
    for (const char *t : {"", "vfat", "swap", "LVM2_member", "crypto_LUKS", "ntfs", "EXT4", "ext4 ",
                          "ext", "ext44", "xfs_external", "squashfs"})
        EXPECT_FALSE(is_linux_fs(t)) << t;
}

} // namespace
