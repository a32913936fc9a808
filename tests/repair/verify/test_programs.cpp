// The boot chain check past the boot files: the target's own init run in a
// chroot of small trees (the live system's static busybox and dash with the
// C library it links to), and the verdict named by what the earlier stages
// left damaged or without room. Each case runs in a private mount namespace
// with the tree at the mount root. Needs root, busybox-static and dash.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "loadmend.h"
#include "repair/repair.h"
#include "repair/verify/programs.h"
#include "tests/support/support.h"

namespace {

// Builds small root trees below ROOT, has check_init judge them, and compares the log line by
// line. A second set of tests fills a RepairRun by hand and looks at which problem becomes the
// verdict. The helpers take paths as the target sees them and add ROOT themselves. A case's tree
// function runs inside the private mounts, after ROOT is made and before the check. Findings
// carries the problem count and the verdict's text, while a PostCollector made before the checks
// gathers their lines.
const std::string ROOT = MOUNT_ROOT;

// Only the link's own place gets ROOT in front. The target is stored as written, so an absolute
// one means a path in the tree only once the chroot is entered.
void link_to(const std::string &target, const std::string &link)
{
    test::mkdirs(ROOT + link.substr(0, link.rfind('/')));
    // symlink refuses a name that exists. The assertion returns from this helper alone; the tree
    // function that called it goes on.
    ASSERT_EQ(symlink(target.c_str(), (ROOT + link).c_str()), 0) << link;
}

// Being static, busybox runs with no loader or library in the tree. It picks its program by the
// name it is called under, so a link named sh is a shell.
void busybox(const std::string &link)
{
    if (!test::exists(ROOT + "/usr/bin/busybox"))
        test::write_file(ROOT + "/usr/bin/busybox", test::read_file("/bin/busybox"), 0755);
    link_to("/usr/bin/busybox", link);
}

// The live dash at path with its loader and C library where it looks for them.
void dash_at(const std::string &path)
{
    test::write_file(ROOT + path, test::read_file("/usr/bin/dash"), 0755);
    // ldd prints lines such as "libc.so.6 => /usr/lib/libc.so.6 (0x7f...)". Split at blanks, the
    // words that start with a slash are the files to copy; the bare name, the arrow and the
    // address in brackets fall out.
    std::istringstream libs(test::sh_output("ldd /usr/bin/dash"));
    std::string word;
    while (libs >> word)
        if (word[0] == '/' && !test::exists(ROOT + word))
            test::write_file(ROOT + word, test::sh_output("cat " + word), 0755);
}

// Where dash finds its C library, as the live system has it.
std::string c_library()
{
    std::istringstream libs(test::sh_output("ldd /usr/bin/dash"));
    std::string word;
    while (libs >> word)
        if (word[0] == '/' && word.find("/libc.so") != std::string::npos)
            return word;
    // Reached when ldd names no such path. NO_LIBC calls this while the program starts, before a
    // test can skip, so it has to return something even then.
    return "";
}

// The library stays at its path in the tree with no bytes in it, so the loader finds the file and
// stops at its size instead of reporting it missing. The static busybox still runs afterwards.
void empty_c_library()
{
    test::write_file(ROOT + c_library(), "");
}

struct InitCase {
    const char *name;
    std::function<void()> tree;
    std::vector<std::string> lines; // every line the check logs, in order
};

// gtest finds this by the argument's type, so it has to stay in the namespace of InitCase. Without
// it a failure would show raw bytes.
void PrintTo(const InitCase &c, std::ostream *os)
{
    *os << c.name;
}

class InitCheck : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitCheck, RunsTheTargetsOwnInitInTheChroot)
{
    SKIP_UNLESS_READY(test::first_of(
        {test::need_root(), test::need_file("/bin/busybox", "busybox-static"),
         test::need_file("/usr/bin/dash", "dash"), test::need_program("chroot", "coreutils")}));
    const InitCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        test::mkdirs(ROOT);
        c.tree();
        Findings f{};
        test::PostCollector posts;
        check_init(&f);
        std::vector<std::string> lines = posts.log_lines();
        EXPECT_EQ(test::shown(lines), test::shown(c.lines));
        // The counter must agree with the log: a problem logged but not counted, or counted twice,
        // shows here. dynamic_init_without_its_c_library logs one problem and one OK line, so both
        // sides are 1.
        int problems = 0;
        for (const std::string &l : lines)
            problems += l.starts_with("  [PROBLEM] ") ? 1 : 0;
        EXPECT_EQ(f.problems, problems);
    });
    EXPECT_EQ(rc, 0);
}

