// The boot chain's read-only checks: menus as grub-mkconfig writes them and
// as a damaged disk leaves them, kernel command lines, images made by the
// real tools next to broken and hostile ones, boot code and fstab.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <glob.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "repair/verify/boot_chain.h"
#include "tests/support/support.h"

namespace {

// Feeds known input to the boot chain's readers and compares what they report, field by field.
// Each table row holds an input and the result wanted; a TEST_P body turns the row into a FILE*, a
// file in a temporary directory or a byte buffer, calls one reader and checks its answer. Builders
// such as bz_image and pe_stub make whole images in memory, which the rows then shorten or damage.
// Rows that need real tools or GRUB's own files ask for them through SKIP_UNLESS_READY before
// using them. Constants are built from ones defined above them, so their order matters.
const std::string FIXTURES = LOADMEND_SOURCE_DIR "/tests/repair/verify/boot_chain/";

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// text as a FILE*, or the fixture when there is one.
File open_text(const std::string &text, const std::string &fixture)
{
    // A fixture wins over text, so a case that names one can leave its text empty. When fopen
    // fails the File holds null and tests false, and fclose is not called on it; callers check
    // before they read.
    if (!fixture.empty())
        return File(std::fopen((FIXTURES + fixture).c_str(), "re"), std::fclose);
    // /dev/null gives end of file at once, which is what an empty file would give.
    if (text.empty()) // fmemopen refuses a size of 0
        return File(std::fopen("/dev/null", "re"), std::fclose);
    // The stream reads the string's own bytes without a copy, so text must outlive the returned
    // File. The const_cast is there because fmemopen takes a plain void*; in mode "r" nothing is
    // written through it.
    return File(fmemopen(const_cast<char *>(text.data()), text.size(), "r"), std::fclose);
}

// Writes the low byte first, so 0x20f at 0x206 becomes 0f 02. There is no range check: at and at +
// 1 must lie inside s, which bz_image makes sure of with fits.
void put_le16(std::string &s, std::size_t at, unsigned v)
{
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}

// The same order for four bytes: byte i holds bits 8*i and up, so 0x80 becomes 80 00 00 00. The
// caller must see to it that s reaches at + 3.
void put_le32(std::string &s, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// --- GRUB's menu -------------------------------------------------------------

struct Want {
    // The cases use designated initialisers, which must follow the order of declaration, so moving
    // a field here breaks the tables. The defaults below let a case name only what it expects to
    // differ from an empty entry.
    std::string title;
    // Counts the submenus around the entry: 0 at the top level, 1 inside one submenu.
    int depth = 0;
    // Which kind of command gave GRUB its root, with root as the name that command used. Where
    // none did, both stay at their defaults.
    MenuRoot by = MenuRoot::none;
    std::string root = "";
    std::string kernel = ""; // empty: the entry has no linux line
    std::string args = "";
    // Compared in order, so microcode images must stand where the initrd line puts them.
    std::vector<std::string> initrds = {};
    // Expected when something did not fit: a title, the arguments, a fifth initrd, or an overlong
    // line inside the entry, even one the entry does not otherwise report.
    bool cut = false;
};

// One menu to read and the entries it should give, in file order. An empty want means that the
// reader must find nothing.
struct MenuCase {
    const char *name;
    std::string cfg = "";
    std::string fixture = ""; // read instead of cfg
    // The size of the array handed to parse_grub_menu, so also the most entries a case can expect.
    int max = 16;
    std::vector<Want> want = {};
};

// GoogleTest finds this overload through the argument's namespace and prints the case name when a
// test fails. Without it the message would show the raw bytes of the struct.
void PrintTo(const MenuCase &c, std::ostream *os)
{
    *os << c.name;
}

// Gives the parser an array of exactly max entries and returns it shrunk to the count reported, so
// that the tests can compare sizes and need not carry the count along.
std::vector<MenuEntry> parse_menu(const std::string &text, const std::string &fixture, int max)
{
    std::vector<MenuEntry> entries(max);
    File cfg = open_text(text, fixture);
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
    // The next line therefore has to cope with a null file itself, and counts it as no entries.
    EXPECT_TRUE(cfg) << fixture;
    int n = cfg ? parse_grub_menu(cfg.get(), entries.data(), max) : 0;
    EXPECT_LE(n, max);
    // A negative count becomes an empty list, since resize would take it as a huge unsigned
    // number. A count above max has already been reported by the check before.
    entries.resize(n < 0 ? 0 : n);
    return entries;
}

// Holds no state; it only ties MenuCase to the TEST_P below.
class GrubMenu : public ::testing::TestWithParam<MenuCase> {};

// Runs one row of the table through parse_menu and compares each field of every entry. A row that
// leaves a field out still checks it, against the default in Want: an entry with no root given
// must report MenuRoot::none and an empty root.
TEST_P(GrubMenu, FindsEveryEntryAndWhatItBoots)
{
    const MenuCase &c = GetParam();
    std::vector<MenuEntry> got = parse_menu(c.cfg, c.fixture, c.max);
    // Fatal, because the loop indexes c.want with the positions of got and would run past its end
    // if the lengths differed.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const MenuEntry &e = got[i];
        const Want &w = c.want[i];
        // Names the entry in failure messages. The title is shortened to 60 characters since one
        // case expects a title that fills the whole title buffer.
        SCOPED_TRACE("entry " + std::to_string(i) + " \"" + w.title.substr(0, 60) + "\"");
        EXPECT_EQ(e.title, w.title);
        EXPECT_EQ(e.submenu_depth, w.depth);
        EXPECT_EQ(e.root_by, w.by);
        EXPECT_EQ(e.root, w.root);
        // The flag is not written in the cases but derived: a kernel path in Want means that a
        // linux line must have been seen, and an empty one that there was none.
        EXPECT_EQ(e.has_linux, !w.kernel.empty());
        EXPECT_EQ(e.linux_path, w.kernel);
        EXPECT_EQ(e.linux_args, w.args);
        // Copies only the first initrd_count names, as strings, so the comparison is by content
        // and covers both number and order. Slots past the count are not looked at.
        std::vector<std::string> initrds(e.initrds, e.initrds + e.initrd_count);
        EXPECT_EQ(initrds, w.initrds);
        EXPECT_EQ(e.cut, w.cut);
    }
}

// Defined before ARCH_ARGS and ARCH_MENU because both copy it while they are initialised, and
// objects in one source file are initialised in the order they are written.
const std::string ARCH_UUID = "3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11";
const std::string ARCH_ARGS = "root=UUID=" + ARCH_UUID + " rw rootflags=subvol=@ loglevel=3 quiet";
// Shared by the first two entries of ARCH_MENU. The fallback entry lists one image of its own,
// with no microcode, so a list carried over from the entry before would be noticed.
const std::vector<std::string> ARCH_INITRDS = {"/@/boot/intel-ucode.img",
                                               "/@/boot/initramfs-linux.img"};
// What arch.cfg must give, in file order. The same list serves three tests: the full read, the
// read limited to two entries, and the one that cuts the file at every length. A change to the
// fixture has to be made here as well.
const std::vector<Want> ARCH_MENU = {
    {.title = "Arch Linux",
     .by = MenuRoot::fs_uuid,
     .root = ARCH_UUID,
     .kernel = "/@/boot/vmlinuz-linux",
     .args = ARCH_ARGS,
     .initrds = ARCH_INITRDS},
    {.title = "Arch Linux, with Linux linux",
     .depth = 1,
     .by = MenuRoot::fs_uuid,
     .root = ARCH_UUID,
     .kernel = "/@/boot/vmlinuz-linux",
     .args = ARCH_ARGS,
     .initrds = ARCH_INITRDS},
    {.title = "Arch Linux, with Linux linux (fallback initramfs)",
     .depth = 1,
     .by = MenuRoot::fs_uuid,
     .root = ARCH_UUID,
     .kernel = "/@/boot/vmlinuz-linux",
     .args = ARCH_ARGS,
     .initrds = {"/@/boot/initramfs-linux-fallback.img"}},
    // No linux line; its root is the one the menu's header searched for.
    {.title = "UEFI Firmware Settings", .by = MenuRoot::fs_uuid, .root = ARCH_UUID},
};

// A separate /boot: GRUB searches it, the kernel is told the root.
const std::string DEBIAN_BOOT = "0b7e4a52-1c3d-4e8f-9a6b-5d2c1e0f3a47";
// Appears only inside the arguments, while DEBIAN_BOOT is the entry's root. As the two differ, a
// reader that took the root from the linux line would fail here, though it would pass on the Arch
// menu, where both are the same.
const std::string DEBIAN_ROOT = "8d41c6f0-3e2b-47a9-b5d1-6a0e9f2c7b38";
const std::vector<std::string> DEBIAN_INITRD = {"/initrd.img-6.1.0-59-amd64"};
// The last entry has a kernel path but neither arguments nor initrds: an entry may have a linux
// line and still leave the other two empty.
const std::vector<Want> DEBIAN_MENU = {
    {.title = "Debian GNU/Linux",
     .by = MenuRoot::fs_uuid,
     .root = DEBIAN_BOOT,
     .kernel = "/vmlinuz-6.1.0-59-amd64",
     .args = "root=UUID=" + DEBIAN_ROOT + " ro quiet",
     .initrds = DEBIAN_INITRD},
    {.title = "Debian GNU/Linux, with Linux 6.1.0-59-amd64",
     .depth = 1,
     .by = MenuRoot::fs_uuid,
     .root = DEBIAN_BOOT,
     .kernel = "/vmlinuz-6.1.0-59-amd64",
     .args = "root=UUID=" + DEBIAN_ROOT + " ro quiet",
     .initrds = DEBIAN_INITRD},
    {.title = "Debian GNU/Linux, with Linux 6.1.0-59-amd64 (recovery mode)",
     .depth = 1,
     .by = MenuRoot::fs_uuid,
     .root = DEBIAN_BOOT,
     .kernel = "/vmlinuz-6.1.0-59-amd64",
     .args = "root=UUID=" + DEBIAN_ROOT + " ro single",
     .initrds = DEBIAN_INITRD},
    {.title = "Memory test (memtest86+.bin)",
     .by = MenuRoot::fs_uuid,
     .root = DEBIAN_BOOT,
     .kernel = "/memtest86+.bin"},
};

// Wraps one entry in depth submenus and puts another after them. For a depth of 2 the text opens
// 'Level 0' and 'Level 1', holds 'Deep', closes both and ends with 'Shallow'. The table uses 40
// and expects 'Shallow' alone.
std::string nested_submenus(int depth)
{
    std::string cfg;
    for (int i = 0; i < depth; ++i)
        cfg += "submenu 'Level " + std::to_string(i) + "' {\n";
    cfg += "menuentry 'Deep' { linux /deep }\n";
    // As many closing braces as submenus opened, so 'Shallow' is back at the top level. With one
    // too few it would sit in a block that never closes and would not be counted.
    for (int i = 0; i < depth; ++i)
        cfg += "}\n";
    return cfg + "menuentry 'Shallow' { linux /shallow }\n";
}

// Numbered words joined by single blanks: many_args(3) is "arg0 arg1 arg2". The numbers make it
// visible where a cut fell. many_args(600) is 4089 characters long, so if MENU_ARGS_SIZE grew
// beyond that the text would fit, and the case that expects a cut would need a higher count.
std::string many_args(int count)
{
    std::string args;
    for (int i = 0; i < count; ++i)
        args += (i ? " arg" : "arg") + std::to_string(i);
    return args;
}

// The whole words of text that fit in size bytes.
std::string whole_words(const std::string &text, std::size_t size)
{
    // One byte is kept for the terminating NUL, hence < and not <=. With "arg0 arg1 arg2" and a
    // size of 10, the search for a blank starts at index 9, finds one there and keeps "arg0 arg1",
    // nine characters and the NUL. With a size of 9 it finds the blank at index 4 and keeps
    // "arg0". A long text with no blank would come back whole, so callers must pass words.
    return text.size() < size ? text : text.substr(0, text.rfind(' ', size - 1));
}

// The name of a case becomes part of the test's name, so it must be unique in the suite and use
// only letters, digits and underscores. The rows also fix some choices that are easy to miss: the
// kernel path loses its quotes, but an argument with a blank keeps them, as in "root=LABEL=my
// disk"; variables such as ${kdir} stay unexpanded; the last initrd line replaces earlier ones;
// and a root set after the linux line does not change the entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, GrubMenu,
    ::testing::Values(
        MenuCase{.name = "arch_grub_mkconfig", .fixture = "arch.cfg", .want = ARCH_MENU},
        MenuCase{.name = "debian_grub_mkconfig", .fixture = "debian.cfg", .want = DEBIAN_MENU},
        MenuCase{.name = "stores_no_more_than_max",
                 .fixture = "arch.cfg",
                 .max = 2,
                 .want = {ARCH_MENU[0], ARCH_MENU[1]}},
        MenuCase{.name = "quotes_tabs_and_blanks_inside_arguments",
                 .cfg = "menuentry\t\"Tessa \\\"Edge\\\" Linux\"\t--class os {\n"
                        "\tlinux\t'/boot/vmlinuz linux'\t\"root=LABEL=my disk\"\trw\n"
                        "\tinitrd\t\"/boot/initramfs-linux.img\"\n}\n"
                        // grub_quote's way with an apostrophe
                        "menuentry 'Tessa'\\''s Linux' {\n\tlinux /vmlinuz\n}\n",
                 .want = {{.title = "Tessa \"Edge\" Linux",
                           .kernel = "/boot/vmlinuz linux",
                           .args = "\"root=LABEL=my disk\" rw",
                           .initrds = {"/boot/initramfs-linux.img"}},
                          {.title = "Tessa's Linux", .kernel = "/vmlinuz"}}},
        MenuCase{.name = "braces_on_one_line_attached_or_on_the_next",
                 .cfg = "menuentry 'One' { linux /one root=/dev/sda2; initrd /one.img; }\n"
                        "menuentry 'Two'{linux /two}\n"
                        "menuentry 'Three' --class os\n\n{\n  linux /three\n}\n",
                 .want = {{.title = "One",
                           .kernel = "/one",
                           .args = "root=/dev/sda2",
                           .initrds = {"/one.img"}},
                          {.title = "Two", .kernel = "/two"},
                          {.title = "Three", .kernel = "/three"}}},
        MenuCase{.name = "braces_in_titles_variables_and_comments_open_nothing",
                 .cfg = "# menuentry 'Commented' {\n"
                        "menuentry 'a { b } c' --id 'x{' {\n"
                        "  # }\n"
                        "  linux ${kdir}/vmlinuz root=${rootdev} a#b # the rest is a comment }\n"
                        "}\n",
                 .want = {{.title = "a { b } c",
                           .kernel = "${kdir}/vmlinuz",
                           .args = "root=${rootdev} a#b"}}},
        MenuCase{.name = "title_after_options",
                 .cfg = "menuentry --class os --id x 'Titled' --unrestricted { linux /t }\n",
                 .want = {{.title = "Titled", .kernel = "/t"}}},
        MenuCase{
            .name = "the_last_initrd_line_counts_microcode_first",
            .cfg = "menuentry 'M' {\n linux /vmlinuz\n initrd /old.img\n"
                   " initrd /amd-ucode.img /intel-ucode.img /initramfs-linux.img\n}\n",
            .want = {{.title = "M",
                      .kernel = "/vmlinuz",
                      .initrds = {"/amd-ucode.img", "/intel-ucode.img", "/initramfs-linux.img"}}}},
        MenuCase{
            .name = "more_initrds_than_kept_are_cut",
            .cfg = "menuentry 'M' { linux /v; initrd /1 /2 /3 /4 /5 }\n",
            .want =
                {{.title = "M", .kernel = "/v", .initrds = {"/1", "/2", "/3", "/4"}, .cut = true}}},
        MenuCase{
            .name = "root_as_each_command_names_it",
            .cfg = "menuentry 'L' { search --no-floppy --label --set=root arch_os; linux /v }\n"
                   "menuentry 'F' { search --set=root --file /boot/vmlinuz-linux; linux /v }\n"
                   "menuentry 'D' { set root='hd1,msdos5'; linux /v }\n"
                   "menuentry 'W' { search.fs_uuid 1234-ABCD root hd0,gpt1; linux /v }\n"
                   "menuentry 'Other variable' { set root='hd0,gpt1'\n"
                   "  search --fs-uuid --set=elsewhere 9999; linux /v }\n"
                   "menuentry 'Set after linux' { set root='hd0,gpt1'; linux /v\n"
                   "  search --fs-uuid --set=root LATE }\n"
                   "menuentry 'In a condition' {\n"
                   "  if search --no-floppy --fs-uuid --set=root --hint hd0,gpt4 IFROOT; then "
                   "true; fi\n  linux /v\n}\n",
            .want = {{.title = "L", .by = MenuRoot::label, .root = "arch_os", .kernel = "/v"},
                     {.title = "F",
                      .by = MenuRoot::file,
                      .root = "/boot/vmlinuz-linux",
                      .kernel = "/v"},
                     {.title = "D", .by = MenuRoot::device, .root = "hd1,msdos5", .kernel = "/v"},
                     {.title = "W", .by = MenuRoot::fs_uuid, .root = "1234-ABCD", .kernel = "/v"},
                     {.title = "Other variable",
                      .by = MenuRoot::device,
                      .root = "hd0,gpt1",
                      .kernel = "/v"},
                     {.title = "Set after linux",
                      .by = MenuRoot::device,
                      .root = "hd0,gpt1",
                      .kernel = "/v"},
                     {.title = "In a condition",
                      .by = MenuRoot::fs_uuid,
                      .root = "IFROOT",
                      .kernel = "/v"}}},
        MenuCase{
            .name = "the_menu_root_reaches_entries_but_nothing_leaks_out_of_a_block",
            .cfg = "search --no-floppy --fs-uuid --set=root TOP\n"
                   "menuentry 'Inherits' { linux /v }\n"
                   "submenu 'Sub' {\n  set root='hd0,gpt9'\n"
                   "  menuentry 'Inside' { linux /v }\n}\n"
                   "menuentry 'Sets its own' { set root='hd0,gpt1'; linux /v }\n"
                   "menuentry 'Again' { linux /v }\n"
                   "function never_called { search --fs-uuid --set=root FUNC; }\n"
                   "menuentry 'Last' { linux /v }\n",
            .want = {{.title = "Inherits", .by = MenuRoot::fs_uuid, .root = "TOP", .kernel = "/v"},
                     {.title = "Inside",
                      .depth = 1,
                      .by = MenuRoot::device,
                      .root = "hd0,gpt9",
                      .kernel = "/v"},
                     {.title = "Sets its own",
                      .by = MenuRoot::device,
                      .root = "hd0,gpt1",
                      .kernel = "/v"},
                     {.title = "Again", .by = MenuRoot::fs_uuid, .root = "TOP", .kernel = "/v"},
                     {.title = "Last", .by = MenuRoot::fs_uuid, .root = "TOP", .kernel = "/v"}}},
        // A grub.cfg cut while it was written: GRUB cannot parse the open block.
        MenuCase{.name = "an_entry_that_never_closes_is_not_counted",
                 .cfg = "menuentry 'Whole' { linux /a }\nmenuentry 'Cut' {\n  linux /b\n",
                 .want = {{.title = "Whole", .kernel = "/a"}}},
        MenuCase{.name = "nor_entries_of_a_submenu_that_never_closes",
                 .cfg = "menuentry 'Whole' { linux /a }\nsubmenu 'S' {\n"
                        "  menuentry 'In' { linux /b }\n",
                 .want = {{.title = "Whole", .kernel = "/a"}}},
        MenuCase{.name = "a_stray_close_brace_changes_nothing",
                 .cfg = "}\nmenuentry 'A' { linux /a }\n}\n",
                 .want = {{.title = "A", .kernel = "/a"}}},
        MenuCase{.name = "nesting_deeper_than_followed_is_skipped_and_reading_goes_on",
                 .cfg = nested_submenus(40),
                 .want = {{.title = "Shallow", .kernel = "/shallow"}}},
        MenuCase{.name = "a_long_title_is_cut",
                 .cfg = "menuentry '" + std::string(5000, 't') + "' { linux /v }\n",
                 .want = {{.title = std::string(MENU_TITLE_SIZE - 1, 't'),
                           .kernel = "/v",
                           .cut = true}}},
        // Half a word would be another argument, or another UUID.
        MenuCase{.name = "arguments_past_the_command_line_size_are_cut_between_words",
                 .cfg = "menuentry 'A' {\n linux /v " + many_args(600) + "\n initrd /i\n}\n",
                 .want = {{.title = "A",
                           .kernel = "/v",
                           .args = whole_words(many_args(600), MENU_ARGS_SIZE),
                           .initrds = {"/i"},
                           .cut = true}}},
        MenuCase{
            .name = "a_line_longer_than_any_buffer_is_cut_and_the_next_read",
            .cfg = "menuentry 'A' {\n echo " + std::string(100000, 'x') +
                   "\n linux /v\n}\nmenuentry 'B' { linux /b }\n",
            .want = {{.title = "A", .kernel = "/v", .cut = true}, {.title = "B", .kernel = "/b"}}},
        MenuCase{.name = "nothing_but_comments", .cfg = "# menuentry 'x' { linux /v }\n"}),
    test::by_name);

