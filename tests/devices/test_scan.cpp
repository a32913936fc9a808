// The listing parser over recorded listings read from memory, and the block
// device scan that feeds it from a stand-in lsblk.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "devices/devices.h"
#include "devices/lsblk.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/support/support.h"

namespace {

struct Row {
    // A field left out of a case's initialiser is expected to be empty; it is not skipped. The row
    // for /dev/sda2 gives no mountpoint, so a parsed mountpoint there fails the test.
    std::string name{}, size{}, fstype{}, label{}, mountpoint{};
    int whole = 0;
    // The defaulted comparison covers all members, so a field added to Row is compared in each
    // listing test without further changes, provided rows_of fills it.
    bool operator==(const Row &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Row. Without it a failed comparison would print raw bytes.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << "{" << r.name << " | " << r.size << " | " << r.fstype << " | " << r.label << " | "
        << r.mountpoint << " | " << r.whole << "}";
}

// Reads the text fields as C strings and trusts table.count, so each field must be terminated and
// the count must lie within the array.
std::vector<Row> rows_of(const PartitionTable &table)
{
    std::vector<Row> rows;
    for (int i = 0; i < table.count; ++i) {
        const PartitionRecord &p = table.parts[i];
        // The flag is copied as it is, not reduced to true or false, so a stored value other than
        // 0 or 1 fails the comparison.
        rows.push_back(Row{.name = p.name,
                           .size = p.size,
                           .fstype = p.fstype,
                           .label = p.label,
                           .mountpoint = p.mountpoint,
                           .whole = p.is_whole_disk});
    }
    return rows;
}

// A table left over from an earlier scan, so that each scan must replace it.
PartitionTable stale_table()
{
    PartitionTable table{};
    // Three old rows make a missing reset visible: a reader that appended would turn an empty
    // listing into 3 rows instead of 0.
    table.count = 3;
    for (int i = 0; i < 3; ++i)
        format_text(table.parts[i].name, sizeof table.parts[i].name, "/dev/stale%d", i);
    return table;
}

// --- whole listings ----------------------------------------------------------

struct ListingCase {
    const char *name = "";
    std::string listing{};
    // Left empty, as in the case named empty, this expects a count of 0 and no rows.
    std::vector<Row> rows{};
};

// The parameterized tests run under the suite name Fixtures/ReadListing, so the plain
// TEST(ReadListing, ...) below can share the name without sharing this fixture class.
class ReadListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ReadListing, StoresEveryNamedLineAsLsblkPrintedIt)
{
    const ListingCase &c = GetParam();
    test::ListingStream in(c.listing);
    // An assertion, not an expectation: the reader must not be handed a null stream.
    ASSERT_NE(in.get(), nullptr) << std::strerror(errno);
    PartitionTable table = stale_table();
    // The returned count is checked apart from table.count, which rows_of relies on in the next
    // line, so the two cannot drift apart unnoticed.
    EXPECT_EQ(read_lsblk_listing(in.get(), &table), static_cast<int>(c.rows.size()));
    EXPECT_EQ(rows_of(table), c.rows);
}

// Long enough to span two reads. The text before the label takes 49 bytes, so the first 1023 bytes
// hold 974 of these letters; the other 426 arrive in the second read with the closing quote,
// MOUNTPOINT and TYPE.
const std::string long_label(1400, 'L');

// Case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and no duplicates. The expected whole flags depend on TYPE: /dev/nvme0n1 ends in a
// digit and still counts as a whole disk here, while the same name with an empty TYPE does not in
// the ParseLine cases.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReadListing,
    ::testing::Values(
        ListingCase{
            .name = "sata_efi_ext4_swap",
            .listing = test::fixture_text("sata_efi_ext4_swap.pairs"),
            .rows =
                {{.name = "/dev/sda", .size = "465.8G", .whole = 1},
                 {.name = "/dev/sda1", .size = "512M", .fstype = "vfat"},
                 {.name = "/dev/sda2", .size = "457.3G", .fstype = "ext4", .label = "root"},
                 {.name = "/dev/sda3", .size = "8G", .fstype = "swap", .mountpoint = "[SWAP]"}}},
        ListingCase{
            .name = "nvme_btrfs",
            .listing = test::fixture_text("nvme_btrfs.pairs"),
            .rows = {{.name = "/dev/nvme0n1", .size = "953.9G", .whole = 1},
                     {.name = "/dev/nvme0n1p1", .size = "1G", .fstype = "vfat", .label = "EFI"},
                     {.name = "/dev/nvme0n1p2",
                      .size = "952.9G",
                      .fstype = "btrfs",
                      .label = "My\\x20System"}}},
        // Logical volume names end in a letter; their TYPE still says
        // they are no whole disks.
        ListingCase{.name = "lvm",
                    .listing = test::fixture_text("lvm.pairs"),
                    .rows = {{.name = "/dev/sdb", .size = "931.5G", .whole = 1},
                             {.name = "/dev/sdb1", .size = "1G", .fstype = "ext4", .label = "boot"},
                             {.name = "/dev/sdb2", .size = "930.5G", .fstype = "LVM2_member"},
                             {.name = "/dev/mapper/vg0-root", .size = "50G", .fstype = "xfs"},
                             {.name = "/dev/mapper/vg0-swap", .size = "16G", .fstype = "swap"},
                             {.name = "/dev/mapper/vg0-home",
                              .size = "864.5G",
                              .fstype = "ext4",
                              .label = "home"}}},
        ListingCase{
            .name = "luks",
            .listing = test::fixture_text("luks.pairs"),
            .rows = {{.name = "/dev/sdc", .size = "232.9G", .whole = 1},
                     {.name = "/dev/sdc1", .size = "300M", .fstype = "vfat", .label = "SYSTEM"},
                     {.name = "/dev/sdc2", .size = "232.6G", .fstype = "crypto_LUKS"},
                     {.name = "/dev/mapper/cryptroot", .size = "232.6G", .fstype = "ext4"}}},
        ListingCase{
            .name = "live_loop_rom",
            .listing = test::fixture_text("live_loop_rom.pairs"),
            .rows = {{.name = "/dev/loop0",
                      .size = "795.1M",
                      .fstype = "squashfs",
                      .mountpoint = "/run/live/rootfs",
                      .whole = 1},
                     {.name = "/dev/loop1", .size = "2G", .whole = 1},
                     {.name = "/dev/loop1p1", .size = "200M", .fstype = "vfat", .label = "ESP"},
                     {.name = "/dev/loop1p2", .size = "1.8G", .fstype = "ext4"},
                     {.name = "/dev/sr0",
                      .size = "1.2G",
                      .fstype = "iso9660",
                      .label = "LIVE_2024",
                      .mountpoint = "/run/live/medium",
                      .whole = 1}}},
        // Escapes stay as printed: decoding \x22 would put a quote into the
        // entry text and \x20 a blank into a device path.
        ListingCase{.name = "odd_labels",
                    .listing = test::fixture_text("odd_labels.pairs"),
                    .rows = {{.name = "/dev/sdd",
                              .size = "14.9G",
                              .fstype = "vfat",
                              .label = "USB\\x20STICK",
                              .whole = 1},
                             {.name = "/dev/sde", .size = "1.8T", .whole = 1},
                             {.name = "/dev/sde1", .size = "16M"},
                             {.name = "/dev/sde2",
                              .size = "1.2T",
                              .fstype = "ntfs",
                              .label = "Windows\\x20Data"},
                             {.name = "/dev/sde3",
                              .size = "600G",
                              .fstype = "ext4",
                              .label = "caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback"},
                             {.name = "/dev/sde4",
                              .size = "12G",
                              .fstype = "f2fs",
                              .label = "tab\\x09here",
                              .mountpoint = "/run/media/my\\x20files"}}},
        ListingCase{.name = "empty", .listing = test::fixture_text("empty.pairs")},
        // Lines that name nothing take no slot.
        ListingCase{
            .name = "unnamed_lines_skipped",
            .listing =
                "\n"
                "NAME=\"\" SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
                "SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
                "NAME=\"/dev/vda1\" SIZE=\"2G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" "
                "TYPE=\"part\"\n",
            .rows = {{.name = "/dev/vda1", .size = "2G", .fstype = "ext4"}}},
        // The first 1023 bytes carry the name but cut the label before its
        // closing quote: no label, and without a TYPE the name decides. The
        // rest of the line has no name and adds nothing.
        ListingCase{
            .name = "line_longer_than_buffer",
            .listing = "NAME=\"/dev/sdf1\" SIZE=\"3G\" FSTYPE=\"btrfs\" LABEL=\"" + long_label +
                       "\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
                       "NAME=\"/dev/sdf2\" SIZE=\"4G\" FSTYPE=\"xfs\" LABEL=\"\" MOUNTPOINT=\"\" "
                       "TYPE=\"part\"\n",
            .rows = {{.name = "/dev/sdf1", .size = "3G", .fstype = "btrfs"},
                     {.name = "/dev/sdf2", .size = "4G", .fstype = "xfs"}}},
        ListingCase{.name = "no_final_line_break",
                    .listing = "NAME=\"/dev/sr1\" SIZE=\"1024M\" FSTYPE=\"\" LABEL=\"\" "
                               "MOUNTPOINT=\"\" TYPE=\"rom\"",
                    .rows = {{.name = "/dev/sr1", .size = "1024M", .whole = 1}}}),
    test::by_name);

