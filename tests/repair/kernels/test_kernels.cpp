// The kernel-restore script run for real against small target trees: package
// files built with bsdtar, a stand-in pacman or none, and a bsdtar wrapper
// that logs its calls. The real pacman's cases are in test_kernels_pacman. Every tree keeps one
// spare kernel in /boot, so the live-system fallback (tested with root in test_kernels_stage) never
// reads this host.
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "loadmend.h"
#include "tests/repair/kernels/target.h"

using kt::Pacman;
using kt::Target;

namespace {

// Returns size bytes of pseudo-random data that zstd can hardly shrink, so a package built around
// it stays about as large as its content. A test that cuts a package at a byte offset depends on
// this to know where the cut falls.
std::string noise(std::size_t size)
{
    // The fixed seed makes the bytes the same on every run, as the standard fixes the output
    // sequence of mt19937; a failing case can thus be repeated exactly.
    std::mt19937 gen(7);
    std::string out(size, '\0');
    for (char &c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

struct ScriptCase {
    const char *name;
    Pacman pacman = Pacman::fails;
    std::function<void(Target &)> setup;
    // May contain {ROOT} and {DIR}, which with_root replaces by the tree's temporary paths before
    // the comparison. The order counts: it is the order in which the script visits the presets.
    std::vector<std::string> expected; // the lines before the closing listing
    // Looks at the tree or the call log after the run. Left null, it is skipped, and the printed
    // lines alone decide the case.
    std::function<void(Target &)> check = nullptr;
};

// Has no members: the tree depends on the parameter's pacman mode, so the test body builds it
// instead of the fixture.
class KernelScript : public ::testing::TestWithParam<ScriptCase> {};

// Builds a fresh tree, lets the case fill it, runs the script once through its own first line and
// compares what it printed. The checks are EXPECTs, so a wrong line of output doesn't hide what
// happened to the files.
TEST_P(KernelScript, PrintsItsVerdictsAndLeavesTheTreeAsExpected)
{
    const ScriptCase &c = GetParam();
    Target tree(c.pacman);
    // Has no preset of its own, so it adds no line to the expected body; it shows up in the
    // closing listing, where it is looked for below.
    tree.kernel("boot/vmlinuz-spare", "spare");
    c.setup(tree);
    // If the listing's heading is absent, split_output puts the whole text in body and leaves
    // listing empty, so a script that stops early fails both comparisons.
    kt::Output out = kt::split_output(tree.run());
    EXPECT_EQ(out.body, kt::with_root(c.expected, tree.root));
    bool listed = false;
    // Compares just the end of the line, so whatever the listing prints before the path doesn't
    // matter.
    for (const std::string &line : out.listing)
        listed = listed || line.ends_with(tree.root + "/boot/vmlinuz-spare");
    EXPECT_TRUE(listed) << "closing listing lacks the spare kernel";
    if (c.check)
        c.check(tree);
    // Checked for failing restores as well as good ones: an extraction that gives up has to remove
    // its dot-named temporary file too.
    EXPECT_EQ(kt::hidden_entries(tree.root + "/boot"), "") << "temporary file left in /boot";
}

// Expects the file at rel, given without a leading slash, to hold exactly the image tagged with
// tag and to have mode 0644. mode_of uses lstat, so a symbolic link at rel would be judged by its
// own mode: for a restore through a link, pass the path the link leads to. A missing file has mode
// 0 and fails as well.
void restored(Target &tree, const std::string &rel, const std::string &tag)
{
    EXPECT_EQ(test::read_file(tree.root + "/" + rel), kt::bzimage(tag)) << rel;
    EXPECT_EQ(kt::mode_of(tree.root + "/" + rel), 0644u) << rel;
}

// How the output begins when the linux preset has no image and the live system has no pacman; the
// cases that restore linux from the cache share it.
const std::string NO_PACMAN_LINUX[] = {
    "  [MISSING] linux: /boot/vmlinuz-linux not in target /boot",
    "  pacman is not on the live system: the files come from the cache",
};

// The second of those lines alone, for cases whose presets have other names or whose image is
// present but unusable.
const std::string NO_PACMAN = "  pacman is not on the live system: the files come from the cache";

using test::lines;

// Must stay below the array it copies: dynamic initialization in one source file follows the order
// of definition. As a vector it can be joined with a case's own lines by lines().
const std::vector<std::string> missing_linux(std::begin(NO_PACMAN_LINUX),
                                             std::end(NO_PACMAN_LINUX));

// The rows run as separate tests with separate trees, so their order carries no meaning. gtest
// wants test names that are unique and made of letters, digits and underscores, which is why the
// case names look as they do.
INSTANTIATE_TEST_SUITE_P(
    Cases, KernelScript,
    ::testing::Values(
        ScriptCase{
            .name = "all_present",
            .setup =
                [](Target &tree) {
                    // Each standard preset names /boot/vmlinuz-NAME, the images created just
                    // below. With both in place the log has to be empty: neither pacman nor bsdtar
                    // may be called when there is nothing to restore.
                    tree.standard_preset("linux");
                    tree.standard_preset("linux-lts");
                    tree.kernel("boot/vmlinuz-linux", "k1");
                    tree.kernel("boot/vmlinuz-linux-lts", "k2");
                },
            // Shell order: "-" sorts before ".".
            .expected = {"  [OK] linux-lts: kernel vmlinuz-linux-lts present",
                         "  [OK] linux: kernel vmlinuz-linux present",
                         "  All kernels accounted for."},
            .check =
                [](Target &tree) { EXPECT_EQ(tree.invocations(), std::vector<std::string>{}); }},

        ScriptCase{
            .name = "without_kver_line",
            .setup =
                [](Target &tree) {
                    // With no ALL_kver line the script falls back to /boot/vmlinuz-NAME, here
                    // /boot/vmlinuz-linux.
                    tree.preset("linux", "PRESETS=('default')\ndefault_image=\"/boot/i.img\"\n");
                    // An empty value counts as no value, and the commented line mustn't be read as
                    // one: the expected path is /boot/vmlinuz-zen, not /boot/elsewhere.
                    tree.preset("zen", "ALL_kver=\n#ALL_kver=\"/boot/elsewhere\"\n");
                    tree.kernel("boot/vmlinuz-linux", "k");
                },
            .expected = {"  [OK] linux: kernel vmlinuz-linux present",
                         "  [MISSING] zen: /boot/vmlinuz-zen not in target /boot",
                         "  Trying: pacman --sysroot {ROOT} -S --noconfirm zen",
                         "error: target not found: zen",
                         "  No cached package for 'zen' in target /var/cache/pacman/pkg/",
                         "  Could not restore kernel for preset 'zen' — will try live-env copy",
                         "  All kernels accounted for."},
            .check =
                [](Target &tree) {
                    // The whole log is compared, so this also shows that no -U is tried when the
                    // cache holds no package for zen. The real call has "--" before the name,
                    // which the printed "Trying:" line leaves out; it keeps a preset name that
                    // starts with a dash from being read as an option.
                    EXPECT_EQ(tree.invocations(),
                              kt::with_root({"pacman --sysroot {ROOT} -S --noconfirm -- zen"},
                                            tree.root));
                }},

        ScriptCase{.name = "quoted_kver_first_line_wins",
                   .setup =
                       [](Target &tree) {
                           // Only the first path gets an image. Were the second line used, the
                           // verdict would be [MISSING] with vmlinuz-second. The double quotes
                           // have to be stripped for the path to be found.
                           tree.preset("custom", "ALL_kver=\"/boot/vmlinuz-custom\"\n"
                                                 "ALL_kver=\"/boot/vmlinuz-second\"\n");
                           tree.kernel("boot/vmlinuz-custom", "k");
                       },
                   .expected = {"  [OK] custom: kernel vmlinuz-custom present",
                                "  All kernels accounted for."}},

        ScriptCase{
            .name = "cache_old_layout",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    // The package stores the image as boot/vmlinuz-linux, the preset's path
                    // without its leading slash.
                    tree.standard_preset("linux");
                    tree.old_package("linux-6.1.1.arch1-1-x86_64.pkg.tar.zst",
                                     "/boot/vmlinuz-linux", "old layout image");
                },
            .expected = lines({missing_linux,
                               {"  Extracting kernel from cached package: "
                                "linux-6.1.1.arch1-1-x86_64.pkg.tar.zst",
                                "  Extracted OK", "  All kernels accounted for."}}),
            .check =
                [](Target &tree) { restored(tree, "boot/vmlinuz-linux", "old layout image"); }},

        ScriptCase{
            .name = "cache_current_layout",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    // This package has nothing under boot/. The image is
                    // usr/lib/modules/6.7.1-arch1-1/vmlinuz and the pkgbase file beside it says
                    // "linux", yet the result has to land at the preset's path,
                    // /boot/vmlinuz-linux. The package also has an extramodules-6.1 directory
                    // without an image, which mustn't be mistaken for the kernel's. The .xz suffix
                    // covers a second compression.
                    tree.standard_preset("linux");
                    tree.current_package("linux-6.7.1.arch1-1-x86_64.pkg.tar.xz", "linux",
                                         "6.7.1-arch1-1", "current layout image");
                },
            .expected = lines({missing_linux,
                               {"  Extracting kernel from cached package: "
                                "linux-6.7.1.arch1-1-x86_64.pkg.tar.xz",
                                "  Extracted OK", "  All kernels accounted for."}}),
            .check =
                [](Target &tree) { restored(tree, "boot/vmlinuz-linux", "current layout image"); }},

        // An installed package whose image was deleted: with --needed pacman
        // would skip it and still exit 0.
        ScriptCase{.name = "pacman_reinstalls",
                   .pacman = Pacman::needed,
                   .setup = [](Target &tree) { tree.standard_preset("linux"); },
                   .expected = {"  [MISSING] linux: /boot/vmlinuz-linux not in target /boot",
                                "  Trying: pacman --sysroot {ROOT} -S --noconfirm linux",
                                "reinstalling linux", "  pacman reinstall OK",
                                "  All kernels accounted for."},
                   .check =
                       [](Target &tree) {
                           EXPECT_EQ(test::read_file(tree.root + "/boot/vmlinuz-linux"),
                                     kt::bzimage("image from pacman\n"));
                           // A single call in the log: no --needed, and once the image is back no
                           // look at the cache.
                           EXPECT_EQ(
                               tree.invocations(),
                               kt::with_root({"pacman --sysroot {ROOT} -S --noconfirm -- linux"},
                                             tree.root));
                       }},

        // pacman's success proves nothing: the image is checked after -S and -U.
        ScriptCase{
            .name = "pacman_success_without_image",
            .pacman = Pacman::no_image,
            .setup =
                [](Target &tree) {
                    tree.standard_preset("linux");
                    tree.old_package("linux-6.1-1-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux",
                                     "from cache");
                },
            .expected = {"  [MISSING] linux: /boot/vmlinuz-linux not in target /boot",
                         "  Trying: pacman --sysroot {ROOT} -S --noconfirm linux",
                         "installing linux",
                         "  pacman succeeded but /boot/vmlinuz-linux is still missing or empty",
                         "  Installing cached package: linux-6.1-1-x86_64.pkg.tar.zst",
                         "  Trying: pacman --sysroot {ROOT} -U --noconfirm "
                         "/var/cache/pacman/pkg/linux-6.1-1-x86_64.pkg.tar.zst",
                         "installing /var/cache/pacman/pkg/linux-6.1-1-x86_64.pkg.tar.zst",
                         "  pacman did not bring back /boot/vmlinuz-linux from "
                         "linux-6.1-1-x86_64.pkg.tar.zst",
                         "  Could not restore kernel for preset 'linux' — will try live-env copy",
                         "  All kernels accounted for."},
            .check =
                [](Target &tree) {
                    // With pacman present the script installs the package instead of unpacking it,
                    // so the good image in the cache isn't extracted behind pacman's back.
                    EXPECT_FALSE(test::exists(tree.root + "/boot/vmlinuz-linux"));
                    // Fixes the order: -S first, then the version query, then -U. The package path
                    // starts at /var, as seen from inside the target, because pacman runs with
                    // --sysroot. No bsdtar line may appear.
                    EXPECT_EQ(
                        tree.invocations(),
                        kt::with_root({"pacman --sysroot {ROOT} -S --noconfirm -- linux",
                                       "pacman --version",
                                       "pacman --sysroot {ROOT} -U --noconfirm -- "
                                       "/var/cache/pacman/pkg/linux-6.1-1-x86_64.pkg.tar.zst"},
                                      tree.root));
                }},

        // Every other file here matches NAME-*.pkg.tar.*, and the last in
        // name order is linux-lts.
        ScriptCase{
            .name = "cache_exact_package_newest",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    tree.standard_preset("linux");
                    // The packages share this image path and differ in their tags, so the content
                    // of the restored file tells which package it came from.
                    const std::string k = "/boot/vmlinuz-linux";
                    // In plain name order this is the last of the three real linux packages, since
                    // "a" sorts after "1" and "2"; in pacman's order it is the oldest.
                    tree.old_package("linux-6.7.arch1-1-x86_64.pkg.tar.zst", k, "6.7");
                    tree.old_package("linux-6.7.1.arch1-1-x86_64.pkg.tar.zst", k, "6.7.1");
                    tree.old_package("linux-6.7.2.arch1-1-x86_64.pkg.tar.zst", k, "6.7.2");
                    // A signature lies beside the newest package and sorts right after it, but it
                    // is no archive.
                    test::write_file(tree.cache() + "/linux-6.7.2.arch1-1-x86_64.pkg.tar.zst.sig",
                                     "signature");
                    // An unfinished download with a higher version than the expected one: a
                    // pattern that allowed text after the compression suffix would choose 6.7.3.
                    tree.old_package("linux-6.7.3.arch1-1-x86_64.pkg.tar.zst.part", k, "partial");
                    // These three names start with "linux-" but belong to other packages. The
                    // package name ends before the version, release and architecture, so
                    // linux-headers-6.8.arch1-1-x86_64 is linux-headers, not linux at version
                    // "headers-6.8.arch1".
                    tree.old_package("linux-firmware-20231211.f2e52a1c-1-any.pkg.tar.zst", k,
                                     "firmware");
                    tree.old_package("linux-headers-6.8.arch1-1-x86_64.pkg.tar.zst", k, "headers");
                    tree.old_package("linux-lts-6.6.7-1-x86_64.pkg.tar.zst", k, "lts");
                },
            .expected = lines({missing_linux,
                               {"  Extracting kernel from cached package: "
                                "linux-6.7.2.arch1-1-x86_64.pkg.tar.zst",
                                "  Extracted OK", "  All kernels accounted for."}}),
            .check = [](Target &tree) { restored(tree, "boot/vmlinuz-linux", "6.7.2"); }},

        // Cut in the middle of the image: bsdtar lists the member, then
        // writes part of it and fails.
        ScriptCase{.name = "bsdtar_fails_midway",
                   .pacman = Pacman::none,
                   .setup =
                       [](Target &tree) {
                           tree.standard_preset("linux");
                           // Noise keeps the archive near 300000 bytes. A compressible image would
                           // shrink far below the size set next, and resize_file would then
                           // lengthen the file with zeros instead of cutting it.
                           tree.old_package("linux-6.1-1-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux",
                                            noise(300000));
                           // About half of the archive remains. .PKGINFO and the image's header
                           // come first in it, so the cut falls inside the image's data.
                           std::filesystem::resize_file(
                               tree.cache() + "/linux-6.1-1-x86_64.pkg.tar.zst", 150000);
                       },
                   .expected = lines(
                       {missing_linux,
                        {"  Extracting kernel from cached package: linux-6.1-1-x86_64.pkg.tar.zst",
                         "  bsdtar extract failed",
                         "  Could not restore kernel for preset 'linux' — will try live-env copy",
                         "  All kernels accounted for."}}),
                   .check =
                       [](Target &tree) {
                           // The part already written mustn't stay under the final name, where it
                           // would pass for a kernel: its boot header at 514 is intact.
                           EXPECT_FALSE(test::exists(tree.root + "/boot/vmlinuz-linux"));
                       }},

        ScriptCase{
            .name = "empty_or_absent_member",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    // Two packages that can't help: one has the right member with no content, the
                    // other has no kernel at all. The second preset shows that a failed restore
                    // doesn't stop the loop.
                    tree.standard_preset("linux");
                    tree.standard_preset("nokernel");
                    // The empty tag makes a zero-byte member, which bsdtar can unpack without an
                    // error, so its exit status isn't enough to judge the extraction.
                    tree.old_package("linux-6.1-1-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux", "");
                    tree.package("nokernel-1.0-1-any.pkg.tar.gz", {{"usr/share/doc/x", "doc"}});
                },
            .expected = lines(
                {missing_linux,
                 {"  Extracting kernel from cached package: linux-6.1-1-x86_64.pkg.tar.zst",
                  "  bsdtar extract failed",
                  "  Could not restore kernel for preset 'linux' — will try live-env copy",
                  "  [MISSING] nokernel: /boot/vmlinuz-nokernel not in target /boot", NO_PACMAN,
                  "  Extracting kernel from cached package: nokernel-1.0-1-any.pkg.tar.gz",
                  "  bsdtar extract failed",
                  "  Could not restore kernel for preset 'nokernel' — will try live-env "
                  "copy",
                  "  All kernels accounted for."}}),
            .check =
                [](Target &tree) {
                    // An empty file left here would replace a plainly missing kernel with a broken
                    // one.
                    EXPECT_FALSE(test::exists(tree.root + "/boot/vmlinuz-linux"));
                    EXPECT_FALSE(test::exists(tree.root + "/boot/vmlinuz-nokernel"));
                }},

