// Limine's config in both syntaxes, read from text: the entries as Limine
// shows them, macros, and lines no installer writes (too long, NUL bytes,
// a flood of entries or modules); and the paths its entries name.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "repair/loaders/limine_config.h"
#include "tests/support/support.h"

namespace {

// A stream over text for the parser.
class TextFile {
  public:
    // The text is copied, since the callers' strings need not outlive the stream and the stream
    // reads straight from this copy's buffer.
    explicit TextFile(const std::string &text) : text_(text)
    {
        // fmemopen may refuse a size of zero, so empty text gets an empty temporary file instead.
        // Passing the size rather than relying on a terminator keeps NUL bytes inside the text
        // part of the stream.
        fp_ = text_.empty() ? std::tmpfile() : fmemopen(text_.data(), text_.size(), "r");
    }
    // The body runs before the members are destroyed, so the stream is closed while the buffer it
    // reads from still exists.
    ~TextFile()
    {
        // Either way of opening can fail and leave null here, and fclose must not be given a null
        // pointer.
        if (fp_)
            std::fclose(fp_);
    }
    // A copy would close the same stream a second time, and its stream would still read from the
    // first object's buffer.
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;
    // Lent, not handed over: the destructor closes it. Null when opening failed, so the tests
    // assert on it before they parse.
    std::FILE *fp() const { return fp_; }