// The first 64 named lines are kept in order; the 65th is read and dropped,
// and the stream is left at the 66th for whoever reads on.
TEST(ReadListing, FullTableDropsOneLineAndReadsNoFurther)
{
    // The fixture must hold at least 66 named lines, numbered from /dev/loop0 without gaps, or the
    // checks below fail for reasons that have nothing to do with the reader.
    test::ListingStream in(test::fixture_text("many.pairs"));
    ASSERT_NE(in.get(), nullptr) << std::strerror(errno);
    PartitionTable table{};
    // Asserted because the loop below reads all MAX_PARTITIONS slots, which hold parsed names only
    // if the table was filled.
    ASSERT_EQ(read_lsblk_listing(in.get(), &table), MAX_PARTITIONS);
    for (int i = 0; i < MAX_PARTITIONS; ++i)
        EXPECT_EQ(std::string(table.parts[i].name), "/dev/loop" + std::to_string(i));
    char next[1024];
    // Slots 0 to 63 took loop0 to loop63 and loop64 was read and dropped, so this read must return
    // loop65. A reader that stopped one line sooner would leave loop64 here, one that drained the
    // stream would leave nothing.
    ASSERT_NE(std::fgets(next, sizeof next, in.get()), nullptr);
    PartitionRecord r;
    // The record starts uninitialised, so its name may be looked at only after the parser has
    // reported success.
    ASSERT_TRUE(parse_lsblk_line(next, &r));
    EXPECT_STREQ(r.name, "/dev/loop65");
}