        // Paths from the target resolve inside it, as the target itself
        // sees them: none may write on the live system.
        ScriptCase{
            .name = "paths_resolved_inside_the_target",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    // Lies next to root. Seen from the live system, root/boot/../../outside is
                    // this directory; inside the target, ".." at the top stays at the top and the
                    // path means /outside, which the target lacks.
                    test::mkdirs(tree.dir / "outside");
                    test::mkdirs(tree.dir / "elsewhere");
                    test::mkdirs(tree.root + "/dev");
                    // Refused on its path alone, before a [MISSING] line or a look at the cache,
                    // so it needs no package.
                    tree.preset("device", "ALL_kver=\"/dev/loop0\"\n");
                    tree.standard_preset("dir");
                    tree.preset("dotdot", "ALL_kver=\"/boot/../../outside/vmlinuz-dotdot\"\n");
                    tree.standard_preset("linked");
                    tree.standard_preset("own");
                    tree.preset("parent", "ALL_kver=\"/boot/sub/vmlinuz-parent\"\n");
                    // Single quotes aren't stripped, so the value starts with a quote and is
                    // refused as not absolute.
                    tree.preset("quoted", "ALL_kver='/boot/vmlinuz-quoted'\n");
                    // This ".." stays within the target and leads back to /boot, where the image
                    // made below is found: ".." as such is no reason to refuse.
                    tree.preset("up", "ALL_kver=\"/boot/../boot/vmlinuz-up\"\n");
                    // The same, but with the image missing. Its package stores
                    // boot/vmlinuz-upmissing, so the member can't be found by the preset's
                    // spelling, /etc/../boot/vmlinuz-upmissing.
                    tree.preset("upmissing", "ALL_kver=\"/etc/../boot/vmlinuz-upmissing\"\n");
                    tree.kernel("boot/vmlinuz-up", "up");
                    // An absolute link to a path beside root. Inside the target it is looked up
                    // below root, where that directory doesn't exist; a plain write would follow
                    // it and create hostkernel on the live side. A failed ASSERT leaves this
                    // lambda only, and the test body still runs the script.
                    ASSERT_EQ(symlink((tree.dir / "hostkernel").c_str(),
                                      (tree.root + "/boot/vmlinuz-linked").c_str()),
                              0);
                    // Absolute, so on the live side it names another file.
                    ASSERT_EQ(symlink("/boot/real-own", (tree.root + "/boot/vmlinuz-own").c_str()),
                              0);
                    // Here a parent directory is the link, not the image itself, so checking the
                    // last part of the path wouldn't be enough. Its destination exists on the live
                    // side, and a plain write would succeed there.
                    ASSERT_EQ(symlink((tree.dir / "elsewhere").c_str(),
                                      (tree.root + "/boot/sub").c_str()),
                              0);
                    // A directory where the image belongs: moving a file onto it would put the
                    // file inside and seem to work.
                    test::mkdirs(tree.root + "/boot/vmlinuz-dir");
                    // These presets get as far as the extraction, so a good image is at hand and a
                    // refusal can come only from the destination.
                    for (const char *name : {"dotdot", "linked", "dir", "own", "upmissing"})
                        tree.old_package(std::string(name) + "-6.1-1-x86_64.pkg.tar.zst",
                                         std::string("/boot/vmlinuz-") + name,
                                         std::string(name) + " image");
                    tree.old_package("parent-6.1-1-x86_64.pkg.tar.zst", "/boot/sub/vmlinuz-parent",
                                     "image");
                },
            .expected =
                {"  Not writing /dev/loop0 for 'device': it leads to /dev/loop0, which is the live "
                 "system's /dev inside the chroot",
                 "  Could not restore kernel for preset 'device' — will try live-env copy",
                 "  [MISSING] dir: /boot/vmlinuz-dir not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: dir-6.1-1-x86_64.pkg.tar.zst",
                 "  Not writing /boot/vmlinuz-dir for 'dir': it exists and is not a regular file",
                 "  Could not restore kernel for preset 'dir' — will try live-env copy",
                 "  [MISSING] dotdot: /boot/../../outside/vmlinuz-dotdot not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: dotdot-6.1-1-x86_64.pkg.tar.zst",
                 "  Not writing /boot/../../outside/vmlinuz-dotdot for 'dotdot': /outside does not "
                 "exist in the target",
                 "  Could not restore kernel for preset 'dotdot' — will try live-env copy",
                 "  [MISSING] linked: /boot/vmlinuz-linked not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: linked-6.1-1-x86_64.pkg.tar.zst",
                 "  Not writing /boot/vmlinuz-linked for 'linked': {DIR} does not exist in the "
                 "target",
                 "  Could not restore kernel for preset 'linked' — will try live-env copy",
                 "  [MISSING] own: /boot/vmlinuz-own not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: own-6.1-1-x86_64.pkg.tar.zst",
                 "  Extracted OK",
                 "  [MISSING] parent: /boot/sub/vmlinuz-parent not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: parent-6.1-1-x86_64.pkg.tar.zst",
                 "  Not writing /boot/sub/vmlinuz-parent for 'parent': {DIR}/elsewhere does not "
                 "exist in the target",
                 "  Could not restore kernel for preset 'parent' — will try live-env copy",
                 "  Not writing '/boot/vmlinuz-quoted' for 'quoted': not an absolute path",
                 "  Could not restore kernel for preset 'quoted' — will try live-env copy",
                 "  [OK] up: kernel vmlinuz-up present",
                 "  [MISSING] upmissing: /etc/../boot/vmlinuz-upmissing not in target /boot",
                 NO_PACMAN,
                 "  Extracting kernel from cached package: upmissing-6.1-1-x86_64.pkg.tar.zst",
                 "  Extracted OK",
                 "  All kernels accounted for."},
            .check =
                [](Target &tree) {
                    EXPECT_FALSE(test::exists(tree.dir / "outside/vmlinuz-dotdot"));
                    EXPECT_FALSE(test::exists(tree.dir / "hostkernel"));
                    // The live system's own /boot, which the link of "own" would name if it were
                    // followed outside the target.
                    EXPECT_FALSE(test::exists("/boot/real-own"));
                    EXPECT_EQ(test::sh_output("ls -A '" + (tree.dir / "elsewhere") + "'"), "");
                    EXPECT_EQ(kt::hidden_entries(tree.dir / "elsewhere"), "");
                    // The link's destination taken inside the target. The image goes there and not
                    // over the link.
                    restored(tree, "boot/real-own", "own image");
                    restored(tree, "boot/vmlinuz-upmissing", "upmissing image");
                    // The log can't be expected to be empty, as the extractions above go through
                    // the logging bsdtar.
                    for (const std::string &call : tree.invocations())
                        EXPECT_FALSE(call.starts_with("pacman ")) << call;
                }},

        // What an interrupted update leaves: restored like a missing image.
        ScriptCase{.name = "empty_and_truncated_kernels",
                   .pacman = Pacman::none,
                   .setup =
                       [](Target &tree) {
                           tree.standard_preset("linux");
                           tree.standard_preset("lts");
                           test::write_file(tree.root + "/boot/vmlinuz-linux", "");
                           // Long enough to reach past the header's place, bytes 514 to 517, and
                           // wrong there. The case therefore tests the content, not just the
                           // length, and gets a different message from the empty file.
                           test::write_file(tree.root + "/boot/vmlinuz-lts", std::string(600, 'x'));
                           tree.old_package("linux-6.1-1-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux",
                                            "good linux");
                           tree.old_package("lts-6.1-1-x86_64.pkg.tar.zst", "/boot/vmlinuz-lts",
                                            "good lts");
                       },
                   .expected =
                       {"  [MISSING] linux: /boot/vmlinuz-linux is empty", NO_PACMAN,
                        "  Extracting kernel from cached package: linux-6.1-1-x86_64.pkg.tar.zst",
                        "  Extracted OK",
                        "  [MISSING] lts: /boot/vmlinuz-lts is not a kernel image (no boot header)",
                        NO_PACMAN,
                        "  Extracting kernel from cached package: lts-6.1-1-x86_64.pkg.tar.zst",
                        "  Extracted OK", "  All kernels accounted for."},
                   .check =
                       [](Target &tree) {
                           // The bad files existed before the run, so content and mode both have
                           // to be those of a fresh restore.
                           restored(tree, "boot/vmlinuz-linux", "good linux");
                           restored(tree, "boot/vmlinuz-lts", "good lts");
                       }},

        ScriptCase{
            .name = "blanks_in_names",
            .pacman = Pacman::none,
            .setup =
                [](Target &tree) {
                    // With no ALL_kver the path comes from the preset's name, blank included. An
                    // expansion left unquoted in the script would split the image path or the
                    // package's file name in two.
                    tree.preset("my kernel", "PRESETS=('default')\n");
                    tree.old_package("my kernel-6.1-1-x86_64.pkg.tar.zst",
                                     "/boot/vmlinuz-my kernel", "blank image");
                },
            .expected =
                {"  [MISSING] my kernel: /boot/vmlinuz-my kernel not in target /boot", NO_PACMAN,
                 "  Extracting kernel from cached package: my kernel-6.1-1-x86_64.pkg.tar.zst",
                 "  Extracted OK", "  All kernels accounted for."},
            .check =
                [](Target &tree) { restored(tree, "boot/vmlinuz-my kernel", "blank image"); }}),
    test::by_name);

