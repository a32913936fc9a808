// The kernel-restore script against targets that the real pacman made from
// packages built by the real makepkg (tests/repair/pacman), broken as an
// interrupted update leaves them, with the live system's real pacman 6. Each
// case runs in a private mount namespace with the target on a tmpfs of its
// own and /proc, /dev and /sys mounted in it, as the repair has them by the
// kernel stage. Needs root, pacman, makepkg and busybox-static.
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "repair/packages/reinstall.h"
#include "repair/verify/boot_chain.h"
#include "tests/repair/kernels/target.h"

namespace {

// Every case mounts its own tmpfs here, so helpers can work with one fixed path. The strings
// joined to ROOT with no separator, such as CACHE, have to begin with a slash.
const std::string ROOT = "/tmp/target";
// Written as the target names it. ROOT + CACHE is the same directory seen from the live side. The
// helper rm() adds a slash of its own, and the doubled slash that results is harmless in a path.
const std::string CACHE = "/var/cache/pacman/pkg/";
// Lies outside ROOT. The pacman 7 script appends its arguments here, one line per call, and a case
// reads them back to compare the exact calls and their order.
const std::string CALLS = "/tmp/calls";

// Decides the PATH that the restore script runs with: the system path unchanged, the same path
// with /tmp/bin in front, or /tmp/tools alone.
enum class Live {
    pacman6, // the live system's own pacman
    pacman7, // a stand-in reporting 7.0.0 that opens -U files on the live side
    none,    // no pacman, no vercmp: the script's own tools only
};

// One broken target and what the script must make of it. installed, presets and damage shape the
// target, live and unsigned_config the live side, and expected, status and check judge the run.
// Designated initializers must follow the order of declaration, so a new field's position fixes
// where cases may name it.
struct PacmanCase {
    const char *name;
    std::vector<std::string> installed = {"linux"};
    // A plain "linux" stands for the image /boot/vmlinuz-linux. An explicit empty list writes no
    // preset file, which is how the cases without presets are made.
    std::vector<std::string> presets = {"linux"}; // "name" or "name=kver"
    // Has no default and is called without a test for null, so each case must supply it: an empty
    // std::function would throw.
    std::function<void()> damage;
    Live live = Live::pacman6;
    // Need not be the whole output: other lines may stand between these. {ROOT} in a line is
    // filled in before comparing.
    std::vector<std::string> expected; // in this order among the output's lines
    int status = 0;
    // Runs while the target is still mounted, so it can look at files as well as at the output.
    // May stay null.
    std::function<void(const std::string &out)> check = nullptr;
    // The stage's copy of pacman.conf for a cached file the keyring cannot
    // check, written before the script runs as the stage writes it
    bool unsigned_config = false;
};

// The path goes inside single quotes, so the shell expands no wildcard in it, and a path that is
// already absent is no error. A case that needs a wildcard has to call the shell itself.
void rm(const std::string &rel)
{
    test::sh_output("rm -rf '" + ROOT + "/" + rel + "'");
}

// The version the image's boot header names, as the boot chain check reads it.
std::string version_of(const std::string &rel)
{
    // Zeroed so that a reader that fills in nothing yields an empty string, which then differs
    // from any version a case expects.
    char version[256] = {};
    char why[256] = {};
    read_kernel_version((ROOT + "/" + rel).c_str(), version, sizeof version, why, sizeof why);
    return version;
}

// Checks image and modules as a pair: the version read from the image must be the expected one,
// and the module tree of that same version must have its modules.dep. An image of 6.7.2-arch1-1
// beside a tree of 6.7.1-arch1-1 fails. Only the presence of modules.dep is tested, not its
// content.
void expect_kernel(const std::string &image, const std::string &version)
{
    EXPECT_EQ(version_of(image), version) << image;
    EXPECT_TRUE(test::exists(ROOT + "/usr/lib/modules/" + version + "/modules.dep")) << version;
}

// Every expected line, in order, among the output's lines.
void expect_in_order(const std::string &out, const std::vector<std::string> &want)
{
    std::vector<std::string> got = test::split_lines(out);
    // Counts the expected lines found so far, in one pass over the output. A line counts only when
    // its turn has come and it matches in full: wanting A, B from the output B, A, C ends with 1,
    // and B is named as missing. A line expected twice must be printed twice.
    std::size_t at = 0;
    for (const std::string &line : got)
        if (at < want.size() && line == want[at])
            ++at;
    // The message is built from want[at], which exists only while something is missing, hence the
    // test before indexing.
    EXPECT_EQ(at, want.size()) << "missing from here on: " << (at < want.size() ? want[at] : "")
                               << "\noutput was:\n"
                               << out;
}

// The stand-in for pacman 7: it opens a -U file on the live side as 7
// does, then hands the transaction to the real pacman 6 with the path as
// the target names it.
void pacman7_stand_in(const std::string &dir)
{
    // The loop takes each argument off the front and appends it at the back, so the order survives
    // while one can be rewritten. After -U, an absolute path that is not the value of --sysroot
    // must exist as given; then the root is cut off: /tmp/target/var/cache/x becomes /var/cache/x.
    // Calls are logged before this, so the log shows what the script passed. The final exec names
    // /usr/bin/pacman in full, or it would find itself through PATH.
    test::write_stub(dir, "pacman",
                     "echo \"pacman $*\" >>'" + CALLS +
                         "'\n"
                         "if [ \"$1\" = --version ]; then\n"
                         "  echo ' .--.                  Pacman v7.0.0 - libalpm v15.0.0'\n"
                         "  exit 0\n"
                         "fi\n"
                         "root= prev= upgrade=\n"
                         "for a do\n"
                         "  shift\n"
                         "  case $a in\n"
                         "  -U) upgrade=1 ;;\n"
                         "  /*) if [ -n \"$upgrade\" ] && [ \"$prev\" != --sysroot ]; then\n"
                         "        [ -f \"$a\" ] || { echo \"error: '$a': not found\"; exit 1; }\n"
                         "        a=${a#\"$root\"}\n"
                         "      fi ;;\n"
                         "  esac\n"
                         "  [ \"$prev\" = --sysroot ] && root=$a\n"
                         "  prev=$a\n"
                         "  set -- \"$@\" \"$a\"\n"
                         "done\n"
                         "exec /usr/bin/pacman \"$@\"\n");
}

// A failing case is named, not dumped as bytes.
void PrintTo(const PacmanCase &c, std::ostream *os)
{
    *os << c.name;
}

class RealPacman : public ::testing::TestWithParam<PacmanCase> {};

// The first lambda builds and breaks the target, the second mounts the kernel file systems, runs
// the script and judges it. An ASSERT inside a lambda leaves that lambda only, so the result of
// in_private_mounts is checked at the end too.
TEST_P(RealPacman, RestoresTheWholeKernelPackage)
{
    SKIP_UNLESS_READY(kt::package_problem());
    const PacmanCase &c = GetParam();
    // The order matters: the tmpfs first, so that the target is built on it, then packages and
    // presets, and the damage last, since it removes files that the earlier steps put there.
    auto prepare = [&] {
        test::mkdirs(ROOT);
        ASSERT_EQ(mount("tmpfs", ROOT.c_str(), "tmpfs", 0, "mode=755"), 0);
        std::string out;
        ASSERT_TRUE(kt::make_target(ROOT, c.installed, &out)) << out;
        for (const std::string &preset : c.presets) {
            // For "linux612=/boot/vmlinuz-6.12-x86_64" eq is 8, the name is linux612 and the rest
            // is the image path. Without '=' find gives npos, and substr(0, npos) is the whole
            // string.
            std::size_t eq = preset.find('=');
            std::string name = preset.substr(0, eq);
            std::string kver =
                eq == std::string::npos ? "/boot/vmlinuz-" + name : preset.substr(eq + 1);
            // The file's name carries the preset name that the script reports, while ALL_kver
            // carries the image path. The two may differ, as they do for linux612.
            test::write_file(ROOT + "/etc/mkinitcpio.d/" + name + ".preset",
                             "ALL_kver=\"" + kver + "\"\nPRESETS=('default')\n");
        }
        // Keeps the live system's kernels out of the target.
        test::write_file(ROOT + "/boot/vmlinuz-spare", kt::bzimage("spare"));
        c.damage();
    };
    int rc = test::in_private_mounts(prepare, [&] {
        // Hooks run by pacman inside the target need these. MS_REC brings along what is mounted
        // below /dev and /sys, which a plain bind would leave out.
        ASSERT_EQ(mount("proc", (ROOT + "/proc").c_str(), "proc", 0, nullptr), 0);
        ASSERT_EQ(mount("/dev", (ROOT + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
        ASSERT_EQ(mount("/sys", (ROOT + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
        std::string path = test::SYSTEM_PATH;
        // pacman7 goes in front of the system path, so its pacman is found first and the other
        // tools stay available.
        if (c.live == Live::pacman7) {
            pacman7_stand_in("/tmp/bin");
            path = "/tmp/bin:" + path;
        } else if (c.live == Live::none) {
            // PATH is replaced here, not extended: otherwise the host's pacman and vercmp would
            // still be found. The links are resolved with the test's own PATH, before the narrow
            // one applies to the script.
            test::mkdirs("/tmp/tools");
            for (const char *tool : kt::LIVE_TOOLS)
                test::sh_output("ln -s \"$(command -v " + std::string(tool) + ")\" /tmp/tools/");
            test::sh_output("ln -s \"$(command -v bsdtar)\" /tmp/tools/");
            path = "/tmp/tools";
        }
        // Must come before the script starts, which finds the copy at /tmp/lm_pacman.conf.
        if (c.unsigned_config) {
            ASSERT_TRUE(write_temporary_config(ROOT.c_str()));
        }
        test::write_file("/tmp/lm_cpkernel.sh", kt::script_for(ROOT), 0755);
        int status = -1;
        // The PATH assignment holds for the script alone. The echo makes the script's exit status
        // the last line of the output, because the shell itself ends with the status of echo.
        std::string out = test::sh_output(
            "PATH='" + path + "' /tmp/lm_cpkernel.sh 2>&1; echo \"rc=$?\"", &status);
        expect_in_order(out, kt::with_root(c.expected, ROOT));
        // Compared with the newline included and at the very end, so a similar text printed
        // earlier by the script cannot satisfy it.
        EXPECT_TRUE(out.ends_with("rc=" + std::to_string(c.status) + "\n")) << out;
        if (c.check)
            c.check(out);
    });
    EXPECT_EQ(rc, 0);
}

const std::string MISSING_LINUX = "  [MISSING] linux: /boot/vmlinuz-linux not in target /boot";
// The text the script prints, which leaves out the "--" that the actual call passes before the
// package name.
const std::string TRY_S_LINUX = "  Trying: pacman --sysroot {ROOT} -S --noconfirm linux";
// The package version has a dot where the kernel's release has a hyphen: 6.7.2.arch1-1 is the
// package of kernel 6.7.2-arch1-1. File names in the cache use the first form, module directories
// the second.
const std::string NEWEST = "linux-6.7.2.arch1-1-x86_64.pkg.tar.zst";
// Newer than 6.7.arch1 for pacman; sort -V ranks it lower.
const std::string CACHED = "linux-6.7.1.arch1-1-x86_64.pkg.tar.zst";

// What an interrupted update of linux leaves: no image, no module tree
void linux_files_gone()
{
    rm("boot/vmlinuz-linux");
    rm("usr/lib/modules/6.7.2-arch1-1");
}

// The repository unreachable and its version not in the cache
void offline()
{
    rm("repo");
    // With the newest package gone, the best one left in the cache is CACHED, and a successful
    // restore then yields 6.7.1-arch1-1 in place of 6.7.2-arch1-1.
    rm(CACHE + NEWEST);
}

// The cases follow the script's ways to get a kernel back: reinstalling from the repository,
// installing a cached package, and extracting one when there is no pacman. Others give it nothing
// to repair, or nothing that works.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealPacman,
    ::testing::Values(
        PacmanCase{.name = "reinstall_from_repository",
                   .damage =
                       [] {
                           linux_files_gone();
                           // Without its cached copy the package has to be fetched, so finding it
                           // in the cache afterwards proves the download.
                           rm(CACHE + NEWEST);
                       },
                   .expected = {MISSING_LINUX, TRY_S_LINUX, "  pacman reinstall OK",
                                "  All kernels accounted for."},
                   .check =
                       [](const std::string &) {
                           expect_kernel("boot/vmlinuz-linux", "6.7.2-arch1-1");
                           // Fetched from file:///repo inside the target
                           EXPECT_TRUE(test::exists(ROOT + CACHE + NEWEST));
                       }},

        PacmanCase{
            .name = "repository_gone_newest_cached_package",
            .damage =
                [] {
                    linux_files_gone();
                    offline();
                },
            .expected = {MISSING_LINUX, TRY_S_LINUX, "  Installing cached package: " + CACHED,
                         "  Trying: pacman --sysroot {ROOT} -U --noconfirm " + CACHE + CACHED,
                         "  pacman install from cache OK", "  All kernels accounted for."},
            .check =
                [](const std::string &out) {
                    // Shows that -S was attempted and failed on the download itself, not for some
                    // other reason.
                    EXPECT_NE(out.find("failed retrieving file"), std::string::npos) << out;
                    // An older kernel than the one installed before counts as restored, as long as
                    // image and modules agree.
                    expect_kernel("boot/vmlinuz-linux", "6.7.1-arch1-1");
                }},

        PacmanCase{
            .name = "pacman7_opens_the_file_on_the_live_side",
            .damage =
                [] {
                    linux_files_gone();
                    offline();
                },
            .live = Live::pacman7,
            .expected = {MISSING_LINUX, TRY_S_LINUX, "  Installing cached package: " + CACHED,
                         "  Trying: pacman --sysroot {ROOT} -U --noconfirm {ROOT}" + CACHE + CACHED,
                         "  pacman install from cache OK"},
            .check =
                [](const std::string &) {
                    expect_kernel("boot/vmlinuz-linux", "6.7.1-arch1-1");
                    // The whole log is compared, so an extra call fails too. The version is asked
                    // after -S has failed, and the answer decides the form of the path: with 7 the
                    // file carries the root in front, where pacman 6 gets /var/cache/pacman/pkg/
                    // alone.
                    EXPECT_EQ(test::read_file(CALLS),
                              "pacman --sysroot " + ROOT + " -S --noconfirm -- linux\n" +
                                  "pacman --version\n" + "pacman --sysroot " + ROOT +
                                  " -U --noconfirm -- " + ROOT + CACHE + CACHED + "\n");
                }},

        // The keyring gone, as after a long pause: the cached kernel still
        // goes in through pacman, signature checks off for that file alone.
        PacmanCase{
            .name = "keyring_cannot_check_the_cached_kernel",
            .damage =
                [] {
                    linux_files_gone();
                    offline();
                    // The package is still in the cache, but its signature can no longer be
                    // verified, so the first -U fails and the script has to go on to the second,
                    // with the other config.
                    rm("etc/pacman.d/gnupg");
                },
            .expected = {MISSING_LINUX, TRY_S_LINUX, "  Installing cached package: " + CACHED,
                         "  Trying: pacman --sysroot {ROOT} -U --noconfirm " + CACHE + CACHED,
                         "  [WARNING] The target's keyring cannot check the signature of " +
                             CACHED +
                             ". It is the target's own cached package, checked when it was "
                             "downloaded: installing this one file with signature checking off "
                             "(a copy of pacman.conf with LocalFileSigLevel = Never). Repair the "
                             "keyring afterwards: pacman-key --init, pacman-key --populate.",
                         "  Trying: pacman --sysroot {ROOT} --config /tmp/lm_pacman.conf -U "
                         "--noconfirm " +
                             CACHE + CACHED,
                         "  pacman install from cache OK", "  All kernels accounted for."},
            .check =
                [](const std::string &) {
                    expect_kernel("boot/vmlinuz-linux", "6.7.1-arch1-1");
                    // The relaxed setting belongs to the temporary copy alone: the target's own
                    // pacman.conf must still hold its former level.
                    EXPECT_EQ(
                        test::sh_output("grep LocalFileSigLevel '" + ROOT + "/etc/pacman.conf'"),
                        "LocalFileSigLevel = Optional\n");
                },
            .unsigned_config = true},

        // Without the stage's copy the script cannot go around the keyring,
        // and it says so rather than extract behind pacman's back.
        PacmanCase{.name = "keyring_cannot_check_and_no_unsigned_config",
                   .damage =
                       [] {
                           linux_files_gone();
                           offline();
                           rm("etc/pacman.d/gnupg");
                       },
                   .expected = {MISSING_LINUX, "  Installing cached package: " + CACHED,
                                "  pacman did not bring back /boot/vmlinuz-linux from " + CACHED},
                   .check =
                       [](const std::string &out) {
                           // The option's name appears in the warning before a retry with checking
                           // off, so its absence shows that the script announced no such retry.
                           EXPECT_EQ(out.find("LocalFileSigLevel"), std::string::npos) << out;
                       }},

        PacmanCase{.name = "stale_lock",
                   .damage =
                       [] {
                           rm("boot/vmlinuz-linux");
                           // pacman refuses to start a transaction while this file exists, so the
                           // script must remove it before its first -S. The expected lines hold it
                           // to that order.
                           test::write_file(ROOT + "/var/lib/pacman/db.lck", "");
                       },
                   .expected = {"  Removed a stale pacman lock left by an interrupted update: "
                                "/var/lib/pacman/db.lck",
                                MISSING_LINUX, TRY_S_LINUX, "  pacman reinstall OK"},
                   .check =
                       [](const std::string &out) {
                           // Had the lock still been there when pacman ran, this message would be
                           // in the output, even if a later attempt succeeded.
                           EXPECT_EQ(out.find("unable to lock database"), std::string::npos);
                           EXPECT_FALSE(test::exists(ROOT + "/var/lib/pacman/db.lck"));
                           expect_kernel("boot/vmlinuz-linux", "6.7.2-arch1-1");
                       }},

        // pacman exits 0 after a failed hook: only the image tells.
        PacmanCase{
            .name = "hook_fails_while_pacman_succeeds",
            .damage =
                [] {
                    rm("boot/vmlinuz-linux");
                    // Makes the hook that copies the image to /boot fail. The newest package stays
                    // in the cache, so the script tries both -S and -U, and both leave the image
                    // missing.
                    test::write_file(ROOT + "/etc/kernel-hooks-fail", "");
                },
            .expected = {MISSING_LINUX, TRY_S_LINUX, "error: command failed to execute correctly",
                         "  pacman succeeded but /boot/vmlinuz-linux is still missing or "
                         "empty",
                         "  Installing cached package: " + NEWEST,
                         "  Trying: pacman --sysroot {ROOT} -U --noconfirm " + CACHE + NEWEST,
                         "error: command failed to execute correctly",
                         "  pacman did not bring back /boot/vmlinuz-linux from " + NEWEST,
                         "  Could not restore kernel for preset 'linux' — will try live-env "
                         "copy",
                         "  All kernels accounted for."},
            .check =
                [](const std::string &) {
                    // Confirms that the failure was real. The status is still 0 here: the module
                    // tree is intact and /boot holds the spare image.
                    EXPECT_FALSE(test::exists(ROOT + "/boot/vmlinuz-linux"));
                }},

        PacmanCase{
            .name = "family_kernel_names",
            .installed = {"linux612", "linux-cachyos"},
            .presets = {"linux612=/boot/vmlinuz-6.12-x86_64", "linux-cachyos"},
            .damage =
                [] {
                    // The image's name does not contain the package's name, so the script has to
                    // take linux612 from the preset and not from the file. linux-cachyos is
                    // expected first although installed lists it second: the order is the script's
                    // own.
                    rm("boot/vmlinuz-6.12-x86_64");
                    rm("boot/vmlinuz-linux-cachyos");
                    rm("usr/lib/modules/6.12.1-1-MANJARO");
                    rm("usr/lib/modules/6.12.1-2-cachyos");
                },
            .expected = {"  [MISSING] linux-cachyos: /boot/vmlinuz-linux-cachyos not in "
                         "target /boot",
                         "  Trying: pacman --sysroot {ROOT} -S --noconfirm linux-cachyos",
                         "  pacman reinstall OK",
                         "  [MISSING] linux612: /boot/vmlinuz-6.12-x86_64 not in target /boot",
                         "  Trying: pacman --sysroot {ROOT} -S --noconfirm linux612",
                         "  pacman reinstall OK"},
            .check =
                [](const std::string &) {
                    expect_kernel("boot/vmlinuz-6.12-x86_64", "6.12.1-1-MANJARO");
                    expect_kernel("boot/vmlinuz-linux-cachyos", "6.12.1-2-cachyos");
                }},

        // dracut and kernel-install systems: no presets, the image in its tree
        PacmanCase{
            .name = "no_preset_tree_lacks_its_image",
            .presets = {},
            .damage = [] { rm("usr/lib/modules/6.7.2-arch1-1/vmlinuz"); },
            .expected = {"  [MISSING] linux: its module tree lacks the kernel or modules.dep, "
                         "or /boot lacks vmlinuz-linux",
                         TRY_S_LINUX, "  pacman reinstall OK"},
            .check =
                [](const std::string &) {
                    // Reads the image inside the module tree, because that is the one removed; the
                    // copy in /boot was left alone and would pass in any case.
                    expect_kernel("usr/lib/modules/6.7.2-arch1-1/vmlinuz", "6.7.2-arch1-1");
                }},

        PacmanCase{
            .name = "no_preset_boot_copy_missing",
            .presets = {},
            .damage = [] { rm("boot/vmlinuz-linux"); },
            .expected = {"  [MISSING] linux: its module tree lacks the kernel or modules.dep, "
                         "or /boot lacks vmlinuz-linux",
                         TRY_S_LINUX, "  pacman reinstall OK"},
            .check =
                [](const std::string &) { expect_kernel("boot/vmlinuz-linux", "6.7.2-arch1-1"); }},

        // kernel-install puts the image on the ESP: no /boot copy is due.
        PacmanCase{.name = "kernel_install_needs_no_boot_copy",
                   .presets = {},
                   .damage =
                       [] {
                           rm("boot/vmlinuz-linux");
                           test::write_file(ROOT + "/etc/kernel/install.conf", "layout=bls\n");
                       },
                   .expected = {"  [OK] linux: kernel in its module tree present",
                                "  All kernels accounted for."},
                   .check =
                       [](const std::string &out) {
                           // Each pacman attempt is announced with this word, so its absence shows
                           // that a missing /boot copy alone set off no reinstall.
                           EXPECT_EQ(out.find("Trying"), std::string::npos) << out;
                       }},

        // kernel-install's ESP was emptied and the image is gone from its
        // tree as well: the tree gets it back, from pacman or from the
        // cache, and no /boot copy is made for it.
        PacmanCase{.name = "kernel_install_tree_lacks_its_image",
                   .presets = {},
                   .damage =
                       [] {
                           rm("boot/vmlinuz-linux");
                           rm("usr/lib/modules/6.7.2-arch1-1/vmlinuz");
                           // This file is what tells the script that kernel-install is in charge,
                           // so it must be in place before the script runs.
                           test::write_file(ROOT + "/etc/kernel/install.conf", "layout=bls\n");
                       },
                   .expected = {"  [MISSING] linux: its module tree lacks the kernel or "
                                "modules.dep, or /boot lacks vmlinuz-linux",
                                TRY_S_LINUX, "  pacman reinstall OK"},
                   .check =
                       [](const std::string &) {
                           expect_kernel("usr/lib/modules/6.7.2-arch1-1/vmlinuz", "6.7.2-arch1-1");
                       }},
        PacmanCase{.name = "kernel_install_tree_image_from_the_cache",
                   .presets = {},
                   .damage =
                       [] {
                           rm("boot/vmlinuz-linux");
                           rm("usr/lib/modules/6.7.2-arch1-1/vmlinuz");
                           test::write_file(ROOT + "/etc/kernel/install.conf", "layout=bls\n");
                       },
                   .live = Live::none,
                   .expected = {"  [MISSING] linux: its module tree lacks the kernel or "
                                "modules.dep, or /boot lacks vmlinuz-linux",
                                "  pacman is not on the live system: the files come from the cache",
                                "  Extracting kernel from cached package: " + NEWEST,
                                "  Extracted OK"},
                   .check =
                       [](const std::string &) {
                           expect_kernel("usr/lib/modules/6.7.2-arch1-1/vmlinuz", "6.7.2-arch1-1");
                           // Extraction runs no package hook, so nothing else could put a copy
                           // into /boot: one found here would come from the script.
                           EXPECT_FALSE(test::exists(ROOT + "/boot/vmlinuz-linux"));
                       }},

        // A whole image whose modules are gone, with nothing to restore from
        PacmanCase{.name = "image_without_modules_is_reported",
                   .damage =
                       [] {
                           rm("usr/lib/modules/6.7.2-arch1-1");
                           rm("repo");
                           // The wildcard stands outside the quotes so that the shell expands it
                           // and takes the cached linux packages of both versions. With the
                           // repository gone as well, each source fails and the script ends with
                           // status 3, although the image itself is intact.
                           test::sh_output("rm -f '" + ROOT + CACHE + "'linux-*");
                       },
                   .expected = {"  [MISSING] linux: /boot/vmlinuz-linux is 6.7.2-arch1-1 but "
                                "/usr/lib/modules/6.7.2-arch1-1/modules.dep is missing",
                                TRY_S_LINUX,
                                "  No cached package for 'linux' in target /var/cache/pacman/pkg/",
                                "  Could not restore kernel for preset 'linux' — will try live-env "
                                "copy",
                                "  All kernels accounted for.",
                                "  [PROBLEM] vmlinuz-linux is 6.7.2-arch1-1 but the target has no "
                                "modules for it"},
                   .status = 3},

        // makepkg's members carry no "./"; a file present and not empty stays.
        PacmanCase{.name = "no_pacman_extracts_image_and_modules",
                   .damage =
                       [] {
                           rm("boot/vmlinuz-linux");
                           rm("usr/lib/modules/6.7.2-arch1-1/vmlinuz");
                           // An empty modules.dep must count as missing, as after a write that was
                           // cut off.
                           test::write_file(ROOT + "/usr/lib/modules/6.7.2-arch1-1/modules.dep",
                                            "");
                           // Holds text of the test's own, so that overwriting it with the
                           // package's file would show.
                           test::write_file(ROOT + "/usr/lib/modules/6.7.2-arch1-1/modules.order",
                                            "kept\n");
                           rm("usr/lib/modules/6.7.2-arch1-1/kernel");
                       },
                   .live = Live::none,
                   .expected = {MISSING_LINUX,
                                "  pacman is not on the live system: the files come from the cache",
                                "  Extracting kernel from cached package: " + NEWEST,
                                "  Extracted OK", "  All kernels accounted for."},
                   .check =
                       [](const std::string &) {
                           expect_kernel("boot/vmlinuz-linux", "6.7.2-arch1-1");
                           const std::string tree = ROOT + "/usr/lib/modules/6.7.2-arch1-1/";
                           EXPECT_EQ(version_of("usr/lib/modules/6.7.2-arch1-1/vmlinuz"),
                                     "6.7.2-arch1-1");
                           // expect_kernel() is content with an empty modules.dep, so the content
                           // is compared here to prove that the empty one was replaced.
                           EXPECT_EQ(test::read_file(tree + "modules.dep"), "kernel/fake.ko:\n");
                           EXPECT_EQ(test::read_file(tree + "modules.order"), "kept\n");
                           // Its whole directory was removed, so extraction had to create the
                           // directory as well as the file.
                           EXPECT_TRUE(test::exists(tree + "kernel/fake.ko"));
                       }}),
    test::by_name);

} // namespace