// --- the listing command -------------------------------------------------------

TEST(ScanBlockDevices, RunsTheListingCommandWithStderrSilenced)
{
    // Keeps its directory at the front of PATH while it lives, so it must be created before the
    // scan and outlast it.
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");

    // The stand-in writes to stderr; none of it may reach ours.
    test::TempDir err_dir;
    // Text still buffered for stderr has to go out now, or it would land in the temporary file and
    // fail the check for an empty one.
    std::fflush(stderr);
    int saved = dup(2);
    int err = open((err_dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Both descriptors are checked before descriptor 2 is replaced; a failed assertion returns at
    // once and would otherwise leave the process with its stderr redirected.
    ASSERT_GE(saved, 0);
    ASSERT_GE(err, 0);
    // The swap is made on the descriptor, not on the C stream, because child processes inherit
    // descriptor 2 and their output never passes through this process's streams.
    dup2(err, 2);
    PartitionTable table = stale_table();
    scan_block_devices(&table);
    // The real stderr comes back before any check, so no failure below can leave the test with the
    // redirected one.
    dup2(saved, 2);
    close(saved);
    close(err);

    EXPECT_EQ(lsblk.calls(), "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n");
    EXPECT_EQ(test::read_file(err_dir / "stderr"), "");
    // Both sides go through the same parser, so this checks the path through the pipe and the
    // removal of the stale rows. The literal values are pinned by the ReadListing cases.
    EXPECT_EQ(rows_of(table),
              rows_of(test::table_of(test::fixture_text("sata_efi_ext4_swap.pairs"))));
}

// Once the table is full the pipe is closed: a listing that goes on and on
// must end the scan, not be read to its end.
TEST(ScanBlockDevices, StopsReadingAfterTheLinePastAFullTable)
{
    test::StandInLsblk lsblk;
    // The script would print over 14 MB, far more than a pipe holds, so it can finish only if
    // someone keeps reading. Once the reading end is closed, echo either kills the shell by
    // SIGPIPE or fails and takes the exit; both ways the marker file after the loop is never made.
    lsblk.set_script(
        "i=0\n"
        "while [ $i -lt 200000 ]; do\n"
        "  echo \"NAME=\\\"/dev/loop$i\\\" SIZE=\\\"1M\\\" FSTYPE=\\\"\\\" LABEL=\\\"\\\" "
        "MOUNTPOINT=\\\"\\\" TYPE=\\\"loop\\\"\" || exit 0\n"
        "  i=$((i + 1))\n"
        "done\n"
        ": > '" +
        lsblk.dir() / "read_to_the_end" + "'\n");
    PartitionTable table{};
    scan_block_devices(&table);
    EXPECT_EQ(table.count, MAX_PARTITIONS);
    // The last slot must still hold the 64th line; loop64, the line read past the full table, may
    // not overwrite it.
    EXPECT_EQ(std::string(table.parts[63].name), "/dev/loop63");
    EXPECT_FALSE(test::exists(lsblk.dir() / "read_to_the_end"));
}

struct FailureCase {
    const char *name = "";
    std::string script{};
    // Rows expected in the table after the scan, whatever way the command ended.
    int count = 0;
};

class ScanFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScanFailure, KeepsWhatWasListedAndNoMore)
{
    const FailureCase &c = GetParam();
    test::StandInLsblk lsblk;
    lsblk.set_script(c.script);
    // Begins with three rows, so a command that prints nothing must bring the count down to 0 and
    // not just leave the table as it was.
    PartitionTable table = stale_table();
    scan_block_devices(&table);
    EXPECT_EQ(table.count, c.count);
}

// An exit status of 1 or death by signal does not discard rows already printed. The last case also
// shows that NAME is enough for a line to be kept: its lines have no SIZE, FSTYPE, LABEL or
// MOUNTPOINT.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScanFailure,
    ::testing::Values(
        FailureCase{.name = "exits_without_output", .script = "exit 32\n", .count = 0},
        FailureCase{.name = "killed_midway",
                    .script = "echo 'NAME=\"/dev/sda\" SIZE=\"1G\" FSTYPE=\"\" LABEL=\"\" "
                              "MOUNTPOINT=\"\" TYPE=\"disk\"'\nkill -9 $$\n",
                    .count = 1},
        FailureCase{.name = "fails_after_two_lines",
                    .script = "echo 'NAME=\"/dev/sda\" TYPE=\"disk\"'\n"
                              "echo 'NAME=\"/dev/sda1\" TYPE=\"part\"'\nexit 1\n",
                    .count = 2}),
    test::by_name);

