// Whole initramfs images: archives made by the real cpio and compressors,
// as mkinitcpio and dracut lay them out (early microcode first), next to
// the same images cut short at many points, without init, with the wrong
// lz4 format, and damaged by hand.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "repair/verify/initramfs_image.h"
#include "tests/support/support.h"

namespace {

// The two names are kept apart because they can differ: the program xz comes in the package
// xz-utils.
struct Need {
    const char *program;
    const char *package;
};

constexpr Need CPIO = {"cpio", "cpio"};
constexpr Need GZIP = {"gzip", "gzip"};
constexpr Need ZSTD = {"zstd", "zstd"};
constexpr Need XZ = {"xz", "xz-utils"};
constexpr Need LZ4 = {"lz4", "lz4"};
constexpr Need BZIP2 = {"bzip2", "bzip2"};
constexpr Need LZOP = {"lzop", "lzop"};

// Gives the reason for the first program that is not there, or an empty string when all are, which
// is also the answer for an empty list. That makes the result fit both SKIP_UNLESS_READY and a
// place in the list given to test::first_of.
std::string missing(const std::vector<Need> &needs)
{
    for (const Need &n : needs) {
        std::string why = test::need_program(n.program, n.package);
        if (!why.empty())
            return why;
    }
    return "";
}

// Trees in dir for the archives: "root" as mkinitcpio's busybox image has
// it, "systemd" as dracut's (init a link to systemd), "early" with
// microcode only, and variants without a working init.
void make_trees(const test::TempDir &dir)
{
    // 300000 random bytes written as hexadecimal make about 600000 characters. Each carries four
    // random bits, so a compressor can at best halve the text, and the images stay large enough
    // for cuts at 100000 bytes or at a quarter of the size to land inside file data.
    std::string random =
        test::sh_output("head -c 300000 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
    test::mkdirs(dir / "root/usr/bin");
    test::write_file(dir / "root/init", "#!/usr/bin/ash\nexec switch_root /new_root /sbin/init\n",
                     0755);
    test::write_file(dir / "root/usr/bin/busybox", random); // gives the compressors some work
    test::mkdirs(dir / "systemd/usr/lib/systemd");
    test::write_file(dir / "systemd/usr/lib/systemd/systemd", random, 0755);
    // symlink() stores its first argument as it stands and does not look whether the target
    // exists. A relative target is thus read from the link's own directory, here the root of the
    // image, and the dangling and looping links below can be made the same way.
    ASSERT_EQ(symlink("usr/lib/systemd/systemd", (dir / "systemd/init").c_str()), 0);
    // Merged /usr: init through a link to a directory.
    test::mkdirs(dir / "merged/usr/lib/systemd");
    test::write_file(dir / "merged/usr/lib/systemd/systemd", "elf", 0755);
    ASSERT_EQ(symlink("usr/lib", (dir / "merged/lib").c_str()), 0);
    // Two links have to be followed: init leads to /lib/systemd/systemd, and lib leads to usr/lib,
    // where the file is. The absolute target must be taken from the root of the image; taken from
    // the live system it would test the wrong file.
    ASSERT_EQ(symlink("/lib/systemd/systemd", (dir / "merged/init").c_str()), 0);
    test::mkdirs(dir / "dangling/usr/bin");
    test::write_file(dir / "dangling/usr/bin/busybox", "elf", 0755);
    ASSERT_EQ(symlink("usr/lib/systemd/systemd", (dir / "dangling/init").c_str()), 0);
    test::mkdirs(dir / "loop");
    // init leads to again and again leads back to init, so a reader that follows links without a
    // limit would hang on this tree. The link_loop case expects it to be reported as an image
    // without init.
    ASSERT_EQ(symlink("again", (dir / "loop/init").c_str()), 0);
    ASSERT_EQ(symlink("init", (dir / "loop/again").c_str()), 0);
    test::mkdirs(dir / "noinit/usr/bin");
    test::write_file(dir / "noinit/usr/bin/busybox", random, 0755);
    test::mkdirs(dir / "dirinit/init");
    test::mkdirs(dir / "early/kernel/x86/microcode");
    test::write_file(dir / "early/kernel/x86/microcode/GenuineIntel.bin", std::string(4096, 'u'));
}

// sh that writes $out from the trees below $t: newc NAME is the archive of
// tree NAME on standard output, as mkinitcpio and dracut make theirs.
std::string make_image(const test::TempDir &dir, const std::string &script, const std::string &out)
{
    // Starts as a failure, so that a status which is not filled in is not taken for success.
    int status = -1;
    // Standard error is joined to the output first, so that the text returned on failure holds
    // what the tools said. The cd puts scratch files such as z into the temporary directory, and
    // newc changes directory in a subshell, which leaves the script where it was. Sorting in the C
    // locale fixes the order of the members and puts a directory before its contents.
    std::string said =
        test::sh_output("exec 2>&1; cd '" + dir.path() + "' && t='" + dir.path() + "' out='" + out +
                            "'; newc() { (cd \"$t/$1\" && find . | LC_ALL=C sort |"
                            " cpio --quiet -o -H newc); }; " +
                            script,
                        &status);
    return status == 0 ? "" : "making the image failed: " + said;
}

// The defaults describe a whole, uncompressed image without early microcode or systemd, so a case
// names just what differs. For an image that is not whole, compression, early and systemd are not
// compared, and setting them there has no effect.
struct ImageCase {
    const char *name;
    std::vector<Need> needs;
    std::string make; // sh writing $out
    Whole whole = Whole::yes;
    const char *why = "";
    const char *compression = "none";
    // Expected true where an uncompressed microcode archive stands before a compressed one. It
    // stays false in then_plain, where the second archive is uncompressed too, and in
    // zstd_frames_with_zeros_between, where the microcode itself is compressed.
    bool early = false;
    bool systemd = false;
};

// Must stay in the namespace of ImageCase, where GoogleTest looks it up to print the parameter of
// a failing test.
void PrintTo(const ImageCase &c, std::ostream *os)
{
    *os << c.name;
}

class InitramfsImage : public ::testing::TestWithParam<ImageCase> {};

TEST_P(InitramfsImage, WholeOrWhyNot)
{
    const ImageCase &c = GetParam();
    SKIP_UNLESS_READY(missing(c.needs));
    test::TempDir dir;
    make_trees(dir);
    std::string out = dir / "initramfs-linux.img";
    std::string failed = make_image(dir, c.make, out);
    // A script that fails ends the test here, so trouble with the tools is not mistaken for a
    // verdict on the image. The case named missing still gets past: its script is a bare colon,
    // which succeeds and writes nothing.
    ASSERT_EQ(failed, "");
    InitramfsCheck check;
    EXPECT_EQ(initramfs_is_whole(out.c_str(), &check), c.whole) << check.why;
    // The verdict is given twice, as the return value and in the struct, and the two have to
    // agree.
    EXPECT_EQ(check.whole, c.whole);
    EXPECT_EQ(std::string(check.why), c.why);
    // Ties the flag to one reason in both directions: it must be set with that text and clear with
    // any other, a whole image's empty reason included.
    EXPECT_EQ(check.early_only, std::string(c.why) == "is an early microcode archive only");
    if (c.whole == Whole::yes) {
        EXPECT_EQ(std::string(check.compression), c.compression);
        EXPECT_EQ(check.early, c.early);
        EXPECT_EQ(check.systemd, c.systemd);
        EXPECT_GT(check.files, 0);
    }
}

// Reasons are compared as full strings, not by their beginning. The link_to_nothing case therefore
// spells out its longer text, which starts like NO_INIT and goes on to name the target.
const char NO_INIT[] = "has no init in it";
const char CUT[] = "is cut short";

// The expected compression names the format, not the tool: xz also writes the lzma image, and
// lzop's output is reported as lzo. The xz image asks for CRC32 because the kernel's unpacker has
// long been documented to want that instead of xz's default CRC64. The crc and odc archives cannot
// use newc, which fixes the cpio format, so they run find and cpio themselves.
INSTANTIATE_TEST_SUITE_P(
    Formats, InitramfsImage,
    ::testing::Values(
        ImageCase{.name = "plain_cpio", .needs = {CPIO}, .make = "newc root > \"$out\""},
        ImageCase{.name = "cpio_with_checksums",
                  .needs = {CPIO},
                  .make = "(cd \"$t/root\" && find . | cpio --quiet -o -H crc) > \"$out\""},
        ImageCase{.name = "gzip",
                  .needs = {CPIO, GZIP},
                  .make = "newc root | gzip -9 > \"$out\"",
                  .compression = "gzip"},
        ImageCase{.name = "zstd",
                  .needs = {CPIO, ZSTD},
                  .make = "newc root | zstd -q -19 > \"$out\"",
                  .compression = "zstd"},
        ImageCase{.name = "xz",
                  .needs = {CPIO, XZ},
                  .make = "newc root | xz --check=crc32 > \"$out\"",
                  .compression = "xz"},
        ImageCase{.name = "lzma",
                  .needs = {CPIO, XZ},
                  .make = "newc root | xz --format=lzma > \"$out\"",
                  .compression = "lzma"},
        ImageCase{.name = "lz4_legacy",
                  .needs = {CPIO, LZ4},
                  .make = "newc root | lz4 -l -q > \"$out\"",
                  .compression = "lz4"},
        ImageCase{.name = "bzip2",
                  .needs = {CPIO, BZIP2},
                  .make = "newc root | bzip2 > \"$out\"",
                  .compression = "bzip2"},
        ImageCase{.name = "lzop",
                  .needs = {CPIO, LZOP},
                  .make = "newc root | lzop > \"$out\"",
                  .compression = "lzo"},
        // The kernel reads lz4's legacy format only.
        ImageCase{.name = "lz4_frame",
                  .needs = {CPIO, LZ4},
                  .make = "newc root | lz4 -q > \"$out\"",
                  .whole = Whole::no,
                  .why = "is in the lz4 frame format, which the kernel does not unpack"},
        ImageCase{
            .name = "old_cpio_format",
            .needs = {CPIO},
            .make = "(cd \"$t/root\" && find . | cpio --quiet -o -H odc) > \"$out\"",
            .whole = Whole::no,
            .why = "holds a cpio archive in the old format, which the kernel does not unpack"},
        ImageCase{.name = "tar",
                  .needs = {{"tar", "tar"}},
                  .make = "tar -C \"$t/root\" -cf \"$out\" .",
                  .whole = Whole::no,
                  .why = "starts with no known archive or compression magic"}),
    test::by_name);

// Early microcode as mkinitcpio's microcode hook and dracut put it first.
INSTANTIATE_TEST_SUITE_P(
    EarlyMicrocodeFirst, InitramfsImage,
    ::testing::Values(
        ImageCase{
            .name = "then_plain", .needs = {CPIO}, .make = "{ newc early; newc root; } > \"$out\""},
        ImageCase{.name = "then_gzip",
                  .needs = {CPIO, GZIP},
                  .make = "{ newc early; newc root | gzip; } > \"$out\"",
                  .compression = "gzip",
                  .early = true},
        ImageCase{.name = "then_zstd",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc early; newc root | zstd -q; } > \"$out\"",
                  .compression = "zstd",
                  .early = true},
        ImageCase{.name = "then_xz",
                  .needs = {CPIO, XZ},
                  .make = "{ newc early; newc root | xz --check=crc32; } > \"$out\"",
                  .compression = "xz",
                  .early = true},
        ImageCase{.name = "then_lz4_legacy",
                  .needs = {CPIO, LZ4},
                  .make = "{ newc early; newc root | lz4 -l -q; } > \"$out\"",
                  .compression = "lz4",
                  .early = true},
        ImageCase{.name = "then_lz4_frame",
                  .needs = {CPIO, LZ4},
                  .make = "{ newc early; newc root | lz4 -q; } > \"$out\"",
                  .whole = Whole::no,
                  .why = "is in the lz4 frame format, which the kernel does not unpack"},
        ImageCase{.name = "alone",
                  .needs = {CPIO},
                  .make = "newc early > \"$out\"",
                  .whole = Whole::no,
                  .why = "is an early microcode archive only"},
        ImageCase{.name = "as_dracut_marks_it",
                  .needs = {CPIO},
                  .make = "touch \"$t/early/early_cpio\"; newc early > \"$out\"",
                  .whole = Whole::no,
                  .why = "is an early microcode archive only"},
        ImageCase{.name = "compressed_alone",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc early; newc early | zstd -q; } > \"$out\"",
                  .whole = Whole::no,
                  .why = "is an early microcode archive only"}),
    test::by_name);

