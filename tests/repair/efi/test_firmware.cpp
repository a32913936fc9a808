// The firmware's entries as efibootmgr lists them (both its older and its
// newer device path spelling) and the ESP's loader entries, read from text.
#include <cstdio>
#include <string>
#include <vector>

#include "repair/efi/firmware.h"
#include "repair/verify/bls.h"
#include "tests/support/support.h"

namespace {

// A stream over text for a parser.
class TextFile {
  public:
    // The stream reads text_ in place through fmemopen, so it works on this object's own copy and
    // stays valid after the caller's string is gone. The size passed leaves out the terminating
    // NUL, so the parser meets end of file right after the last character of the text. fp_ stays
    // null if the stream cannot be opened.
    explicit TextFile(const std::string &text) : text_(text)
    {
        fp_ = fmemopen(text_.data(), text_.size(), "r");
    }
    ~TextFile()
    {
        // fclose must not be given a null pointer. Closing here, in the destructor's body, also
        // ends the stream before text_, whose buffer it reads, is destroyed.
        if (fp_)
            std::fclose(fp_);
    }
    // A copy would hold the same FILE pointer: both destructors would close it, and the copy's
    // stream would still read the original's text_.
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    std::FILE *fp() const { return fp_; }

  private:
    std::string text_;
    std::FILE *fp_ = nullptr;
};

// --- efibootmgr -v -------------------------------------------------------------

const std::string ESP_GUID = "0d2c8f3e-5b1a-4c7d-9e2f-1a2b3c4d5e6f";

// What the parser should report for one entry. Fields a case leaves out are expected to come back
// as empty strings, so a missing partition or file is checked too, not skipped.
struct Listed {
    std::string number, label, partuuid = {}, file = {};
    // Follows the star after the number: "Boot0000*" is active, while "Boot0001 " with a blank in
    // its place is not.
    bool active = true;
};

struct ListCase {
    const char *name;
    // The whole listing as one text, with tabs between label and device path and a newline after
    // each line.
    std::string output;
    // In the order of the listing, not of BootOrder: the first case lists 0000, 0001, 0003 while
    // its order is 0003, 0001, 0000.
    std::vector<Listed> entries;
    // The text after "BootOrder: " exactly as it stands, kept even where the numbers in it cannot
    // all be read.
    std::string boot_order = {}; // empty: no BootOrder line
    bool cut = false;
    std::vector<std::string> order = {}; // BootOrder's numbers as read
    // Empty when there is no BootCurrent line, and also when its value is no hexadecimal number,
    // as with "00z1".
    std::string boot_current = {};
    bool order_unreadable = false;
};

class Efibootmgr : public ::testing::TestWithParam<ListCase> {};

// Every case compares all the results, including those it expects to be empty. As got is static
// and outlives a case, anything the parser failed to reset from an earlier listing would show up
// here as a difference.
TEST_P(Efibootmgr, ReadsEveryEntry)
{
    const ListCase &c = GetParam();
    TextFile in(c.output);
    ASSERT_NE(in.fp(), nullptr);
    static FirmwareEntries got;
    parse_efibootmgr(in.fp(), &got);
    // Has to be fatal: the loop below indexes c.entries by got.count, so a surplus entry would
    // read past the end of the vector.
    ASSERT_EQ(got.count, static_cast<int>(c.entries.size()));
    for (int i = 0; i < got.count; ++i) {
        const Listed &want = c.entries[static_cast<std::size_t>(i)];
        const FirmwareEntry &e = got.entries[i];
        // The std::string on the right makes these comparisons go by content, even where the
        // entry's field is a char array such as file.
        EXPECT_EQ(e.number, want.number) << i;
        EXPECT_EQ(e.label, want.label) << i;
        EXPECT_EQ(e.partuuid, want.partuuid) << i;
        EXPECT_EQ(e.file, want.file) << i;
        EXPECT_EQ(e.active, want.active) << i;
    }
    EXPECT_EQ(got.has_boot_order, !c.boot_order.empty());
    EXPECT_EQ(got.boot_order, c.boot_order);
    EXPECT_EQ(got.cut, c.cut);
    // Only the first order_count slots belong to this listing, so the later ones are not looked
    // at.
    std::vector<std::string> order(got.order, got.order + got.order_count);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(got.boot_current, c.boot_current);
    EXPECT_EQ(got.order_unreadable, c.order_unreadable);
}

// Makes n entries whose number is hexadecimal and whose label is decimal: index 31 gives
// "Boot001F* Entry 31". The label thus tells which index an entry came from.
std::string many_entries(int n)
{
    std::string out;
    char line[64];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "Boot%04X* Entry %d\tVenHw(99e275e7)\n", i, i);
        out += line;
    }
    return out;
}