  private:
    // Must stay unchanged for as long as the stream is open, because fmemopen keeps a pointer into
    // it and makes no copy.
    std::string text_;
    std::FILE *fp_ = nullptr;
};

// The words are for the expected rows, not the spelling found in the config: an entry written with
// "bios" shows as "chainload", and one with "multiboot2" as "multiboot".
const char *protocol_word(LimineProtocol p)
{
    // With no default label, a compiler that warns about unhandled enumerators will point here
    // when a protocol is added.
    switch (p) {
    case LimineProtocol::none:
        return "none";
    case LimineProtocol::linux_kernel:
        return "linux";
    case LimineProtocol::efi:
        return "efi";
    case LimineProtocol::chainload:
        return "chainload";
    case LimineProtocol::limine:
        return "limine";
    case LimineProtocol::multiboot:
        return "multiboot";
    case LimineProtocol::other:
        return "other";
    }
    // Reached only by a value outside the cases above. It gives the row something to print instead
    // of running off the end of the function.
    return "?";
}

// One line an entry, so that a table row reads as the config does.
std::vector<std::string> shown_entries(const LimineConfig &c)
{
    std::vector<std::string> out;
    for (int i = 0; i < c.count; ++i) {
        const LimineEntry &e = c.entries[i];
        // The depth becomes that many slashes, so a top-level entry has depth 1. An expanded
        // directory at depth 1 titled "Other" starts as "/+Other", whichever of the two syntaxes
        // it was read from.
        std::string s =
            std::string(static_cast<std::size_t>(e.depth), '/') + (e.expanded ? "+" : "") + e.title;
        // From here the parts come in a fixed order, whatever the order of the keys. The fallback
        // entry in CACHYOS gives its command line before its module, yet its row shows the module
        // first.
        if (e.directory)
            s += " (directory)";
        // An entry that named no protocol gets no bracket at all, which keeps it apart from
        // "[other]", a protocol that was named but not recognised.
        if (e.protocol != LimineProtocol::none)
            s += std::string(" [") + protocol_word(e.protocol) + "]";
        // A missing path and an empty one look alike in a row.
        if (e.path[0])
            s += std::string(" path=") + e.path;
        for (int m = 0; m < e.module_count; ++m)
            s += std::string(" module=") + e.modules[m];
        // A key with an empty value shows nothing, as if it were absent: that is why "cmdline:"
        // leaves no trace in the odd_lines row.
        if (e.cmdline[0])
            s += std::string(" cmdline=") + e.cmdline;
        // This is the entry's own flag, for a title, command line or module list that did not fit.
        // The config has a separate one, compared on its own in the test.
        if (e.cut)
            s += " (cut)";
        out.push_back(s);
    }
    return out;
}

// One row of the table. The defaults describe a clean UEFI config, so a row states only what
// differs. Designated initialisers must follow the order of these members, so moving a member
// means reordering the rows.
struct ConfigCase {
    // Also the row's name in the test list. GoogleTest accepts only letters, digits and
    // underscores there, and no name twice within a suite.
    const char *name;
    LimineSyntax syntax;
    std::string text;
    std::vector<std::string> entries;
    // Passed to the parser, where it decides what ${FW_TYPE} becomes: "UEFI" when true, "BIOS"
    // when false.
    bool uefi = true;
    // Entries found after the table was full. With MAX_LIMINE_ENTRIES + 5 in the text, this is 5
    // and the first MAX_LIMINE_ENTRIES are kept.
    int dropped = 0;
    // Expected when a line looks like the syntax that was not asked for. It can go along with
    // entries that were read properly, as in odd_lines, where ": lost" sets it.
    bool other_syntax = false;
    bool undefined_macro = false;
    // For a line longer than the line buffer. A title or a module list that is too long marks only
    // its entry, so those rows leave this false.
    bool cut = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConfigCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os)
{
    *os << c.name;
}

class LimineConfigParse : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(LimineConfigParse, ReadsTheEntriesAsLimineShowsThem)
{
    const ConfigCase &c = GetParam();
    TextFile in(c.text);
    // Stops the test here, since the parser would otherwise be handed a null stream.
    ASSERT_NE(in.fp(), nullptr);
    auto got = std::make_unique<LimineConfig>();
    parse_limine_config(in.fp(), c.syntax, c.uefi, got.get());
    // The whole list is compared, so an extra, missing or misplaced entry fails as well as a wrong
    // field. The checks are EXPECTs, so a mismatch here still lets the flags below be reported.
    EXPECT_EQ(test::shown(shown_entries(*got)), test::shown(c.entries));
    EXPECT_EQ(got->dropped, c.dropped);
    EXPECT_EQ(got->other_syntax, c.other_syntax);
    EXPECT_EQ(got->undefined_macro, c.undefined_macro);
    EXPECT_EQ(got->cut, c.cut);
}

// Strings at namespace scope are built from top to bottom within one source file, so this must
// stay above the constants that are joined from it.
const std::string UUID = "5f3a1c2e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";

// As the distributions' entry tools write it: a directory per kernel.
const std::string CACHYOS = "timeout: 5\n"
                            "default_entry: 2\n"
                            "interface_branding: CachyOS Limine\n"
                            "${ROOT}=root=UUID=" +
                            UUID +
                            " rw rootflags=subvol=/@\n"
                            "\n"
                            "/+CachyOS\n"
                            "    comment: linux-cachyos\n"
                            "//linux-cachyos\n"
                            "    protocol: linux\n"
                            "    kernel_path: boot():/vmlinuz-linux-cachyos\n"
                            "    module_path: boot():/amd-ucode.img\n"
                            "    module_path: boot():/initramfs-linux-cachyos.img\n"
                            "    cmdline: ${ROOT} quiet splash\n"
                            "//linux-cachyos (fallback)\n"
                            "    protocol: linux\n"
                            "    path: boot():/vmlinuz-linux-cachyos\n"
                            "    kernel_cmdline: ${ROOT}\n"
                            "    module_path: boot():/initramfs-linux-cachyos-fallback.img\n"
                            "# /Not an entry\n"
                            "/Windows\n"
                            "    protocol: efi\n"
                            "    path: boot():/EFI/Microsoft/Boot/bootmgfw.efi\n"
                            "/Arch Linux (UKI)\n"
                            "\tprotocol: efi_chainload\n"
                            "\timage_path: guid(" +
                            UUID + "):/EFI/Linux/arch-linux.efi\n";

// What ${ROOT} stands for in CACHYOS. The two must be changed together, or the first two kernel
// rows stop matching.
const std::string ROOT_ARGS = "root=UUID=" + UUID + " rw rootflags=subvol=/@";

// Writes n complete entries numbered from 0, three lines each, so that every title is different
// and a dropped or swapped entry can be told from its neighbours.
std::string entries(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "/Entry " + std::to_string(i) + "\nprotocol: linux\npath: boot():/vmlinuz\n";
    return s;
}

// The rows that entries(n) should produce; the two must keep the same title, protocol and path.
// The flood case calls this with the table's limit and entries() with five more, so it expects the
// earliest entries to survive.
std::vector<std::string> shown_flood(int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("/Entry " + std::to_string(i) + " [linux] path=boot():/vmlinuz");
    return out;
}

// The macro row, traced: ${A} is x, then its second definition makes it xx, so ${B} is xx-xx.
// ${NONE} is undefined, so it vanishes and raises the flag, while the unclosed one stays as
// written. Texts that are too long are expected at their buffer's size less one, which leaves room
// for the terminator. In the overlong line, "/Not an entry" sits beyond the buffer and must not
// appear, yet "/B" on the next line must.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimineConfigParse,
    ::testing::Values(
        ConfigCase{.name = "distribution_entries",
                   .syntax = LimineSyntax::current,
                   .text = CACHYOS,
                   .entries = {"/+CachyOS (directory)",
                               "//linux-cachyos [linux] path=boot():/vmlinuz-linux-cachyos "
                               "module=boot():/amd-ucode.img "
                               "module=boot():/initramfs-linux-cachyos.img cmdline=" +
                                   ROOT_ARGS + " quiet splash",
                               "//linux-cachyos (fallback) [linux] "
                               "path=boot():/vmlinuz-linux-cachyos "
                               "module=boot():/initramfs-linux-cachyos-fallback.img cmdline=" +
                                   ROOT_ARGS,
                               "/Windows [efi] path=boot():/EFI/Microsoft/Boot/bootmgfw.efi",
                               "/Arch Linux (UKI) [efi] path=guid(" + UUID +
                                   "):/EFI/Linux/arch-linux.efi"}},
        ConfigCase{.name = "old_syntax",
                   .syntax = LimineSyntax::legacy,
                   .text = "TIMEOUT=3\n${ROOT}=root=UUID=" + UUID +
                           "\n:Arch Linux\n    PROTOCOL=linux\n    "
                           "KERNEL_PATH=boot:///vmlinuz-linux\n    "
                           "MODULE_PATH=boot:///initramfs-linux.img\n    CMDLINE=${ROOT} rw\n"
                           ":+Other\n::Chainload\n    PROTOCOL=efi_chainload\n    "
                           "IMAGE_PATH=boot():/EFI/x.efi\n::Sub with kernel_cmdline\n"
                           "    protocol=linux\n    kernel_cmdline=quiet\n",
                   .entries = {"/Arch Linux [linux] path=boot:///vmlinuz-linux "
                               "module=boot:///initramfs-linux.img cmdline=root=UUID=" +
                                   UUID + " rw",
                               "/+Other (directory)", "//Chainload [efi] path=boot():/EFI/x.efi",
                               "//Sub with kernel_cmdline [linux] cmdline=quiet"}},
        // The other syntax's lines are Limine's no more than garbage is.
        ConfigCase{.name = "old_syntax_in_limine_conf",
                   .syntax = LimineSyntax::current,
                   .text = ":Arch Linux\n    PROTOCOL=linux\n    KERNEL_PATH=boot:///vmlinuz\n",
                   .entries = {},
                   .other_syntax = true},
        ConfigCase{.name = "new_syntax_in_limine_cfg",
                   .syntax = LimineSyntax::legacy,
                   .text = "/Arch Linux\n    protocol: linux\n    path: boot():/vmlinuz\n",
                   .entries = {},
                   .other_syntax = true},
        ConfigCase{.name = "keys_in_any_case_and_repeated",
                   .syntax = LimineSyntax::current,
                   .text = "/A\nPROTOCOL: Linux\nPath: boot():/old\npath:boot():/new\n"
                           "CMDLINE:   a   b  \ncmdline: c\n",
                   .entries = {"/A [linux] path=boot():/new cmdline=c"}},
        // Windows' line breaks, a value holding the separator, a key with
        // no value, a line with no key (which is the old syntax's title).
        ConfigCase{.name = "odd_lines",
                   .syntax = LimineSyntax::current,
                   .text = "/A\r\nprotocol: linux\r\npath: boot():/a:b\r\ncmdline:\r\n"
                           ": lost\r\njust words\r\n",
                   .entries = {"/A [linux] path=boot():/a:b"},
                   .other_syntax = true},
        ConfigCase{.name = "builtin_macros",
                   .syntax = LimineSyntax::current,
                   .text = "/${FW_TYPE} ${ARCH}\nprotocol: efi\npath: boot():/${ARCH}.efi\n",
                   .entries = {"/UEFI x86-64 [efi] path=boot():/x86-64.efi"}},
        ConfigCase{.name = "builtin_macros_on_bios",
                   .syntax = LimineSyntax::current,
                   .text = "/${FW_TYPE}\n",
                   .entries = {"/BIOS"},
                   .uefi = false},
        // A macro naming itself grows once, never again.
        ConfigCase{.name = "macros_expand_once",
                   .syntax = LimineSyntax::current,
                   .text = "${A}=x\n${A}=${A}${A}\n${B}=${A}-${A}\n/E\ncmdline: ${B} ${NONE}end "
                           "${unclosed\n",
                   .entries = {"/E cmdline=xx-xx end ${unclosed"},
                   .undefined_macro = true},
        ConfigCase{.name = "keys_before_any_entry_go_nowhere",
                   .syntax = LimineSyntax::current,
                   .text = "protocol: linux\npath: boot():/vmlinuz\n",
                   .entries = {}},
        ConfigCase{
            .name = "empty_file", .syntax = LimineSyntax::current, .text = "", .entries = {}},
        ConfigCase{.name = "too_many_modules",
                   .syntax = LimineSyntax::current,
                   .text = "/A\nprotocol: linux\nmodule_path: 1\nmodule_path: 2\nmodule_path: 3\n"
                           "module_path: 4\nmodule_path: 5\n",
                   .entries = {"/A [linux] module=1 module=2 module=3 module=4 (cut)"}},
        ConfigCase{.name = "flood_of_entries",
                   .syntax = LimineSyntax::current,
                   .text = entries(MAX_LIMINE_ENTRIES + 5),
                   .entries = shown_flood(MAX_LIMINE_ENTRIES),
                   .dropped = 5},
        ConfigCase{.name = "title_too_long",
                   .syntax = LimineSyntax::current,
                   .text = "/" + std::string(500, 'T') + "\nprotocol: limine\n",
                   .entries = {"/" + std::string(LIMINE_TITLE_SIZE - 1, 'T') + " [limine] (cut)"}},
        ConfigCase{.name = "deep_entry_is_held_at_the_deepest",
                   .syntax = LimineSyntax::current,
                   .text = std::string(300, '/') + "Deep\n",
                   .entries = {std::string(MAX_LIMINE_DEPTH, '/') + "Deep"}},
        // A line longer than any buffer: the part that fits is read, the
        // rest of the line never becomes a line of its own.
        ConfigCase{.name = "line_longer_than_the_buffer",
                   .syntax = LimineSyntax::current,
                   .text = "/A\nprotocol: linux\ncmdline: " +
                           std::string(LIMINE_LINE_SIZE * 2, 'x') + "/Not an entry\n/B\n",
                   .entries = {"/A [linux] cmdline=" + std::string(LIMINE_CMDLINE_SIZE - 1, 'x') +
                                   " (cut)",
                               "/B"},
                   .cut = true},
        ConfigCase{.name = "nul_bytes_are_passed_over",
                   .syntax = LimineSyntax::current,
                   .text = "/A\nproto" + std::string(1, '\0') + "col: efi\npath: boot():/a" +
                           std::string(1, '\0') + ".efi\n",
                   .entries = {"/A [efi] path=boot():/a.efi"}},
        ConfigCase{.name = "unknown_protocol",
                   .syntax = LimineSyntax::current,
                   .text = "/A\nprotocol: multiboot2\n/B\nprotocol: bios\n/C\nprotocol: lunix\n",
                   .entries = {"/A [multiboot]", "/B [chainload]", "/C [other]"}}),
    test::by_name);