// The padding arithmetic brings the plain archive to a multiple of four. With a zstd file of 1001
// bytes, 1001 % 4 is 1 and (4 - 1) % 4 gives 3 zeros, so the cpio starts at 1004; the outer % 4
// turns a padding of 4 into 0 when the size already fits. The out_of_line case adds one more zero
// and starts at 1005, where the same archive has to be refused.
INSTANTIATE_TEST_SUITE_P(
    Init, InitramfsImage,
    ::testing::Values(
        ImageCase{.name = "systemd_link",
                  .needs = {CPIO, ZSTD},
                  .make = "newc systemd | zstd -q > \"$out\"",
                  .compression = "zstd",
                  .systemd = true},
        ImageCase{.name = "through_a_merged_usr_link",
                  .needs = {CPIO, GZIP},
                  .make = "newc merged | gzip > \"$out\"",
                  .compression = "gzip",
                  .systemd = true},
        ImageCase{
            .name = "link_to_nothing",
            .needs = {CPIO, ZSTD},
            .make = "newc dangling | zstd -q > \"$out\"",
            .whole = Whole::no,
            .why = "has no init in it: init leads to /usr/lib/systemd/systemd, which it lacks"},
        ImageCase{.name = "link_loop",
                  .needs = {CPIO},
                  .make = "newc loop > \"$out\"",
                  .whole = Whole::no,
                  .why = NO_INIT},
        ImageCase{.name = "none",
                  .needs = {CPIO, ZSTD},
                  .make = "newc noinit | zstd -q > \"$out\"",
                  .whole = Whole::no,
                  .why = NO_INIT},
        ImageCase{.name = "a_directory",
                  .needs = {CPIO},
                  .make = "newc dirinit > \"$out\"",
                  .whole = Whole::no,
                  .why = NO_INIT},
        // A later archive adds to what an earlier one unpacked.
        ImageCase{.name = "in_a_second_zstd_archive",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc noinit | zstd -q; newc systemd | zstd -q; } > \"$out\"",
                  .compression = "zstd",
                  .systemd = true},
        // The kernel looks for a cpio member only at a 4-byte boundary.
        ImageCase{
            .name = "in_a_cpio_after_zstd",
            .needs = {CPIO, ZSTD},
            .make = "newc noinit | zstd -q > z; s=$(stat -c%s z);"
                    " { cat z; head -c $(( (4 - s % 4) % 4 )) /dev/zero; newc root; } > \"$out\"",
            .compression = "zstd"},
        ImageCase{
            .name = "in_a_cpio_after_zstd_out_of_line",
            .needs = {CPIO, ZSTD},
            .make =
                "newc noinit | zstd -q > z; s=$(stat -c%s z);"
                " { cat z; head -c $(( (4 - s % 4) % 4 + 1 )) /dev/zero; newc root; } > \"$out\"",
            .whole = Whole::no,
            .why = "is damaged: a cpio member is out of line"}),
    test::by_name);