// --- which cache file is the newest --------------------------------------

struct VersionCase {
    // Becomes the first half of the test's name, before the shell.
    const char *name;
    std::vector<std::string> versions; // pkgver-pkgrel, oldest last in name order or not
    // Has to equal one entry of versions exactly, since it is used to rebuild both the image's tag
    // and the package's file name.
    std::string newest;
};

// The parameter pairs a shell with a version case, so the script's comparison is tried under
// different implementations of sh.
class CacheVersion : public ::testing::TestWithParam<std::tuple<const char *, VersionCase>> {};

// Without pacman the script's own order picks the file it extracts.
TEST_P(CacheVersion, ExtractsFromTheNewestInPacmanOrder)
{
    const auto &[shell, c] = GetParam();
    // Skips before a tree is built if this machine lacks the shell.
    SKIP_UNLESS_READY(test::need_shell(shell));
    Target tree(Pacman::none);
    tree.kernel("boot/vmlinuz-spare", "spare");
    tree.standard_preset("linux");
    // The tag repeats the version, so the restored image names the package it was taken from.
    for (const std::string &v : c.versions)
        tree.old_package("linux-" + v + "-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux", "image " + v);
    tree.run(shell);
    EXPECT_EQ(test::read_file(tree.root + "/boot/vmlinuz-linux"), kt::bzimage("image " + c.newest));
}

