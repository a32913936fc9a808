// Unified kernel images put together as mkinitcpio does without ukify:
// objcopy adds the sections to systemd-boot-efi's stub, each at the next
// section alignment after the stub's own. Around a real kernel they are
// checked whole, with parts missing or broken, and with headers damaged
// by hand and at random.
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "repair/verify/uki.h"
#include "tests/support/support.h"

namespace {

// Builds a kernel image for each case with objcopy, optionally damages its bytes, and compares all
// that check_uki reports: the overall finding, the finding of each part and the exact text. The
// Uki fixture makes the input files once for a whole suite and keeps them in a shared directory;
// if something needed is missing it leaves a reason in skip_, which a test must look at before it
// touches that directory. Small readers and writers of PE headers let a case aim its damage at one
// field. A last test edits headers at random.
const char STUB[] = "/usr/lib/systemd/boot/efi/linuxx64.efi.stub";
// The identity values appear twice, in the command lines the fixture writes and in chosen_root, so
// that the passing cases match.
const char ROOT_UUID[] = "5c0a7e55-1d2b-4c3e-9f40-6a7b8c9d0e1f";
const char ROOT_PARTUUID[] = "0f9e8d7c-6b5a-4938-a7b6-c5d4e3f2a1b0";
const char ROOT_DEVICE[] = "/dev/vdb2";

// A kernel of this machine, or of the end-to-end tests' cache.
std::string real_kernel()
{
    // The patterns are tried in order and the first match of the first one that has any is taken.
    // An empty result makes the suite skip.
    for (const char *pattern :
         {"/boot/vmlinuz-*", "/var/cache/loadmend-tests/boot-kernel/*/vmlinuz",
          "/var/cache/loadmend-tests/kernel/*/vmlinuz"}) {
        glob_t g;
        bool found = glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
        // Copied out before globfree, which releases the strings g points to.
        std::string path = found ? g.gl_pathv[0] : "";
        globfree(&g);
        if (found)
            return path;
    }
    return "";
}

// Sections after the stub's own, as mkinitcpio lays them out: $sections
// holds NAME=FILE pairs in order.
const char MAKE_UKI[] = R"sh(set -e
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

struct Parts {
    // Same names as the fields of UkiCheck they are compared with. The order matters, since
    // ALL_PASS, IMAGE_FAILED and only_the_stub fill them by position.
    Finding image, kernel, initrd, command_line, os_release;
};

constexpr Parts ALL_PASS = {Finding::passed, Finding::passed, Finding::passed, Finding::passed,
                            Finding::passed};

// Works on a copy, so ALL_PASS stays as it is. with(ALL_PASS, &Parts::initrd, FAILED) means that
// everything passes but the initrd.
Parts with(Parts p, Finding Parts::*part, Finding f)
{
    p.*part = f;
    return p;
}

// The defaults describe a UKI that passes, so a case states only what it changes.
struct UkiCase {
    const char *name;
    // Section=file of the fixture, in order.
    std::vector<std::pair<const char *, const char *>> sections = {
        {".osrel", "osrel"}, {".cmdline", "cmdline"}, {".linux", "vmlinuz"}, {".initrd", "initrd"}};
    // Gets the bytes of the finished file and may edit, cut or clear them; null leaves the file as
    // objcopy wrote it.
    std::function<void(std::string &)> damage = nullptr;
    const char *target = "target"; // with modules for the kernel
    const char *subvolume = "";
    Finding finding = Finding::passed;
    Parts parts = ALL_PASS;
    const char *problem = ""; // {version} stands for the kernel's
    // Kept apart from problem: a doubt about the root fills this one and leaves problem empty.
    const char *unconfirmed = "";
};

void PrintTo(const UkiCase &c, std::ostream *os)
{
    *os << c.name;
}

// Reads from the highest byte down: 00 02 00 00 gives 0x200. The cast to unsigned char keeps bytes
// from 0x80 up from being sign-extended into the result. The caller must make sure that four bytes
// exist at the offset.
std::uint32_t get_le32(const std::string &s, std::size_t at)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Writes only the lowest bytes of v, lowest first, and leaves what follows alone: 0xaa64 with
// bytes = 2 becomes 64 aa. The range must already lie inside s.
void put_le(std::string &s, std::size_t at, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}

// The 32-bit field at 0x3c of the MZ header holds the file offset of the PE signature.
std::size_t pe_header(const std::string &s)
{
    return get_le32(s, 0x3c);
}

// Where the section table entry of name lies in the image.
std::size_t section_entry(const std::string &s, const char *name)
{
    std::size_t pe = pe_header(s);
    // Counted from the signature, the 16-bit number of sections is at 6 and the size of the
    // optional header at 20. Both are put together by hand from two bytes, low one first.
    std::size_t count = static_cast<unsigned char>(s[pe + 6]) |
                        static_cast<std::size_t>(static_cast<unsigned char>(s[pe + 7])) << 8;
    std::size_t optional = static_cast<unsigned char>(s[pe + 20]) |
                           static_cast<std::size_t>(static_cast<unsigned char>(s[pe + 21])) << 8;
    // The signature takes 4 bytes and the file header 20, hence 24; the table follows the optional
    // header. In an entry of 40 bytes the cases use the size in memory at 8, the size in the file
    // at 16 and the file offset at 20.
    std::size_t table = pe + 24 + optional;
    // A section name has 8 bytes and no closing null when it fills them, as .cmdline does, so the
    // comparison must stop at 8. Shorter names are matched up to their null.
    for (std::size_t i = 0; i < count; ++i)
        if (std::strncmp(s.data() + table + 40 * i, name, 8) == 0)
            return table + 40 * i;
    // Marks the test as failed but does not stop it: the caller goes on with offset 0.
    ADD_FAILURE() << "no section " << name;
    return 0;
}

class Uki : public ::testing::TestWithParam<UkiCase> {
  protected:
    // gtest treats each INSTANTIATE_TEST_SUITE_P below as a suite of its own, so this runs again
    // for each of them and has to set all the static members anew. kernel_ comes first because the
    // last skip reason depends on it.
    static void SetUpTestSuite()
    {
        kernel_ = real_kernel();
        skip_ = test::first_of(
            {test::need_program("objcopy", "binutils"), test::need_program("objdump", "binutils"),
             test::need_file(STUB, "systemd-boot-efi"), test::need_program("cpio", "cpio"),
             test::need_program("zstd", "zstd"), test::need_program("lz4", "lz4"),
             kernel_.empty() ? "no kernel in /boot or /var/cache/loadmend-tests" : ""});
        // Leaves dir_ null, so no test may use it without checking skip_ first.
        if (!skip_.empty())
            return;
        dir_ = std::make_unique<test::TempDir>();
        const test::TempDir &d = *dir_;
        char why[REASON_SIZE];
        if (!read_kernel_version(kernel_.c_str(), version_, sizeof version_, why, sizeof why)) {
            skip_ = kernel_ + " " + why;
            return;
        }
        std::string v = version_;
        // "target" has a module directory named after the kernel's own version, with an empty
        // modules.dep; "bare" has the modules directory but nothing in it. The pair separates the
        // passing cases from no_modules_for_the_kernel.
        test::mkdirs(d / ("target/usr/lib/modules/" + v));
        test::write_file(d / ("target/usr/lib/modules/" + v + "/modules.dep"), "");
        test::mkdirs(d / "bare/usr/lib/modules");
        std::string whole_kernel = test::read_file(kernel_);
        test::write_file(d / "vmlinuz", whole_kernel);
        // The first half keeps the boot header, so the kernel is recognised and found too short
        // rather than taken for something else.
        test::write_file(d / "vmlinuz-cut", whole_kernel.substr(0, whole_kernel.size() / 2));
        test::write_file(d / "osrel", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n");
        test::write_file(d / "uname", v + "\n");
        std::string root = std::string("root=UUID=") + ROOT_UUID;
        test::write_file(d / "cmdline", root + " rw loglevel=3 quiet\n");
        test::write_file(d / "cmdline-partuuid", std::string("root=PARTUUID=") + ROOT_PARTUUID);
        test::write_file(d / "cmdline-by-uuid",
                         std::string("root=/dev/disk/by-uuid/") + ROOT_UUID + " rw");
        test::write_file(d / "cmdline-subvol", root + " rootflags=subvol=@ rw\n");
        test::write_file(d / "cmdline-noroot", "rw loglevel=3 quiet\n");
        test::write_file(d / "cmdline-other",
                         "root=UUID=0b0e0e0f-dead-beef-0000-000000000000 rw\n");
        test::write_file(d / "cmdline-sda", "root=/dev/sda2 rw\n");
        test::mkdirs(d / "tree/usr/bin");
        // The one file that "noinit" below lacks, and what makes the tree count as an initramfs.
        test::write_file(d / "tree/init", "#!/usr/bin/ash\n", 0755);
        test::write_file(d / "tree/usr/bin/busybox", std::string(200000, 'b'), 0755);
        test::mkdirs(d / "early/kernel/x86/microcode");
        test::write_file(d / "early/kernel/x86/microcode/AuthenticAMD.bin", std::string(999, 'a'));
        test::mkdirs(d / "noinit/usr/bin");
        test::write_file(d / "noinit/usr/bin/busybox", "elf", 0755);
        int status = -1;
        // newc packs a directory in the cpio format the kernel unpacks. initrd-early puts an
        // uncompressed microcode archive before the compressed tree, initrd-microcode stops after
        // it, and initrd-cut loses its last 9 bytes, so its start still looks right. Errors go to
        // the same output, so that said can give the reason.
        std::string said = test::sh_output(
            "exec 2>&1; set -e; cd '" + d.path() +
                "'; newc() { (cd \"$1\" && find . | LC_ALL=C sort | cpio --quiet -o -H newc); }; "
                "newc tree | zstd -q > initrd; "
                "{ newc early; newc tree | zstd -q; } > initrd-early; "
                "head -c $(( $(stat -c%s initrd) - 9 )) initrd > initrd-cut; "
                "newc early > initrd-microcode; newc tree | lz4 -q > initrd-lz4-frame; "
                "newc noinit | zstd -q > initrd-noinit",
            &status);
        if (status != 0)
            skip_ = "the fixture could not be made: " + said;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // The UKI of c's sections, damaged as c says.
    static std::string build(const UkiCase &c, const std::string &out)
    {
        const test::TempDir &d = *dir_;
        std::string sections;
        for (const auto &[name, file] : c.sections)
            sections += std::string(name) + "=" + (d / file) + " ";
        int status = -1;
        // The script splits $sections at blanks, so the paths must hold none. It always moves on
        // to a later boundary: with an alignment of 0x1000, an end at 0x1234 gives 0x2000, and so
        // does an end at exactly 0x1000.
        std::string said = test::sh_output(std::string("exec 2>&1; stub='") + STUB + "' out='" +
                                               out + "' sections='" + sections + "'; " + MAKE_UKI,
                                           &status);
        // Returns the reason instead of asserting, since a gtest ASSERT cannot be used in a
        // function that returns a value. An empty text means success.
        if (status != 0)
            return "objcopy failed: " + said;
        // Done after objcopy, so that the offsets a case reads from the headers are the final
        // ones.
        if (c.damage) {
            std::string s = test::read_file(out);
            c.damage(s);
            test::write_file(out, s);
        }
        return "";
    }

    static FsIdentity chosen_root()
    {
        FsIdentity id{};
        format_text(id.device, sizeof id.device, "%s", ROOT_DEVICE);
        format_text(id.uuid, sizeof id.uuid, "%s", ROOT_UUID);
        format_text(id.partuuid, sizeof id.partuuid, "%s", ROOT_PARTUUID);
        format_text(id.type, sizeof id.type, "btrfs");
        return id;
    }

    static std::string kernel_;
    // Empty means that the fixture is ready; otherwise it is the reason to skip.
    static std::string skip_;
    static std::unique_ptr<test::TempDir> dir_;
    static char version_[KERNEL_VERSION_SIZE];
};

std::string Uki::kernel_;
std::string Uki::skip_;
std::unique_ptr<test::TempDir> Uki::dir_;
char Uki::version_[KERNEL_VERSION_SIZE];

// The cases are written down before the kernel's version is known, so they hold a mark that is
// replaced here. 9 is the length of "{version}"; only the first one is replaced, and a text
// without it comes back unchanged.
std::string with_version(std::string text, const std::string &version)
{
    std::size_t at = text.find("{version}");
    if (at != std::string::npos)
        text.replace(at, 9, version);
    return text;
}

TEST_P(Uki, PartsAndFirstProblem)
{
    SKIP_UNLESS_READY(skip_);
    const UkiCase &c = GetParam();
    std::string path = *dir_ / (std::string(c.name) + ".efi");
    // Stops the case here if no image was made, with objcopy's words in the failure.
    ASSERT_EQ(build(c, path), "");
    UkiCheck check;
    FsIdentity root = chosen_root();
    Finding f = check_uki(path.c_str(), (*dir_ / c.target).c_str(), root, c.subvolume, &check);
    EXPECT_EQ(f, c.finding) << check.problem << " / " << check.unconfirmed;
    EXPECT_EQ(std::string(check.problem), with_version(c.problem, version_));
    EXPECT_EQ(std::string(check.unconfirmed), c.unconfirmed);
    EXPECT_EQ(check.image, c.parts.image);
    EXPECT_EQ(check.kernel, c.parts.kernel);
    EXPECT_EQ(check.initrd, c.parts.initrd);
    EXPECT_EQ(check.command_line, c.parts.command_line);
    EXPECT_EQ(check.os_release, c.parts.os_release);
    // A failed kernel leaves open what version holds, so the field is compared only after a pass;
    // the same goes for os_name below.
    if (check.kernel == Finding::passed) {
        EXPECT_STREQ(check.version, version_);
    }
    if (check.os_release == Finding::passed) {
        EXPECT_STREQ(check.os_name, "Arch Linux");
    }
    // A UKI can hold a whole kernel, so it goes at the end of its case instead of piling up in
    // dir_.
    std::remove(path.c_str());
}

constexpr Finding UNCHECKED = Finding::unchecked;
constexpr Finding FAILED = Finding::failed;
// A broken image ends the check before its parts are looked at, so they stay unchecked rather than
// failed.
constexpr Parts IMAGE_FAILED = {FAILED, UNCHECKED, UNCHECKED, UNCHECKED, UNCHECKED};

// A missing section fails its own part while the others are still judged. only_the_stub lacks all
// four, and the problem named is the kernel's.
INSTANTIATE_TEST_SUITE_P(
    Sections, Uki,
    ::testing::Values(
        UkiCase{.name = "as_mkinitcpio_makes_it"},
        UkiCase{.name = "with_uname_and_microcode_first",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".uname", "uname"},
                             {".linux", "vmlinuz"},
                             {".initrd", "initrd-early"}}},
        UkiCase{.name = "no_linux",
                .sections = {{".osrel", "osrel"}, {".cmdline", "cmdline"}, {".initrd", "initrd"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::kernel, FAILED),
                .problem = "has no .linux section"},
        UkiCase{.name = "no_initrd",
                .sections = {{".osrel", "osrel"}, {".cmdline", "cmdline"}, {".linux", "vmlinuz"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::initrd, FAILED),
                .problem = "has no .initrd section"},
        UkiCase{.name = "no_cmdline",
                .sections = {{".osrel", "osrel"}, {".linux", "vmlinuz"}, {".initrd", "initrd"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::command_line, FAILED),
                .problem = "has no .cmdline section, so the kernel gets no root="},
        UkiCase{.name = "no_osrel",
                .sections = {{".cmdline", "cmdline"}, {".linux", "vmlinuz"}, {".initrd", "initrd"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::os_release, FAILED),
                .problem = "has no .osrel section"},
        // The first part that failed is the one named.
        UkiCase{.name = "only_the_stub",
                .sections = {},
                .finding = FAILED,
                .parts = {Finding::passed, FAILED, FAILED, FAILED, FAILED},
                .problem = "has no .linux section"}),
    test::by_name);

INSTANTIATE_TEST_SUITE_P(
    Kernel, Uki,
    ::testing::Values(
        UkiCase{.name = "linux_is_no_kernel",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "initrd"},
                             {".initrd", "initrd"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::kernel, FAILED),
                .problem = "has a .linux section that has no kernel boot header"},
        UkiCase{.name = "linux_cut_short",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "vmlinuz-cut"},
                             {".initrd", "initrd"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::kernel, FAILED),
                .problem = "has a .linux section that is cut short"},
        UkiCase{.name = "no_modules_for_the_kernel",
                .target = "bare",
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::kernel, FAILED),
                .problem = "holds kernel {version}, but the target has no modules for it"}),
    test::by_name);

// Each case swaps the initrd file alone, and each has its own reason, so the check must tell a cut
// stream, a microcode archive, an unsuitable format and a tree without init apart.
INSTANTIATE_TEST_SUITE_P(
    Initrd, Uki,
    ::testing::Values(
        UkiCase{.name = "initrd_cut_short",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "vmlinuz"},
                             {".initrd", "initrd-cut"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::initrd, FAILED),
                .problem = "has an .initrd section that is cut short or damaged: its zstd data "
                           "does not decompress"},
        UkiCase{.name = "initrd_of_microcode_only",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "vmlinuz"},
                             {".initrd", "initrd-microcode"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::initrd, FAILED),
                .problem = "has an .initrd section that is an early microcode archive only"},
        UkiCase{.name = "initrd_in_lz4_frames",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "vmlinuz"},
                             {".initrd", "initrd-lz4-frame"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::initrd, FAILED),
                .problem = "has an .initrd section that is in the lz4 frame format, which the "
                           "kernel does not unpack"},
        UkiCase{.name = "initrd_without_init",
                .sections = {{".osrel", "osrel"},
                             {".cmdline", "cmdline"},
                             {".linux", "vmlinuz"},
                             {".initrd", "initrd-noinit"}},
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::initrd, FAILED),
                .problem = "has an .initrd section that has no init in it"}),
    test::by_name);