// Junk is reported differently after the two formats: behind gzip it counts as gzip data that does
// not decompress, behind zstd as data after the archives. An image of zeros alone is all padding,
// so what it lacks is an init, not a magic. The fifo has to be recognised by its type before it is
// opened in the ordinary way, since opening a fifo for reading waits for a writer.
INSTANTIATE_TEST_SUITE_P(
    Layout, InitramfsImage,
    ::testing::Values(
        // Padding the kernel skips, after the archives and between them.
        ImageCase{.name = "zeros_after_zstd",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc root | zstd -q; head -c 512 /dev/zero; } > \"$out\"",
                  .compression = "zstd"},
        ImageCase{.name = "zeros_after_gzip",
                  .needs = {CPIO, GZIP},
                  .make = "{ newc root | gzip; head -c 512 /dev/zero; } > \"$out\"",
                  .compression = "gzip"},
        ImageCase{
            .name = "zstd_frames_with_zeros_between",
            .needs = {CPIO, ZSTD},
            .make =
                "{ newc early | zstd -q; head -c 16 /dev/zero; newc root | zstd -q; } > \"$out\"",
            .compression = "zstd"},
        ImageCase{.name = "junk_after_gzip",
                  .needs = {CPIO, GZIP},
                  .make = "{ newc root | gzip; echo junk; } > \"$out\"",
                  .whole = Whole::no,
                  .why = "is cut short or damaged: its gzip data does not decompress"},
        ImageCase{.name = "junk_after_zstd",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc root | zstd -q; echo junk; } > \"$out\"",
                  .whole = Whole::no,
                  .why = "holds data after its archives that the kernel cannot unpack"},
        ImageCase{.name = "compressed_text",
                  .needs = {GZIP},
                  .make = "echo 'not an archive' | gzip > \"$out\"",
                  .whole = Whole::no,
                  .why = "is damaged: its gzip data holds something that is no cpio archive"},
        ImageCase{.name = "text",
                  .needs = {},
                  .make = "echo 'not an archive' > \"$out\"",
                  .whole = Whole::no,
                  .why = "starts with no known archive or compression magic"},
        ImageCase{.name = "zeros",
                  .needs = {},
                  .make = "head -c 4096 /dev/zero > \"$out\"",
                  .whole = Whole::no,
                  .why = NO_INIT},
        ImageCase{.name = "empty",
                  .needs = {},
                  .make = ": > \"$out\"",
                  .whole = Whole::no,
                  .why = "is empty"},
        ImageCase{
            .name = "missing", .needs = {}, .make = ":", .whole = Whole::no, .why = "is missing"},
        ImageCase{.name = "directory",
                  .needs = {},
                  .make = "mkdir \"$out\"",
                  .whole = Whole::no,
                  .why = "is not a regular file"},
        ImageCase{.name = "fifo",
                  .needs = {},
                  .make = "mkfifo \"$out\"",
                  .whole = Whole::no,
                  .why = "is not a regular file"}),
    test::by_name);