// No lsblk at all, or one that cannot be run: the shell starts, the
// listing never does.
TEST(ScanBlockDevices, ListingCommandThatCannotStartLeavesAnEmptyTable)
{
    test::TempDir dir;
    // Mode 0644 leaves the file without execute permission. Its script would list /dev/sda if it
    // ran, so a count of 0 shows that it did not.
    test::write_file(dir / "lsblk", "#!/bin/sh\necho 'NAME=\"/dev/sda\"'\n", 0644);
    const char *old = std::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string saved = old ? old : "";
    for (const std::string &path : {dir.path(), std::string("/nonexistent")}) {
        SCOPED_TRACE(path);
        // Replaces PATH outright instead of adding to its front, so an lsblk installed on the
        // machine cannot be found and fill the table.
        setenv("PATH", path.c_str(), 1);
        PartitionTable table = stale_table();
        scan_block_devices(&table);
        // An expectation, not an assertion, so that a failure still reaches the line that restores
        // PATH.
        EXPECT_EQ(table.count, 0);
    }
    setenv("PATH", saved.c_str(), 1);
}

// --- one pair ------------------------------------------------------------------

struct FieldCase {
    const char *name = "";
    const char *line = "";
    const char *key = "";
    // Passed on as the size of dest, so it may not exceed the 64 bytes that the test body sets
    // aside.
    std::size_t width = 64;
    bool found = false;
    // Together with found being false by default, this makes a case that sets neither one expect a
    // failed lookup and an untouched dest.
    const char *value = "keep"; // dest afterwards; "keep" when untouched
};