// Whatever the bytes, the parser stays in its buffers; ASan and UBSan
// watch this under the unit label.
TEST(LimineConfigParse, SurvivesRandomBytes)
{
    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a
    // failing round can be repeated.
    std::mt19937 random(20240801);
    // One object serves all 600 parses, so each starts with whatever the one before left in it,
    // and the limits below must hold even so.
    auto got = std::make_unique<LimineConfig>();
    // Made mostly of characters that mean something to the parser: title marks, separators, macro
    // braces, line breaks. Evenly random bytes would seldom put "${" or a title at the start of a
    // line.
    const std::string alphabet = "/:${}=#+\n\r\t ab()";
    for (int round = 0; round < 300; ++round) {
        // Lengths run from 0 to 19999; a length of 0 takes TextFile's temporary-file branch.
        std::string text(static_cast<std::size_t>(random() % 20000), '\0');
        // Odd rounds use any byte, NUL and those above 127 included; even rounds draw only from
        // the alphabet.
        for (char &ch : text)
            ch = round % 2 ? static_cast<char>(random())
                           : alphabet[static_cast<std::size_t>(random()) % alphabet.size()];
        for (LimineSyntax syntax : {LimineSyntax::current, LimineSyntax::legacy}) {
            // Opened anew for each syntax, because the first parse has already read its stream
            // towards the end.
            TextFile in(text);
            ASSERT_NE(in.fp(), nullptr);
            parse_limine_config(in.fp(), syntax, true, got.get());
            // Checked before the loop, which trusts the count to index the entries. An ASSERT is
            // needed so that a bad count ends the test instead of reading past the table.
            ASSERT_LE(got->count, MAX_LIMINE_ENTRIES);
            for (int i = 0; i < got->count; ++i) {
                // Only the limits are checked, since random text has no expected entries to
                // compare with.
                ASSERT_LE(got->entries[i].module_count, MAX_LIMINE_MODULES);
                ASSERT_LE(got->entries[i].depth, MAX_LIMINE_DEPTH);
            }
        }
    }
}