// --- cut short ---------------------------------------------------------------------

struct CutFormat {
    // More than a label: the test reads the start of it. A name beginning with plain moves the
    // point up to which cuts count, and one beginning with early adds a cut in the first archive's
    // trailer, so a new format must be named to suit.
    const char *name;
    std::vector<Need> needs;
    std::string make;
};

void PrintTo(const CutFormat &c, std::ostream *os)
{
    *os << c.name;
}

class InitramfsCut : public ::testing::TestWithParam<CutFormat> {};

// Every image cut anywhere but in the trailer's zero padding is not whole,
// for a reason that says so.
TEST_P(InitramfsCut, AtManyPointsIsNeverWhole)
{
    const CutFormat &c = GetParam();
    SKIP_UNLESS_READY(missing(c.needs));
    test::TempDir dir;
    make_trees(dir);
    std::string whole_path = dir / "whole.img";
    ASSERT_EQ(make_image(dir, c.make, whole_path), "");
    InitramfsCheck check;
    // The uncut image must pass first; otherwise each cut below could be refused for a fault that
    // the whole image has as well.
    ASSERT_EQ(initramfs_is_whole(whole_path.c_str(), &check), Whole::yes) << check.why;
    std::string whole = test::read_file(whole_path);
    // The end of the last member, past which only the padding of cpio's
    // 512-byte blocks follows in a plain image.
    std::size_t trailer = whole.rfind("TRAILER!!!");
    // The trailer's name takes 10 letters and a zero, and its 110-byte header plus these 11 bytes
    // make 121, which is padded by 3 to 124. Counted from the start of the name that is 11 + 3 =
    // 14, the end of the archive proper. A compressed image has no such padding to spare, so there
    // a loss of even its last byte counts.
    std::size_t tail = std::string(c.name).starts_with("plain") ? trailer + 14 : whole.size();
    // The small sizes sit around boundaries of the formats: 6 is the length of cpio's magic, 10 of
    // gzip's fixed header and 110 of a newc header, with 111 one byte into the name. The others
    // depend on the image and reach into its file data and its end.
    std::vector<std::size_t> cuts = {1,
                                     2,
                                     6,
                                     10,
                                     64,
                                     110,
                                     111,
                                     512,
                                     whole.size() / 4,
                                     whole.size() / 2,
                                     whole.size() - 4,
                                     whole.size() - 1};
    // Searching from the front finds the trailer of the microcode archive, which lies uncompressed
    // before the rest. Adding 10 stops after the letters of its name and before the closing zero,
    // so the first archive lacks its end and nothing of the second is left.
    if (std::string(c.name).starts_with("early"))
        cuts.push_back(whole.find("TRAILER!!!") + 10); // between the archives
    std::string cut_path = dir / "cut.img";
    for (std::size_t cut : cuts) {
        // Skips cuts that take away padding alone, which leave a plain image whole. The last two
        // sizes in the list can fall there, as cpio fills its output up to a full block.
        if (cut >= tail)
            continue;
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        test::write_file(cut_path, whole.substr(0, cut));
        EXPECT_EQ(initramfs_is_whole(cut_path.c_str(), &check), Whole::no);
        // Copied for the comparisons below, which accept three kinds of reason, as the answer
        // depends on where the cut falls. Of the sizes in the list, 1 and 2 are the ones under
        // six: two bytes are enough to know gzip, but not zstd, whose magic has four.
        std::string why = check.why;
        // Less than a compression's magic is no compressed archive at all.
        EXPECT_TRUE(why == CUT ||
                    (why.starts_with("is cut short or damaged: its ") &&
                     why.ends_with(" data does not decompress")) ||
                    (cut < 6 && why == "starts with no known archive or compression magic"))
            << why;
    }
}