// Expected after the init's line when the tree has a working shell. The systemd cases and
// no_init_at_all go without it: there the log ends with the first line.
const std::string SHELL_RUNS = "  [OK] /bin/sh runs in the chroot";
// The loader's own words for an empty library
const std::string NO_LIBC =
    "error while loading shared libraries: " + c_library() + ": file too short";

INSTANTIATE_TEST_SUITE_P(
    Trees, InitCheck,
    ::testing::Values(
        InitCase{.name = "systemd_runs",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         // Exits 9 unless its first argument is --version, so the OK line proves
                         // that the check asks for that. It prints two lines, and only the first
                         // may reach the log.
                         test::write_file(ROOT + "/usr/lib/systemd/systemd",
                                          "#!/bin/sh\n[ \"$1\" = --version ] || exit 9\n"
                                          "echo 'systemd 256 (256.7-1-arch)'\necho '+PAM +AUDIT'\n",
                                          0755);
                     },
                 .lines = {"  [OK] /usr/lib/systemd/systemd runs in the chroot: systemd 256 "
                           "(256.7-1-arch)"}},
        // The C library an update left empty: systemd cannot even start.
        InitCase{.name = "systemd_without_its_c_library",
                 .tree =
                     [] {
                         dash_at("/usr/lib/systemd/systemd");
                         empty_c_library();
                     },
                 .lines = {"  [PROBLEM] /usr/lib/systemd/systemd does not run in the chroot "
                           "(exit 127) (/usr/lib/systemd/systemd: " +
                           NO_LIBC + "): the system will stop before its first service"}},
        InitCase{.name = "static_init",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         busybox("/sbin/init");
                     },
                 .lines = {"  [OK] /sbin/init (/usr/bin/busybox) is a static program", SHELL_RUNS}},
        InitCase{.name = "dynamic_init_loads",
                 .tree =
                     [] {
                         dash_at("/usr/bin/dash");
                         link_to("dash", "/usr/bin/sh");
                         // Needs /bin not to exist yet, which is why dash went to /usr/bin.
                         // /sbin/init leads to /usr/bin/init and on to dash beside it, so the log
                         // names /usr/bin/dash.
                         link_to("usr/bin", "/bin");
                         link_to("usr/bin", "/sbin");
                         link_to("dash", "/usr/bin/init");
                     },
                 .lines = {"  [OK] /sbin/init (/usr/bin/dash) loads with its libraries in the "
                           "chroot",
                           SHELL_RUNS}},
        InitCase{.name = "dynamic_init_without_its_c_library",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         dash_at("/sbin/init");
                         empty_c_library();
                     },
                 .lines = {"  [PROBLEM] /sbin/init (/sbin/init) does not load in the chroot (exit "
                           "127) (/sbin/init: " +
                               NO_LIBC + "): the kernel cannot start it",
                           SHELL_RUNS}},
        InitCase{.name = "script_init",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         test::write_file(ROOT + "/sbin/init", "#!/bin/sh\nexec /bin/sh\n", 0755);
                     },
                 .lines = {"  [OK] /sbin/init is a script for /bin/sh", SHELL_RUNS}},
        // The shell the init script needs is there, but cannot run.
        InitCase{.name = "script_init_with_a_broken_shell",
                 .tree =
                     [] {
                         // The interpreter exists, so the script's own line stays OK; that it
                         // cannot run is a problem for the shell's line.
                         dash_at("/bin/dash");
                         link_to("dash", "/bin/sh");
                         empty_c_library();
                         test::write_file(ROOT + "/sbin/init", "#!/bin/sh\nexec /bin/sh\n", 0755);
                     },
                 .lines = {"  [OK] /sbin/init is a script for /bin/sh",
                           "  [PROBLEM] /bin/sh does not run in the chroot (exit 127) (/bin/sh: " +
                               NO_LIBC + "): the system will stop at its first script"}},
        InitCase{.name = "script_for_a_missing_interpreter",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         test::write_file(ROOT + "/sbin/init", "#!/usr/bin/openrc-init\n", 0755);
                     },
                 .lines = {"  [PROBLEM] /sbin/init is a script for /usr/bin/openrc-init, which the "
                           "target lacks: the kernel cannot start it",
                           SHELL_RUNS}},
        // What a power cut leaves: the file there, but empty.
        InitCase{.name = "empty_init",
                 .tree =
                     [] {
                         busybox("/bin/sh");
                         test::write_file(ROOT + "/sbin/init", "", 0755);
                     },
                 .lines = {"  [PROBLEM] /sbin/init (/sbin/init) is neither a whole program nor a "
                           "script: the kernel cannot start it",
                           SHELL_RUNS}},
        // A link out of the target is followed inside it, where nothing is.
        InitCase{.name = "no_init_at_all",
                 .tree =
                     [] {
                         // This shell would run, but with no init found the log ends after one
                         // line.
                         busybox("/bin/sh");
                         link_to("/usr/lib/systemd/systemd", "/sbin/init");
                     },
                 .lines = {"  [PROBLEM] the target has neither /usr/lib/systemd/systemd nor "
                           "/sbin/init: the kernel will find no init to start"}}),
    test::by_name);