class ExtractField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(ExtractField, CopiesTheValueOrLeavesDestAlone)
{
    const FieldCase &c = GetParam();
    char dest[64];
    std::memset(dest, '#', sizeof dest);
    // Copies the terminator too, so bytes 0 to 4 are preset and the marker bytes start at 5. That
    // is why the check at the end starts at the larger of width and 5.
    std::memcpy(dest, "keep", 5);
    EXPECT_EQ(extract_field(c.line, c.key, dest, c.width), c.found);
    EXPECT_STREQ(dest, c.value);
    // Nothing past the width is written.
    for (std::size_t i = std::max<std::size_t>(c.width, 5); i < sizeof dest; ++i)
        ASSERT_EQ(dest[i], '#') << "byte " << i;
}

// FSTYPE comes before TYPE, so a plain search for TYPE=" would match inside FSTYPE and return vfat
// instead of part.
constexpr char PART[] = "NAME=\"/dev/sda1\" SIZE=\"512M\" FSTYPE=\"vfat\" LABEL=\"\" "
                        "MOUNTPOINT=\"\" TYPE=\"part\"\n";

// 61 bytes: with its =" the pattern just fits the parser's 64-byte buffer.
const std::string KEY_61(61, 'K');
// With =" and the terminator this needs 65 bytes, one more than the pattern buffer, so the lookup
// must fail even though the key is in the line.
const std::string KEY_62(62, 'K');
// The cases keep pointers into these strings, so they must live as long as the tests and never be
// modified.
const std::string LONG_KEYS = KEY_61 + "=\"fits\" " + KEY_62 + "=\"cut\"";