// In the two early formats the small cuts hit the microcode archive of about 5000 bytes, while a
// quarter and a half of the size lie in the compressed part, so both halves of such an image are
// tried.
INSTANTIATE_TEST_SUITE_P(
    Formats, InitramfsCut,
    ::testing::Values(
        CutFormat{.name = "plain", .needs = {CPIO}, .make = "newc root > \"$out\""},
        CutFormat{.name = "gzip", .needs = {CPIO, GZIP}, .make = "newc root | gzip > \"$out\""},
        CutFormat{.name = "zstd", .needs = {CPIO, ZSTD}, .make = "newc root | zstd -q > \"$out\""},
        CutFormat{
            .name = "xz", .needs = {CPIO, XZ}, .make = "newc root | xz --check=crc32 > \"$out\""},
        CutFormat{
            .name = "lz4_legacy", .needs = {CPIO, LZ4}, .make = "newc root | lz4 -l -q > \"$out\""},
        CutFormat{.name = "bzip2", .needs = {CPIO, BZIP2}, .make = "newc root | bzip2 > \"$out\""},
        CutFormat{.name = "early_then_zstd",
                  .needs = {CPIO, ZSTD},
                  .make = "{ newc early; newc root | zstd -q; } > \"$out\""},
        CutFormat{.name = "early_then_gzip",
                  .needs = {CPIO, GZIP},
                  .make = "{ newc early; newc root | gzip; } > \"$out\""}),
    test::by_name);

