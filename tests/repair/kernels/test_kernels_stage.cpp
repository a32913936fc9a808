// The stage itself, restore_kernels(), on a target at MOUNT_ROOT: how it
// writes, runs and removes /tmp/lm_cpkernel.sh, and the live-system fallback
// against kernels under /run, /boot and /efi. Each case runs in a private
// mount namespace and root with fresh tmpfs at /tmp, /mnt, /run, /boot and
// /efi, so neither this host's files nor other tests are touched. Needs root.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "loadmend.h"
#include "repair/repair.h"
#include "tests/repair/kernels/target.h"

using test::PostCollector;

namespace {

// The kernel stage as a repair runs it: headed and numbered by the stage table.
void restore_kernels_alone()
{
    RepairRequest rq{};
    run_stages_alone(&rq, 5, 5);
}

const std::string ROOT = MOUNT_ROOT;
const std::string SCRIPT = "/tmp/lm_cpkernel.sh";
const std::string HEADING =
    "\n[5/11] Checking /boot — reinstalling missing kernels from target pacman cache...";
const std::string LISTING = "$ ls -lh " + ROOT +
                            "/boot/vmlinuz-* 2>/dev/null || echo '  (no vmlinuz files in target "
                            "/boot yet)'";
const std::string RUN = "$ /tmp/lm_cpkernel.sh 2>&1";
// The package check before the kernels, on a target without pacman's database
const std::string NO_DATABASE =
    "No package was checked: the package database /var/lib/pacman/local could not be read.";

const char *const LIVE_DIRS[] = {"run", "boot", "efi"};

// In the child: a root like the real one, but with the live system's kernel
// directories fresh and empty, and an /efi that the real root may lack. The
// real root is never written: a tmpfs holds binds of its other top-level
// entries, and the child enters it with chroot.
void private_live_dirs()
{
    const std::string top = "/run/mirror";
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0);
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    DIR *dir = opendir("/");
    ASSERT_NE(dir, nullptr);
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." ||
            std::find(std::begin(LIVE_DIRS), std::end(LIVE_DIRS), name) != std::end(LIVE_DIRS))
            continue;
        std::string from = "/" + name, to = top + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096] = {};
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            EXPECT_TRUE(n > 0 && symlink(target, to.c_str()) == 0) << from;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            EXPECT_EQ(mkdir(to.c_str(), 0755), 0) << to;
        else
            test::write_file(to, "");
        EXPECT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << from;
    }
    closedir(dir);
    for (const char *name : LIVE_DIRS) {
        std::string to = top + "/" + name;
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0) << to;
        ASSERT_EQ(mount("tmpfs", to.c_str(), "tmpfs", 0, "mode=755"), 0) << to;
    }
    ASSERT_EQ(chroot(top.c_str()), 0);
    ASSERT_EQ(chdir("/"), 0);
}

int in_sandbox(const std::function<void()> &fn)
{
    return test::in_private_mounts(private_live_dirs, fn);
}

// "ls -lh" lines carry dates and sizes: compare those by what they name.
bool same_line(const std::string &got, const std::string &want)
{
    if (want.starts_with("LS "))
        return got.find(" -> ") == std::string::npos && got.starts_with("  -rw-r--r-- ") &&
               got.ends_with(" " + want.substr(3));
    return got == want;
}

void expect_log(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    bool same = got.size() == want.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
        same = same_line(got[i], want[i]);
    if (!same)
        ADD_FAILURE() << "log was:\n" << test::shown(got);
}

// --- the script file --------------------------------------------------------

enum class AtPath { nothing, link_to_file, stale_file, directory };

struct StageCase {
    const char *name;
    AtPath at_path = AtPath::nothing; // what is at the script's path beforehand
    bool runs = true;                 // the script is run
};