// --- paths -------------------------------------------------------------------------

struct UriCase {
    const char *name;
    std::string text;
    // When false, the row needs only a reason in why: the test returns before it looks at the
    // split fields.
    bool ok;
    // Rows for boot leave this out, so a row for any other resource must name it.
    LimineResource resource = LimineResource::boot;
    std::string argument = {};
    std::string path = {};
    std::string hash = {};
    // Set by a leading "$", which is not part of the resource name or the path.
    bool compressed = false;
    // Compared for successes too, where it must be empty. The wording is matched exactly, so
    // changing a message in the parser means changing its row.
    std::string why = {};
};

void PrintTo(const UriCase &c, std::ostream *os)
{
    *os << c.name;
}

class LimineUriParse : public ::testing::TestWithParam<UriCase> {};

TEST_P(LimineUriParse, SplitsResourceArgumentAndPath)
{
    const UriCase &c = GetParam();
    LimineUri got;
    // Starts empty, so a parse that succeeds without writing a reason compares equal to the
    // default.
    char why[96] = "";
    // An ASSERT, because after a wrong outcome the fields of got would say nothing useful; the
    // reason is printed to show why a path was refused.
    ASSERT_EQ(parse_limine_uri(c.text.c_str(), &got, why, sizeof why), c.ok) << why;
    EXPECT_EQ(std::string(why), c.why);
    // Nothing is expected of got after a refusal, so its fields are left unread.
    if (!c.ok)
        return;
    EXPECT_EQ(got.resource, c.resource);
    EXPECT_EQ(std::string(got.argument), c.argument);
    EXPECT_EQ(std::string(got.path), c.path);
    EXPECT_EQ(std::string(got.hash), c.hash);
    EXPECT_EQ(got.compressed, c.compressed);
}