// A compressor that ran on a cut archive leaves a stream that decompresses
// well: the archive inside must still end whole.
TEST(InitramfsCutInside, ArchiveCutBeforeItWasCompressed)
{
    SKIP_UNLESS_READY(missing({CPIO, GZIP, ZSTD, LZ4}));
    test::TempDir dir;
    make_trees(dir);
    // Here cat stands for no compression, which runs the same two cuts through the plain reader.
    for (const char *compress : {"gzip", "zstd -q", "lz4 -l -q", "cat"}) {
        SCOPED_TRACE(compress);
        std::string out = dir / "cut.img";
        // Up to the trailer, and into the middle of a member's data.
        for (const char *cut :
             {"head -c $(( $(newc root | grep -abo TRAILER | cut -d: -f1) - 110 ))",
              "head -c 100000"}) {
            // In the first cut, grep prints the byte offset of the trailer's name, and taking off
            // the 110 bytes of its header leaves an archive that ends cleanly after its last real
            // member. This relies on newc giving the same bytes on both runs. The second cut, at
            // 100000, falls in busybox, whose data is about 600000 bytes long.
            ASSERT_EQ(
                make_image(
                    dir, std::string("newc root | ") + cut + " | " + compress + " > \"$out\"", out),
                "");
            InitramfsCheck check;
            EXPECT_EQ(initramfs_is_whole(out.c_str(), &check), Whole::no) << cut;
            // The reason must be the plain one, not that the data does not decompress: the
            // compressed stream is complete, and what ends early is the archive in it.
            EXPECT_STREQ(check.why, CUT) << cut;
        }
    }
}

// --- a real generator -----------------------------------------------------------