// Every length a cut grub.cfg can have: only whole entries are counted, and
// they are the first entries of the whole file.
TEST(GrubMenuCut, EveryPrefixYieldsOnlyWholeEntries)
{
    std::string full = test::read_file(FIXTURES + "arch.cfg");
    int before = 0;
    // Runs up to and including full.size(), so the last round reads the whole file. The first
    // round has length 0 and takes the /dev/null path in open_text.
    for (std::size_t len = 0; len <= full.size(); ++len) {
        // Room for 8 is more than the four entries of the fixture, so the array's size does not
        // limit the result.
        std::vector<MenuEntry> got = parse_menu(full.substr(0, len), "", 8);
        // A longer prefix holds everything a shorter one did, so an entry once counted must stay
        // counted. ASSERT stops at the first bad length instead of repeating the failure for each
        // later one.
        ASSERT_GE(static_cast<int>(got.size()), before) << "at " << len;
        before = static_cast<int>(got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Entries are matched by position: what a cut file gives must be the start of
            // ARCH_MENU, with nothing skipped or half read.
            ASSERT_EQ(got[i].title, ARCH_MENU[i].title) << "at " << len;
            ASSERT_EQ(got[i].has_linux, !ARCH_MENU[i].kernel.empty()) << "at " << len;
        }
    }
    // Without this a reader that found nothing at any length would pass, as every check in the
    // loop would hold for empty lists.
    EXPECT_EQ(before, static_cast<int>(ARCH_MENU.size()));
}