// The width counts the terminator. The value /dev/sda1 has 9 characters: width 10 holds it whole,
// width 9 keeps /dev/sda, and width 1 leaves an empty string and still reports the key as found.
// Width 0 has no room even for the terminator, so it reports false and writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractField,
    ::testing::Values(
        FieldCase{.name = "key_at_line_start",
                  .line = PART,
                  .key = "NAME",
                  .found = true,
                  .value = "/dev/sda1"},
        FieldCase{
            .name = "key_after_blank", .line = PART, .key = "SIZE", .found = true, .value = "512M"},
        FieldCase{.name = "type_not_inside_fstype",
                  .line = PART,
                  .key = "TYPE",
                  .found = true,
                  .value = "part"},
        FieldCase{.name = "type_only_inside_fstype",
                  .line = "NAME=\"/dev/sda1\" FSTYPE=\"vfat\"",
                  .key = "TYPE"},
        FieldCase{.name = "key_only_inside_a_value",
                  .line = "NAME=\"/dev/sda1\" LABEL=\"xTYPE=\"",
                  .key = "TYPE"},
        FieldCase{.name = "empty_value", .line = PART, .key = "LABEL", .found = true, .value = ""},
        FieldCase{.name = "missing_key", .line = PART, .key = "UUID"},
        FieldCase{.name = "missing_closing_quote", .line = "NAME=\"/dev/sda1 SIZE=", .key = "NAME"},
        FieldCase{.name = "unquoted_value", .line = "NAME=/dev/sda1 TYPE=\"part\"", .key = "NAME"},
        FieldCase{.name = "cut_at_width_less_one",
                  .line = PART,
                  .key = "NAME",
                  .width = 5,
                  .found = true,
                  .value = "/dev"},
        FieldCase{.name = "value_as_long_as_width",
                  .line = PART,
                  .key = "NAME",
                  .width = 9,
                  .found = true,
                  .value = "/dev/sda"},
        FieldCase{.name = "exact_fit",
                  .line = PART,
                  .key = "NAME",
                  .width = 10,
                  .found = true,
                  .value = "/dev/sda1"},
        FieldCase{.name = "width_one_gives_empty",
                  .line = PART,
                  .key = "NAME",
                  .width = 1,
                  .found = true,
                  .value = ""},
        FieldCase{.name = "width_zero_writes_nothing", .line = PART, .key = "NAME", .width = 0},
        FieldCase{.name = "escape_kept",
                  .line = "LABEL=\"My\\x20Disk\"",
                  .key = "LABEL",
                  .found = true,
                  .value = "My\\x20Disk"},
        FieldCase{.name = "first_of_two",
                  .line = "NAME=\"/dev/a\" NAME=\"/dev/b\"",
                  .key = "NAME",
                  .found = true,
                  .value = "/dev/a"},
        FieldCase{.name = "longest_key_that_fits",
                  .line = LONG_KEYS.c_str(),
                  .key = KEY_61.c_str(),
                  .found = true,
                  .value = "fits"},
        // Cut to fit, the pattern would find the shorter key instead.
        FieldCase{.name = "key_too_long_for_the_pattern",
                  .line = LONG_KEYS.c_str(),
                  .key = KEY_62.c_str()}),
    test::by_name);

// --- one line --------------------------------------------------------------------

struct LineCase {
    const char *name = "";
    std::string line{};
    bool named = false;
    int whole = 0;
    // Lengths after cutting, not as given in the line. Zero expects an empty field, which is why
    // nearly every named case sets fstype_len to 4 for the default ext4.
    std::size_t label_len = 0;
    std::size_t fstype_len = 0;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, DecidesWholeDiskAndCutsFields)
{
    const LineCase &c = GetParam();
    PartitionRecord r;
    // Fills the record with nonzero bytes, so a field the parser forgot has no terminator in it
    // and a forgotten flag is neither 0 nor 1.
    std::memset(&r, 0x55, sizeof r);
    ASSERT_EQ(parse_lsblk_line(c.line.c_str(), &r), c.named);
    // For a line without a name only the return value is checked here; the other expectations in
    // such a case are ignored.
    if (!c.named)
        return;
    EXPECT_EQ(r.is_whole_disk, c.whole);
    EXPECT_EQ(std::strlen(r.label), c.label_len);
    EXPECT_EQ(std::strlen(r.fstype), c.fstype_len);
}

// A type of "-" leaves the TYPE pair out, while an empty type writes TYPE="". Arguments are pasted
// in unescaped, so a quote inside one would end its value early.
std::string line_with(const std::string &name, const std::string &type,
                      const std::string &fstype = "ext4", const std::string &label = "")
{
    std::string line = "NAME=\"" + name + "\" SIZE=\"1G\" FSTYPE=\"" + fstype + "\" LABEL=\"" +
                       label + "\" MOUNTPOINT=\"\"";
    if (type != "-")
        line += " TYPE=\"" + type + "\"";
    return line + "\n";
}