// What the kernel stage and the image stage left names the verdict: a
// package still damaged before a full file system, either before the boot
// files' problems found earlier.
struct LeftCase {
    const char *name;
    int damaged, still;
    const char *still_text;
    const char *full;
    std::vector<std::string> lines;
    std::string first; // the verdict's text, after an earlier problem
};

void PrintTo(const LeftCase &c, std::ostream *os)
{
    *os << c.name;
}

class LeftByEarlierStages : public ::testing::TestWithParam<LeftCase> {};

TEST_P(LeftByEarlierStages, NameTheVerdict)
{
    const LeftCase &c = GetParam();
    // Static, so it outlives a case. The assignment below clears what the last case left, or its
    // texts and counts could show in this one.
    static RepairRun run;
    run = RepairRun{};
    run.packages.checked = true;
    run.packages.damaged = c.damaged;
    run.packages.still = c.still;
    format_text(run.packages.names, sizeof run.packages.names, "glibc, linux");
    format_text(run.packages.still_text, sizeof run.packages.still_text, "%s", c.still_text);
    format_text(run.space.full, sizeof run.space.full, "%s", c.full);
    Findings f{};
    test::PostCollector posts;
    found_problem(&f, "/boot/initramfs-linux.img is missing: this entry cannot boot");
    // Packages go before space. In glibc_still_damaged both report a problem, and the package's
    // text has to stay in f.first although FULL is logged after it.
    check_damaged_packages(&f, &run);
    check_space_left(&f, &run);
    std::vector<std::string> lines = posts.log_lines();
    // Drops the line found_problem logged above, which c.lines leaves out. The log must not be
    // empty here.
    lines.erase(lines.begin());
    EXPECT_EQ(test::shown(lines), test::shown(c.lines));
    // With nothing left behind by the earlier stages, the boot file's problem stays the verdict;
    // otherwise their cause replaces it.
    EXPECT_EQ(std::string(f.first), c.first);
}

// Goes in as space.full and is expected back unchanged, in the log and, in out_of_space, as the
// verdict.
const char FULL[] = "/boot (/dev/sdb1) is full: /boot/initramfs-linux.img needs about 14.2 MiB, "
                    "1.0 MiB is free";

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftByEarlierStages,
    ::testing::Values(
        LeftCase{.name = "packages_whole_again",
                 .damaged = 2,
                 .still = 0,
                 .still_text = "",
                 .full = "",
                 .lines = {"  [OK] every package the update left damaged is whole again: glibc, "
                           "linux"},
                 .first = "/boot/initramfs-linux.img is missing: this entry cannot boot"},
        LeftCase{.name = "glibc_still_damaged",
                 .damaged = 2,
                 .still = 1,
                 .still_text = "glibc is still damaged (37 files)",
                 .full = FULL,
                 .lines = {"  [PROBLEM] glibc is still damaged (37 files): see the [DAMAGED] lines "
                           "above",
                           std::string("  [PROBLEM] ") + FULL},
                 .first = "glibc is still damaged (37 files)"},
        LeftCase{.name = "out_of_space",
                 .damaged = 0,
                 .still = 0,
                 .still_text = "",
                 .full = FULL,
                 .lines = {std::string("  [PROBLEM] ") + FULL},
                 .first = FULL}),
    test::by_name);

} // namespace