// A null file and an array with no room are both ordinary input that yields 0, not a crash. The
// second half passes a real file, so that the 0 can only come from max.
TEST(GrubMenuArgs, NoFileOrRoomReadsNothing)
{
    MenuEntry e;
    EXPECT_EQ(parse_grub_menu(nullptr, &e, 1), 0);
    File cfg = open_text("", "arch.cfg");
    ASSERT_TRUE(cfg);
    EXPECT_EQ(parse_grub_menu(cfg.get(), &e, 0), 0);
}

// --- the kernel command line -------------------------------------------------

struct ArgsCase {
    const char *name;
    const char *args;
    // Also decides the return value wanted: a case that leaves this at absent expects
    // parse_kernel_args to return false.
    NameKind kind = NameKind::absent;
    const char *value = "";
    const char *rootflags = "";
    const char *subvol = "";
    const char *subvolid = "";
};

void PrintTo(const ArgsCase &c, std::ostream *os)
{
    *os << c.name;
}

class KernelCommandLine : public ::testing::TestWithParam<ArgsCase> {};

// Parses one command line and checks the root, the flags and the subvolume taken out of them.
// Fields that a case leaves out must come back as empty strings.
TEST_P(KernelCommandLine, FindsTheRootAsTheKernelReadsIt)
{
    const ArgsCase &c = GetParam();
    // Given no values here, yet the case with an empty command line reads all of its fields, so
    // these must be set by parse_kernel_args or by the type's own defaults.
    KernelArgs got;
    EXPECT_EQ(parse_kernel_args(c.args, &got), c.kind != NameKind::absent);
    EXPECT_EQ(got.root.kind, c.kind);
    // The expected text is made a std::string so that == compares characters; two char pointers
    // would be compared by address.
    EXPECT_EQ(got.root.value, std::string(c.value));
    EXPECT_EQ(got.rootflags, std::string(c.rootflags));
    EXPECT_EQ(got.subvol, std::string(c.subvol));
    EXPECT_EQ(got.subvolid, std::string(c.subvolid));
    EXPECT_FALSE(got.cut);
}