// In the older spelling the file ends at the closing parenthesis, so the "WINDOWS." data behind it
// is dropped; in the newer one it ends after ".efi", before "0000424f". A partition's GUID keeps
// its case, and an MBR signature is not reported as one. "BootXYZW*" and "Boot001" are no entries,
// as four hexadecimal digits are needed. In "0003,0001;rm -rf /,0000" reading stops at the second
// item: 0003 is kept, and the valid 0000 after the bad item is not picked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, Efibootmgr,
    ::testing::Values(
        ListCase{
            .name = "several_entries_older_spelling",
            .output = "BootCurrent: 0001\nTimeout: 1 seconds\nBootOrder: 0003,0001,0000\n"
                      "Boot0000* Windows Boot Manager\tHD(1,GPT," +
                      ESP_GUID +
                      ",0x800,0x100000)/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)WINDOWS."
                      "........x...B.C.D.O.B.J.E.C.T.=.{.9.d.e.a.8.6.2.c.}....\n"
                      "Boot0001  UEFI: Built-in EFI Shell\tVenMedia(5023b95c-db26-429b-a648-"
                      "bd47664c8012)..BO\n"
                      "Boot0003* Tessaline\tHD(1,GPT," +
                      ESP_GUID + ",0x800,0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)\n",
            .entries = {{.number = "0000",
                         .label = "Windows Boot Manager",
                         .partuuid = ESP_GUID,
                         .file = "\\EFI\\Microsoft\\Boot\\bootmgfw.efi"},
                        {.number = "0001", .label = "UEFI: Built-in EFI Shell", .active = false},
                        {.number = "0003",
                         .label = "Tessaline",
                         .partuuid = ESP_GUID,
                         .file = "\\EFI\\Tessaline\\grubx64.efi"}},
            .boot_order = "0003,0001,0000",
            .order = {"0003", "0001", "0000"},
            .boot_current = "0001"},
        // Newer lists put the file right after the partition's node, and
        // the entry's data after the file without a separator.
        ListCase{.name = "newer_spelling_with_data_after_the_file",
                 .output = "BootOrder: 0002\nBoot0002* Linux Boot Manager\tHD(2,GPT,ABCDEF01-"
                           "2345-6789-ABCD-EF0123456789,0x800,0x32000)/\\EFI\\systemd\\systemd-"
                           "bootx64.efi0000424f\n",
                 .entries = {{.number = "0002",
                              .label = "Linux Boot Manager",
                              .partuuid = "ABCDEF01-2345-6789-ABCD-EF0123456789",
                              .file = "\\EFI\\systemd\\systemd-bootx64.efi"}},
                 .boot_order = "0002",
                 .order = {"0002"}},
        ListCase{.name = "mbr_partition_has_no_partuuid",
                 .output = "Boot0004* Tessaline\tHD(1,MBR,0x1a2b3c4d,0x800,0x100000)/File(\\efi\\"
                           "tessaline\\GRUBX64.EFI)\n",
                 .entries = {{.number = "0004",
                              .label = "Tessaline",
                              .file = "\\efi\\tessaline\\GRUBX64.EFI"}}},
        // The firmware lost its entries and its order with them.
        ListCase{.name = "no_boot_order_no_entries",
                 .output = "BootCurrent: 0000\nTimeout: 0 seconds\n",
                 .entries = {},
                 .boot_current = "0000"},
        ListCase{.name = "without_device_paths",
                 .output = "BootOrder: 0001\nBoot0001* Tessaline\n",
                 .entries = {{.number = "0001", .label = "Tessaline"}},
                 .boot_order = "0001",
                 .order = {"0001"}},
        ListCase{.name = "not_entries",
                 .output = "BootNext: 0001\nBootXYZW* no\nBoot001\nMirroredPercentageAbove4G: 0\n"
                           "EFI variables are not supported on this system.\n",
                 .entries = {}},
        // An order that cannot be read whole can never be written back.
        ListCase{.name = "order_with_a_foreign_word",
                 .output = "BootCurrent: 00z1\nBootOrder: 0003,0001;rm -rf /,0000\n",
                 .entries = {},
                 .boot_order = "0003,0001;rm -rf /,0000",
                 .order = {"0003"},
                 .order_unreadable = true},
        ListCase{.name = "order_with_a_trailing_comma",
                 .output = "BootOrder: 0003,\n",
                 .entries = {},
                 .boot_order = "0003,",
                 .order = {"0003"},
                 .order_unreadable = true},
        // A repeated line replaces the earlier order, as the last one read.
        ListCase{.name = "repeated_order_line",
                 .output = "BootOrder: 0001,0002\nBootOrder: 000A,000b\n",
                 .entries = {},
                 .boot_order = "000A,000b",
                 .order = {"000A", "000b"}}),
    test::by_name);