// TYPE decides when it has text: disk, loop and rom mean a whole disk, and part, lvm or Disk do
// not, even for /dev/sdb, whose name ends in a letter. Only a missing or empty TYPE falls back to
// the name, where a final digit means no whole disk. So /dev/sdb2 and /dev/nvme0n1 give 0, while
// sdc and even /dev/ give 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLine,
    ::testing::Values(LineCase{.name = "partition",
                               .line = line_with("/dev/sda1", "part", "vfat"),
                               .named = true,
                               .fstype_len = 4},
                      LineCase{.name = "disk_with_filesystem",
                               .line = line_with("/dev/sdb", "disk", "vfat"),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{.name = "loop",
                               .line = line_with("/dev/loop3", "loop"),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{.name = "rom",
                               .line = line_with("/dev/sr0", "rom"),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{.name = "lvm_named_like_a_disk",
                               .line = line_with("/dev/mapper/vg-root", "lvm"),
                               .named = true,
                               .fstype_len = 4},
                      LineCase{.name = "type_compared_exactly",
                               .line = line_with("/dev/sdb", "Disk"),
                               .named = true,
                               .fstype_len = 4},
                      LineCase{.name = "no_type_name_ends_in_letter",
                               .line = line_with("/dev/sdb", "-"),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{.name = "no_type_name_ends_in_digit",
                               .line = line_with("/dev/sdb2", "-"),
                               .named = true,
                               .fstype_len = 4},
                      LineCase{.name = "empty_type_nvme_namespace",
                               .line = line_with("/dev/nvme0n1", ""),
                               .named = true,
                               .fstype_len = 4},
                      LineCase{.name = "empty_type_name_ends_in_slash",
                               .line = line_with("/dev/", ""),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{.name = "empty_type_name_without_slash",
                               .line = line_with("sdc", ""),
                               .named = true,
                               .whole = 1,
                               .fstype_len = 4},
                      LineCase{
                          .name = "label_of_200_cut_to_127",
                          .line = line_with("/dev/sda2", "part", "btrfs", std::string(200, 'x')),
                          .named = true,
                          .label_len = 127,
                          .fstype_len = 5},
                      LineCase{.name = "fstype_of_70_cut_to_63",
                               .line = line_with("/dev/sda2", "part", std::string(70, 'f')),
                               .named = true,
                               .fstype_len = 63},
                      LineCase{.name = "no_name_pair", .line = "SIZE=\"1G\" TYPE=\"disk\"\n"},
                      LineCase{.name = "empty_name", .line = line_with("", "disk")}),
    test::by_name);

// A name filling its field leaves the terminator inside it.
TEST(ParseLine, LongNameIsCutAndTerminated)
{
    PartitionRecord r;
    std::memset(&r, 0x55, sizeof r);
    // 305 characters in all, meant to be longer than the name field; were the field enlarged past
    // that, nothing would be cut and this test would no longer cover the cut.
    std::string name = "/dev/" + std::string(300, 'n');
    ASSERT_TRUE(parse_lsblk_line(line_with(name, "part").c_str(), &r));
    // Building the string reads up to the first zero byte, so a missing terminator would run on
    // into the 0x55 filling and make the two sides differ.
    EXPECT_EQ(std::string(r.name), name.substr(0, sizeof r.name - 1));
    // Cutting affects only the copy in the record; the pairs after the long name are still found
    // in the line.
    EXPECT_STREQ(r.size, "1G");
}

// --- filesystem classes --------------------------------------------------------

TEST(IsLinuxFs, ExactCaseSensitiveMatchOfTheNineTypes)
{
    for (const char *t :
         {"ext4", "ext3", "ext2", "btrfs", "xfs", "f2fs", "nilfs2", "jfs", "reiserfs"})
        EXPECT_TRUE(is_linux_fs(t)) << t;
    // Near misses for looser comparisons: EXT4 for one that ignores case, ext and ext44 for prefix
    // matches in either direction, squashfs and xfs_external for a substring search, and "ext4 "
    // for one that trims blanks.
    for (const char *t : {"", "vfat", "swap", "LVM2_member", "crypto_LUKS", "ntfs", "EXT4", "ext4 ",
                          "ext", "ext44", "xfs_external", "squashfs"})
        EXPECT_FALSE(is_linux_fs(t)) << t;
}

} // namespace