// Rows to keep in mind when changing the parser: quotes may surround the whole word, the value or
// just the part after the tag, and are dropped in all three; the last root= wins; root= with
// nothing after it counts as no root; and rootwait or noroot= must not match. A value of unknown
// form is kept whole, with the kind other.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelCommandLine,
    ::testing::Values(
        ArgsCase{.name = "uuid",
                 .args = "root=UUID=6f2c1d0e rw quiet",
                 .kind = NameKind::uuid,
                 .value = "6f2c1d0e"},
        ArgsCase{.name = "partuuid",
                 .args = "quiet root=PARTUUID=5e0f9a1c-02",
                 .kind = NameKind::partuuid,
                 .value = "5e0f9a1c-02"},
        ArgsCase{
            .name = "label", .args = "root=LABEL=arch", .kind = NameKind::label, .value = "arch"},
        ArgsCase{.name = "partlabel",
                 .args = "root=PARTLABEL=root",
                 .kind = NameKind::partlabel,
                 .value = "root"},
        ArgsCase{.name = "device",
                 .args = "ro root=/dev/nvme0n1p2",
                 .kind = NameKind::device,
                 .value = "/dev/nvme0n1p2"},
        ArgsCase{.name = "quoted_whole_as_grub_passes_a_blank",
                 .args = "\"root=LABEL=my disk\" rw",
                 .kind = NameKind::label,
                 .value = "my disk"},
        ArgsCase{.name = "quoted_value",
                 .args = "root=\"LABEL=my disk\" rw",
                 .kind = NameKind::label,
                 .value = "my disk"},
        ArgsCase{.name = "quoted_tag_value",
                 .args = "root=UUID=\"6f2c1d0e\"",
                 .kind = NameKind::uuid,
                 .value = "6f2c1d0e"},
        ArgsCase{.name = "the_last_root_counts",
                 .args = "root=/dev/sda1 quiet root=UUID=6f2c1d0e",
                 .kind = NameKind::uuid,
                 .value = "6f2c1d0e"},
        ArgsCase{.name = "look_alikes_are_no_root", .args = "rootfstype=ext4 rootwait noroot=/x"},
        ArgsCase{.name = "empty_root_is_none", .args = "root= quiet"},
        ArgsCase{.name = "nothing", .args = ""},
        ArgsCase{.name = "unknown_form",
                 .args = "root=zfs:rpool/ROOT/arch",
                 .kind = NameKind::other,
                 .value = "zfs:rpool/ROOT/arch"},
        ArgsCase{.name = "btrfs_subvolume",
                 .args = "root=UUID=3c5a rw rootflags=rw,subvolid=256,subvol=/@ quiet",
                 .kind = NameKind::uuid,
                 .value = "3c5a",
                 .rootflags = "rw,subvolid=256,subvol=/@",
                 .subvol = "/@",
                 .subvolid = "256"},
        ArgsCase{.name = "subvolid_alone_is_no_subvol",
                 .args = "rootflags=subvolid=5 root=LABEL=pool",
                 .kind = NameKind::label,
                 .value = "pool",
                 .rootflags = "subvolid=5",
                 .subvolid = "5"}),
    test::by_name);

TEST(KernelCommandLineCut, AValueLongerThanItsBufferIsCut)
{
    // Both values are 1000 characters long and have to overflow their buffers. If DEVICE_NAME_SIZE
    // or KERNEL_FLAGS_SIZE were raised well above that, the values would fit and the text here
    // would have to grow too.
    std::string args =
        "root=UUID=" + std::string(1000, 'u') + " rootflags=" + std::string(1000, 'f');
    KernelArgs got;
    // A root that was cut is still a root, so the call succeeds and the caller must look at cut
    // before trusting the name.
    EXPECT_TRUE(parse_kernel_args(args.c_str(), &got));
    EXPECT_TRUE(got.cut);
    // One less than the buffer: the value fills it completely and the last byte is the NUL.
    EXPECT_EQ(std::strlen(got.root.text), DEVICE_NAME_SIZE - 1);
    EXPECT_EQ(std::strlen(got.rootflags), KERNEL_FLAGS_SIZE - 1);
}

// --- mount options -----------------------------------------------------------

struct OptionCase {
    const char *name;
    std::string options;
    const char *key;
    // The return value of mount_option_value. It is false when the key has no = after it or is
    // absent, but also when the value does not fit, so false alone does not say that the option is
    // missing.
    bool found;
    std::string value = ""; // of key=
    bool flag = false;      // has_mount_option(options, key)
};

// 101 characters, chosen to be longer than the 64-byte buffer in the test below.
const std::string LONG_SUBVOL = "/" + std::string(100, 's');

void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.name;
}

class MountOptions : public ::testing::TestWithParam<OptionCase> {};

// Asks both questions about the same key: its value as key=value, and whether it stands alone as a
// flag. The "noauto" row expects no value but a flag, the "subvol" row the reverse.
TEST_P(MountOptions, ValuesAndFlags)
{
    const OptionCase &c = GetParam();
    // The size is tied to the table: the too-long case expects the first 63 characters, which is
    // this size less the NUL. Change both together.
    char value[64];
    EXPECT_EQ(mount_option_value(c.options.c_str(), c.key, value, sizeof value), c.found);
    // Checked even when found is false, and the buffer starts uninitialised. The call must
    // therefore leave a terminated string in every case: empty when there is no such key, the
    // shortened value when it is too long.
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(has_mount_option(c.options.c_str(), c.key), c.flag);
}

// Keys and flags match whole options, so subvolid= does not answer for subvol, nor noautodefrag
// for noauto. A comma inside double quotes does not end an option. "subvol=" is found with an
// empty value, which the return value alone tells apart from a missing key.
INSTANTIATE_TEST_SUITE_P(
    Cases, MountOptions,
    ::testing::Values(
        OptionCase{.name = "subvol",
                   .options = "rw,noatime,subvol=/@",
                   .key = "subvol",
                   .found = true,
                   .value = "/@"},
        OptionCase{.name = "subvolid_is_not_subvol",
                   .options = "subvolid=256",
                   .key = "subvol",
                   .found = false},
        OptionCase{.name = "the_last_counts",
                   .options = "subvol=/a,subvol=/b",
                   .key = "subvol",
                   .found = true,
                   .value = "/b"},
        OptionCase{.name = "quoted_commas_do_not_split",
                   .options = "context=\"system_u:object_r:a_t:s0,c1\",subvol=@",
                   .key = "context",
                   .found = true,
                   .value = "system_u:object_r:a_t:s0,c1"},
        OptionCase{.name = "empty_value", .options = "subvol=,rw", .key = "subvol", .found = true},
        OptionCase{.name = "flag",
                   .options = "defaults,noauto",
                   .key = "noauto",
                   .found = false,
                   .flag = true},
        OptionCase{.name = "a_flag_is_a_whole_option",
                   .options = "noautodefrag,rbind",
                   .key = "noauto",
                   .found = false},
        OptionCase{.name = "bind", .options = "bind", .key = "bind", .found = false, .flag = true},
        OptionCase{.name = "too_long_for_the_buffer",
                   .options = "subvol=" + LONG_SUBVOL,
                   .key = "subvol",
                   .found = false,
                   .value = LONG_SUBVOL.substr(0, 63)},
        OptionCase{.name = "nothing", .options = "", .key = "bind", .found = false}),
    test::by_name);

// --- what a file of the target is ------------------------------------------------

enum class Make { content, missing, dangling_link, directory, fifo };

// Puts what c asks for at path.
void make_file(Make make, const std::string &content, const std::string &path)
{
    // Only Make::content uses the content argument. The ASSERTs below end this function but not
    // the test that called it, which then goes on with no file at path.
    switch (make) {
    case Make::content:
        test::write_file(path, content);
        break;
    case Make::missing:
        // Nothing is created, and the path stays free in the caller's fresh directory.
        break;
    case Make::dangling_link:
        // The link itself exists and only its target does not. The kernel case for it expects "is
        // missing", the same answer as for no file at all.
        ASSERT_EQ(symlink("/nonexistent/boot-file", path.c_str()), 0);
        break;
    case Make::directory:
        test::mkdirs(path);
        break;
    case Make::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    }
}

// --- kernels -----------------------------------------------------------------

const std::string DEBIAN_VERSION =
    "6.1.0-59-amd64 (debian-kernel@lists.debian.org) #1 SMP PREEMPT_DYNAMIC Debian 6.1.195-1";

// A bzImage's first bytes as the boot protocol lays them out; 0x4400 bytes
// with 0x1f setup sectors and a protected-mode part to match.
struct Bz {
    // 0x4400 is 17408 bytes: 0x4000 for the first 32 sectors and 0x400 after them. A case that
    // changes only the size keeps the other header fields, which is how it makes a file shorter
    // than its header says.
    std::size_t size = 0x4400;
    bool magic = true;
    // With the default the string starts at 0x200 + 0x3000 = 0x3200, well inside the image. A
    // value of 0 means that there is no string.
    unsigned version_at = 0x3000; // the header's field; the string is 0x200 further
    std::string version = DEBIAN_VERSION;
    // Counted in 16-byte paragraphs after the boot sector and the 0x1f setup sectors, 0x20 sectors
    // of 512 bytes in all: (17408 - 16384) / 16 = 64. The default image is thus exactly as long as
    // its header claims.
    std::uint32_t syssize = (0x4400 - 0x20 * 512) / 16;
};