// The default sections with another file as .cmdline. The name is kept as a pointer, so it must
// outlive the case, as a string literal does.
std::vector<std::pair<const char *, const char *>> with_cmdline(const char *file)
{
    return {{".osrel", "osrel"}, {".cmdline", file}, {".linux", "vmlinuz"}, {".initrd", "initrd"}};
}

// The reasons are those of the root= check with "has a .cmdline that" in front.
// subvolume_not_named uses the default command line, which names the right root but no rootflags,
// so the subvolume alone makes it fail.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Uki,
    ::testing::Values(
        UkiCase{.name = "root_by_partuuid", .sections = with_cmdline("cmdline-partuuid")},
        UkiCase{.name = "root_by_uuid_link", .sections = with_cmdline("cmdline-by-uuid")},
        UkiCase{.name = "no_root",
                .sections = with_cmdline("cmdline-noroot"),
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::command_line, FAILED),
                .problem = "has a .cmdline that names no root="},
        UkiCase{
            .name = "another_root",
            .sections = with_cmdline("cmdline-other"),
            .finding = FAILED,
            .parts = with(ALL_PASS, &Parts::command_line, FAILED),
            .problem = "has a .cmdline that has root=UUID=0b0e0e0f-dead-beef-0000-000000000000, "
                       "which is not the chosen root partition /dev/vdb2"},
        // Device names change between boots: neither confirmed nor refused.
        UkiCase{.name = "root_by_kernel_name",
                .sections = with_cmdline("cmdline-sda"),
                .finding = Finding::unconfirmed,
                .parts = with(ALL_PASS, &Parts::command_line, Finding::unconfirmed),
                .unconfirmed = "has a .cmdline that has root=/dev/sda2, a device name that can "
                               "differ between boots, so it cannot be compared with the chosen "
                               "root /dev/vdb2"},
        UkiCase{.name = "subvolume_named",
                .sections = with_cmdline("cmdline-subvol"),
                .subvolume = "/@"},
        UkiCase{.name = "subvolume_not_named",
                .subvolume = "/@",
                .finding = FAILED,
                .parts = with(ALL_PASS, &Parts::command_line, FAILED),
                .problem = "has a .cmdline that lacks rootflags=subvol=@"}),
    test::by_name);