class StageScript : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageScript, WritesRunsAndRemovesOnlyItsOwnFile)
{
    REQUIRE_ROOT();
    const StageCase &c = GetParam();
    EXPECT_EQ(in_sandbox([&] {
                  test::write_file(ROOT + "/etc/mkinitcpio.d/linux.preset",
                                   "ALL_kver=\"/boot/vmlinuz-linux\"\n");
                  test::write_file(ROOT + "/boot/vmlinuz-linux", kt::bzimage("k\n"));
                  test::write_file("/tmp/victim", "keep me\n", 0755);
                  switch (c.at_path) {
                  case AtPath::nothing:
                      break;
                  case AtPath::link_to_file:
                      ASSERT_EQ(symlink("/tmp/victim", SCRIPT.c_str()), 0);
                      break;
                  case AtPath::stale_file:
                      test::write_file(SCRIPT, "#!/bin/sh\necho stale script\n", 0755);
                      break;
                  case AtPath::directory:
                      test::mkdirs(SCRIPT);
                      break;
                  }

                  PostCollector posts;
                  restore_kernels_alone();

                  std::vector<std::string> want{HEADING, NO_DATABASE, LISTING,
                                                "LS " + ROOT + "/boot/vmlinuz-linux"};
                  if (c.runs)
                      want.insert(want.end(), {RUN, "    [OK] linux: kernel vmlinuz-linux present",
                                               "    All kernels accounted for.", "  ",
                                               "  Target /boot after kernel restore:",
                                               "LS " + ROOT + "/boot/vmlinuz-linux"});
                  expect_log(posts.log_lines(), want);
                  EXPECT_EQ(test::read_file("/tmp/victim"), "keep me\n");
                  EXPECT_EQ(kt::mode_of("/tmp/victim"), 0755u);
                  struct stat st;
                  if (c.at_path == AtPath::directory)
                      EXPECT_TRUE(lstat(SCRIPT.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
                  else
                      EXPECT_FALSE(test::exists(SCRIPT));
              }),
              0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StageScript,
    ::testing::Values(
        StageCase{.name = "fresh"},
        StageCase{.name = "link_to_other_file", .at_path = AtPath::link_to_file},
        StageCase{.name = "stale_script", .at_path = AtPath::stale_file},
        // Cannot be created: the stage ends silently.
        StageCase{.name = "directory_in_the_way", .at_path = AtPath::directory, .runs = false}),
    test::by_name);

// A /tmp too small for the whole script: nothing half-written is run or left.
TEST(StageScriptFile, FailedWriteRunsNothingAndLeavesNoFile)
{
    REQUIRE_ROOT();
    ASSERT_GT(kt::script_for(MOUNT_ROOT).size(), 4096u) << "the script must not fit one page";
    EXPECT_EQ(in_sandbox([] {
                  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "size=4k,mode=1777"), 0);
                  test::write_file(ROOT + "/boot/vmlinuz-linux", kt::bzimage("k\n"));
                  PostCollector posts;
                  restore_kernels_alone();
                  expect_log(posts.log_lines(),
                             {HEADING, NO_DATABASE, LISTING, "LS " + ROOT + "/boot/vmlinuz-linux"});
                  EXPECT_FALSE(test::exists(SCRIPT));
              }),
              0);
}

// --- the live-system fallback ------------------------------------------------

struct FallbackCase {
    const char *name;
    bool boot_is_link = false; // the target's /boot links to a directory outside it
    std::vector<std::string> script_lines;
};

class LiveFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(LiveFallback, CopiesTheFirstSortedPathOfEachNameIntoTheTarget)
{
    REQUIRE_ROOT();
    const FallbackCase &c = GetParam();
    EXPECT_EQ(
        in_sandbox([&] {
            test::write_file("/boot/vmlinuz-a", "boot a");
            test::write_file("/efi/vmlinuz-a", "efi a");
            test::write_file("/efi/EFI/Linux/vmlinuz-c", "efi c");
            test::write_file("/run/live/vmlinuz-a", "run a");
            test::write_file("/run/live/vmlinuz-b", "run b", 0600);
            test::mkdirs("/run/live/vmlinuz-dir");
            test::write_file("/run/my media/vmlinuz-e", "run e");
            test::mkdirs(ROOT + "/etc/mkinitcpio.d");
            if (c.boot_is_link) {
                test::mkdirs("/mnt/hostboot");
                ASSERT_EQ(symlink("/mnt/hostboot", (ROOT + "/boot").c_str()), 0);
            } else {
                test::mkdirs(ROOT + "/boot");
            }

            PostCollector posts;
            restore_kernels_alone();

            // The listing looks where the link leads inside the target.
            const std::string listing =
                c.boot_is_link ? "$ ls -lh " + ROOT +
                                     "/mnt/hostboot/vmlinuz-* 2>/dev/null || echo '  (no vmlinuz "
                                     "files in target /boot yet)'"
                               : LISTING;
            std::vector<std::string> want{HEADING, NO_DATABASE, listing,
                                          "    (no vmlinuz files in target /boot yet)", RUN};
            for (const std::string &line : c.script_lines)
                want.push_back("  " + line);
            want.insert(want.end(), {"  ", "  Target /boot after kernel restore:"});
            if (c.boot_is_link) {
                want.push_back("    (none found)");
                EXPECT_EQ(test::sh_output("ls -A /mnt/hostboot"), "");
            } else {
                for (const char *kn : {"vmlinuz-a", "vmlinuz-b", "vmlinuz-c", "vmlinuz-e"})
                    want.push_back("LS " + ROOT + "/boot/" + kn);
                const std::pair<const char *, const char *> copied[] = {{"vmlinuz-a", "boot a"},
                                                                        {"vmlinuz-b", "run b"},
                                                                        {"vmlinuz-c", "efi c"},
                                                                        {"vmlinuz-e", "run e"}};
                for (const auto &[kn, content] : copied) {
                    EXPECT_EQ(test::read_file(ROOT + "/boot/" + kn), content) << kn;
                    EXPECT_EQ(kt::mode_of(ROOT + "/boot/" + kn), 0644u) << kn;
                }
            }
            expect_log(posts.log_lines(), want);
        }),
        0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveFallback,
    ::testing::Values(
        // /boot before /efi before /run; a blank stays inside its path.
        FallbackCase{
            .name = "no_presets_no_kernels",
            .script_lines = {"  Falling back to live-env kernel search...",
                             "  Copying vmlinuz-a from live env (/boot/vmlinuz-a)",
                             "  Copying vmlinuz-c from live env (/efi/EFI/Linux/vmlinuz-c)",
                             "  Copying vmlinuz-b from live env (/run/live/vmlinuz-b)",
                             "  Copying vmlinuz-e from live env (/run/my media/vmlinuz-e)"}},
        // The link names the target's own /mnt/hostboot, which it lacks.
        FallbackCase{.name = "target_boot_links_outside",
                     .boot_is_link = true,
                     .script_lines =
                         {"  Falling back to live-env kernel search...",
                          "  Not copying vmlinuz-a: /mnt/hostboot does not exist in the target",
                          "  Not copying vmlinuz-c: /mnt/hostboot does not exist in the target",
                          "  Not copying vmlinuz-a: /mnt/hostboot does not exist in the target",
                          "  Not copying vmlinuz-a: /mnt/hostboot does not exist in the target",
                          "  Not copying vmlinuz-b: /mnt/hostboot does not exist in the target",
                          "  Not copying vmlinuz-e: /mnt/hostboot does not exist in the target"}}),
    test::by_name);

// --- with the chroot's mounts and the real pacman ---------------------------

// The stage after the chroot's, as a repair runs them: pacman chroots into
// the target, and its hooks run there. A module tree that is gone makes the
// package damaged, reinstalled before the script runs; a /boot copy that the
// hook made is no file of the package, and the script brings it back.
struct ChrootCase {
    const char *name;
    std::string removed = {}; // below the target's root, besides /boot/vmlinuz-linux
    std::vector<std::string> lines;
};

class KernelStageWithPacman : public ::testing::TestWithParam<ChrootCase> {};

TEST_P(KernelStageWithPacman, ReinstallsTheKernelInsideThePreparedChroot)
{
    REQUIRE_ROOT();
    SKIP_UNLESS_READY(kt::package_problem());
    const ChrootCase &c = GetParam();
    EXPECT_EQ(in_sandbox([&] {
                  test::mkdirs(ROOT);
                  ASSERT_EQ(mount("tmpfs", ROOT.c_str(), "tmpfs", 0, "mode=755"), 0);
                  std::string out;
                  ASSERT_TRUE(kt::make_target(ROOT, {"linux"}, &out)) << out;
                  test::write_file(ROOT + "/etc/mkinitcpio.d/linux.preset",
                                   "ALL_kver=\"/boot/vmlinuz-linux\"\n");
                  test::sh_output("rm -f " + ROOT + "/boot/vmlinuz-linux");
                  if (!c.removed.empty())
                      test::sh_output("rm -rf " + ROOT + c.removed);
                  test::write_file(ROOT + "/var/lib/pacman/db.lck", "");

                  PostCollector posts;
                  RepairRequest rq{};
                  run_stages_alone(&rq, 4, 5);
                  std::vector<std::string> got = posts.log_lines();
                  std::size_t at = 0;
                  for (const std::string &line : got)
                      if (at < c.lines.size() && line == c.lines[at])
                          ++at;
                  EXPECT_EQ(at, c.lines.size())
                      << "missing from here on: " << (at < c.lines.size() ? c.lines[at] : "")
                      << "\nlog was:\n"
                      << test::shown(got);
                  EXPECT_TRUE(test::exists(ROOT + "/usr/lib/modules/6.7.2-arch1-1/modules.dep"));
                  EXPECT_EQ(
                      test::sh_output("dd if=" + ROOT +
                                      "/boot/vmlinuz-linux bs=1 skip=1024 count=13 2>/dev/null"),
                      "6.7.2-arch1-1");
                  // The stage's temporary pacman.conf is gone on both sides.
                  EXPECT_FALSE(test::exists("/tmp/lm_pacman.conf"));
                  EXPECT_FALSE(test::exists(ROOT + "/tmp/lm_pacman.conf"));
              }),
              0);
}

// The stage removes the lock before it reads the database; the script
// then finds none.
const std::string LOCK_REMOVED =
    "  Removed a stale pacman lock left by an interrupted update: /var/lib/pacman/db.lck";

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelStageWithPacman,
    ::testing::Values(
        ChrootCase{.name = "module_tree_gone",
                   .removed = "/usr/lib/modules/6.7.2-arch1-1",
                   .lines = {LOCK_REMOVED,
                             "[DAMAGED] linux 6.7.2.arch1-1: 5 files missing "
                             "(/usr/lib/modules/6.7.2-arch1-1/modules.dep, "
                             "/usr/lib/modules/6.7.2-arch1-1/modules.order, "
                             "/usr/lib/modules/6.7.2-arch1-1/pkgbase, …)",
                             "Checked 2 packages (7 files): 1 damaged.",
                             "  linux 6.7.2.arch1-1: reinstalling from the target's cache "
                             "(linux-6.7.2.arch1-1-x86_64.pkg.tar.zst)",
                             "  (1/1) Copying kernel images to /boot...",
                             "  Every damaged package is whole again.",
                             "    [OK] linux: kernel vmlinuz-linux present",
                             "    All kernels accounted for."}},
        ChrootCase{.name = "boot_copy_gone",
                   .lines = {LOCK_REMOVED, "Checked 2 packages (7 files): none damaged.",
                             "    [MISSING] linux: /boot/vmlinuz-linux not in target /boot",
                             "    pacman reinstall OK", "    All kernels accounted for."}}),
    test::by_name);

} // namespace