// Starts from zeros and writes each header field only if it fits, so even a size of 0 gives a
// valid string to save as a file. The size of the result is b.size whatever the other fields hold.
std::string bz_image(const Bz &b)
{
    std::string s(b.size, '\0');
    // True when the n bytes from at lie inside the image. It guards the writes below, since
    // put_le16 and put_le32 check nothing.
    auto fits = [&](std::size_t at, std::size_t n) { return at + n <= s.size(); };
    if (fits(0x1f1, 1))
        s[0x1f1] = 0x1f;
    if (fits(0x1f4, 4))
        put_le32(s, 0x1f4, b.syssize);
    // Byte by byte, so that a short image gets as much of the magic as it has room for. With a
    // size of 0x204 only "Hd" at 0x202 and 0x203 is written, which the case cut_inside_the_magic
    // needs.
    if (b.magic)
        for (std::size_t i = 0; i < 4 && fits(0x202 + i, 1); ++i)
            s[0x202 + i] = "HdrS"[i];
    if (fits(0x206, 2))
        put_le16(s, 0x206, 0x20f);
    // Written even if it points past the end. The case with 0xfff0 depends on it: 0x200 + 0xfff0
    // is 0x101f0, far beyond the 0x4400 bytes.
    if (fits(0x20e, 2))
        put_le16(s, 0x20e, b.version_at);
    std::size_t at = 0x200 + b.version_at;
    // An offset of 0 is skipped, or the text would be written at 0x200, over the magic. Both
    // lengths are clipped to the space left, so replace does not lengthen the image. With the
    // offset 0x4400 - 0x200 - 3 the text lands at 0x43fd and "6.1" fills the last three bytes,
    // with no NUL after it.
    if (b.version_at != 0 && at < s.size())
        s.replace(at, std::min(b.version.size(), s.size() - at), b.version, 0,
                  std::min(b.version.size(), s.size() - at));
    return s;
}

struct KernelCase {
    const char *name;
    Make make = Make::content;
    Bz image = {};
    // Expected to be empty on failure, where the test's buffer starts as "unset"; so a failed read
    // must clear it.
    const char *version = "";
    // Empty means that the image must be accepted. Otherwise it is the exact reason, worded to
    // follow a file's name, as in "is missing".
    const char *why = "";
};

void PrintTo(const KernelCase &c, std::ostream *os)
{
    *os << c.name;
}

class KernelImage : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelImage, VersionOrWhyNot)
{
    const KernelCase &c = GetParam();
    test::TempDir dir;
    std::string path = dir / "vmlinuz-linux";
    make_file(c.make, bz_image(c.image), path);
    // The "unset" shows whether the call wrote to the buffer at all: no case expects that word
    // back, on success or on failure.
    char version[KERNEL_VERSION_SIZE] = "unset", why[REASON_SIZE] = "";
    bool ok = read_kernel_version(path.c_str(), version, sizeof version, why, sizeof why);
    EXPECT_EQ(ok, c.why[0] == '\0') << why;
    EXPECT_EQ(version, std::string(c.version));
    EXPECT_EQ(why, std::string(c.why));
}

// Only the first word of the version string is wanted, so the long Debian string gives
// 6.1.0-59-amd64. The explicit length 14 in the next row keeps the NUL after the 13 characters of
// its version. The last row is 15 bytes short, less than one paragraph of 16, and must still pass,
// while a claim of 0x10000 paragraphs, 1 MiB, must not.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelImage,
    ::testing::Values(
        KernelCase{.name = "bzimage", .version = "6.1.0-59-amd64"},
        KernelCase{.name = "version_ends_at_its_nul",
                   .image = {.version = std::string("6.9.7-arch1-1\0", 14)},
                   .version = "6.9.7-arch1-1"},
        KernelCase{.name = "missing", .make = Make::missing, .why = "is missing"},
        KernelCase{.name = "dangling_link", .make = Make::dangling_link, .why = "is missing"},
        KernelCase{.name = "directory", .make = Make::directory, .why = "is not a regular file"},
        // Opening a FIFO for reading would wait for a writer forever.
        KernelCase{.name = "fifo", .make = Make::fifo, .why = "is not a regular file"},
        KernelCase{.name = "empty", .image = {.size = 0}, .why = "is empty"},
        KernelCase{.name = "shorter_than_the_header",
                   .image = {.size = 0x100},
                   .why = "has no kernel boot header"},
        KernelCase{.name = "cut_inside_the_magic",
                   .image = {.size = 0x204},
                   .why = "has no kernel boot header"},
        KernelCase{
            .name = "no_magic", .image = {.magic = false}, .why = "has no kernel boot header"},
        KernelCase{.name = "no_version_offset",
                   .image = {.version_at = 0},
                   .why = "has no version string"},
        KernelCase{.name = "version_offset_past_the_end",
                   .image = {.version_at = 0xfff0},
                   .why = "has no version string"},
        KernelCase{.name = "version_runs_into_the_end",
                   .image = {.version_at = 0x4400 - 0x200 - 3, .version = "6.1"},
                   .why = "has no version string"},
        KernelCase{.name = "version_is_no_text",
                   .image = {.version = "\x01\x02\x03"},
                   .why = "has no version string"},
        KernelCase{.name = "shorter_than_its_header_claims",
                   .image = {.syssize = 0x10000},
                   .why = "is cut short"},
        // The linker rounds the last paragraph up past the end of the file.
        KernelCase{.name = "a_last_paragraph_rounded_up_is_whole",
                   .image = {.size = 0x4400 - 15},
                   .version = "6.1.0-59-amd64"}),
    test::by_name);

// Passes a size of 4 for buffers of 16 bytes filled with '#'. The first four bytes must hold the
// cut text and its NUL, and the other twelve must still be '#'.
TEST(KernelImageBuffers, ShortBuffersAreCutNotOverrun)
{
    test::TempDir dir;
    std::string path = dir / "vmlinuz";
    test::write_file(path, bz_image({}));
    char version[16], why[16];
    std::memset(version, '#', sizeof version);
    // A version that had to be shortened still counts as read, so the result is true.
    EXPECT_TRUE(read_kernel_version(path.c_str(), version, 4, why, sizeof why));
    // Built with an explicit length so that the NUL takes part in the comparison; "6.1" and the
    // NUL make four bytes.
    EXPECT_EQ(std::string(version, 4), std::string("6.1\0", 4));
    EXPECT_EQ(std::string(version + 4, 12), std::string(12, '#'));

    std::memset(why, '#', sizeof why);
    // Now the roles are swapped: version gets its full room and why only 4 bytes, so "is missing"
    // shrinks to "is ", with its blank, and the NUL.
    EXPECT_FALSE(read_kernel_version((dir / "none").c_str(), version, sizeof version, why, 4));
    EXPECT_EQ(std::string(why, 4), std::string("is \0", 4));
    EXPECT_EQ(std::string(why + 4, 12), std::string(12, '#'));
}

// A kernel of this machine, /boot/vmlinuz-<version>, or one of the
// end-to-end tests' cache, <version>/vmlinuz.
std::string real_kernel(std::string *version)
{
    // The patterns are tried in order and the first one with a match decides, so an installed
    // kernel is preferred to a cached one. glob sorts its results, and the first is taken.
    for (const char *pattern :
         {"/boot/vmlinuz-*", "/var/cache/loadmend-tests/boot-kernel/*/vmlinuz",
          "/var/cache/loadmend-tests/kernel/*/vmlinuz"}) {
        glob_t g;
        bool found = glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
        // Copied into a string before globfree releases the list that it came from.
        std::string path = found ? g.gl_pathv[0] : "";
        globfree(&g);
        if (!found)
            continue;
        std::string dir = path.substr(0, path.rfind('/'));
        // The version comes from the file's name or, if that is plain "vmlinuz", from its
        // directory: /boot/vmlinuz-6.1.0-59-amd64 gives 6.1.0-59-amd64, and a cached
        // kernel/6.1/vmlinuz gives 6.1.
        std::string name = path.substr(path.rfind('/') + 1);
        *version = name == "vmlinuz" ? dir.substr(dir.rfind('/') + 1)
                                     : name.substr(std::strlen("vmlinuz-"));
        return path;
    }
    // An empty path means that no pattern matched. *version is then left as it was, so callers
    // must test the path first.
    return "";
}