TEST(Efibootmgr, KeepsTheFirstEntriesOfALongList)
{
    TextFile in(many_entries(MAX_FIRMWARE_ENTRIES + 2));
    static FirmwareEntries got;
    parse_efibootmgr(in.fp(), &got);
    EXPECT_EQ(got.count, MAX_FIRMWARE_ENTRIES);
    EXPECT_TRUE(got.cut);
    // Entries are kept from the front, so the last slot holds index MAX_FIRMWARE_ENTRIES - 1. The
    // literal label ties this test to a limit of 32 and has to change with it.
    EXPECT_STREQ(got.entries[MAX_FIRMWARE_ENTRIES - 1].label, "Entry 31");
}

// Joins n numbers as BootOrder does, with no comma at either end: numbers(3) is "0000,0001,0002".
// The length is 5 * n - 1 while four digits are enough.
std::string numbers(int n)
{
    std::string out;
    char number[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(number, sizeof number, "%s%04X", i ? "," : "", i);
        out += number;
    }
    return out;
}

// Orders too long for the parser: the part that fits is read, and the order
// is flagged so that it is never written back without the rest.
TEST(Efibootmgr, AnOrderLongerThanReadIsUnreadable)
{
    // Shared by the three blocks on purpose or not, it makes their order matter: the second
    // expects order_unreadable to be false again after the first has set it.
    static FirmwareEntries got;
    {
        TextFile in("BootOrder: " + numbers(MAX_BOOT_ORDER + 1) + "\n");
        parse_efibootmgr(in.fp(), &got);
        EXPECT_EQ(got.order_count, MAX_BOOT_ORDER);
        EXPECT_TRUE(got.order_unreadable);
    }
    {
        // Exactly at the limit nothing is lost, so the flag must stay clear.
        TextFile in("BootOrder: " + numbers(MAX_BOOT_ORDER) + "\n");
        parse_efibootmgr(in.fp(), &got);
        EXPECT_EQ(got.order_count, MAX_BOOT_ORDER);
        EXPECT_FALSE(got.order_unreadable);
    }
    {
        // Cut by the line buffer right after a whole number.
        std::string line = "BootOrder: " + numbers(100);
        // The prefix (11 characters) and a hundred numbers (499) make 510, so 3585 blanks fill the
        // line to 4095, which is what fgets takes into a 4096-byte buffer. That first piece looks
        // like a complete order; only the missing newline tells that ",0001" was still to come.
        line += std::string(4095 - line.size(), ' ') + ",0001\nBoot0001* x\n";
        TextFile in(line);
        parse_efibootmgr(in.fp(), &got);
        EXPECT_TRUE(got.order_unreadable);
        // The rest of the overlong line must be skipped up to its newline, so that the entry on
        // the next line is still found.
        EXPECT_EQ(got.count, 1);
    }
}

struct StartsCase {
    const char *name;
    std::string file, partuuid = {}; // of the entry
    // Empty means the partition is not known, and then the file alone decides.
    std::string wanted_partuuid = {};
    bool starts;
};

