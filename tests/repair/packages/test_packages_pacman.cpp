// The package check and reinstall against targets that the real pacman made
// from packages built by the real makepkg (tests/repair/pacman, SYSTEM=1),
// broken as an interrupted update leaves them, repaired with the live
// system's real pacman 6. Each case runs in a private mount namespace with
// the target on a tmpfs of its own and /proc, /dev and /sys mounted in it,
// as the repair has them by the kernel stage. Needs root, pacman, makepkg,
// gnupg, fakeroot and busybox-static.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "repair/packages/integrity.h"
#include "repair/packages/pacman_log.h"
#include "repair/packages/reinstall.h"
#include "tests/support/support.h"

namespace {

// The tmpfs of the private mount namespace is mounted here. Several expected log lines below spell
// out /tmp/target as literal text, so a new path has to be changed there as well.
const std::string ROOT = "/tmp/target";
// A path as the target sees it: the live side reaches it as ROOT + CACHE, while a pacman 6 started
// with --sysroot takes it as it stands. It ends in a slash because package file names are appended
// directly.
const std::string CACHE = "/var/cache/pacman/pkg/";
// Lies outside ROOT, so no damage function touches the copies that the results are compared with.
const std::string PRISTINE = "/tmp/pristine";

// The files an interrupted upgrade breaks here, and what else is compared
const std::vector<std::string> KEPT = {"/usr/lib/modules/6.7.2-arch1-1/vmlinuz",
                                       "/usr/lib/libdemo.so.1",
                                       "/usr/share/doc/libdemo/read me.txt",
                                       "/usr/share/doc/libdemo/NEWS",
                                       "/usr/bin/demo",
                                       "/boot/vmlinuz-linux",
                                       "/etc/demo.conf"};

std::string system_packages()
{
    return std::string(LOADMEND_BINARY_DIR) + "/system-packages";
}

// An empty string means the tests can run; otherwise it holds the reason they cannot, which both
// tests hand to SKIP_UNLESS_READY before they mount anything.
const std::string &package_problem()
{
    // The static is initialised by the first call alone, so the costly package build runs at most
    // once per process and every later case gets the same answer.
    static const std::string problem = [] {
        std::string need = test::first_of(
            {test::need_root(), test::need_program("pacman", "pacman-package-manager"),
             test::need_program("makepkg", "makepkg"),
             test::need_program("repo-add", "pacman-package-manager"),
             test::need_program("gpg", "gnupg"), test::need_program("busybox", "busybox-static"),
             test::need_program("fakeroot", "fakeroot"),
             test::need_program("bsdtar", "libarchive-tools"),
             test::need_program("unshare", "util-linux")});
        // A missing prerequisite ends it here, before the build script is started.
        if (!need.empty())
            return need;
        // Starts as a failure, so a status that is never filled in cannot pass for success.
        int status = -1;
        std::string out = test::sh_output(std::string("SYSTEM=1 '") + LOADMEND_SOURCE_DIR +
                                              "/tests/repair/pacman/make-packages.sh' '" +
                                              system_packages() + "' 2>&1",
                                          &status);
        return status == 0 ? std::string() : "make-packages.sh failed: " + out;
    }();
    return problem;
}

// Runs a shell command and records a fatal failure, with the command and its output, if it exits
// non-zero. ASSERT_EQ returns from this function only: the caller goes on to its next statement.
// In a pipeline the status is that of the last command.
void sh(const std::string &command)
{
    int status = -1;
    std::string out = test::sh_output(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
}

// The time in the form pacman's log uses, such as 2024-01-20T10:00:00+0000. The offset +0000 is
// fixed text, so the time has to be broken down with gmtime_r and not with local time. A negative
// offset lies in the past.
std::string stamp(long long offset)
{
    time_t t = time(nullptr) + offset;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+0000", &tm);
    return text;
}

// An upgrade that stopped after finishing these packages ("name old new"),
// stamped offset seconds from now.
void log_cut_short_upgrade(const std::vector<std::string> &packages, long long offset = -60)
{
    // One stamp serves all the lines. The text ends without a "transaction completed" line, and
    // that is what makes the transaction count as cut short.
    std::string s = "[" + stamp(offset) + "]";
    std::string log = s + " [PACMAN] Running 'pacman -Syu'\n" + s +
                      " [PACMAN] starting full system upgrade\n" + s +
                      " [ALPM] transaction started\n";
    for (const std::string &p : packages) {
        // Splits at the first and the last space, so each entry needs exactly two. For "linux
        // 6.7.1.arch1-1 6.7.2.arch1-1" a is 5 and b is 19: the name is the first 5 characters, the
        // old version the 13 from position 6, and the line reads "upgraded linux (6.7.1.arch1-1 ->
        // 6.7.2.arch1-1)".
        std::size_t a = p.find(' '), b = p.rfind(' ');
        log += s + " [ALPM] upgraded " + p.substr(0, a) + " (" + p.substr(a + 1, b - a - 1) +
               " -> " + p.substr(b + 1) + ")\n";
    }
    // Written back as the old content plus the new lines, so the entries already in the target's
    // log stay in front and this transaction is the last one.
    const std::string path = ROOT + "/var/log/pacman.log";
    test::write_file(path, test::read_file(path) + log);
}

// Truncates through a shell redirection, so an existing file keeps its mode and owner and only
// loses its content. The single quotes allow for spaces in the path, but not for a quote.
void empty_file(const std::string &rel)
{
    sh(": >'" + ROOT + rel + "'");
}

// What the power cut left of the upgrade to linux, libdemo and demo
void upgrade_cut_short()
{
    // pacman refuses to start while this file exists, so nothing could be reinstalled unless the
    // repair removed it first.
    test::write_file(ROOT + "/var/lib/pacman/db.lck", "");
    log_cut_short_upgrade(
        {"linux 6.7.1.arch1-1 6.7.2.arch1-1", "libdemo 1.0-1 1.1-1", "demo 1.0-1 1.1-1"});
    empty_file("/usr/lib/modules/6.7.2-arch1-1/vmlinuz");
    // DAMAGED_LINUX counts one file, the image below /usr/lib/modules, and does not mention this
    // one. It is still in KEPT, so the reinstall has to bring it back too.
    sh("rm '" + ROOT + "/boot/vmlinuz-linux'");
    empty_file("/usr/lib/libdemo.so.1");
    // Shortened but not emptied, so a check for empty files alone would miss it; its size has to
    // be compared with the recorded one.
    sh("truncate -s 12544 '" + ROOT + "/usr/bin/demo'");
    // The same size, other bytes: only the digest tells
    sh("printf 'LIBDEMO 1.1\\n' >'" + ROOT + "/usr/share/doc/libdemo/read me.txt'");
}

// What one run of repair() leaves for a case's check function: the transaction read from the log,
// the damage found at first, and the outcome, whose own "after" report comes from the second
// check.
struct Repair {
    LastTransaction tx;
    DamageReport before;
    ReinstallResult result;
};

// What the kernel stage runs, in its order.
std::vector<std::string> repair(Repair *r)
{
    // Has to exist before the first step, since the lines that all the steps post are what the
    // function returns.
    test::PostCollector posts;
    remove_stale_lock(ROOT.c_str());
    // Read before any reinstall: pacman appends its own runs to the same log, and the last
    // transaction would then be the repair's and not the interrupted one.
    read_last_transaction(ROOT.c_str(), &r->tx);
    log_transaction(r->tx);
    // The scope is not limited to the packages in the transaction: the cases expect 4 packages
    // checked both when the log names three upgraded ones and when it names none.
    CheckScope all{&r->tx, nullptr, 0, false};
    check_packages(ROOT.c_str(), all, &r->before);
    log_damage(r->before);
    // Takes both earlier results: the report says which packages to put back, the transaction
    // whether an upgrade is left to finish and which stray files may belong to it.
    reinstall_damaged(ROOT.c_str(), r->tx, r->before, &r->result);
    return posts.log_lines();
}

// One row of the table below. The rows use designated initialisers, which C++ accepts only in the
// order of declaration, so a new field belongs where the rows can still name it in order.
struct PackagesCase {
    const char *name;
    // Run by prepare_target after the pristine copies are made, with the target fully mounted.
    std::function<void()> damage;
    // Whole lines, compared exactly; other lines may stand between them. {STAMP} is replaced by
    // the start time that the repair read from the log.
    std::vector<std::string> expected;     // in this order among the log's lines
    std::vector<std::string> absent = {};  // pieces no line may hold
    // By default every kept file must come back. A case that leaves some of them changed takes
    // those out with without().
    std::vector<std::string> whole = KEPT; // files as they were before the damage
    std::function<void(const Repair &r)> check = nullptr;
    bool pacman7 = false; // a stand-in reporting 7.0.0 that opens -U files on the live side
};

// The stand-in for pacman 7: it opens a -U file on the live side as 7
// does, then hands the transaction to the real pacman 6 with the path as
// the target names it.
void pacman7_stand_in(const std::string &dir)
{
    // The loop takes each argument off the front and appends it again, so after one full round the
    // list is back in its first order with the -U path rewritten. With --sysroot /tmp/target, the
    // file /tmp/target/var/cache/pacman/pkg/x must exist as named and is passed on as
    // /var/cache/pacman/pkg/x. Paths before -U, such as the one after --config, are left alone, so
    // the options have to come first. The final exec names /usr/bin/pacman in full, since a search
    // of PATH would find this script again.
    test::write_stub(dir, "pacman",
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

// gtest finds this by the type's namespace and prints the name with a failed case; without it the
// struct would be shown as raw bytes.
void PrintTo(const PackagesCase &c, std::ostream *os)
{
    *os << c.name;
}

// Passes if want is a subsequence of got. Each wanted line uses up one logged line, so a line
// listed twice must also be logged twice: the case that lists DAMAGED_LIBDEMO before and after
// CHECK_AGAIN relies on this.
void expect_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    // Both the number of lines matched so far and the index of the next one wanted. With got A, B,
    // A and want A, A it goes 0, 1, 1, 2 and the match is complete.
    std::size_t at = 0;
    for (const std::string &line : got)
        if (at < want.size() && line == want[at])
            ++at;
    EXPECT_EQ(at, want.size()) << "missing from here on: " << (at < want.size() ? want[at] : "")
                               << "\nlog was:\n"
                               << test::shown(got);
}

// The target with linux, libdemo and demo installed, /proc, /dev and /sys
// mounted in it, the pristine files kept, then broken by damage.
void prepare_target(const std::function<void()> &damage)
{
    test::mkdirs(ROOT);
    // Mounted inside the private namespace, so the running system does not see it. An ASSERT that
    // fails in this function leaves it at once, and the damage is then not done.
    ASSERT_EQ(mount("tmpfs", ROOT.c_str(), "tmpfs", 0, "mode=755"), 0);
    test::mkdirs(ROOT + "/var/log");
    int status = -1;
    std::string out = test::sh_output(std::string("'") + LOADMEND_SOURCE_DIR +
                                          "/tests/repair/pacman/make-target.sh' '" + ROOT + "' '" +
                                          system_packages() + "' linux libdemo demo 2>&1",
                                      &status);
    ASSERT_EQ(status, 0) << out;
    // These mounts come after make-target.sh because nothing in this function creates their mount
    // points. MS_REC on the two bind mounts brings along what is mounted below them, such as
    // /dev/pts.
    ASSERT_EQ(mount("proc", (ROOT + "/proc").c_str(), "proc", 0, nullptr), 0);
    ASSERT_EQ(mount("/dev", (ROOT + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    ASSERT_EQ(mount("/sys", (ROOT + "/sys").c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    // The files as the packages installed them, before any damage
    for (const std::string &f : KEPT) {
        // A file the packages did not install stops the preparation here, so that later
        // comparisons rest on content that was really there.
        ASSERT_TRUE(test::exists(ROOT + f)) << f;
        test::write_file(PRISTINE + f, test::read_file(ROOT + f));
    }
    // Comes last, since the copies above must hold the files as installed.
    damage();
}

class RealPackages : public ::testing::TestWithParam<PackagesCase> {};

// Each case prepares and breaks its target, runs the repair in the same private mounts, then
// compares in turn the log, the kept files, the leftovers and whatever the case checks for itself.
TEST_P(RealPackages, BringsBackWhatTheUpdateBroke)
{
    SKIP_UNLESS_READY(package_problem());
    const PackagesCase &c = GetParam();
    auto prepare = [&] { prepare_target(c.damage); };
    int rc = test::in_private_mounts(prepare, [&] {
        if (c.pacman7) {
            pacman7_stand_in("/tmp/bin");
            setenv("PATH", (std::string("/tmp/bin:") + test::SYSTEM_PATH).c_str(), 1);
        }
        // Static storage starts out zeroed, so a counter that no step touches reads 0, and it
        // keeps the reports off the stack.
        static Repair r;
        std::vector<std::string> lines = repair(&r);
        // The stamp is the time the damage was made
        std::vector<std::string> expected = c.expected;
        // Replaces the 7 characters of {STAMP}, once per line. The value comes from the parsed log
        // because the clock may have moved on since the damage was stamped.
        for (std::string &line : expected)
            if (std::size_t at = line.find("{STAMP}"); at != std::string::npos)
                line.replace(at, 7, r.tx.started);
        expect_in_order(lines, expected);
        for (const std::string &piece : c.absent)
            for (const std::string &line : lines)
                EXPECT_EQ(line.find(piece), std::string::npos) << line;
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the content of
        // two binary files.
        for (const std::string &f : c.whole)
            EXPECT_TRUE(test::read_file(ROOT + f) == test::read_file(PRISTINE + f))
                << f << " is not as the package made it";
        EXPECT_FALSE(test::exists(ROOT + "/var/lib/pacman/db.lck"));
        // The relaxed configuration is looked for on the live side and in the target, and the
        // overwrite script on the live side: the repair has to clean up after itself whether or
        // not the case made it write them.
        EXPECT_FALSE(test::exists("/tmp/lm_pacman.conf"));
        EXPECT_FALSE(test::exists(ROOT + "/tmp/lm_pacman.conf"));
        EXPECT_FALSE(test::exists("/tmp/lm_pacman_overwrite.sh"));
        if (c.check)
            c.check(r);
    });
    EXPECT_EQ(rc, 0);
}

// Keeps the order of the remaining files. A name in gone that is not in files is ignored without
// notice, so a misspelt path stays in the list to be compared.
std::vector<std::string> without(std::vector<std::string> files,
                                 const std::vector<std::string> &gone)
{
    std::erase_if(files, [&](const std::string &f) {
        return std::find(gone.begin(), gone.end(), f) != gone.end();
    });
    return files;
}

// These constants are complete log lines, leading spaces included, because expect_in_order
// compares for equality. Paths in them are the target's own, without ROOT in front.
const std::string DAMAGED_DEMO = "[DAMAGED] demo 1.1-1: 1 file empty or cut short (/usr/bin/demo)";
// libdemo is damaged in two ways: the emptied library is told by its size, the rewritten text file
// of equal size only by its digest, and each has its own count in the line.
const std::string DAMAGED_LIBDEMO = "[DAMAGED] libdemo 1.1-1: 1 file empty or cut short, 1 file "
                                    "changed (/usr/lib/libdemo.so.1, "
                                    "/usr/share/doc/libdemo/read me.txt)";
const std::string DAMAGED_LINUX = "[DAMAGED] linux 6.7.2.arch1-1: 1 file empty or cut short "
                                  "(/usr/lib/modules/6.7.2-arch1-1/vmlinuz)";
const std::string LOCK_REMOVED =
    "  Removed a stale pacman lock left by an interrupted update: /var/lib/pacman/db.lck";
const std::string DEMO_FROM_CACHE =
    "  demo 1.1-1: reinstalling from the target's cache (demo-1.1-1-x86_64.pkg.tar.zst)";
const std::string LIBDEMO_FROM_CACHE =
    "  libdemo 1.1-1: reinstalling from the target's cache (libdemo-1.1-1-x86_64.pkg.tar.zst)";
// The package path has no /tmp/target in front, because pacman 6 looks it up inside the sysroot.
// The pacman 7 case below expects the same command with the prefix.
const std::string U_LIBDEMO = "$ pacman --sysroot /tmp/target -U --noconfirm -- "
                              "/var/cache/pacman/pkg/libdemo-1.1-1-x86_64.pkg.tar.zst 2>&1";
const std::string CHECK_AGAIN =
    "  Checking the reinstalled packages again, every file's sha256 included...";
const std::string ALL_WHOLE = "  Every damaged package is whole again.";

void offline_without(const std::string &name)
{
    // The pattern stands outside the quotes so that the shell expands it. The digit after the dash
    // ties it to name and version: libdemo-1.0-1 and libdemo-1.1-1 both go, while a package called
    // libdemo-extra would stay. Removing /repo takes the download source away from all packages,
    // not just this one.
    sh("rm -rf '" + ROOT + "/repo' '" + ROOT + CACHE + "'" + name + "-[0-9]*");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealPackages,
    ::testing::Values(
        PackagesCase{.name = "upgrade_cut_short_restored_byte_for_byte",
                     .damage = upgrade_cut_short,
                     .expected = {LOCK_REMOVED,
                                  "  pacman's last transaction was cut short (started {STAMP} by "
                                  "'pacman -Syu'): it had finished 3 packages.",
                                  DAMAGED_DEMO, DAMAGED_LIBDEMO, DAMAGED_LINUX,
                                  "Checked 4 packages (11 files): 3 damaged.", DEMO_FROM_CACHE,
                                  LIBDEMO_FROM_CACHE, U_LIBDEMO,
                                  "  linux 6.7.2.arch1-1: reinstalling from the target's cache "
                                  "(linux-6.7.2.arch1-1-x86_64.pkg.tar.zst)",
                                  "$ pacman --sysroot /tmp/target -Syu --noconfirm 2>&1",
                                  CHECK_AGAIN, ALL_WHOLE},
                     .check =
                         [](const Repair &r) {
                             EXPECT_TRUE(r.tx.interrupted);
                             // One each for demo, libdemo and linux, all found in the target's
                             // cache. The keyring is intact here, so none of them needed the
                             // signature check turned off.
                             EXPECT_EQ(r.result.from_cache, 3);
                             EXPECT_EQ(r.result.without_signature, 0);
                             EXPECT_TRUE(r.result.upgrade_finished);
                             EXPECT_EQ(r.result.after.count, 0);
                             // Shows that the second check really read and hashed file contents
                             // and did not stop at sizes.
                             EXPECT_GT(r.result.after.hashed_bytes, 50000);
                         }},

        PackagesCase{
            .name = "library_in_neither_cache_nor_repository_stays_reported",
            .damage =
                [] {
                    upgrade_cut_short();
                    offline_without("libdemo");
                },
            .expected = {DAMAGED_LIBDEMO, "Checked 4 packages (11 files): 3 damaged.",
                         DEMO_FROM_CACHE,
                         "  libdemo 1.1-1: not in the target's cache, reinstalling from its "
                         "repositories",
                         "$ pacman --sysroot /tmp/target -S --noconfirm -- libdemo 2>&1",
                         "$ pacman --sysroot /tmp/target -Syu --noconfirm 2>&1",
                         "  [WARNING] The target's repositories could not be reached: the "
                         "upgrade stays unfinished.",
                         CHECK_AGAIN, DAMAGED_LIBDEMO, "  [WARNING] 1 package is still damaged."},
            .whole = without(KEPT, {"/usr/lib/libdemo.so.1", "/usr/share/doc/libdemo/read me.txt"}),
            .check =
                [](const Repair &r) {
                    // An ASSERT, because the next line reads entry 0, which means something only
                    // if one package was reported.
                    ASSERT_EQ(r.result.after.count, 1);
                    EXPECT_STREQ(r.result.after.damaged[0].name, "libdemo");
                    // demo and linux; libdemo has no cached file left. The upgrade stays
                    // unfinished because its repository was removed with it.
                    EXPECT_EQ(r.result.from_cache, 2);
                    EXPECT_FALSE(r.result.upgrade_finished);
                }},

        // Edited configuration, and files pacman.conf keeps from being written
        PackagesCase{
            .name = "backup_and_noextract_files_do_not_count",
            .damage =
                [] {
                    // The new text differs in size from the packaged file, yet it is a backup file
                    // and must not be reported.
                    sh("echo 'greeting = edited by the user, much longer' >'" + ROOT +
                       "/etc/demo.conf'");
                    // Puts NoExtract directly below the [options] header, the section pacman reads
                    // it from. The sed command uses | as its delimiter because the inserted
                    // pattern contains slashes.
                    sh("sed -i 's|^\\[options\\]|[options]\\nNoExtract = usr/share/doc/*|' '" +
                       ROOT + "/etc/pacman.conf'");
                    // One matching file is removed and the other emptied, so both kinds of damage
                    // have to be passed over. The two drop out of the count as well: 11 files less
                    // 2 gives the 9 in the expected line.
                    sh("rm '" + ROOT + "/usr/share/doc/libdemo/read me.txt'");
                    empty_file("/usr/share/doc/libdemo/NEWS");
                },
            .expected = {"Checked 4 packages (9 files): none damaged."},
            .absent = {"[DAMAGED]", "$ pacman", "Checking the reinstalled"},
            .whole = without(KEPT, {"/etc/demo.conf", "/usr/share/doc/libdemo/read me.txt",
                                    "/usr/share/doc/libdemo/NEWS"})},

        // The cached file goes in with signature checks off for it alone;
        // the download of demo keeps them on and fails.
        PackagesCase{
            .name = "keyring_that_cannot_check_a_cached_package",
            .damage =
                [] {
                    // Without this directory pacman has no keys to check any signature with, be it
                    // of a cached package or of a download.
                    sh("rm -rf '" + ROOT + "/etc/pacman.d/gnupg'");
                    empty_file("/usr/lib/libdemo.so.1");
                    sh("truncate -s 100 '" + ROOT + "/usr/bin/demo'");
                    // With its cached file gone, demo can only come from the repository, which is
                    // still there. No upgrade was logged as cut short in this case, hence no -Syu
                    // is expected either.
                    sh("rm '" + ROOT + CACHE + "'demo-[0-9]*");
                },
            .expected = {LIBDEMO_FROM_CACHE, U_LIBDEMO,
                         "  [WARNING] The target's keyring cannot check the signature of "
                         "libdemo-1.1-1-x86_64.pkg.tar.zst. It is the target's own cached "
                         "package, checked when it was downloaded: installing this one file "
                         "with signature checking off (a copy of pacman.conf with "
                         "LocalFileSigLevel = Never). Repair the keyring afterwards: "
                         "pacman-key --init, pacman-key --populate.",
                         "$ pacman --sysroot /tmp/target --config /tmp/lm_pacman.conf -U "
                         "--noconfirm -- /var/cache/pacman/pkg/libdemo-1.1-1-x86_64.pkg.tar.zst "
                         "2>&1",
                         "$ pacman --sysroot /tmp/target -S --noconfirm -- demo 2>&1",
                         "  [WARNING] The target's keyring cannot check the downloaded demo. "
                         "Repair it (pacman-key --init, pacman-key --populate), then reinstall "
                         "demo.",
                         CHECK_AGAIN,
                         "[DAMAGED] demo 1.1-1: 1 file empty or cut short "
                         "(/usr/bin/demo)"},
            .absent = {"--config /tmp/lm_pacman.conf -S", "-Syu"},
            .whole = without(KEPT, {"/usr/bin/demo"}),
            .check =
                [](const Repair &r) {
                    // Both counters mean libdemo, which came from the cache with the check off.
                    // demo failed its signature check and is the one package still damaged.
                    EXPECT_EQ(r.result.without_signature, 1);
                    EXPECT_EQ(r.result.from_cache, 1);
                    ASSERT_EQ(r.result.after.count, 1);
                    EXPECT_STREQ(r.result.after.damaged[0].name, "demo");
                    // The target's own pacman.conf still has its single LocalFileSigLevel line,
                    // and the next check shows it unchanged: Never may appear only in the
                    // temporary copy.
                    EXPECT_EQ(
                        test::sh_output("grep -c LocalFileSigLevel '" + ROOT + "/etc/pacman.conf'"),
                        "1\n");
                    EXPECT_EQ(
                        test::sh_output("grep LocalFileSigLevel '" + ROOT + "/etc/pacman.conf'"),
                        "LocalFileSigLevel = Optional\n");
                }},

        PackagesCase{
            .name = "pacman7_opens_the_cached_file_on_the_live_side",
            .damage =
                [] {
                    // Makes the first -U fail on the signature, so the case covers the prefixed
                    // path in both commands, the plain one and the retry with --config.
                    sh("rm -rf '" + ROOT + "/etc/pacman.d/gnupg'");
                    empty_file("/usr/lib/libdemo.so.1");
                },
            .expected = {LIBDEMO_FROM_CACHE,
                         "$ pacman --sysroot /tmp/target -U --noconfirm -- "
                         "/tmp/target/var/cache/pacman/pkg/libdemo-1.1-1-x86_64.pkg.tar.zst 2>&1",
                         "$ pacman --sysroot /tmp/target --config /tmp/lm_pacman.conf -U "
                         "--noconfirm -- "
                         "/tmp/target/var/cache/pacman/pkg/libdemo-1.1-1-x86_64.pkg.tar.zst 2>&1",
                         CHECK_AGAIN, ALL_WHOLE},
            .check = [](const Repair &r) { EXPECT_EQ(r.result.without_signature, 1); },
            .pacman7 = true},

        // Stopped while unpacking libdemo 1.1 over 1.0: half its library
        // and its new NEWS file on disk, the database still at 1.0 and no
        // log line for it. Finishing the upgrade meets NEWS in the way.
        PackagesCase{
            .name = "files_the_cut_update_wrote_are_overwritten_by_name",
            .damage =
                [] {
                    // Goes back to 1.0-1 with the live pacman, naming the file as the target sees
                    // it. This has to come before the log lines, as pacman logs the downgrade too
                    // and the cut-short upgrade must be the last transaction.
                    sh("pacman --sysroot '" + ROOT + "' -U --noconfirm " + CACHE +
                       "libdemo-1.0-1-x86_64.pkg.tar.zst");
                    log_cut_short_upgrade({"demo 1.0-1 1.1-1"});
                    const std::string pkg = ROOT + CACHE + "libdemo-1.1-1-x86_64.pkg.tar.zst";
                    // Written through a redirection, so the file carries the current time and not
                    // the one in the archive. That is later than the logged start, 60 seconds ago,
                    // which lets the repair take it for the update's own.
                    sh("bsdtar -xOf '" + pkg + "' usr/share/doc/libdemo/NEWS >'" + ROOT +
                       "/usr/share/doc/libdemo/NEWS'");
                    // head keeps the first 25088 bytes and decides the status of the pipeline, so
                    // bsdtar being cut off while still writing does not fail the command.
                    sh("bsdtar -xOf '" + pkg + "' usr/lib/libdemo.so.1 | head -c 25088 >'" + ROOT +
                       "/usr/lib/libdemo.so.1'");
                },
            .expected = {"[DAMAGED] libdemo 1.0-1: 1 file empty or cut short "
                         "(/usr/lib/libdemo.so.1)",
                         "  libdemo 1.0-1: reinstalling from the target's cache "
                         "(libdemo-1.0-1-x86_64.pkg.tar.zst)",
                         "$ pacman --sysroot /tmp/target -Syu --noconfirm 2>&1",
                         "  libdemo: /usr/share/doc/libdemo/NEWS exists in filesystem",
                         "  Overwriting /usr/share/doc/libdemo/NEWS of libdemo: the interrupted "
                         "update left it there.",
                         "  Trying again, overwriting exactly that file: pacman --sysroot "
                         "/tmp/target -Syu --noconfirm --overwrite /usr/share/doc/libdemo/NEWS",
                         "$ /tmp/lm_pacman_overwrite.sh", CHECK_AGAIN, ALL_WHOLE},
            .check =
                [](const Repair &r) {
                    EXPECT_EQ(r.result.overwritten, 1);
                    EXPECT_TRUE(r.result.upgrade_finished);
                    // pacman's record of the installed version, which shows that the upgrade was
                    // carried through to 1.1-1 and the files were not merely replaced.
                    EXPECT_TRUE(test::exists(ROOT + "/var/lib/pacman/local/libdemo-1.1-1/desc"));
                }},

        // The same file, but from before the update started: not the update's
        PackagesCase{
            .name = "a_file_older_than_the_update_is_not_overwritten",
            .damage =
                [] {
                    // The downgrade leaves no NEWS file behind, so the one written next belongs to
                    // no package and blocks the upgrade to 1.1-1.
                    sh("pacman --sysroot '" + ROOT + "' -U --noconfirm " + CACHE +
                       "libdemo-1.0-1-x86_64.pkg.tar.zst");
                    sh("echo stray >'" + ROOT + "/usr/share/doc/libdemo/NEWS'");
                    // Stamps the update an hour ahead, which makes the file written just now older
                    // than its start. The clock and the file's own time need no changing for that.
                    log_cut_short_upgrade({"demo 1.0-1 1.1-1"}, 3600);
                },
            .expected = {"$ pacman --sysroot /tmp/target -Syu --noconfirm 2>&1",
                         "  [WARNING] Not overwriting /usr/share/doc/libdemo/NEWS: the "
                         "interrupted update did not leave it.",
                         "  [WARNING] pacman could not finish the upgrade."},
            .absent = {"Overwriting /usr", "lm_pacman_overwrite"},
            .whole = without(KEPT, {"/usr/lib/libdemo.so.1", "/usr/share/doc/libdemo/read me.txt",
                                    "/usr/share/doc/libdemo/NEWS"}),
            .check =
                [](const Repair &r) {
                    EXPECT_FALSE(r.result.upgrade_finished);
                    // The stray text has to survive as it was: refusing to overwrite it matters
                    // more here than finishing the upgrade.
                    EXPECT_EQ(test::read_file(ROOT + "/usr/share/doc/libdemo/NEWS"), "stray\n");
                }}),
    test::by_name);

// The kernel stage's way to a cached kernel when the keyring cannot check it
TEST(ReinstallFromCache, KernelWhoseSignatureTheKeyringCannotCheck)
{
    SKIP_UNLESS_READY(package_problem());
    int rc = test::in_private_mounts(
        [] {
            prepare_target([] {
                // The repository goes along with the keyring, so the cached package is the only
                // source left for the kernel.
                sh("rm -rf '" + ROOT + "/etc/pacman.d/gnupg' '" + ROOT + "/repo'");
                sh("rm '" + ROOT + "/boot/vmlinuz-linux'");
            });
        },
        [] {
            test::PostCollector posts;
            // A zeroed transaction, as when no interrupted update was read from the log: the
            // reinstall from the cache must work without one.
            static LastTransaction none;
            static ReinstallResult result;
            // Name, version and architecture together pick the cached file, here
            // linux-6.7.2.arch1-1-x86_64.pkg.tar.zst.
            EXPECT_TRUE(reinstall_from_cache(ROOT.c_str(), "linux", "6.7.2.arch1-1", "x86_64", none,
                                             &result))
                << test::shown(posts.log_lines());
            // The package went in by way of the retry with signature checking off, counted once.
            EXPECT_EQ(result.without_signature, 1);
            EXPECT_TRUE(test::read_file(ROOT + "/boot/vmlinuz-linux") ==
                        test::read_file(PRISTINE + "/boot/vmlinuz-linux"));
            // Asks for a version the cache does not hold: the call has to return false and not
            // settle for the version that is there.
            EXPECT_FALSE(
                reinstall_from_cache(ROOT.c_str(), "linux", "6.8-1", "x86_64", none, &result));
        });
    EXPECT_EQ(rc, 0);
}

} // namespace