// Reads a kernel built by others, then shorter copies of it. The version must equal the one in the
// path only if that holds a dot; a name such as vmlinuz-linux gives "linux", and then any version
// that is not empty will do.
TEST(RealKernel, VersionAndCutsOfItAsAnInterruptedUpdateLeavesThem)
{
    std::string named;
    std::string path = real_kernel(&named);
    SKIP_UNLESS_READY(path.empty() ? "no kernel in /boot or /var/cache/loadmend-tests "
                                     "(the end-to-end tests' cache)"
                                   : "");
    char version[KERNEL_VERSION_SIZE], why[REASON_SIZE] = "";
    ASSERT_TRUE(read_kernel_version(path.c_str(), version, sizeof version, why, sizeof why))
        << path << ": " << why;
    // Arch names its images after the package, not the version.
    if (named.find('.') != std::string::npos)
        EXPECT_EQ(version, named);
    else
        EXPECT_NE(version[0], '\0');

    std::string whole = test::read_file(path);
    test::TempDir dir;
    struct Cut {
        std::size_t size;
        const char *why;
    };
    // The first two lengths keep the boot header but not all that it promises, so the reader can
    // tell that the file is cut. 0x200 bytes end just before the magic at 0x202, so there is no
    // header left to judge by.
    for (Cut cut : {Cut{whole.size() / 2, "is cut short"}, Cut{0x1000, "is cut short"},
                    Cut{0x200, "has no kernel boot header"}}) {
        // The size is part of the name, so each copy has its own file.
        std::string part = dir / ("cut" + std::to_string(cut.size));
        test::write_file(part, whole.substr(0, cut.size));
        EXPECT_FALSE(read_kernel_version(part.c_str(), version, sizeof version, why, sizeof why))
            << cut.size;
        EXPECT_EQ(why, std::string(cut.why)) << cut.size;
    }
}

// --- initramfs ---------------------------------------------------------------

struct Need {
    // A program that a case runs and the package that brings it; both are handed to
    // test::need_program.
    const char *program;
    const char *package;
};

// A case makes its image in one of two ways: a shell command in make, or, if that is empty, kind
// and content through make_file. A row with none of the three gives an empty file, which is what
// the case "empty" uses.
struct InitrdCase {
    const char *name;
    std::vector<Need> needs = {};
    std::string make = ""; // sh: writes $out, from the tree in $tree when it wants one
    Make kind = Make::content;
    std::string content = ""; // when make is empty
    const char *why = "";
};

void PrintTo(const InitrdCase &c, std::ostream *os)
{
    *os << c.name;
}

class Initramfs : public ::testing::TestWithParam<InitrdCase> {};

// Builds the image with the real tool or by hand, then asks check_initrd for a verdict and its
// exact reason.
TEST_P(Initramfs, KnownArchivesOnly)
{
    const InitrdCase &c = GetParam();
    std::string missing;
    // Keeps the first need that is not met; once missing is set, the rest are not asked.
    for (const Need &n : c.needs)
        if (missing.empty())
            missing = test::need_program(n.program, n.package);
    SKIP_UNLESS_READY(missing);
    test::TempDir dir;
    std::string out = dir / "initramfs-linux.img";
    if (!c.make.empty()) {
        // A small tree for the archivers, built afresh for each case that runs a command. The
        // microcode file is also named on its own by the case that puts an early archive in front.
        test::mkdirs(dir / "tree/usr/bin");
        test::mkdirs(dir / "tree/kernel/x86/microcode");
        test::write_file(dir / "tree/init", "#!/bin/sh\nexec /usr/bin/sh\n", 0755);
        test::write_file(dir / "tree/kernel/x86/microcode/GenuineIntel.bin", std::string(64, 'u'));
        // Starts as a failure, so the check below cannot pass unless sh_output stores a status of
        // 0.
        int status = -1;
        // dash loses the redirection of a subshell inside a redirected
        // { } group, so stderr is joined for the whole shell instead.
        std::string said = test::sh_output("exec 2>&1; cd '" + dir.path() + "' && tree='" +
                                               (dir / "tree") + "' out='" + out + "' && " + c.make,
                                           &status);
        // What the shell printed is shown with the failure. Stopping here keeps a failed tool from
        // being reported as a wrong verdict on the image.
        ASSERT_EQ(status, 0) << said;
    } else {
        make_file(c.kind, c.content, out);
    }
    char why[REASON_SIZE] = "";
    EXPECT_EQ(check_initrd(out.c_str(), why, sizeof why), c.why[0] == '\0') << why;
    EXPECT_EQ(why, std::string(c.why));
}

constexpr Need CPIO = {"cpio", "cpio"};
// One text for the unsupported cpio format, tar, plain text and a magic cut to one byte: the
// reader is not expected to say which of them it met.
const char NO_MAGIC[] = "starts with no known archive or compression magic";

// Writes the archive to standard output, so that each case can add its own redirection or pipe.
// The parentheses make a subshell, so the cd does not move the commands that follow.
const std::string NEWC = "(cd \"$tree\" && find . | cpio --quiet -o -H newc)";

// Both cpio formats with newc headers pass, with and without checksums, and lz4 passes in its old
// and its frame format. In microcode_then_zstd the second command appends with >>, so the file
// starts as plain cpio and turns into zstd further on. The single byte "\x1f" is only half of
// gzip's magic and must not be enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, Initramfs,
    ::testing::Values(
        InitrdCase{.name = "cpio_newc", .needs = {CPIO}, .make = NEWC + " > \"$out\""},
        InitrdCase{.name = "cpio_crc",
                   .needs = {CPIO},
                   .make = "(cd \"$tree\" && find . | cpio --quiet -o -H crc) > \"$out\""},
        // The kernel unpacks newc only.
        InitrdCase{.name = "cpio_odc",
                   .needs = {CPIO},
                   .make = "(cd \"$tree\" && find . | cpio --quiet -o -H odc) > \"$out\"",
                   .why = NO_MAGIC},
        InitrdCase{.name = "gzip",
                   .needs = {CPIO, {"gzip", "gzip"}},
                   .make = NEWC + " | gzip -9 > \"$out\""},
        InitrdCase{.name = "zstd",
                   .needs = {CPIO, {"zstd", "zstd"}},
                   .make = NEWC + " | zstd -q -19 -c > \"$out\""},
        InitrdCase{.name = "xz",
                   .needs = {CPIO, {"xz", "xz-utils"}},
                   .make = NEWC + " | xz --check=crc32 -c > \"$out\""},
        InitrdCase{.name = "lzma",
                   .needs = {CPIO, {"xz", "xz-utils"}},
                   .make = NEWC + " | xz --format=lzma -c > \"$out\""},
        InitrdCase{.name = "lz4_legacy",
                   .needs = {CPIO, {"lz4", "lz4"}},
                   .make = NEWC + " | lz4 -l -q -c > \"$out\""},
        InitrdCase{.name = "lz4_frame",
                   .needs = {CPIO, {"lz4", "lz4"}},
                   .make = NEWC + " | lz4 -q -c > \"$out\""},
        InitrdCase{.name = "bzip2",
                   .needs = {CPIO, {"bzip2", "bzip2"}},
                   .make = NEWC + " | bzip2 -c > \"$out\""},
        InitrdCase{.name = "lzop",
                   .needs = {CPIO, {"lzop", "lzop"}},
                   .make = NEWC + " | lzop -c > \"$out\""},
        // Early microcode as mkinitcpio's microcode hook puts it first.
        InitrdCase{.name = "microcode_then_zstd",
                   .needs = {CPIO, {"zstd", "zstd"}},
                   .make = "(cd \"$tree\" && echo kernel/x86/microcode/GenuineIntel.bin |"
                           " cpio --quiet -o -H newc) > \"$out\" && " +
                           NEWC + " | zstd -q -c >> \"$out\""},
        InitrdCase{.name = "tar",
                   .needs = {{"tar", "tar"}},
                   .make = "tar -C \"$tree\" -cf \"$out\" .",
                   .why = NO_MAGIC},
        InitrdCase{.name = "text", .content = "not an archive\n", .why = NO_MAGIC},
        InitrdCase{.name = "gzip_magic_cut_to_one_byte", .content = "\x1f", .why = NO_MAGIC},
        InitrdCase{.name = "empty", .why = "is empty"},
        InitrdCase{.name = "missing", .kind = Make::missing, .why = "is missing"},
        InitrdCase{.name = "directory", .kind = Make::directory, .why = "is not a regular file"},
        InitrdCase{.name = "fifo", .kind = Make::fifo, .why = "is not a regular file"}),
    test::by_name);

// --- EFI programs ------------------------------------------------------------

// The smallest file that passes: a DOS stub pointing at a PE signature.
std::string pe_stub()
{
    // 256 zero bytes, of which only the magic, the offset at 0x3c and the signature are filled in.
    // The signature sits at 0x80, the place the offset names.
    std::string s(0x100, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    put_le32(s, 0x3c, 0x80);
    // The length of 4 is given because the signature ends in two NULs, which a plain C string
    // would lose.
    s.replace(0x80, 4, std::string("PE\0\0", 4));
    return s;
}

struct PeCase {
    const char *name;
    // Changes the image in place. The default does nothing, which is how "intact" checks that the
    // undamaged image passes.
    std::function<void(std::string &)> damage = [](std::string &) {};
    const char *why = "";
};

const char NO_PE[] = "has no PE header";

// Reads the offset back from its four little-endian bytes, highest first: 80 00 00 00 gives 0, 0,
// 0 and then 0x80. The cast to unsigned char matters, as a byte of 0x80 in a signed char would set
// all the upper bits. s must be at least 0x40 bytes long.
std::uint32_t pe_offset(const std::string &s)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[0x3c + i]);
    return v;
}