// 128 hexadecimal digits, letters and numerals both, the length that counts as a whole hash. The
// "#12" in hash_sign_in_a_name falls short of it and stays in the path.
const std::string HASH = std::string(64, 'a') + std::string(64, '7');

INSTANTIATE_TEST_SUITE_P(
    Cases, LimineUriParse,
    ::testing::Values(
        UriCase{
            .name = "boot", .text = "boot():/vmlinuz-linux", .ok = true, .path = "/vmlinuz-linux"},
        UriCase{.name = "boot_numbered",
                .text = "boot(2):/EFI/Linux/a.efi",
                .ok = true,
                .argument = "2",
                .path = "/EFI/Linux/a.efi"},
        UriCase{.name = "guid",
                .text = "guid(" + UUID + "):/boot/vmlinuz",
                .ok = true,
                .resource = LimineResource::guid,
                .argument = UUID,
                .path = "/boot/vmlinuz"},
        UriCase{.name = "uuid_is_guid",
                .text = "uuid(" + UUID + "):/x",
                .ok = true,
                .resource = LimineResource::guid,
                .argument = UUID,
                .path = "/x"},
        UriCase{.name = "fslabel_with_blanks",
                .text = "fslabel(EFI SYSTEM):/limine.conf",
                .ok = true,
                .resource = LimineResource::fslabel,
                .argument = "EFI SYSTEM",
                .path = "/limine.conf"},
        UriCase{.name = "hdd",
                .text = "hdd(1:2):/vmlinuz",
                .ok = true,
                .resource = LimineResource::hdd,
                .argument = "1:2",
                .path = "/vmlinuz"},
        UriCase{.name = "tftp",
                .text = "tftp(192.168.0.1):/vmlinuz",
                .ok = true,
                .resource = LimineResource::tftp,
                .argument = "192.168.0.1",
                .path = "/vmlinuz"},
        UriCase{.name = "older_spelling",
                .text = "boot:///vmlinuz-linux",
                .ok = true,
                .path = "/vmlinuz-linux"},
        UriCase{.name = "older_spelling_with_argument",
                .text = "guid://" + UUID + "/boot/vmlinuz",
                .ok = true,
                .resource = LimineResource::guid,
                .argument = UUID,
                .path = "/boot/vmlinuz"},
        UriCase{.name = "bare_path",
                .text = "/vmlinuz",
                .ok = true,
                .resource = LimineResource::bare,
                .path = "/vmlinuz"},
        UriCase{.name = "without_slash_after_colon",
                .text = "boot():vmlinuz",
                .ok = true,
                .path = "/vmlinuz"},
        UriCase{.name = "hash",
                .text = "boot():/vmlinuz#" + HASH,
                .ok = true,
                .path = "/vmlinuz",
                .hash = HASH},
        // Only a whole hash is one; FAT names may hold a "#".
        UriCase{.name = "hash_sign_in_a_name",
                .text = "boot():/a#b/c#12",
                .ok = true,
                .path = "/a#b/c#12"},
        UriCase{.name = "compressed",
                .text = "$boot():/initramfs.gz",
                .ok = true,
                .path = "/initramfs.gz",
                .compressed = true},
        UriCase{.name = "unknown_resource",
                .text = "nfs(server):/x",
                .ok = false,
                .why = "names an unknown resource"},
        UriCase{
            .name = "unclosed", .text = "boot(:/x", .ok = false, .why = "is no path Limine reads"},
        UriCase{
            .name = "relative", .text = "vmlinuz", .ok = false, .why = "is no path Limine reads"},
        UriCase{.name = "empty", .text = "", .ok = false, .why = "is empty"},
        UriCase{.name = "no_file", .text = "boot():/", .ok = false, .why = "names no file"},
        UriCase{.name = "argument_too_long",
                .text = "fslabel(" + std::string(400, 'L') + "):/x",
                .ok = false,
                .why = "is too long"},
        UriCase{.name = "path_too_long",
                .text = "boot():/" + std::string(400, 'p'),
                .ok = false,
                .why = "is too long"}),
    test::by_name);