// With pacman the live vercmp picks the file that pacman -U installs.
TEST_P(CacheVersion, InstallsTheNewestByTheLiveVercmp)
{
    const auto &[shell, c] = GetParam();
    SKIP_UNLESS_READY(test::first_of(
        {test::need_shell(shell), test::need_program("vercmp", "pacman-package-manager")}));
    Target tree(Pacman::fails);
    tree.kernel("boot/vmlinuz-spare", "spare");
    tree.standard_preset("linux");
    for (const std::string &v : c.versions)
        tree.old_package("linux-" + v + "-x86_64.pkg.tar.zst", "/boot/vmlinuz-linux", "image " + v);
    tree.run(shell);
    // The path is the one inside the target, without root in front, and has to match the log line
    // to the letter.
    const std::string want = "pacman --sysroot " + tree.root +
                             " -U --noconfirm -- /var/cache/pacman/pkg/linux-" + c.newest +
                             "-x86_64.pkg.tar.zst";
    std::vector<std::string> calls = tree.invocations();
    // The log also holds the -S attempt before it, so the wanted line is searched for rather than
    // compared with the whole log. If another version was chosen, the message shows its -U line.
    EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << "calls were:\n"
                                                                        << test::shown(calls);
}

// Combine crosses the shells with the version cases. In each case plain text order would choose
// wrongly: "6.9.12" sorts after "6.10", release 2 after 10, "6.7" after "1:5.10" and "6.8rc7"
// after "6.8". In pacman's order numbers compare by value, the epoch decides first, and the
// release counts only when the versions are equal: 6.01 equals 6.1, so release 3 beats 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheVersion,
    ::testing::Combine(
        ::testing::Values("dash", "bash", "busybox sh"),
        ::testing::Values(
            // sort -V would take 6.7.arch1 as the newest.
            VersionCase{.name = "point_release_after_first",
                        .versions = {"6.7.arch1-1", "6.7.1.arch1-1", "6.7.2.arch1-1"},
                        .newest = "6.7.2.arch1-1"},
            VersionCase{.name = "two_digit_minor",
                        .versions = {"6.9.12.arch1-1", "6.10.arch1-1"},
                        .newest = "6.10.arch1-1"},
            VersionCase{.name = "release_number",
                        .versions = {"6.1.1-2", "6.1.1-10"},
                        .newest = "6.1.1-10"},
            VersionCase{
                .name = "epoch_first", .versions = {"1:5.10-1", "6.7-1"}, .newest = "1:5.10-1"},
            VersionCase{.name = "letters_older_than_nothing",
                        .versions = {"6.8rc7-1", "6.8-1"},
                        .newest = "6.8-1"},
            VersionCase{.name = "leading_zeros_equal_then_release",
                        .versions = {"6.01-3", "6.1-2"},
                        .newest = "6.01-3"})),
    [](const auto &tc) {
        std::string shell = std::get<0>(tc.param);
        // Cuts the shell at its blank, which gtest doesn't allow in a name: "busybox sh" with
        // epoch_first gives epoch_first_busybox. Without a blank, find returns npos and substr
        // keeps the whole word.
        return std::string(std::get<1>(tc.param).name) + "_" + shell.substr(0, shell.find(' '));
    });

// --- the script as a program ----------------------------------------------

TEST(KernelScriptText, ParsesAndPassesShellcheck)
{
    test::TempDir dir;
    std::string script = dir / "lm_cpkernel.sh";
    // Formatted with the program's own mount root instead of a temporary tree; the script is
    // parsed and linted here but not run.
    test::write_file(script, kt::script_for(MOUNT_ROOT), 0755);
    // Comes before the skip, so the syntax is checked with the shells at hand even on a machine
    // without shellcheck.
    std::string missing = test::expect_parses(script, {"sh", "bash", "busybox sh"});
    SKIP_UNLESS_READY(test::first_of({test::need_program("shellcheck", "shellcheck"), missing}));
    // Starts as a failure, so a status that was not filled in can't pass for success.
    int status = -1;
    // "-s sh" holds the script to the POSIX shell's rules, so constructs that only bash knows are
    // reported. shellcheck exits with a non-zero status when it has findings, and its text becomes
    // the failure message.
    std::string out = test::sh_output("shellcheck -s sh '" + script + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

} // namespace