// Applied to images of different sizes and layouts, so the damage is worked out from the image,
// not from fixed places: the signature is found with pe_offset, the end with size(). On the stub
// of 0x100 bytes, size - 2 is 0xfe and leaves two bytes for a signature of four. 0xfffffffe + 4
// comes to 2 in 32 bits and would pass a careless bounds test.
const std::vector<PeCase> PE_CASES = {
    {.name = "intact"},
    {.name = "no_mz", .damage = [](std::string &s) { s[0] = 'X'; }, .why = "has no MZ header"},
    {.name = "elf",
     .damage =
         [](std::string &s) {
             // The literal is split after \x7f because E is a hex digit too and would be read as
             // part of the escape.
             s = "\x7f"
                 "ELF" +
                 std::string(0x100, '\0');
         },
     .why = "has no MZ header"},
    {.name = "wrong_signature",
     .damage = [](std::string &s) { s[pe_offset(s) + 3] = 1; },
     .why = NO_PE},
    {.name = "offset_at_the_end",
     .damage = [](std::string &s) { put_le32(s, 0x3c, static_cast<std::uint32_t>(s.size())); },
     .why = NO_PE},
    {.name = "offset_leaves_no_room_for_the_signature",
     .damage = [](std::string &s) { put_le32(s, 0x3c, static_cast<std::uint32_t>(s.size() - 2)); },
     .why = NO_PE},
    // offset + 4 wraps around in 32 bits.
    {.name = "offset_that_wraps",
     .damage = [](std::string &s) { put_le32(s, 0x3c, 0xfffffffe); },
     .why = NO_PE},
    {.name = "cut_inside_the_stub", .damage = [](std::string &s) { s.resize(0x3e); }, .why = NO_PE},
    {.name = "mz_alone", .damage = [](std::string &s) { s = "MZ"; }, .why = NO_PE},
    {.name = "empty", .damage = [](std::string &s) { s.clear(); }, .why = "is empty"},
};

// Each case on the given image; the name says which.
void check_pe_cases(const std::string &image)
{
    test::TempDir dir;
    for (const PeCase &c : PE_CASES) {
        // The cases run in a plain loop and not as tests of their own, so this is what tells a
        // failure message which case it belongs to.
        SCOPED_TRACE(c.name);
        // A fresh copy each time, so the damage of one case does not reach the next.
        std::string s = image;
        c.damage(s);
        std::string path = dir / (std::string(c.name) + ".efi");
        test::write_file(path, s);
        char why[REASON_SIZE] = "";
        EXPECT_EQ(check_pe_image(path.c_str(), why, sizeof why), c.why[0] == '\0') << why;
        EXPECT_EQ(why, std::string(c.why));
    }
}

TEST(PeImage, SmallestStub)
{
    check_pe_cases(pe_stub());
}

TEST(PeImage, GrubsEfiProgram)
{
    // Needs both the tool and the platform files it builds from; first_of joins the two checks
    // into the one answer given to the skip.
    SKIP_UNLESS_READY(test::first_of(
        {test::need_program("grub-mkimage", "grub-common"),
         test::need_file("/usr/lib/grub/x86_64-efi/kernel.img", "grub-efi-amd64-bin")}));
    test::TempDir dir;
    int status = -1;
    std::string said = test::sh_output("grub-mkimage -O x86_64-efi -o '" + (dir / "grubx64.efi") +
                                           "' -p /EFI/tessa normal 2>&1",
                                       &status);
    // Fatal, since without the built program there would be nothing to read and every case below
    // would fail for the wrong reason.
    ASSERT_EQ(status, 0) << said;
    check_pe_cases(test::read_file(dir / "grubx64.efi"));
}

// --- BIOS boot code ------------------------------------------------------------

const char BOOT_IMG[] = "/usr/lib/grub/i386-pc/boot.img";
// Three messages with NULs between them, 80 bytes with the last NUL. Its user takes sizeof, as
// strlen would stop after the first message.
const char DOS_MESSAGES[] =
    "Invalid partition table\0Error loading operating system\0Missing operating system";

struct CodeCase {
    const char *name;
    // Cases that leave this false need no GRUB files and run on any machine.
    bool from_boot_img = false; // else 440 zero bytes
    // Runs after the buffer has been filled, so it alters either boot.img's code or the zeros.
    std::function<void(std::vector<unsigned char> &)> change = [](std::vector<unsigned char> &) {};
    BootCode want;
};

void PrintTo(const CodeCase &c, std::ostream *os)
{
    *os << c.name;
}

// Overwrites bytes in place and does not grow the buffer, so at + bytes.size() must not pass its
// end. The longest use writes 80 bytes at 0x163, that is 355, and ends at 435 of 440.
void write_at(std::vector<unsigned char> &code, std::size_t at, const std::string &bytes)
{
    std::copy(bytes.begin(), bytes.end(), code.begin() + static_cast<std::ptrdiff_t>(at));
}

class BiosBootCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(BiosBootCode, Classified)
{
    const CodeCase &c = GetParam();
    // Exactly 440 bytes on the heap: reading a byte past them fails under ASan.
    std::vector<unsigned char> code(BOOT_CODE_SIZE, 0);
    if (c.from_boot_img) {
        // Inside the branch, so a machine without boot.img skips only the cases built from it.
        SKIP_UNLESS_READY(test::need_file(BOOT_IMG, "grub-pc-bin"));
        std::string img = test::read_file(BOOT_IMG);
        // The copy that follows reads BOOT_CODE_SIZE bytes, so a shorter file has to stop the test
        // here.
        ASSERT_GE(img.size(), BOOT_CODE_SIZE);
        std::copy(img.begin(), img.begin() + BOOT_CODE_SIZE, code.begin());
    }
    c.change(code);
    // Only a pointer is passed, with no length, so the classifier relies on the caller for
    // BOOT_CODE_SIZE readable bytes.
    EXPECT_EQ(classify_boot_code(code.data()), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BiosBootCode,
    ::testing::Values(
        CodeCase{.name = "grub_boot_img", .from_boot_img = true, .want = BootCode::grub},
        // What grub-install changes: the disk's BPB, the sector of core.img,
        // the boot drive.
        CodeCase{.name = "grub_as_installed",
                 .from_boot_img = true,
                 .change =
                     [](std::vector<unsigned char> &code) {
                         // Fills bytes 3 to 0x59, as the end of the range is not included. The
                         // wanted result stays grub, so the classifier must not depend on these
                         // bytes.
                         std::fill(code.begin() + 3, code.begin() + 0x5a, 0xa5);
                         // Eight bytes, 0x5c to 0x63, written with an explicit length because all
                         // but the first are NUL. The next line changes the byte right after them.
                         write_at(code, 0x5c, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8));
                         code[0x64] = 0x80;
                     },
                 .want = BootCode::grub},
        CodeCase{.name = "boot_img_without_its_banner",
                 .from_boot_img = true,
                 .change =
                     [](std::vector<unsigned char> &code) {
                         // Turned into a string only to search it. "LILO " is as long as "GRUB ",
                         // so nothing else moves: the other messages stay, and the banner's
                         // absence alone must change the verdict.
                         std::string img(code.begin(), code.end());
                         write_at(code, img.find("GRUB "), "LILO ");
                     },
                 .want = BootCode::other},
        CodeCase{.name = "zeros", .want = BootCode::zeros},
        CodeCase{.name = "zeros_but_the_last_byte",
                 .change = [](std::vector<unsigned char> &code) { code[439] = 1; },
                 .want = BootCode::other},
        CodeCase{.name = "the_banner_alone",
                 .change =
                     [](std::vector<unsigned char> &code) {
                         // The reverse of the case above: the banner without the other messages
                         // must not be taken for GRUB either.
                         write_at(code, 0x180, std::string("GRUB \0", 6));
                     },
                 .want = BootCode::other},
        CodeCase{.name = "another_loader",
                 .change =
                     [](std::vector<unsigned char> &code) {
                         std::fill(code.begin(), code.end(), 0x90);
                         // Text that a boot sector could well hold, over a filler that is not
                         // zero, so neither zeros nor grub may be the answer.
                         write_at(code, 0x163, std::string(DOS_MESSAGES, sizeof DOS_MESSAGES));
                     },
                 .want = BootCode::other}),
    test::by_name);