class FirmwareEntryStarts : public ::testing::TestWithParam<StartsCase> {};

TEST_P(FirmwareEntryStarts, MatchesFileAnyCaseAndPartition)
{
    const StartsCase &c = GetParam();
    // Only file and partuuid are filled in; the other fields keep their initial values, so the
    // expected answers rest on these two alone.
    FirmwareEntry e{};
    std::snprintf(e.file, sizeof e.file, "%s", c.file.c_str());
    std::snprintf(e.partuuid, sizeof e.partuuid, "%s", c.partuuid.c_str());
    EXPECT_EQ(firmware_entry_starts(e, "\\EFI\\Tessaline\\grubx64.efi", c.wanted_partuuid.c_str()),
              c.starts);
}

// The path asked for is fixed and the entry's side varies. Letter case, the direction of the
// slashes and a missing leading slash make no difference, but the whole path must match:
// "grubx64.efi.bak" begins with the wanted name and is still refused. Partition GUIDs are compared
// without regard to case as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareEntryStarts,
    ::testing::Values(
        StartsCase{.name = "same", .file = "\\EFI\\Tessaline\\grubx64.efi", .starts = true},
        StartsCase{.name = "other_case", .file = "\\efi\\TESSALINE\\GrubX64.EFI", .starts = true},
        StartsCase{.name = "forward_slashes", .file = "/EFI/Tessaline/grubx64.efi", .starts = true},
        StartsCase{
            .name = "no_leading_slash", .file = "EFI\\Tessaline\\grubx64.efi", .starts = true},
        StartsCase{.name = "other_loader", .file = "\\EFI\\BOOT\\BOOTX64.EFI", .starts = false},
        StartsCase{
            .name = "longer_name", .file = "\\EFI\\Tessaline\\grubx64.efi.bak", .starts = false},
        StartsCase{.name = "no_file", .file = "", .starts = false},
        StartsCase{.name = "same_partition_any_case",
                   .file = "\\EFI\\Tessaline\\grubx64.efi",
                   .partuuid = "ABCDEF01-0000-0000-0000-000000000001",
                   .wanted_partuuid = "abcdef01-0000-0000-0000-000000000001",
                   .starts = true},
        // The same loader on another disk's ESP does not start this one.
        StartsCase{.name = "other_partition",
                   .file = "\\EFI\\Tessaline\\grubx64.efi",
                   .partuuid = "abcdef01-0000-0000-0000-000000000002",
                   .wanted_partuuid = "abcdef01-0000-0000-0000-000000000001",
                   .starts = false},
        StartsCase{.name = "partition_unknown_here",
                   .file = "\\EFI\\Tessaline\\grubx64.efi",
                   .partuuid = "abcdef01-0000-0000-0000-000000000002",
                   .starts = true}),
    test::by_name);

// --- loader entries ------------------------------------------------------------

struct EntryCase {
    const char *name;
    std::string text;
    // Keys the text lacks, or that the parser does not know, must leave their field empty.
    std::string title = {}, version = {}, machine_id = {}, sort_key = {}, linux_path = {}, efi = {},
                options = {};
    // In the order of the file, since the microcode image has to come before the main initramfs.
    std::vector<std::string> initrds = {};
    // Set when something did not fit, be it a fifth initrd or an overlong line; what did fit is
    // still reported.
    bool cut = false;
};

class BlsEntryParse : public ::testing::TestWithParam<EntryCase> {};

TEST_P(BlsEntryParse, ReadsKeysAsTheLoaderDoes)
{
    const EntryCase &c = GetParam();
    TextFile in(c.text);
    // Static, so it carries over between cases: "missing_linux" expects an empty linux_path
    // although "repeated_keys" before it filled one in. The parser has to clear the entry first.
    static BlsEntry e;
    parse_bls_entry(in.fp(), &e);
    EXPECT_EQ(e.title, c.title);
    EXPECT_EQ(e.version, c.version);
    EXPECT_EQ(e.machine_id, c.machine_id);
    EXPECT_EQ(e.sort_key, c.sort_key);
    EXPECT_EQ(e.linux_path, c.linux_path);
    EXPECT_EQ(e.efi, c.efi);
    EXPECT_EQ(e.options, c.options);
    std::vector<std::string> initrds(e.initrds, e.initrds + e.initrd_count);
    EXPECT_EQ(initrds, c.initrds);
    EXPECT_EQ(e.cut, c.cut);
}