// All but cut_after_the_sections must fail on the image itself. Some values are chosen to
// overflow: a PE offset of 0xfffffff0 plus the 24 bytes of headers is 0x100000008, which in 32
// bits would be 8 and look like a place inside the file.
INSTANTIATE_TEST_SUITE_P(
    Damaged, Uki,
    ::testing::Values(
        UkiCase{.name = "cut_in_the_headers",
                .damage = [](std::string &s) { s.resize(0x200); },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "is cut short"},
        UkiCase{.name = "cut_in_the_kernel",
                .damage =
                    [](std::string &s) {
                        // Ends the file 4096 bytes into the kernel's data, so the headers are
                        // whole and only the content is short.
                        s.resize(get_le32(s, section_entry(s, ".linux") + 20) + 4096);
                    },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "is cut short inside its .linux section"},
        UkiCase{.name = "cut_in_the_initrd",
                .damage =
                    [](std::string &s) {
                        std::size_t e = section_entry(s, ".initrd");
                        // File offset plus half the size in memory: the cut falls in the middle of
                        // the initrd.
                        s.resize(get_le32(s, e + 20) + get_le32(s, e + 8) / 2);
                    },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "is cut short inside its .initrd section"},
        // objcopy leaves a symbol table after the sections, which the
        // firmware does not load.
        UkiCase{.name = "cut_after_the_sections",
                .damage =
                    [](std::string &s) {
                        std::size_t e = section_entry(s, ".initrd");
                        // File offset plus size in the file is the exact end of the last section.
                        // Nothing the headers promise is lost, so this case keeps the defaults and
                        // has to pass.
                        s.resize(get_le32(s, e + 20) + get_le32(s, e + 16));
                    }},
        UkiCase{.name = "initrd_outside_the_file",
                .damage =
                    [](std::string &s) {
                        put_le(s, section_entry(s, ".initrd") + 20,
                               static_cast<std::uint32_t>(s.size() + 0x1000), 4);
                    },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has a .initrd section outside the file"},
        // Offset plus size wraps around in 32 bits.
        UkiCase{
            .name = "initrd_size_wraps",
            .damage =
                [](std::string &s) { put_le(s, section_entry(s, ".initrd") + 16, 0xfffffe00, 4); },
            .finding = FAILED,
            .parts = IMAGE_FAILED,
            .problem = "is cut short inside its .initrd section"},
        UkiCase{.name = "initrd_larger_than_its_data",
                .damage =
                    [](std::string &s) {
                        std::size_t e = section_entry(s, ".initrd");
                        // Makes the size in memory 0x1000 more than the size in the file, so the
                        // section claims bytes that the file does not hold for it.
                        put_le(s, e + 8, get_le32(s, e + 16) + 0x1000, 4);
                    },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has a .initrd section larger than its data in the file"},
        UkiCase{.name = "too_many_sections",
                .damage = [](std::string &s) { put_le(s, pe_header(s) + 6, 0xffff, 2); },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has a damaged section table (65535 sections)"},
        UkiCase{.name = "for_another_machine",
                .damage = [](std::string &s) { put_le(s, pe_header(s) + 4, 0xaa64, 2); },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "is an EFI program for another machine (0xaa64)"},
        UkiCase{.name = "pe_header_past_the_end",
                .damage = [](std::string &s) { put_le(s, 0x3c, 0xfffffff0, 4); },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has no PE header"},
        UkiCase{.name = "no_pe_signature",
                .damage = [](std::string &s) { s[pe_header(s)] = 'X'; },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has no PE header"},
        UkiCase{.name = "no_mz",
                .damage = [](std::string &s) { s[0] = 'X'; },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "has no MZ header"},
        UkiCase{.name = "empty",
                .damage = [](std::string &s) { s.clear(); },
                .finding = FAILED,
                .parts = IMAGE_FAILED,
                .problem = "is empty"}),
    test::by_name);

TEST(UkiFile, MissingOrNotAFile)
{
    test::TempDir dir;
    FsIdentity root{};
    UkiCheck check;
    EXPECT_EQ(check_uki((dir / "none.efi").c_str(), dir.path().c_str(), root, "", &check),
              Finding::failed);
    EXPECT_STREQ(check.problem, "is missing");
    // Passes the directory itself as the image. check is used a second time, so the call has to
    // replace the "is missing" left by the first.
    EXPECT_EQ(check_uki(dir.path().c_str(), dir.path().c_str(), root, "", &check), Finding::failed);
    EXPECT_STREQ(check.problem, "is not a regular file");
}

// Random damage to the headers and the section table of a small UKI: the
// check never reads outside the file and always says why it failed.
TEST(UkiHostile, RandomHeaderDamage)
{
    // Needs no kernel and no archive tools, so it stands outside the Uki fixture and can run where
    // those tests skip.
    SKIP_UNLESS_READY(test::first_of({test::need_program("objcopy", "binutils"),
                                      test::need_program("objdump", "binutils"),
                                      test::need_file(STUB, "systemd-boot-efi")}));
    test::TempDir dir;
    test::write_file(dir / "osrel", "NAME=Arch\n");
    test::write_file(dir / "cmdline", "root=/dev/sda2\n");
    std::string linux_part(0x4000, 'k');
    // The Linux boot header has its "HdrS" mark at 0x202, so this block of filler is taken for a
    // kernel far enough for its header fields to be read.
    linux_part.replace(0x202, 4, "HdrS");
    test::write_file(dir / "linux", linux_part);
    test::write_file(dir / "initrd", std::string(512, '\0'));
    std::string sections;
    for (const char *name : {"osrel", "cmdline", "linux", "initrd"})
        sections += std::string(".") + name + "=" + (dir / name) + " ";
    std::string out = dir / "small.efi";
    int status = -1;
    std::string said = test::sh_output(std::string("exec 2>&1; stub='") + STUB + "' out='" + out +
                                           "' sections='" + sections + "'; " + MAKE_UKI,
                                       &status);
    ASSERT_EQ(status, 0) << said;
    std::string base = test::read_file(out);
    // Taken from the undamaged image, so the range for the edits stays the same in every round.
    std::size_t pe = pe_header(base);
    // .initrd is the section added last, so the end of its 40-byte entry is the end of the bytes
    // worth damaging.
    std::size_t headers = section_entry(base, ".initrd") + 40;
    // A fixed seed gives the same edits on each run, so a failing round can be repeated.
    std::mt19937 rng(7);
    static constexpr std::uint32_t EDGES[] = {0,          1,          0x7fffffff, 0x80000000,
                                              0xffffffff, 0xfffffe00, 0x01000000};
    FsIdentity root{};
    int failed = 0;
    for (int round = 0; round < 600; ++round) {
        std::string s = base;
        for (int k = 0; k < 3; ++k) {
            // About half of the edits go between the PE signature and the end of the table, the
            // rest anywhere from the start of the file, which takes in the MZ header.
            std::size_t at = rng() % 2 ? pe + rng() % (headers - pe) : rng() % headers;
            // Rounds down to a multiple of 4, for example 0x9b to 0x98. Four bytes written from
            // there stay inside s, because section data follows the headers.
            at &= ~std::size_t{3};
            if (rng() % 2)
                put_le(s, at, EDGES[rng() % std::size(EDGES)], 4);
            else
                s[at] = static_cast<char>(rng());
        }
        // About one round in four is also cut, to anything from nothing to one byte less than the
        // whole. It comes after the edits, which count on the full length.
        if (rng() % 4 == 0)
            s.resize(rng() % s.size());
        test::write_file(out, s);
        UkiCheck check;
        // Random damage may also hit bytes that do not matter, so no finding is demanded. A round
        // that fails must give a reason.
        if (check_uki(out.c_str(), dir.path().c_str(), root, "", &check) == Finding::failed) {
            ++failed;
            EXPECT_NE(check.problem[0], '\0');
        }
    }
    // Without a single failure the expectation in the loop would never have run.
    EXPECT_GT(failed, 0);
}

} // namespace