// The strings the check looks for are those of the installed boot.img.
TEST(BiosBootCodeSignature, HeldByTheInstalledBootImg)
{
    SKIP_UNLESS_READY(test::need_file(BOOT_IMG, "grub-pc-bin"));
    // Cut to the part that the classifier is given, so a string further on in the file does not
    // count.
    std::string code = test::read_file(BOOT_IMG).substr(0, BOOT_CODE_SIZE);
    // Lengths are given so that the closing NUL is searched for as well; "Read" must end there and
    // not run on into a longer word. " Error" has none and may be followed by anything.
    for (const std::string &s :
         {std::string("GRUB \0", 6), std::string("Geom\0", 5), std::string("Hard Disk\0", 10),
          std::string("Read\0", 5), std::string(" Error")})
        EXPECT_NE(code.find(s), std::string::npos) << s;
}

// --- fstab -------------------------------------------------------------------

struct Mount {
    NameKind kind;
    // The whole first field with its tag; value is the part after the tag, or the same text again
    // if there is none.
    std::string source;
    std::string value;
    std::string point;
    std::string type;
    std::string options;
    bool swap = false;
    // Set in the swap entry, whose point is the word none. The point itself is still expected as
    // written.
    bool no_point = false;
    // Expected when a field was longer than its buffer. The entry is still reported, with the
    // shortened text.
    bool cut = false;
};

struct FstabCase {
    const char *name;
    std::string text = "";
    std::string fixture = "";
    int max = 16;
    std::vector<Mount> want = {};
};

void PrintTo(const FstabCase &c, std::ostream *os)
{
    *os << c.name;
}

class Fstab : public ::testing::TestWithParam<FstabCase> {};

// Parses one fstab and compares its entries in file order, including the flags that a case leaves
// at false.
TEST_P(Fstab, Entries)
{
    const FstabCase &c = GetParam();
    std::vector<FstabEntry> entries(c.max);
    File in = open_text(c.text, c.fixture);
    ASSERT_TRUE(in);
    int n = parse_fstab(in.get(), entries.data(), c.max);
    // Compared as int, so a negative result shows up as such. Fatal, because the loop uses n to
    // index c.want.
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    for (int i = 0; i < n; ++i) {
        const FstabEntry &e = entries[i];
        const Mount &w = c.want[i];
        SCOPED_TRACE("entry " + std::to_string(i) + " " + w.point.substr(0, 60));
        EXPECT_EQ(e.source.kind, w.kind);
        EXPECT_EQ(e.source.text, w.source);
        EXPECT_EQ(e.source.value, w.value);
        EXPECT_EQ(e.mount_point, w.point);
        EXPECT_EQ(e.type, w.type);
        EXPECT_EQ(e.options, w.options);
        EXPECT_EQ(e.swap, w.swap);
        EXPECT_EQ(e.no_mount_point, w.no_point);
        EXPECT_EQ(e.cut, w.cut);
    }
}

// Two entries share this source, as subvolumes of one file system do. Their values are taken with
// substr(5), which drops the five characters of "UUID=".
const std::string BTRFS = "UUID=3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11";
// What the fixture must give, ten entries in file order. Points are expected decoded, with a real
// blank, tab and backslash in them. /srv/export is a path but not under /dev, and is expected as
// other, not as device.
const std::vector<Mount> FSTAB = {
    {.kind = NameKind::uuid,
     .source = BTRFS,
     .value = BTRFS.substr(5),
     .point = "/",
     .type = "btrfs",
     .options = "rw,relatime,ssd,space_cache=v2,subvolid=256,subvol=/@"},
    {.kind = NameKind::uuid,
     .source = BTRFS,
     .value = BTRFS.substr(5),
     .point = "/home",
     .type = "btrfs",
     .options = "rw,relatime,ssd,space_cache=v2,subvolid=257,subvol=/@home"},
    {.kind = NameKind::uuid,
     .source = "UUID=7A1B-2C3D",
     .value = "7A1B-2C3D",
     .point = "/boot/efi",
     .type = "vfat",
     .options =
         "rw,relatime,fmask=0022,dmask=0022,codepage=437,iocharset=ascii,shortname=mixed,utf8,"
         "errors=remount-ro"},
    {.kind = NameKind::partuuid,
     .source = "PARTUUID=5e0f9a1c-03",
     .value = "5e0f9a1c-03",
     .point = "none",
     .type = "swap",
     .options = "defaults",
     .swap = true,
     .no_point = true},
    {.kind = NameKind::label,
     .source = "LABEL=Shared Data",
     .value = "Shared Data",
     .point = "/mnt/shared data",
     .type = "ext4",
     .options = "noauto,nofail,x-systemd.automount"},
    {.kind = NameKind::partlabel,
     .source = "PARTLABEL=scratch",
     .value = "scratch",
     .point = "/srv/tab\tand\\slash",
     .type = "xfs",
     .options = "defaults"},
    {.kind = NameKind::device,
     .source = "/dev/sdb1",
     .value = "/dev/sdb1",
     .point = "/mnt/usb",
     .type = "vfat",
     .options = "noauto,user"},
    {.kind = NameKind::other,
     .source = "/srv/export",
     .value = "/srv/export",
     .point = "/home/export",
     .type = "none",
     .options = "bind"},
    {.kind = NameKind::other,
     .source = "tmpfs",
     .value = "tmpfs",
     .point = "/tmp",
     .type = "tmpfs",
     .options = "defaults"},
    // "/dev/sdc2" alone, a line of one field, is skipped.
    {.kind = NameKind::other,
     .source = "proc",
     .value = "proc",
     .point = "/proc",
     .type = "proc",
     .options = "defaults"},
};

// In the escape case /mnt/\1234\9 becomes /mnt/S4\9: \123 is octal for S, the 4 is ordinary text,
// and \9 is no escape. \41b has too few digits and stays, and so does \000, which would end the
// string early. Options are expected as written, with \040 left alone. Quotes around a tag's value
// vanish from both source and value. The long-line case also ends without a newline, so the last
// line must be read without one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fstab,
    ::testing::Values(
        FstabCase{.name = "genfstab_and_hand_edits", .fixture = "fstab", .want = FSTAB},
        FstabCase{.name = "stores_no_more_than_max",
                  .fixture = "fstab",
                  .max = 2,
                  .want = {FSTAB[0], FSTAB[1]}},
        FstabCase{.name = "escapes_need_three_octal_digits",
                  .text = "LABEL=a\\41b /mnt/\\1234\\9 ext4 \\040\n"
                          "none /none\\000 tmpfs rw\n",
                  .want = {{.kind = NameKind::label,
                            .source = "LABEL=a\\41b",
                            .value = "a\\41b",
                            .point = "/mnt/S4\\9",
                            .type = "ext4",
                            .options = "\\040"},
                           {.kind = NameKind::none,
                            .source = "none",
                            .value = "none",
                            .point = "/none\\000",
                            .type = "tmpfs",
                            .options = "rw"}}},
        FstabCase{.name = "quoted_tag",
                  .text = "UUID=\"6f2c1d0e\" / ext4 rw 0 1\n",
                  .want = {{.kind = NameKind::uuid,
                            .source = "UUID=6f2c1d0e",
                            .value = "6f2c1d0e",
                            .point = "/",
                            .type = "ext4",
                            .options = "rw"}}},
        FstabCase{.name = "a_long_line_is_cut_and_the_next_read",
                  .text = "/dev/sda2 / ext4 " + std::string(6000, 'o') +
                          " 0 1\ntmpfs /tmp tmpfs rw",
                  .want = {{.kind = NameKind::device,
                            .source = "/dev/sda2",
                            .value = "/dev/sda2",
                            .point = "/",
                            .type = "ext4",
                            .options = std::string(FSTAB_OPTIONS_SIZE - 1, 'o'),
                            .cut = true},
                           {.kind = NameKind::other,
                            .source = "tmpfs",
                            .value = "tmpfs",
                            .point = "/tmp",
                            .type = "tmpfs",
                            .options = "rw"}}},
        FstabCase{.name = "a_mount_point_longer_than_a_path_is_cut",
                  .text = "/dev/sda3 /" + std::string(2000, 'p') + " ext4 rw\n",
                  .want = {{.kind = NameKind::device,
                            .source = "/dev/sda3",
                            .value = "/dev/sda3",
                            .point = "/" + std::string(TARGET_PATH_SIZE - 2, 'p'),
                            .type = "ext4",
                            .options = "rw",
                            .cut = true}}},
        FstabCase{.name = "comments_and_blanks_only", .text = "# /\n\n   \t\n  # x y z\n"}),
    test::by_name);

} // namespace