// Keys may be followed by blanks or a tab, come in any order and end in CRLF, and the last line
// needs no newline. An indented "#" still starts a comment. Keys match whole, so "titlex" is not a
// title. "options   quiet  " loses its outer blanks before it is joined with one space, giving
// "root=/dev/sda2 quiet". Of 5000 option characters BLS_OPTIONS_SIZE - 1 remain, leaving room for
// the terminator, and the linux line after them is still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlsEntryParse,
    ::testing::Values(
        EntryCase{.name = "installer_entry_with_comments",
                  .text = "# Created by the installer\n"
                          "title   Tessa Linux (linux)\n"
                          "linux   /vmlinuz-linux\n"
                          "  # microcode first\n"
                          "initrd  /intel-ucode.img\n"
                          "initrd\t/initramfs-linux.img\n"
                          "options root=PARTUUID=3b1c rw rootfstype=ext4\n",
                  .title = "Tessa Linux (linux)",
                  .linux_path = "/vmlinuz-linux",
                  .options = "root=PARTUUID=3b1c rw rootfstype=ext4",
                  .initrds = {"/intel-ucode.img", "/initramfs-linux.img"}},
        EntryCase{.name = "kernel_install_entry",
                  .text = "title      Tessa Linux\r\nversion    6.9.1-arch1-1\r\n"
                          "machine-id 4f6a0b2c9d8e7f60\r\nsort-key   tessa\r\n"
                          "options    root=UUID=0f1e rw rootflags=subvol=@\r\n"
                          "linux      /4f6a0b2c9d8e7f60/6.9.1-arch1-1/linux\r\n"
                          "initrd     /4f6a0b2c9d8e7f60/6.9.1-arch1-1/initrd",
                  .title = "Tessa Linux",
                  .version = "6.9.1-arch1-1",
                  .machine_id = "4f6a0b2c9d8e7f60",
                  .sort_key = "tessa",
                  .linux_path = "/4f6a0b2c9d8e7f60/6.9.1-arch1-1/linux",
                  .options = "root=UUID=0f1e rw rootflags=subvol=@",
                  .initrds = {"/4f6a0b2c9d8e7f60/6.9.1-arch1-1/initrd"}},
        // Repeated options are joined; a repeated linux replaces.
        EntryCase{.name = "repeated_keys",
                  .text = "linux /old\nlinux /vmlinuz-linux-lts\noptions root=/dev/sda2\n"
                          "options   quiet  \ntitle a\ntitle b\n",
                  .title = "b",
                  .linux_path = "/vmlinuz-linux-lts",
                  .options = "root=/dev/sda2 quiet"},
        EntryCase{.name = "missing_linux",
                  .text = "title Broken\ninitrd /initramfs-linux.img\noptions root=/dev/sda2\n",
                  .title = "Broken",
                  .options = "root=/dev/sda2",
                  .initrds = {"/initramfs-linux.img"}},
        EntryCase{.name = "efi_program",
                  .text = "title Shell\nefi /EFI/tools/shellx64.efi\n",
                  .title = "Shell",
                  .efi = "/EFI/tools/shellx64.efi"},
        EntryCase{.name = "unknown_keys_and_blank_lines",
                  .text = "\n\narchitecture x64\ndevicetree /dtb\ntitlex no\n#title no\n",
                  .title = {}},
        EntryCase{.name = "more_initrds_than_kept",
                  .text = "initrd /a\ninitrd /b\ninitrd /c\ninitrd /d\ninitrd /e\n",
                  .initrds = {"/a", "/b", "/c", "/d"},
                  .cut = true},
        EntryCase{.name = "line_longer_than_read",
                  .text = "options " + std::string(5000, 'x') + "\nlinux /vmlinuz-linux\n",
                  .linux_path = "/vmlinuz-linux",
                  .options = std::string(BLS_OPTIONS_SIZE - 1, 'x'),
                  .cut = true}),
    test::by_name);

} // namespace