struct NormalCase {
    const char *name;
    const char *path;
    // Null also serves as the expected outcome: the test wants success exactly when this is set.
    const char *normal; // nullptr: refused
};

class LiminePathNormal : public ::testing::TestWithParam<NormalCase> {};

TEST_P(LiminePathNormal, NeverClimbsAboveThePartition)
{
    const NormalCase &c = GetParam();
    // Small on purpose of the too_long row, whose path does not fit in 63 characters and a
    // terminator. It must be refused, not shortened, since a shortened path would name another
    // file.
    char out[64];
    bool ok = normalize_limine_path(c.path, out, sizeof out);
    ASSERT_EQ(ok, c.normal != nullptr) << out;
    if (ok) {
        EXPECT_STREQ(out, c.normal);
    }
}

// Climbing is judged step by step. In "/a/b/../c" the ".." removes b and leaves "/a/c". In
// "/a/../../etc" the first ".." returns to the root and the second has nothing left to remove, so
// the path is refused and not held at the root. Ending exactly at the root is allowed and gives
// "/", never an empty string.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiminePathNormal,
    ::testing::Values(NormalCase{"plain", "/EFI/limine/limine.conf", "/EFI/limine/limine.conf"},
                      NormalCase{"dots_and_slashes", "//a/./b//", "/a/b"},
                      NormalCase{"dot_dot_inside", "/a/b/../c", "/a/c"},
                      NormalCase{"back_to_the_root", "/a/..", "/"},
                      NormalCase{"above_the_root", "/../etc/shadow", nullptr},
                      NormalCase{"above_after_a_name", "/a/../../etc", nullptr},
                      NormalCase{"too_long",
                                 "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                 nullptr}),
    test::by_name);

// Calls the lookup directly, without a config around it, so a wrong name shows up here apart from
// any fault in reading lines.
TEST(LimineProtocolName, AnyCaseAndTheOlderNames)
{
    EXPECT_EQ(limine_protocol("LINUX"), LimineProtocol::linux_kernel);
    EXPECT_EQ(limine_protocol("efi_chainload"), LimineProtocol::efi);
    EXPECT_EQ(limine_protocol("EFI"), LimineProtocol::efi);
    EXPECT_EQ(limine_protocol("bios_chainload"), LimineProtocol::chainload);
    // An empty name counts as no protocol, not as an unknown one.
    EXPECT_EQ(limine_protocol(""), LimineProtocol::none);
    // The whole word has to match: starting with "linux" is not enough.
    EXPECT_EQ(limine_protocol("linux2"), LimineProtocol::other);
}

} // namespace