// dracut's own image of this machine, without kernel modules to keep it
// quick, whole and then cut where an interrupted write leaves it.
TEST(InitramfsDracut, ItsImageIsWholeAndItsCutsAreNot)
{
    SKIP_UNLESS_READY(test::first_of(
        {test::need_root(), test::need_program("dracut", "dracut-core"), missing({ZSTD})}));
    test::TempDir dir;
    std::string out = dir / "initramfs.img";
    int status = -1;
    // Without hostonly the image does not depend on the hardware of the machine that runs the
    // test, and a single module keeps it small. The tmpdir option puts dracut's working files
    // where TempDir keeps the rest.
    std::string said = test::sh_output("dracut --quiet --force --no-kernel --no-hostonly -m base "
                                       "--zstd --tmpdir '" +
                                           dir.path() + "' '" + out + "' 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << said;
    InitramfsCheck check;
    ASSERT_EQ(initramfs_is_whole(out.c_str(), &check), Whole::yes) << check.why;
    EXPECT_STREQ(check.compression, "zstd");
    // A low bound, not an exact count, since the number of files depends on the dracut that is
    // installed. It shows that the members inside the zstd data were counted.
    EXPECT_GT(check.files, 100);
    std::string whole = test::read_file(out);
    std::string cut = dir / "cut.img";
    // A third of the image stands for a write that stopped early. One byte less than the whole is
    // the hardest cut to notice, since nearly all the data still decompresses.
    for (std::size_t size : {whole.size() / 3, whole.size() - 1}) {
        test::write_file(cut, whole.substr(0, size));
        EXPECT_EQ(initramfs_is_whole(cut.c_str(), &check), Whole::no) << size;
        EXPECT_STREQ(check.why, "is cut short or damaged: its zstd data does not decompress");
    }
}

// --- in place -----------------------------------------------------------------------

// A range inside a larger file, as a UKI's .initrd section lies: what is
// around it is never read as part of the image.
TEST(InitramfsRange, ReadWhereItLies)
{
    SKIP_UNLESS_READY(missing({CPIO, ZSTD}));
    test::TempDir dir;
    make_trees(dir);
    std::string image = dir / "image";
    ASSERT_EQ(make_image(dir, "newc root | zstd -q > \"$out\"", image), "");
    std::string inner = test::read_file(image);
    // The image starts at offset 4096, after a block of the letter M, and is followed at once by
    // text. A reader that strays over either edge meets bytes that fit no archive.
    std::string around = std::string(4096, 'M') + inner + "junk that is no archive";
    std::string file = dir / "uki";
    test::write_file(file, around);
    // One descriptor serves all five calls, so each has to go by the offset it is given and not by
    // where the call before it stopped reading. O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long long size = static_cast<long long>(inner.size());
    InitramfsCheck check;
    EXPECT_EQ(initramfs_range_is_whole(fd, 4096, size, &check), Whole::yes) << check.why;
    EXPECT_EQ(initramfs_range_is_whole(fd, 4096, size - 1, &check), Whole::no);
    EXPECT_STREQ(check.why, "is cut short or damaged: its zstd data does not decompress");
    // Four bytes more take in the start of the text behind the image. The next call starts one
    // byte early, on the last M, and so finds no magic. Both show that the limits of the range are
    // followed exactly.
    EXPECT_EQ(initramfs_range_is_whole(fd, 4096, size + 4, &check), Whole::no);
    EXPECT_EQ(initramfs_range_is_whole(fd, 4095, size, &check), Whole::no);
    EXPECT_EQ(initramfs_range_is_whole(fd, 4096, 0, &check), Whole::no);
    EXPECT_STREQ(check.why, "is empty");
    close(fd);
}

// --- what cannot be told ----------------------------------------------------------------

TEST(InitramfsTools, AMissingDecompressorLeavesItUnknown)
{
    SKIP_UNLESS_READY(missing({CPIO, LZOP}));
    test::TempDir dir;
    make_trees(dir);
    std::string out = dir / "initramfs.img";
    ASSERT_EQ(make_image(dir, "newc root | lzop > \"$out\"", out), "");
    // An existing directory with nothing in it, so the search for lzop fails. It is put into PATH
    // after the image is made, because the shell, cpio and lzop were needed for that.
    test::mkdirs(dir / "empty-path");
    // Copied into a string before setenv, because the pointer from getenv need not stay valid once
    // the variable is changed. A null pointer cannot be given to std::string, hence the test.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir / "empty-path").c_str(), 1);
    InitramfsCheck check;
    Whole whole = initramfs_is_whole(out.c_str(), &check);
    // PATH is put back before the result is judged, so that whatever the expectations do, later
    // tests in this process find their programs again.
    setenv("PATH", old.c_str(), 1);
    EXPECT_EQ(whole, Whole::unknown);
    EXPECT_STREQ(check.why, "cannot be checked: the live system has no lzop for its lzo data");
}

// --- damaged by hand ----------------------------------------------------------------------

// A newc member as the kernel reads it; fields as given, name with its zero.
std::string member(const std::string &name, std::uint32_t mode, const std::string &data,
                   std::uint32_t claimed_size = 0xffffffff)
{
    // The header is 6 characters of magic and 13 fields of 8 hexadecimal digits, 110 in all, and
    // snprintf needs one more byte for its closing zero.
    char header[111];
    // The default of claimed_size means the true length of data. Another value goes into the
    // header alone and the data stays as it is, which is how a member can claim 1000000 bytes and
    // bring one.
    std::uint32_t size =
        claimed_size == 0xffffffff ? static_cast<std::uint32_t>(data.size()) : claimed_size;
    std::snprintf(header, sizeof header,
                  "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u, 0u,
                  1u, 0u, size, 0u, 0u, 0u, 0u, static_cast<unsigned>(name.size() + 1), 0u);
    std::string m(header, 110);
    m += name;
    m += '\0';
    // Name and data are each padded to a multiple of four, counted from the member's start. For
    // init with its 10 bytes of script: 110 + 5 = 115, padded to 116; 116 + 10 = 126, padded to
    // 128. As the total is a multiple of four too, members can be joined with + and stay aligned.
    m.append((4 - m.size() % 4) % 4, '\0');
    m += data;
    m.append((4 - m.size() % 4) % 4, '\0');
    return m;
}

const std::string TRAILER = member("TRAILER!!!", 0, "");

// The image is a std::string and not a C string because it contains zero bytes. No field has a
// default, so each case states its verdict and its reason.
struct HandCase {
    const char *name;
    std::string image;
    Whole whole;
    const char *why;
};

void PrintTo(const HandCase &c, std::ostream *os)
{
    *os << c.name;
}

class InitramfsByHand : public ::testing::TestWithParam<HandCase> {};

TEST_P(InitramfsByHand, AsTheKernelReadsIt)
{
    const HandCase &c = GetParam();
    test::TempDir dir;
    std::string path = dir / "image";
    // The bytes are written as they are and no outside program takes part, so this test needs no
    // check for tools and is not skipped.
    test::write_file(path, c.image);
    InitramfsCheck check;
    EXPECT_EQ(initramfs_is_whole(path.c_str(), &check), c.whole) << check.why;
    EXPECT_STREQ(check.why, c.why);
}

const std::string INIT = member("init", 0100755, "#!/bin/sh\n");

// Takes the member by value, so INIT itself stays intact. Fields count from 0 after the magic:
// field 11, the name size, starts at 6 + 88 = 94, and field 6, the file size, at 6 + 48 = 54. The
// text must be exactly eight characters long, or everything behind it would shift.
std::string with_field(std::string m, int field, const char *hex8)
{
    m.replace(6 + 8 * static_cast<std::size_t>(field), 8, hex8);
    return m;
}

// Some numbers sit right at a limit. Hexadecimal 1001 is 4097, one more than Linux's longest path
// of 4096. The header without magic is 6 + 104 = 110 characters, so its length is right and its
// first six are what is wrong. Two zeros after the 128 bytes of INIT put the trailer at 130, which
// is no multiple of four. In the name that climbs, each .. at the root stays at the root, so it
// counts as init.
INSTANTIATE_TEST_SUITE_P(
    Members, InitramfsByHand,
    ::testing::Values(
        HandCase{.name = "whole", .image = INIT + TRAILER, .whole = Whole::yes, .why = ""},
        HandCase{.name = "dot_slash_names",
                 .image = member(".", 040755, "") + member("./init", 0100755, "x") + TRAILER,
                 .whole = Whole::yes,
                 .why = ""},
        HandCase{.name = "no_trailer", .image = INIT, .whole = Whole::no, .why = CUT},
        HandCase{.name = "a_member_claims_more_than_is_there",
                 .image = member("init", 0100755, "x", 1000000) + TRAILER,
                 .whole = Whole::no,
                 .why = CUT},
        HandCase{.name = "name_size_zero",
                 .image = with_field(INIT, 11, "00000000") + TRAILER,
                 .whole = Whole::no,
                 .why = "is damaged: a cpio member has no usable name"},
        HandCase{.name = "name_longer_than_a_path",
                 .image = with_field(INIT, 11, "00001001") + TRAILER,
                 .whole = Whole::no,
                 .why = "is damaged: a cpio member has no usable name"},
        HandCase{.name = "header_not_hexadecimal",
                 .image = with_field(INIT, 6, "0000000G") + TRAILER,
                 .whole = Whole::no,
                 .why = "is damaged: a cpio header is unreadable"},
        HandCase{.name = "second_header_without_magic",
                 .image = INIT + "070799" + std::string(104, '0') + TRAILER,
                 .whole = Whole::no,
                 .why = "is damaged: a cpio member has no header"},
        HandCase{.name = "member_out_of_line",
                 .image = INIT + std::string(2, '\0') + TRAILER,
                 .whole = Whole::no,
                 .why = "is damaged: a cpio member is out of line"},
        // A later member of the same name replaces the earlier one.
        HandCase{.name = "init_replaced_by_a_directory",
                 .image = INIT + member("init", 040755, "") + TRAILER,
                 .whole = Whole::no,
                 .why = NO_INIT},
        HandCase{.name = "init_link_climbs_above_the_root",
                 .image = member("../../init", 0120777, "/bin/sh") +
                          member("bin/sh", 0100755, "x") + TRAILER,
                 .whole = Whole::yes,
                 .why = ""},
        HandCase{.name = "link_target_longer_than_a_path_is_skipped",
                 .image = member("init", 0120777, std::string(5000, 'a')) + TRAILER,
                 .whole = Whole::no,
                 .why = NO_INIT}),
    test::by_name);

// Random damage to a small plain image never crashes the reader or
// makes it read outside what it was given.
TEST(InitramfsHostile, RandomDamageIsRead)
{
    std::string base = member(".", 040755, "") + member("usr", 040755, "") +
                       member("usr/bin", 040755, "") + member("usr/bin/sh", 0100755, "elf") +
                       member("init", 0120777, "usr/bin/sh") + TRAILER;
    test::TempDir dir;
    std::string path = dir / "image";
    // The seed is fixed, and the standard defines the numbers that mt19937 gives for it, so a
    // round that fails can be run again with the same damage.
    std::mt19937 rng(20240611);
    int whole = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string s = base;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            std::size_t at = rng() % s.size();
            // Three kinds of damage: any byte value, a hexadecimal digit, or a cut. The digit
            // matters because it can leave a header readable but with a wrong size or mode, which
            // gets further into the reader than a character that is refused at once.
            switch (rng() % 3) {
            case 0:
                s[at] = static_cast<char>(rng());
                break;
            case 1:
                s[at] = "0123456789ABCDEF"[rng() % 16];
                break;
            default:
                s.resize(at);
                break;
            }
            // A cut at 0 leaves nothing to damage, and the next turn would divide by a size of
            // zero. The empty image is still written and checked.
            if (s.empty())
                break;
        }
        test::write_file(path, s);
        InitramfsCheck check;
        // Damage does not have to break an image: a changed letter in the data of usr/bin/sh
        // leaves it whole. So a yes is counted and not held against the reader, while any other
        // answer has to come with a reason.
        if (initramfs_is_whole(path.c_str(), &check) == Whole::yes)
            ++whole;
        else
            EXPECT_NE(check.why[0], '\0');
    }
    // At least one round must be found broken; a reader that called everything whole would pass
    // the loop but fail here.
    EXPECT_LT(whole, 3000);
}

} // namespace
