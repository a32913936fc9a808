// The initramfs stage and its script, run for real: a small target tree with
// busybox (and optionally dash as its sh) and a stand-in mkinitcpio, entered
// through chroot inside a private mount namespace.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "repair/verify/boot_chain.h"
#include "repair/initramfs/generator.h"
#include "repair/initramfs/initramfs_script.h"
#include "repair/repair.h"
#include "repair/loaders/systemd_boot.h"
#include "tests/repair/host_target.h"
#include "tests/repair/loaders/boot_files.h"
#include "tests/repair/verify/cpio_image.h"
#include "tests/repair/verify/uki_image.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

// Stage 6 as a repair runs it: headed and numbered by the stage table.
void rebuild_initramfs_alone()
{
    // The request is zero-initialised, and both the first and the last stage are 6, so that one
    // stage runs and no other. Going through run_stages_alone is what puts HEADING at the front of
    // the logs in stage_cases(); the tests further down call rebuild_initramfs themselves, and
    // their expected logs begin without it.
    RepairRequest rq{};
    run_stages_alone(&rq, 6, 6);
}

// --- sandbox ---------------------------------------------------------------

bool write_proc(const char *path, const std::string &text)
{
    // There is no O_CREAT, so a kernel that lacks the file makes this a plain failure, which
    // enter_user_namespace passes on.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The text must go in with a single write: the kernel takes an id map whole and only once, so
    // a short write can't be completed by a second one and counts as a failure here.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first in the condition so that the descriptor is closed after a failed write
    // as well; with ok first, the && would skip it.
    return close(fd) == 0 && ok;
}

// Without root, a user namespace in which we are root gives chroot and
// tmpfs mounts all the same.
bool enter_user_namespace()
{
    // Both ids are read before unshare(). Inside the new user namespace, until the maps are
    // written, getuid() and getgid() give the overflow id instead, and the maps below would then
    // name the wrong outside id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Both namespaces are asked for in one call, so that the new mount namespace belongs to the
    // new user namespace. Being root in the latter then carries the right to mount in the former,
    // which in_sandbox relies on for its private mounts and scratch directories.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // The order matters: the kernel refuses an unprivileged gid_map until setgroups is denied, and
    // && stops at the first write that fails. A map reads inside id, outside id, length: for uid
    // 1000 the text is "0 1000 1", so 0 in here is 1000 outside. Just that one id is mapped, so
    // files made in the sandbox belong to the user who started the test.
    return write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Empty when chroot tests can run here, else why not.
const std::string &sandbox_problem()
{
    // The probe runs once per process, on the first call, and the reference handed out stays valid
    // because the string is static. Root is asked for first, which spares it the probe. The
    // attempt itself is made in a child: a process that has entered a user namespace can't come
    // back, and the test runner has to stay where it is. The child's body is empty, since only
    // whether the namespace could be entered is of interest.
    static const std::string why = [] {
        if (geteuid() == 0 || test::in_child(enter_user_namespace, [] {}) == 0)
            return std::string();
        return std::string("needs root, or unprivileged user namespaces for chroot");
    }();
    return why;
}

// Every chroot case enters a target whose sh and tools are busybox.
#define REQUIRE_SANDBOX()                                                                          \
    SKIP_UNLESS_READY(                                                                             \
        test::first_of({sandbox_problem(), test::need_file("/bin/busybox", "busybox-static")}))

// Runs fn in a child with private /tmp and /mnt (so the fixed paths of the
// stage are ours alone) and a known PATH and umask. Returns its exit code.
int in_sandbox(const std::function<void()> &fn)
{
    // Set in the child, after its mounts are in place, so the test runner keeps its own
    // environment and umask. The umask matters to the checks on modes: with 022 a plain mkdir
    // gives 755, which the script cases expect of /boot/EFI/Linux, and a directory meant to be
    // 1777 needs a chmod after it, as mkdir alone would leave 1755.
    auto body = [&] {
        setenv("PATH", test::SYSTEM_PATH, 1);
        umask(022);
        fn();
    };
    // Root needs no user namespace. The two ways differ for the tests too: under a user namespace
    // just one id is mapped and proc can't be mounted, which is why the cases that mount proc ask
    // for test::need_root() besides REQUIRE_SANDBOX().
    if (geteuid() == 0)
        return test::in_private_mounts(body);
    return test::in_child(
        [] {
            // Three steps, each needing the one before. The namespaces give the right to mount;
            // marking the whole tree private, recursively, keeps what is mounted later from
            // spreading to another namespace; only then are the scratch directories put in place.
            // If one step fails the chain ends there with false.
            return enter_user_namespace() &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   test::fresh_scratch_dirs();
        },
        body);
}

// --- target tree -----------------------------------------------------------

enum class Shell { busybox, dash };

const char *const APPLETS[] = {"ls",    "head",    "grep",  "sed",  "tr",    "basename", "cp",
                               "chmod", "cat",     "stat",  "rm",   "mkdir", "df",       "wc",
                               "mv",    "dirname", "rmdir", "sync", "yes",   "tail",     "cpio"};

// Records its arguments one bracketed word each, shows the script's copy to
// the test, and fails (3) for anything named "bad". It writes the images it
// is asked for as mkinitcpio would, of /image-kib KiB (8 when absent): -g
// IMAGE, or each entry of a preset given by its path, read as bash reads
// it, the last assignment winning. A preset holding "half-and-fail" gets
// half its images and a failure.
const char STAND_IN_MKINITCPIO[] = R"(#!/bin/sh
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> /calls
cp /tmp/lm_mkinit.sh /seen-script 2>/dev/null && stat -c %a /tmp/lm_mkinit.sh > /seen-mode
echo "stand-in mkinitcpio $*"
case "$line" in
*bad*) echo "stand-in: cannot build" >&2; exit 3 ;;
esac
kib=8
[ -f /image-kib ] && kib=$(cat /image-kib)
bytes=$((kib * 1024))
last() { sed -n "s/^$2=//p" "$1" | tail -n 1 | tr -d "\"'"; }
write() {
    yes "stand-in image $1" | head -c "$bytes" >"$1" || { echo "stand-in: cannot write $1" >&2; exit 1; }
}
prev=
for a in "$@"; do
    case $prev in
    -g) write "$a" ;;
    -p)
        case $a in /*)
            if grep -q half-and-fail "$a"; then bytes=$((bytes / 2)); fi
            for e in $(last "$a" PRESETS | tr -c 'A-Za-z0-9_' ' '); do
                img=$(last "$a" "${e}_image")
                [ -z "$img" ] || write "$img"
            done
            if grep -q half-and-fail "$a"; then echo "stand-in: cut short" >&2; exit 1; fi ;;
        esac ;;
    esac
    prev=$a
done
exit 0
)";

// The mode is the caller's and isn't taken from the source file. The programs and libraries below
// are copied with 0755, without which the chroot couldn't execute them.
void copy_file(const std::string &from, const std::string &to, unsigned mode)
{
    test::write_file(to, test::read_file(from), mode);
}

// It returns void because the ASSERT macros leave the function with a bare return. Such a failure
// ends build_target alone: its caller goes on with a half-built tree, and the test still fails
// through the recorded assertion. The directories come first, then busybox, then the links that
// name it.
void build_target(const std::string &root, Shell shell)
{
    for (const char *dir : {"/bin", "/usr/bin", "/etc", "/boot"})
        test::mkdirs(root + dir);
    mkdir((root + "/tmp").c_str(), 0755);
    // mkdir's mode is cut by the umask, so 1777 needs a chmod of its own; under 022 the directory
    // would end up 1755. The result of mkdir isn't looked at, so a /tmp that exists already is
    // simply given the mode.
    chmod((root + "/tmp").c_str(), 01777);
    // Busybox is copied alone, without any library, so it has to be statically linked to start
    // inside the chroot. That is why REQUIRE_SANDBOX() names busybox-static as the package to
    // install.
    copy_file("/bin/busybox", root + "/bin/busybox", 0755);
    // The links are relative, so they name the target's own busybox whether they are followed from
    // inside the chroot or from outside it.
    for (const char *applet : APPLETS)
        ASSERT_EQ(symlink("busybox", (root + "/bin/" + applet).c_str()), 0) << applet;
    // Only the program behind sh differs between the two shells. The other tools are busybox in
    // both, so a case that passes with one shell and fails with the other points at the shell
    // language of the script and not at a tool.
    if (shell == Shell::busybox) {
        ASSERT_EQ(symlink("busybox", (root + "/bin/sh").c_str()), 0);
    } else {
        copy_file("/usr/bin/dash", root + "/bin/dash", 0755);
        ASSERT_EQ(symlink("dash", (root + "/bin/sh").c_str()), 0);
        // dash is dynamically linked, so its libraries and its loader go along. In a line such as
        // "libc.so.6 => /lib/x/libc.so.6 (0x7f00)" only the third word starts with a slash, and a
        // line for the loader begins with its path; those words are the files to copy, each to the
        // same path below root. Names without a path, the arrow and the bracketed addresses fall
        // through.
        std::istringstream libs(test::sh_output("ldd /usr/bin/dash"));
        std::string word;
        while (libs >> word)
            if (word[0] == '/')
                copy_file(word, root + word, 0755);
    }
    test::write_file(root + "/usr/bin/mkinitcpio", STAND_IN_MKINITCPIO, 0755);
}

// The target's /dev/null, as the chroot stage binds it. Only that one node
// is bound, so a tree removal can never reach the host's /dev.
class DevNull {
  public:
    // A bind mount of a file needs a file to cover, so an empty one is written first. Binding the
    // host's node also works inside a user namespace, where mknod of a device isn't permitted.
    // When the mount fails the object still exists with bound_ false, and the test carries on with
    // a failed check and a plain file at that path.
    explicit DevNull(const std::string &root) : path_(root + "/dev/null")
    {
        test::write_file(path_, "", 0644);
        bound_ = mount("/dev/null", path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(bound_) << "bind /dev/null into the target";
    }
    // Declare a DevNull after the TempDir that holds its root: locals go in reverse order, so the
    // node is unbound before the tree is removed, and a file that is still a mount point can't be
    // unlinked. MNT_DETACH lets the unmount succeed even if a process still has the node open.
    // Nothing is unmounted when the bind didn't succeed.
    ~DevNull()
    {
        if (bound_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same path a second time from its own destructor.
    DevNull(const DevNull &) = delete;
    DevNull &operator=(const DevNull &) = delete;

  private:
    std::string path_;
    bool bound_;
};

// The defaults let a table name as little as it needs: {"boot/vmlinuz-linux"} alone is a file of
// zero length, which empty_kernel_gets_a_substitute uses as the kernel of an interrupted update,
// and {"boot/EFI/"} is an empty directory.
struct Entry {
    std::string path; // below the target root; a trailing "/" makes a directory
    std::string content = {};
    // Zero is taken as "not given", so a file with no permission bits at all can't be asked for
    // through an Entry.
    unsigned mode = 0; // 0: 0644
};

// Entries are made in the order given, on top of what build_target left. Where a test mounts a
// file system at /boot, this has to run after the mount, or the mount would hide the files.
void add_entries(const std::string &root, const std::vector<Entry> &entries)
{
    for (const Entry &e : entries) {
        // The test for empty() guards back(), which has no defined result on an empty string.
        if (!e.path.empty() && e.path.back() == '/')
            test::mkdirs(root + "/" + e.path);
        else
            test::write_file(root + "/" + e.path, e.content, e.mode ? e.mode : 0644);
    }
}

// An expected line ending in '*' stands for any line beginning with the rest:
// the wording of another program's error message is not ours.
void expect_lines(const std::vector<std::string> &actual, const std::vector<std::string> &expected)
{
    // The number of lines has to match first, so an extra or a missing line fails even where the
    // rest agrees, and the loop can index both lists with one counter. It stops at the first
    // difference. An expected "cp: *" accepts a line that begins with "cp: ", one line for one
    // line; an expected "" matches an empty line only. An empty list demands that there be no
    // lines.
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i) {
        const std::string &e = expected[i];
        same = (!e.empty() && e.back() == '*') ? actual[i].rfind(e.substr(0, e.size() - 1), 0) == 0
                                               : actual[i] == e;
    }
    EXPECT_TRUE(same) << "actual:\n"
                      << test::shown(actual) << "expected:\n"
                      << test::shown(expected);
}

// lstat is used so that a link is reported as itself and not as what it names. Masking with 07777
// drops the file type and keeps the set-id and sticky bits: a directory of mode 1777 gives "1777"
// and a file of 0644 gives "644", with no leading zero. Whatever lstat fails on comes back as
// "absent", which no octal text can equal.
std::string mode_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
    return buf;
}

// The script opens its output with this line, and the listing of the preset directory follows.
// ONE_BUILT repeats it with two blanks in front, as the stage indents what the script prints.
const char HEADER[] = "=== Preset files in /etc/mkinitcpio.d/ ===";

// --- the script alone ------------------------------------------------------

// archinstall's preset for unified kernel images.
const std::string UKI_PRESET = "ALL_kver=\"/boot/vmlinuz-linux\"\n"
                               "PRESETS=('default' 'fallback')\n"
                               "#default_image=\"/boot/initramfs-linux.img\"\n"
                               "default_uki=\"/boot/EFI/Linux/arch-linux.efi\"\n"
                               "#fallback_image=\"/boot/initramfs-linux-fallback.img\"\n"
                               "fallback_uki=\"/boot/EFI/Linux/arch-linux-fallback.efi\"\n"
                               "fallback_options=\"-S autodetect\"\n";

// One run of the script by itself, without the stage around it. The tables fill these fields by
// name, and C++ demands that the names come in the order of declaration, so a new field belongs
// where the existing rows can still leave it out and take its default.
struct ScriptCase {
    const char *name;
    std::vector<Entry> entries;
    // The whole transcript, with what the tools inside wrote to stderr mixed in where it appeared,
    // compared line for line by expect_lines.
    std::vector<std::string> output;
    int exit_code = 0;
    // One line for each run, every argument in brackets, so that "[-p][my kernel]" can be told
    // from three separate words. Left empty, it says that mkinitcpio must not have been run.
    std::vector<std::string> calls = {}; // what the stand-in mkinitcpio was given
    // Run last, inside the sandbox, with the target's root as seen from outside the chroot. Left
    // null, nothing beyond the output, the exit code and the calls is checked.
    std::function<void(const std::string &root)> check = nullptr;
};

// The table is a local static, built on the first call, so the references that tests take into it
// stay valid. Tests are parametrised by index into it, and the same index gives the test its name.
const std::vector<ScriptCase> &script_cases()
{
    // The exit code follows the number of presets built: one_builds_one_fails, with 1 built and 1
    // failed, ends in 0, while the rows that finish with 0 built end in 1, whether presets were
    // skipped or there were none. Fallback images are outside the count: two_presets_build writes
    // three images and reports 2 built.
    static const std::vector<ScriptCase> cases{
        {.name = "two_presets_build",
         .entries = {{"etc/mkinitcpio.d/linux.preset",
                      "ALL_kver=\"/boot/vmlinuz-linux\"\nPRESETS=('default' 'fallback')\n"
                      "default_image=\"/boot/initramfs-linux.img\"\n"
                      "fallback_image=\"/boot/initramfs-linux-fallback.img\"\n"
                      "fallback_options=\"-S autodetect\"\n"},
                     {"etc/mkinitcpio.d/lts.preset",
                      "PRESETS=('default')\ndefault_image=/boot/initramfs-lts.img\n"},
                     {"boot/vmlinuz-linux", "L"},
                     {"boot/vmlinuz-lts", "T"}},
         // Every main image before any fallback, each written beside its
         // place through a preset of its own and renamed into it.
         .output = {HEADER,
                    "linux.preset",
                    "lts.preset",
                    "",
                    ">>> Preset: linux",
                    "    kernel : /boot/vmlinuz-linux",
                    "    Running: mkinitcpio -p linux",
                    "stand-in mkinitcpio -p /tmp/lm_mkinit.d/1.main.preset",
                    "    exit code: 0",
                    "",
                    ">>> Preset: lts",
                    "    kernel : /boot/vmlinuz-lts",
                    "    Running: mkinitcpio -p lts",
                    "stand-in mkinitcpio -p /tmp/lm_mkinit.d/2.main.preset",
                    "    exit code: 0",
                    "",
                    ">>> Preset: linux, fallback image",
                    "    Running: mkinitcpio -p linux (fallback)",
                    "stand-in mkinitcpio -p /tmp/lm_mkinit.d/1.fallback.preset",
                    "    exit code: 0",
                    "",
                    "=== mkinitcpio done: 2 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][/tmp/lm_mkinit.d/1.main.preset]", "[-p][/tmp/lm_mkinit.d/2.main.preset]",
                   "[-p][/tmp/lm_mkinit.d/1.fallback.preset]"},
         .check =
             [](const std::string &root) {
                 for (const std::string image :
                      {"initramfs-linux.img", "initramfs-linux-fallback.img",
                       "initramfs-lts.img"}) {
                     std::string made = test::read_file(root + "/boot/" + image);
                     EXPECT_TRUE(
                         made.starts_with("stand-in image /boot/.loadmend-new/" + image + "\n"))
                         << image;
                     EXPECT_EQ(made.size(), 8192u) << image;
                 }
                 // With -A the listing includes names that begin with a dot, so a .loadmend-new
                 // left behind would show up here, as would any other stray file.
                 EXPECT_EQ(test::sh_output("ls -A '" + root + "/boot'"),
                           "initramfs-linux-fallback.img\ninitramfs-linux.img\ninitramfs-lts.img\n"
                           "vmlinuz-linux\nvmlinuz-lts\n");
                 // The directory of generated presets, 1.main.preset and its like, is gone once
                 // the script has ended.
                 EXPECT_FALSE(test::exists(root + "/tmp/lm_mkinit.d"));
             }},
        {.name = "one_builds_one_fails",
         .entries = {{"etc/mkinitcpio.d/bad.preset", "ALL_kver=/boot/vmlinuz-bad\n"},
                     {"etc/mkinitcpio.d/linux.preset", "ALL_kver=/boot/vmlinuz-linux\n"},
                     {"boot/vmlinuz-bad", "B"},
                     {"boot/vmlinuz-linux", "L"}},
         .output = {HEADER, "bad.preset", "linux.preset", "", ">>> Preset: bad",
                    "    kernel : /boot/vmlinuz-bad", "    Running: mkinitcpio -p bad",
                    "stand-in mkinitcpio -p bad", "stand-in: cannot build", "    exit code: 3", "",
                    ">>> Preset: linux", "    kernel : /boot/vmlinuz-linux",
                    "    Running: mkinitcpio -p linux", "stand-in mkinitcpio -p linux",
                    "    exit code: 0", "",
                    "=== mkinitcpio done: 1 built, 1 failed, 0 skipped ==="},
         .calls = {"[-p][bad]", "[-p][linux]"}},
        {.name = "no_preset_directory",
         .entries = {{"boot/vmlinuz-linux", "L"}},
         .output = {HEADER, "  (none)", "",
                    "=== mkinitcpio done: 0 built, 0 failed, 0 skipped ==="},
         .exit_code = 1},
        {.name = "empty_preset_directory",
         .entries = {{"etc/mkinitcpio.d/"}},
         .output = {HEADER, "", "=== mkinitcpio done: 0 built, 0 failed, 0 skipped ==="},
         .exit_code = 1},
        // A directory that matches the pattern is not a preset.
        {.name = "no_regular_preset_file",
         .entries = {{"etc/mkinitcpio.d/README", "x"}, {"etc/mkinitcpio.d/old.preset/"}},
         .output = {HEADER, "README", "old.preset", "",
                    "=== mkinitcpio done: 0 built, 0 failed, 0 skipped ==="},
         .exit_code = 1},
        {.name = "substitute_kernel",
         .entries = {{"etc/mkinitcpio.d/linux.preset", "ALL_kver=\"/boot/vmlinuz-linux\"\n"},
                     {"boot/vmlinuz-b", "B", 0600},
                     {"boot/vmlinuz-a", "A", 0600}},
         .output =
             {HEADER, "linux.preset", "", ">>> Preset: linux", "    kernel : /boot/vmlinuz-linux",
              "    Kernel '/boot/vmlinuz-linux' missing — copying '/boot/vmlinuz-a' as substitute",
              "    Running: mkinitcpio -p linux", "stand-in mkinitcpio -p linux",
              "    exit code: 0", "", "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][linux]"},
         .check =
             [](const std::string &root) {
                 // Two kernels could serve, and the first by name is taken: vmlinuz-a, holding
                 // "A", although vmlinuz-b was created before it.
                 EXPECT_EQ(test::read_file(root + "/boot/vmlinuz-linux"), "A");
                 // The source kernel was 0600, so 644 shows that the copy is given a readable mode
                 // of its own and doesn't inherit the one it came with.
                 EXPECT_EQ(mode_of(root + "/boot/vmlinuz-linux"), "644");
             }},
        {.name = "substitute_copy_fails",
         .entries = {{"etc/mkinitcpio.d/linux.preset", "ALL_kver=/nodir/vmlinuz-linux\n"},
                     {"boot/vmlinuz-a", "A"}},
         .output =
             {HEADER, "linux.preset", "", ">>> Preset: linux", "    kernel : /nodir/vmlinuz-linux",
              "    Kernel '/nodir/vmlinuz-linux' missing — copying '/boot/vmlinuz-a' as substitute",
              "cp: *", "    kernel not readable — fixing permissions", "chmod: *",
              "    Running: mkinitcpio -p linux", "stand-in mkinitcpio -p linux",
              "    exit code: 0", "", "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][linux]"}},
        // Inside the chroot /dev, /run and /dev/shm are the live system's:
        // no kernel copy or image may land there.
        {.name = "live_paths_never_written",
         .entries = {{"etc/mkinitcpio.d/dev.preset", "ALL_kver=\"/dev/loop0\"\n"},
                     {"etc/mkinitcpio.d/run.preset",
                      "ALL_kver=\"/boot/vmlinuz-linux\"\ndefault_image=\"/run/lm-probe\"\n"},
                     {"etc/mkinitcpio.d/shm.preset",
                      "ALL_kver=\"/boot/vmlinuz-linux\"\nfallback_image=\"/dev/shm/lm-probe\"\n"},
                     {"etc/mkinitcpio.d/uki.preset",
                      "ALL_kver=\"/boot/vmlinuz-linux\"\nPRESETS=('x')\nx_uki=\"/run/lm-uki\"\n"},
                     {"boot/vmlinuz-linux", "L"},
                     {"run/"},
                     {"dev/shm/"}},
         .output =
             {HEADER,
              "dev.preset",
              "run.preset",
              "shm.preset",
              "uki.preset",
              "",
              ">>> Preset: dev",
              "    kernel : /dev/loop0",
              "    SKIP: kernel /dev/loop0 leads to /dev/loop0, on the live system's /dev — not "
              "building 'dev'",
              "",
              ">>> Preset: run",
              "    kernel : /boot/vmlinuz-linux",
              "    SKIP: image /run/lm-probe leads to /run/lm-probe, on the live system's /run — "
              "not "
              "building 'run'",
              "",
              ">>> Preset: shm",
              "    kernel : /boot/vmlinuz-linux",
              "    SKIP: image /dev/shm/lm-probe leads to /dev/shm/lm-probe, on the live system's "
              "/dev — not building 'shm'",
              "",
              ">>> Preset: uki",
              "    kernel : /boot/vmlinuz-linux",
              "    SKIP: x_uki /run/lm-uki leads to /run/lm-uki, on the live system's /run — not "
              "building 'uki'",
              "",
              "=== mkinitcpio done: 0 built, 0 failed, 4 skipped ==="},
         .exit_code = 1,
         .check =
             [](const std::string &root) {
                 // The missing-kernel path, which elsewhere copies a substitute to the name in
                 // ALL_kver, must not have run for this preset: it would have created a file at
                 // /dev/loop0. No such file is there.
                 EXPECT_FALSE(test::exists(root + "/dev/loop0"));
                 // Given two directories, ls prints a heading for each, sorted by name, so
                 // /dev/shm comes first although /run was named first. Nothing but the headings
                 // and the blank line between them means that both are empty: neither the images
                 // nor the UKI landed there.
                 EXPECT_EQ(test::sh_output("ls -A '" + root + "/run' '" + root + "/dev/shm'"),
                           root + "/dev/shm:\n\n" + root + "/run:\n");
             }},
        // An interrupted update's empty image: replaced like a missing one.
        {.name = "empty_kernel_gets_a_substitute",
         .entries = {{"etc/mkinitcpio.d/linux.preset", "ALL_kver=/boot/vmlinuz-linux\n"},
                     {"boot/vmlinuz-linux"},
                     {"boot/vmlinuz-a", "A"}},
         .output =
             {HEADER, "linux.preset", "", ">>> Preset: linux", "    kernel : /boot/vmlinuz-linux",
              "    Kernel '/boot/vmlinuz-linux' missing — copying '/boot/vmlinuz-a' as substitute",
              "    Running: mkinitcpio -p linux", "stand-in mkinitcpio -p linux",
              "    exit code: 0", "", "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][linux]"},
         .check =
             [](const std::string &root) {
                 // A file that exists but has no bytes is treated as missing, and the substitute
                 // is copied over it under the same name.
                 EXPECT_EQ(test::read_file(root + "/boot/vmlinuz-linux"), "A");
             }},
        {.name = "no_kernel_no_modules",
         .entries = {{"etc/mkinitcpio.d/linux.preset"}, {"etc/mkinitcpio.d/lts.preset"}},
         .output = {HEADER, "linux.preset", "lts.preset", "", ">>> Preset: linux",
                    "    kernel : /boot/vmlinuz-linux",
                    "    SKIP: no kernel binary and no /lib/modules — cannot build 'linux'", "",
                    ">>> Preset: lts", "    kernel : /boot/vmlinuz-lts",
                    "    SKIP: no kernel binary and no /lib/modules — cannot build 'lts'", "",
                    "=== mkinitcpio done: 0 built, 0 failed, 2 skipped ==="},
         .exit_code = 1},
        // bad: every default, and a configuration that does not exist. linux:
        // its own image and configuration, and a fallback run that fails
        // without being counted.
        {.name = "modules_version",
         .entries = {{"etc/mkinitcpio.d/bad.preset", "ALL_config=\"/etc/missing.conf\"\n"},
                     {"etc/mkinitcpio.d/linux.preset",
                      "default_image=\"/boot/custom-linux.img\"\nALL_config=/etc/mk-linux.conf\n"
                      "fallback_image=\"/boot/bad-fb.img\"\ndefault_image=/boot/second.img\n"},
                     {"etc/mk-linux.conf"},
                     {"lib/modules/6.9.0-other/"},
                     {"lib/modules/6.1.0-test/"}},
         // The fallbacks after every main image, each written beside its
         // place; one that fails is shown, not counted.
         .output =
             {HEADER,
              "bad.preset",
              "linux.preset",
              "",
              ">>> Preset: bad",
              "    kernel : /boot/vmlinuz-bad",
              "    No kernel binary — using modules version '6.1.0-test' directly",
              "    mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g /boot/initramfs-bad.img",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g "
              "/boot/.loadmend-new/initramfs-bad.img",
              "stand-in: cannot build",
              "    exit code: 3",
              "",
              "",
              ">>> Preset: linux",
              "    kernel : /boot/vmlinuz-linux",
              "    No kernel binary — using modules version '6.1.0-test' directly",
              "    mkinitcpio -k 6.1.0-test -c /etc/mk-linux.conf -g /boot/custom-linux.img",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mk-linux.conf -g "
              "/boot/.loadmend-new/custom-linux.img",
              "    exit code: 0",
              "",
              "",
              ">>> Preset: bad, fallback image",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g "
              "/boot/.loadmend-new/initramfs-bad-fallback.img -S autodetect",
              "stand-in: cannot build",
              "",
              ">>> Preset: linux, fallback image",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mk-linux.conf -g "
              "/boot/.loadmend-new/bad-fb.img -S autodetect",
              "stand-in: cannot build",
              "",
              "=== mkinitcpio done: 1 built, 1 failed, 0 skipped ==="},
         .calls =
             {"[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-g][/boot/.loadmend-new/"
              "initramfs-bad.img]",
              "[-k][6.1.0-test][-c][/etc/mk-linux.conf][-g][/boot/.loadmend-new/custom-linux.img]",
              "[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-g][/boot/.loadmend-new/"
              "initramfs-bad-fallback.img][-S][autodetect]",
              "[-k][6.1.0-test][-c][/etc/mk-linux.conf][-g][/boot/.loadmend-new/bad-fb.img][-S]["
              "autodetect]"},
         .check =
             [](const std::string &root) {
                 // One listing settles several points. custom-linux.img is there and second.img
                 // isn't, so of two default_image lines the first was used. The failed builds left
                 // neither an image nor the .loadmend-new directory. No vmlinuz was invented
                 // either: the run used the modules version, 6.1.0-test, which sorts before
                 // 6.9.0-other although it was made later.
                 EXPECT_EQ(test::sh_output("ls -A '" + root + "/boot'"), "custom-linux.img\n");
             }},
        // archinstall's presets for unified kernel images, their image lines
        // commented out: mkinitcpio -p makes the UKIs, into a directory
        // that must be there (the ESP lost EFI/Linux).
        {.name = "uki_preset_builds",
         .entries = {{"etc/mkinitcpio.d/linux.preset", UKI_PRESET},
                     {"boot/vmlinuz-linux", "L"},
                     {"boot/EFI/"}},
         .output =
             {HEADER, "linux.preset", "", ">>> Preset: linux", "    kernel : /boot/vmlinuz-linux",
              "    Creating /boot/EFI/Linux for default_uki", "    Running: mkinitcpio -p linux",
              "stand-in mkinitcpio -p /tmp/lm_mkinit.d/1.main.preset", "    exit code: 0", "",
              ">>> Preset: linux, fallback image", "    Running: mkinitcpio -p linux (fallback)",
              "stand-in mkinitcpio -p /tmp/lm_mkinit.d/1.fallback.preset", "    exit code: 0", "",
              "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][/tmp/lm_mkinit.d/1.main.preset]",
                   "[-p][/tmp/lm_mkinit.d/1.fallback.preset]"},
         .check =
             [](const std::string &root) {
                 // The entries create /boot/EFI and no more, so EFI/Linux is the script's work,
                 // announced by its "Creating" line.
                 EXPECT_EQ(mode_of(root + "/boot/EFI/Linux"), "755");
                 // The initramfs lines of UKI_PRESET are commented out with '#'. Reading them as
                 // if they were set would have produced this file.
                 EXPECT_FALSE(test::exists(root + "/boot/initramfs-linux.img"));
             }},
        // No kernel to name: the UKIs from the modules' version, as the
        // preset's own lines would make them.
        {.name = "uki_preset_modules_version",
         .entries = {{"etc/mkinitcpio.d/linux.preset", UKI_PRESET},
                     {"etc/mkinitcpio.d/lts.preset",
                      "default_image=\"/boot/initramfs-lts.img\"\n"
                      "default_uki=\"/boot/EFI/Linux/arch-lts.efi\"\n"},
                     {"boot/EFI/Linux/"},
                     {"lib/modules/6.1.0-test/"}},
         .output =
             {HEADER,
              "linux.preset",
              "lts.preset",
              "",
              ">>> Preset: linux",
              "    kernel : /boot/vmlinuz-linux",
              "    No kernel binary — using modules version '6.1.0-test' directly",
              "    mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -U "
              "/boot/EFI/Linux/arch-linux.efi",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -U "
              "/boot/EFI/Linux/arch-linux.efi",
              "    exit code: 0",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -U "
              "/boot/EFI/Linux/arch-linux-fallback.efi -S autodetect",
              "",
              "",
              ">>> Preset: lts",
              "    kernel : /boot/vmlinuz-lts",
              "    No kernel binary — using modules version '6.1.0-test' directly",
              "    mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g /boot/initramfs-lts.img",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g "
              "/boot/.loadmend-new/initramfs-lts.img",
              "    exit code: 0",
              "",
              "",
              ">>> Preset: lts, fallback image",
              "stand-in mkinitcpio -k 6.1.0-test -c /etc/mkinitcpio.conf -g "
              "/boot/.loadmend-new/initramfs-lts-fallback.img -S autodetect",
              "",
              "=== mkinitcpio done: 2 built, 0 failed, 0 skipped ==="},
         .calls = {"[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-U][/boot/EFI/Linux/"
                   "arch-linux.efi]",
                   "[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-U][/boot/EFI/Linux/"
                   "arch-linux-fallback.efi][-S][autodetect]",
                   "[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-g][/boot/.loadmend-new/"
                   "initramfs-lts.img]",
                   "[-k][6.1.0-test][-c][/etc/mkinitcpio.conf][-g][/boot/.loadmend-new/"
                   "initramfs-lts-fallback.img][-S][autodetect]"}},
        // Values from the target's disk are data: printed and passed as they
        // are (single quotes, blanks and backslashes kept), never run.
        {.name = "odd_values_stay_data",
         .entries = {{"etc/mkinitcpio.d/my kernel.preset",
                      "ALL_kver=\"/boot/vmlinuz my $(touch pwned) `touch pwned` \\t 'q'\"\n"},
                     {"boot/vmlinuz-a", "A"}},
         .output = {HEADER, "my kernel.preset", "", ">>> Preset: my kernel",
                    "    kernel : /boot/vmlinuz my $(touch pwned) `touch pwned` \\t 'q'",
                    "    Kernel '/boot/vmlinuz my $(touch pwned) `touch pwned` \\t 'q'' missing — "
                    "copying "
                    "'/boot/vmlinuz-a' as substitute",
                    "    Running: mkinitcpio -p my kernel", "stand-in mkinitcpio -p my kernel",
                    "    exit code: 0", "",
                    "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
         .calls = {"[-p][my kernel]"},
         .check =
             [](const std::string &root) {
                 // Had a shell expanded the value, touch would have run with the chroot's root as
                 // its working directory, so the file would be found exactly here.
                 EXPECT_FALSE(test::exists(root + "/pwned"));
                 // The copy has to exist under the literal name, blanks, quotes and backtick text
                 // included. In the source "\\t" is a backslash followed by a t, and it must not
                 // have turned into a tab on the way through the script.
                 EXPECT_EQ(test::read_file(root + "/boot/vmlinuz my $(touch pwned) `touch pwned` "
                                                  "\\t 'q'"),
                           "A");
             }},
    };
    return cases;
}

// The parameter is a pair: the index of a row in script_cases() and the shell that serves as the
// target's sh.
class InitramfsScript : public ::testing::TestWithParam<std::tuple<std::size_t, Shell>> {};

// Each row runs in a tree of its own under a TempDir, so nothing carries over from one to the
// next. The order inside is fixed: build the target, add the row's files, bind /dev/null, put the
// script in place, run it, and only then read what it left.
TEST_P(InitramfsScript, PrintsCountsAndRunsMkinitcpioAsItShould)
{
    REQUIRE_SANDBOX();
    const ScriptCase &c = script_cases()[std::get<0>(GetParam())];
    Shell shell = std::get<1>(GetParam());
    if (shell == Shell::dash)
        SKIP_UNLESS_READY(test::need_file("/usr/bin/dash", "dash"));
    int rc = in_sandbox([&] {
        TempDir dir;
        std::string root = dir / "target";
        build_target(root, shell);
        add_entries(root, c.entries);
        DevNull dev_null(root);
        // The script is handed to sh as an argument, so it needs no execute bit here. That the
        // stage installs its copy with mode 755 is checked separately, in one_preset_builds.
        test::write_file(root + "/tmp/lm_mkinit.sh", INITRAMFS_SCRIPT, 0644);
        int status = -1;
        // chroot passes on the exit status of the command it ran, so status is the script's own.
        // The 2>&1 is inside the command line because error messages of cp and chmod are among the
        // expected lines, at the point where they occur.
        std::string out = test::sh_output("chroot " + root + " sh /tmp/lm_mkinit.sh 2>&1", &status);
        expect_lines(test::split_lines(out), c.output);
        EXPECT_EQ(status, c.exit_code);
        expect_lines(test::split_lines(test::read_file(root + "/calls")), c.calls);
        if (c.check)
            c.check(root);
    });
    // The body ran in another process, so the checks it failed are recorded there; the exit code
    // is what carries the result back to this one.
    EXPECT_EQ(rc, 0);
}

// Every row is run under both shells. A new row in script_cases() is picked up through size(),
// with no change here.
INSTANTIATE_TEST_SUITE_P(Cases, InitramfsScript,
                         ::testing::Combine(::testing::Range<std::size_t>(0, script_cases().size()),
                                            ::testing::Values(Shell::busybox, Shell::dash)),
                         [](const auto &tc) {
                             // GoogleTest wants these names unique and made of letters, digits and
                             // underscores. The row's name supplies the first part, so it has to
                             // keep to that as well; the shell makes the two runs of a row
                             // distinct, as in "two_presets_build_dash".
                             return std::string(script_cases()[std::get<0>(tc.param)].name) +
                                    (std::get<1>(tc.param) == Shell::dash ? "_dash" : "_busybox");
                         });

// --- a /boot without room ----------------------------------------------------

// Each expected line, in this order, among the lines; one ending in '*'
// stands for any line beginning with the rest.
void expect_in_order(const std::vector<std::string> &actual, const std::vector<std::string> &want)
{
    // at is the index of the next line still wanted. Each actual line is held against that one
    // alone and moves it on by at most one, so lines in between are ignored but the order counts:
    // wanting a, b, the output a, x, b ends with at = 2 and passes, while b, a ends with 1 and
    // fails. A line listed twice has to appear twice.
    std::size_t at = 0;
    for (const std::string &line : actual) {
        if (at == want.size())
            break;
        // A '*' at the end makes the rest a prefix. The tables use it for the free-space figure in
        // a warning, which depends on what tmpfs itself takes up.
        const std::string &w = want[at];
        bool prefix = !w.empty() && w.back() == '*';
        if (prefix ? line.starts_with(w.substr(0, w.size() - 1)) : line == w)
            ++at;
    }
    // at equal to the number of wanted lines means that each one was found. Otherwise the message
    // names the first that wasn't, which is more useful than the count, and prints the whole
    // output.
    EXPECT_EQ(at, want.size()) << "missing from here on: " << (at < want.size() ? want[at] : "")
                               << "\nactual:\n"
                               << test::shown(actual);
}

// One run of the script with a /boot of limited size. It takes the place of ScriptCase because the
// output holds figures that vary, so the lines are matched in order by expect_in_order and not
// compared as a whole.
struct SpaceCase {
    const char *name;
    // Handed to mount() as the option string of the tmpfs, so it is written as "size=384k" and not
    // as a bare number.
    const char *boot_size; // of the tmpfs that is /boot
    int image_kib;         // what the stand-in writes for each image
    std::vector<Entry> entries;
    std::vector<std::string> output; // in this order among the script's lines
    std::string needs;               // the end of the fallback's [WARNING] line, or empty
    std::vector<std::string> calls;  // exactly what the stand-in was given
    // Called without a test for null, so a row has to supply one.
    std::function<void(const std::string &root)> check;
};

// GoogleTest prints a parameter when it lists or reports a test, and for a struct it doesn't know
// it would print raw bytes. It finds this function through the argument's type.
void PrintTo(const SpaceCase &c, std::ostream *os)
{
    *os << c.name;
}

// A preset with a main and a fallback image, shared by the space cases and the stage test for a
// full /boot. Because it names its images, the script runs mkinitcpio on a generated preset for
// each of them, which is what leads the output into .loadmend-new.
const char LINUX_PRESET[] = "ALL_kver=\"/boot/vmlinuz-linux\"\nPRESETS=('default' 'fallback')\n"
                            "default_image=\"/boot/initramfs-linux.img\"\n"
                            "fallback_image=\"/boot/initramfs-linux-fallback.img\"\n"
                            "fallback_options=\"-S autodetect\"\n";

// Nothing of the new files is left beside the images.
void nothing_beside(const std::string &root)
{
    // Checked after failures as well as after successes: a partial image left in here would go on
    // taking up the room that /boot is short of.
    EXPECT_FALSE(test::exists(root + "/boot/.loadmend-new"));
    EXPECT_FALSE(test::exists(root + "/tmp/lm_mkinit.d"));
}

class InitramfsScriptSpace : public ::testing::TestWithParam<SpaceCase> {};

// The question in each row is what lies in /boot afterwards: a complete new image or the untouched
// old one, whatever made the build fail.
TEST_P(InitramfsScriptSpace, NeverTradesAGoodImageForACutOne)
{
    REQUIRE_SANDBOX();
    // A user namespace isn't enough here: without a PID namespace of its own it may not mount
    // proc, which this test does below.
    SKIP_UNLESS_READY(test::need_root());
    const SpaceCase &c = GetParam();
    int rc = in_sandbox([&] {
        TempDir dir;
        std::string root = dir / "target";
        build_target(root, Shell::busybox);
        // The source name has no meaning to tmpfs, but it is what the warnings show in brackets,
        // as in "/boot (lmboot) is full". The mount comes after build_target made the directory
        // and before add_entries, so the kernel and the old images lie inside the limited file
        // system.
        ASSERT_EQ(mount("lmboot", (root + "/boot").c_str(), "tmpfs", 0, c.boot_size), 0);
        test::mkdirs(root + "/proc");
        // Tools such as df read the mount table from /proc, so the chroot needs one before a file
        // system can be named.
        ASSERT_EQ(mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr), 0);
        add_entries(root,
                    {{"boot/vmlinuz-linux", "L"}, {"image-kib", std::to_string(c.image_kib)}});
        add_entries(root, c.entries);
        DevNull dev_null(root);
        test::write_file(root + "/tmp/lm_mkinit.sh", INITRAMFS_SCRIPT, 0644);
        std::string out = test::sh_output("chroot " + root + " sh /tmp/lm_mkinit.sh 2>&1");
        expect_in_order(test::split_lines(out), c.output);
        // The warning's beginning is matched as a prefix in output, and its end is matched here.
        // The line break belongs to the search, so the text has to close the line and not merely
        // occur in it.
        if (!c.needs.empty()) {
            EXPECT_NE(out.find(c.needs + "\n"), std::string::npos) << out;
        }
        expect_lines(test::split_lines(test::read_file(root + "/calls")), c.calls);
        // This and the row's check have to come before the unmounts below: with /boot unmounted
        // they would look at the empty directory underneath, and a leftover would go unseen.
        nothing_beside(root);
        c.check(root);
        // The tree holds two more mounts than in the plain script test. They go before the TempDir
        // is destroyed, or its removal would walk into a live proc and fail on directories in use
        // as mount points.
        umount2((root + "/proc").c_str(), MNT_DETACH);
        umount2((root + "/boot").c_str(), MNT_DETACH);
    });
    EXPECT_EQ(rc, 0);
}

// The 1 is the preset's place in the list, as 1 and 2 are for linux and lts in two_presets_build,
// and each row here has a single preset.
const std::string MAIN_CALL = "[-p][/tmp/lm_mkinit.d/1.main.preset]";

INSTANTIATE_TEST_SUITE_P(
    Cases, InitramfsScriptSpace,
    ::testing::Values(
        // The main image fits, the fallback beside it would not.
        SpaceCase{.name = "fallback_that_does_not_fit_is_skipped",
                  .boot_size = "size=384k",
                  .image_kib = 200,
                  .entries = {{"etc/mkinitcpio.d/linux.preset", LINUX_PRESET}},
                  .output = {"    Running: mkinitcpio -p linux", "    exit code: 0",
                             ">>> Preset: linux, fallback image",
                             "    [WARNING] Not building the fallback image "
                             "/boot/initramfs-linux-fallback.img: /boot (lmboot) has *",
                             "=== mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
                  // and the line says how much it needs
                  .needs = "and it needs about 200 KiB.",
                  .calls = {MAIN_CALL},
                  .check =
                      [](const std::string &root) {
                          // The full 200 * 1024 = 204800 bytes. In a file system of 384 KiB a
                          // second image of that size can't fit beside it, since 400 KiB would be
                          // needed, so the fallback is refused before mkinitcpio is called for it;
                          // calls holds the main run alone.
                          EXPECT_EQ(test::read_file(root + "/boot/initramfs-linux.img").size(),
                                    200u * 1024);
                          EXPECT_FALSE(test::exists(root + "/boot/initramfs-linux-fallback.img"));
                      }},
        // The new image runs out of room part way: the old one stays, and
        // the full file system is named.
        SpaceCase{
            .name = "main_image_out_of_room_keeps_the_old_one",
            .boot_size = "size=256k",
            .image_kib = 400,
            .entries = {{"etc/mkinitcpio.d/linux.preset", LINUX_PRESET},
                        {"boot/initramfs-linux.img", "the old image"},
                        {"boot/initramfs-linux-fallback.img", "the old fallback"}},
            .output = {"    Running: mkinitcpio -p linux",
                       "stand-in: cannot write /boot/.loadmend-new/initramfs-linux.img",
                       "    [WARNING] /boot (lmboot) is full: /boot/initramfs-linux.img could "
                       "not be rebuilt; nothing was written over it.",
                       "    exit code: 1", ">>> Preset: linux, fallback image",
                       "    Running: mkinitcpio -p linux (fallback)",
                       "    [WARNING] /boot (lmboot) is full: the fallback image "
                       "/boot/initramfs-linux-fallback.img could not be rebuilt; nothing was "
                       "written over it.",
                       "=== mkinitcpio done: 0 built, 1 failed, 0 skipped ==="},
            .needs = "",
            .calls = {MAIN_CALL, "[-p][/tmp/lm_mkinit.d/1.fallback.preset]"},
            .check =
                [](const std::string &root) {
                    // 400 KiB can't fit into 256 KiB, so both runs break off while writing into
                    // .loadmend-new. The old files are intact because the rename that would
                    // replace them is reached only after a successful build.
                    EXPECT_EQ(test::read_file(root + "/boot/initramfs-linux.img"), "the old image");
                    EXPECT_EQ(test::read_file(root + "/boot/initramfs-linux-fallback.img"),
                              "the old fallback");
                }},
        // A generator that fails with room to spare, half its image written
        SpaceCase{.name = "failed_build_keeps_the_old_image",
                  .boot_size = "size=8m",
                  .image_kib = 64,
                  .entries = {{"etc/mkinitcpio.d/linux.preset",
                               std::string(LINUX_PRESET) + "# half-and-fail\n"},
                              {"boot/initramfs-linux.img", "the old image"}},
                  .output = {"    Running: mkinitcpio -p linux", "stand-in: cut short",
                             "    exit code: 1", ">>> Preset: linux, fallback image",
                             "    Running: mkinitcpio -p linux (fallback)", "stand-in: cut short",
                             "    exit code: 1"},
                  .needs = "",
                  .calls = {MAIN_CALL, "[-p][/tmp/lm_mkinit.d/1.fallback.preset]"},
                  .check =
                      [](const std::string &root) {
                          EXPECT_EQ(test::read_file(root + "/boot/initramfs-linux.img"),
                                    "the old image");
                          // There was no fallback before, and a failed build must not leave a
                          // partial one under its final name either.
                          EXPECT_FALSE(test::exists(root + "/boot/initramfs-linux-fallback.img"));
                      }}),
    test::by_name);

// --- lint ------------------------------------------------------------------

std::string script_file(const TempDir &dir)
{
    // Both text tests work on a file because the shells and shellcheck take a path. The TempDir
    // belongs to the caller and has to outlive the use of the returned path.
    std::string path = dir / "lm_mkinit.sh";
    test::write_file(path, INITRAMFS_SCRIPT, 0644);
    return path;
}

TEST(InitramfsScriptText, ParsesUnderEveryShellItMayMeet)
{
    // rfind with position 0 looks at the start of the text only, so this holds just when the
    // interpreter line is the very first thing in the script, with no blank line before it.
    EXPECT_EQ(std::string(INITRAMFS_SCRIPT).rfind("#!/bin/sh\n", 0), 0u);
    TempDir dir;
    std::string path = script_file(dir);
    // The result says which shells could not be asked. The skip comes after the call on purpose:
    // the shells that are installed have been tried by then, and an error found in one of them is
    // recorded already.
    std::string missing = test::expect_parses(path, {"sh", "dash", "busybox sh"});
    SKIP_UNLESS_READY(missing);
}

TEST(InitramfsScriptText, ShellcheckFindsNothing)
{
    SKIP_UNLESS_READY(test::need_program("shellcheck", "shellcheck"));
    TempDir dir;
    int status = -1;
    // shellcheck ends with a nonzero status as soon as it has something to report. -s sh makes it
    // judge the text as POSIX sh, so that constructs only bash knows are reported too; the
    // target's sh may be dash or busybox.
    std::string out = test::sh_output("shellcheck -s sh " + script_file(dir) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
}

// --- the stage -------------------------------------------------------------

const std::string ROOT = MOUNT_ROOT;
// The line break at the front is part of this one posted line, so it is written into the expected
// text and not given as a line of its own.
const std::string HEADING =
    "\n[6/11] Rebuilding initramfs (per-preset, skipping missing kernels)...";
// The rm in front of the cp is essential: cp opens an existing destination and would write through
// a link found there. link_at_destination_not_followed puts such a link in place and looks at the
// file behind it.
const std::string COPY = "$ rm -f " + ROOT + "/tmp/lm_mkinit.sh 2>&1 && cp /tmp/lm_mkinit.sh " +
                         ROOT + "/tmp/lm_mkinit.sh 2>&1";
// The path is the one seen from inside the chroot, while COPY and REMOVE use the same place with
// ROOT in front.
const std::string RUN = "$ chroot " + ROOT + " sh /tmp/lm_mkinit.sh 2>&1";
const std::string REMOVE = "$ rm -f " + ROOT + "/tmp/lm_mkinit.sh";
const std::string WARNING = "[WARNING] mkinitcpio had errors or no images built — check log above.";
// The script's own lines with two blanks added by the stage, which is why an empty line appears as
// "  " and the four blanks before "exit code" have become six. The preset used here sets only
// ALL_kver, so mkinitcpio gets its name, "-p linux", and no generated preset.
const std::vector<std::string> ONE_BUILT{"  === Preset files in /etc/mkinitcpio.d/ ===",
                                         "  linux.preset",
                                         "  ",
                                         "  >>> Preset: linux",
                                         "      kernel : /boot/vmlinuz-linux",
                                         "      Running: mkinitcpio -p linux",
                                         "  stand-in mkinitcpio -p linux",
                                         "      exit code: 0",
                                         "  ",
                                         "  === mkinitcpio done: 1 built, 0 failed, 0 skipped ==="};

using test::lines;

// One run of the whole stage. A row starts from the same good target with a single preset and
// kernel, and prepare spoils one thing in it.
struct StageCase {
    const char *name;
    // Runs inside the sandbox, once /dev/null is bound too. It may use ASSERT macros; a failure in
    // it keeps the stage from being started.
    std::function<void()> prepare = nullptr; // after the target tree is built
    std::vector<std::string> log;
    std::function<void()> check = nullptr;
};

// The script is written to the host's /tmp first and copied into the target from there, so there
// are two files to clean up. Most rows end with this check, those in which the chroot fails
// included.
void no_host_script_left()
{
    EXPECT_FALSE(test::exists("/tmp/lm_mkinit.sh"));
    EXPECT_FALSE(test::exists(ROOT + "/tmp/lm_mkinit.sh"));
}

// The rows fall into three groups: the plain run and its failures, links and odd states at the
// target's /tmp, and trouble at the host path. Where the log ends after HEADING with neither COPY
// nor RUN, the stage gave up before it touched the target.
const std::vector<StageCase> &stage_cases()
{
    static const std::vector<StageCase> cases{
        {.name = "one_preset_builds",
         .log = lines({{HEADING, COPY, RUN}, ONE_BUILT, {REMOVE}}),
         .check =
             [] {
                 no_host_script_left();
                 // What ran in the target is the script, whole, as an executable.
                 EXPECT_EQ(test::read_file(ROOT + "/seen-script"), INITRAMFS_SCRIPT);
                 EXPECT_EQ(test::read_file(ROOT + "/seen-mode"), "755\n");
             }},
        {.name = "no_presets_warns",
         .prepare = [] { unlink((ROOT + "/etc/mkinitcpio.d/linux.preset").c_str()); },
         .log = {HEADING, COPY, RUN, "  === Preset files in /etc/mkinitcpio.d/ ===", "  ",
                 "  === mkinitcpio done: 0 built, 0 failed, 0 skipped ===", REMOVE, WARNING},
         .check = no_host_script_left},
        {.name = "chroot_fails_warns",
         .prepare = [] { unlink((ROOT + "/bin/sh").c_str()); },
         .log = {HEADING, COPY, RUN, "  chroot: *", REMOVE, WARNING},
         .check = no_host_script_left},
        {.name = "target_without_tmp",
         .prepare = [] { rmdir((ROOT + "/tmp").c_str()); },
         .log = lines({{HEADING, "  Target has no /tmp — creating it (mode 1777).", COPY, RUN},
                       ONE_BUILT,
                       {REMOVE}}),
         .check =
             [] {
                 no_host_script_left();
                 // lstat makes sure that /tmp is a directory in its own right and not a link to
                 // one. The mode needs more than a mkdir in the stage: under the sandbox's umask
                 // of 022 that alone would give 1755.
                 struct stat st;
                 ASSERT_EQ(lstat((ROOT + "/tmp").c_str(), &st), 0);
                 EXPECT_TRUE(S_ISDIR(st.st_mode));
                 EXPECT_EQ(mode_of(ROOT + "/tmp"), "1777");
             }},
        // A link left at the copy's destination, pointing out of the target.
        {.name = "link_at_destination_not_followed",
         .prepare =
             [] {
                 // /mnt is private to the sandbox, so this file stands for one of the host's,
                 // outside the target. Its content shows afterwards whether something was written
                 // through the link.
                 test::write_file("/mnt/victim", "keep", 0644);
                 ASSERT_EQ(symlink("/mnt/victim", (ROOT + "/tmp/lm_mkinit.sh").c_str()), 0);
             },
         .log = lines({{HEADING, COPY, RUN}, ONE_BUILT, {REMOVE}}),
         .check =
             [] {
                 no_host_script_left();
                 EXPECT_EQ(test::read_file("/mnt/victim"), "keep");
             }},
        // The target's /tmp a link: followed as the target would follow it,
        // so an absolute one names the target's own directory, never the
        // host's, and the run inside finds the script where it was copied.
        {.name = "absolute_link_at_target_tmp",
         .prepare =
             [] {
                 // The link has a meaning on each side: /mnt/elsewhere on the host, where a file
                 // of the script's name lies in wait, and ROOT/mnt/elsewhere when seen from the
                 // target. The stage has to choose the second. That directory doesn't exist yet,
                 // hence the line about creating it in the expected log.
                 rmdir((ROOT + "/tmp").c_str());
                 test::write_file("/mnt/elsewhere/lm_mkinit.sh", "keep", 0644);
                 ASSERT_EQ(symlink("/mnt/elsewhere", (ROOT + "/tmp").c_str()), 0);
             },
         .log = lines(
             {{HEADING, "  Target has no /tmp — creating it (mode 1777).",
               "$ rm -f " + ROOT + "/mnt/elsewhere/lm_mkinit.sh 2>&1 && cp /tmp/lm_mkinit.sh " +
                   ROOT + "/mnt/elsewhere/lm_mkinit.sh 2>&1",
               "$ chroot " + ROOT + " sh /mnt/elsewhere/lm_mkinit.sh 2>&1"},
              ONE_BUILT,
              {"$ rm -f " + ROOT + "/mnt/elsewhere/lm_mkinit.sh"}}),
         .check =
             [] {
                 EXPECT_FALSE(test::exists("/tmp/lm_mkinit.sh"));
                 EXPECT_FALSE(test::exists(ROOT + "/mnt/elsewhere/lm_mkinit.sh"));
                 // The host's file of the same name was neither removed by the rm nor overwritten
                 // by the cp, so both used the path below ROOT.
                 EXPECT_EQ(test::read_file("/mnt/elsewhere/lm_mkinit.sh"), "keep");
                 // The missing directory was made at the place the link names inside the target,
                 // with the mode a /tmp needs.
                 EXPECT_EQ(mode_of(ROOT + "/mnt/elsewhere"), "1777");
             }},
        {.name = "relative_link_at_target_tmp",
         .prepare =
             [] {
                 // A relative link means the same from inside and from outside. Its directory
                 // exists here, so nothing is created, and the paths in the log show /var/tmp,
                 // with /tmp already resolved.
                 rmdir((ROOT + "/tmp").c_str());
                 test::mkdirs(ROOT + "/var/tmp");
                 ASSERT_EQ(symlink("var/tmp", (ROOT + "/tmp").c_str()), 0);
             },
         .log = lines({{HEADING,
                        "$ rm -f " + ROOT + "/var/tmp/lm_mkinit.sh 2>&1 && cp /tmp/lm_mkinit.sh " +
                            ROOT + "/var/tmp/lm_mkinit.sh 2>&1",
                        "$ chroot " + ROOT + " sh /var/tmp/lm_mkinit.sh 2>&1"},
                       ONE_BUILT,
                       {"$ rm -f " + ROOT + "/var/tmp/lm_mkinit.sh"}}),
         .check = [] { EXPECT_FALSE(test::exists(ROOT + "/var/tmp/lm_mkinit.sh")); }},
        // Into what the chroot shows of the live system: refused.
        {.name = "target_tmp_into_live_dev",
         .prepare =
             [] {
                 // Within the target this link is an ordinary one, but /dev is bound from the live
                 // system in a real repair, so a script copied there would land outside the
                 // target.
                 rmdir((ROOT + "/tmp").c_str());
                 ASSERT_EQ(symlink("/dev/shm", (ROOT + "/tmp").c_str()), 0);
             },
         .log =
             {HEADING,
              "  [WARNING] Refusing target /tmp: it leads to /dev/shm, which is the live system's "
              "/dev inside the chroot.",
              WARNING},
         .check =
             [] {
                 EXPECT_FALSE(test::exists("/tmp/lm_mkinit.sh"));
                 EXPECT_FALSE(test::exists(ROOT + "/calls"));
             }},
        // A link planted at the host path: removed, never written through.
        {.name = "host_path_link_not_followed",
         .prepare =
             [] {
                 test::write_file("/mnt/victim", "keep", 0644);
                 // The link sits at the host path, where the stage creates the script before
                 // copying it. Opening that path for writing without removing the link first would
                 // overwrite /mnt/victim.
                 ASSERT_EQ(symlink("/mnt/victim", "/tmp/lm_mkinit.sh"), 0);
             },
         .log = lines({{HEADING, COPY, RUN}, ONE_BUILT, {REMOVE}}),
         .check =
             [] {
                 no_host_script_left();
                 EXPECT_EQ(test::read_file("/mnt/victim"), "keep");
             }},
        // Something that cannot be removed at the host path: the stage ends
        // after its heading, without a word.
        {.name = "host_script_cannot_be_created",
         .prepare = [] { test::write_file("/tmp/lm_mkinit.sh/inside", "x", 0644); },
         .log = {HEADING},
         .check = [] { EXPECT_FALSE(test::exists(ROOT + "/calls")); }},
        // A short write (file size limit) must not leave a half script to run.
        {.name = "short_write_not_run",
         .prepare =
             [] {
                 // Past the limit the kernel sends SIGXFSZ, which kills the process by default.
                 // With it ignored, write() comes up short or fails with EFBIG, and that is the
                 // result the stage has to handle.
                 signal(SIGXFSZ, SIG_IGN);
                 // 64 bytes for both the soft and the hard limit, far less than the script is
                 // long, so the file breaks off after its first 64 bytes.
                 struct rlimit limit {
                     64, 64
                 };
                 ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
             },
         .log = {HEADING},
         .check =
             [] {
                 struct rlimit none {
                     RLIM_INFINITY, RLIM_INFINITY
                 };
                 setrlimit(RLIMIT_FSIZE, &none);
                 no_host_script_left();
                 EXPECT_FALSE(test::exists(ROOT + "/calls"));
             }},
    };
    return cases;
}

class InitramfsStage : public ::testing::TestWithParam<std::size_t> {};

// Unlike the script tests, this one works at the fixed MOUNT_ROOT, as the stage knows no other
// place. That is possible because /tmp and /mnt are the sandbox's own.
TEST_P(InitramfsStage, CopiesRunsAndRemovesTheScript)
{
    REQUIRE_SANDBOX();
    const StageCase &c = stage_cases()[GetParam()];
    int rc = in_sandbox([&] {
        build_target(ROOT, Shell::busybox);
        add_entries(ROOT, {{"etc/mkinitcpio.d/linux.preset", "ALL_kver=/boot/vmlinuz-linux\n"},
                           {"boot/vmlinuz-linux", "L"}});
        DevNull dev_null(ROOT);
        if (c.prepare)
            c.prepare();
        // An ASSERT that fails in prepare returns from that lambda only. Without this test the
        // stage would run against a target that isn't in the state the row describes, and its log
        // would be misleading.
        if (::testing::Test::HasFailure())
            return;
        // The collector is made after the preparation and just before the stage, so that what it
        // gathers is the stage's log.
        PostCollector posts;
        rebuild_initramfs_alone();
        expect_lines(posts.log_lines(), c.log);
        if (c.check)
            c.check();
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitramfsStage,
                         ::testing::Range<std::size_t>(0, stage_cases().size()),
                         [](const auto &tc) { return std::string(stage_cases()[tc.param].name); });

// The script's line for a main image without room reaches the verdict.
TEST(InitramfsStageSpace, AFullBootIsNamedForTheVerdict)
{
    // The script notices the lack of room inside the chroot, while the verdict is put together
    // outside it, so the stage has to recognise the script's line in the output and keep what it
    // says in run.space.full. This test follows the sentence along that way.
    REQUIRE_SANDBOX();
    SKIP_UNLESS_READY(test::need_root());
    int rc = in_sandbox([] {
        build_target(ROOT, Shell::busybox);
        // The image of 400 KiB set below can't fit into 128 KiB, so the build fails while it is
        // being written, and the old image, a few bytes long, has to survive.
        ASSERT_EQ(mount("lmboot", (ROOT + "/boot").c_str(), "tmpfs", 0, "size=128k"), 0);
        test::mkdirs(ROOT + "/proc");
        ASSERT_EQ(mount("proc", (ROOT + "/proc").c_str(), "proc", 0, nullptr), 0);
        add_entries(ROOT, {{"etc/mkinitcpio.d/linux.preset", LINUX_PRESET},
                           {"boot/vmlinuz-linux", "L"},
                           {"boot/initramfs-linux.img", "the old image"},
                           {"image-kib", "400"}});
        DevNull dev_null(ROOT);
        RepairRun run{};
        // The stage function is called directly here, so the generator that a repair would have
        // found out earlier is set by hand.
        run.tools.generator = Generator::mkinitcpio;
        PostCollector posts;
        Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
        EXPECT_EQ(out.verdict, Verdict::warning);
        std::vector<std::string> log = posts.log_lines();
        // Six blanks: four printed by the script and two added by the stage. The line is looked
        // for among the others, since the rest of the log is covered by the stage cases.
        EXPECT_NE(std::find(log.begin(), log.end(),
                            "      [WARNING] /boot (lmboot) is full: /boot/initramfs-linux.img "
                            "could not be rebuilt; nothing was written over it."),
                  log.end())
            << test::shown(log);
        // What is kept for the verdict is the statement alone: the [WARNING] mark in front is
        // gone, and so is the part from the semicolon on.
        EXPECT_EQ(std::string(run.space.full),
                  "/boot (lmboot) is full: /boot/initramfs-linux.img could not be rebuilt");
        EXPECT_EQ(test::read_file(ROOT + "/boot/initramfs-linux.img"), "the old image");
        umount2((ROOT + "/proc").c_str(), MNT_DETACH);
    });
    EXPECT_EQ(rc, 0);
}

// --- dracut and kernel-install ------------------------------------------------

// Each records its arguments as the stand-in mkinitcpio does and fails (3)
// for anything named "bad": the real ones cannot run in a busybox tree.
// dracut writes its image, the last argument, as a cpio archive holding an
// init, as the real one would.
const char STAND_IN_GENERATOR[] = R"SH(#!/bin/sh
line=""
for a in "$@"; do line="$line[$a]"; done
printf '%s\n' "$line" >> /calls
echo "stand-in ${0##*/} $*"
case "$line" in
*bad*) echo "stand-in: cannot build" >&2; exit 3 ;;
esac
if [ "${0##*/}" = dracut ]; then
    for image; do :; done
    mkdir -p /tmp/stand-in-tree && echo stand-in >/tmp/stand-in-tree/init || exit 1
    names=init
    if [ -f /image-kib ]; then
        yes padding | head -c "$(($(cat /image-kib) * 1024))" >/tmp/stand-in-tree/pad
        names="init pad"
    fi
    # shellcheck disable=SC2086
    (cd /tmp/stand-in-tree && printf '%s\n' $names | cpio -o -H newc 2>/dev/null) >"$image" ||
        { echo "stand-in: cannot write $image" >&2; exit 1; }
fi
exit 0
)SH";

constexpr char KV[] = "6.8.1-arch1-1";
// No slash at the front, because add_entries puts the path below the root itself. The trailing one
// lets a file name be appended, and on its own the string would make a directory.
const std::string MODULES = std::string("usr/lib/modules/") + KV + "/";
const char DRACUT_START[] = "  Initramfs generator: dracut — the images of every installed kernel.";
const std::string DRACUT_WARNING =
    "[WARNING] dracut had errors or no images built — check log above.";

// dracut writes the image beside its place; it is renamed in once whole.
std::string beside(const std::string &image)
{
    // "/boot/initramfs-linux.img" becomes "/boot/.loadmend-new/initramfs-linux.img": substr(slash)
    // keeps the slash, so none is added. The path has to contain one. Staying in a subdirectory of
    // the same place keeps the new file on the same file system, without which it couldn't be
    // renamed into position.
    std::size_t slash = image.rfind('/');
    return image.substr(0, slash) + "/.loadmend-new" + image.substr(slash);
}

// The options are appended right after --force, so they bring their own leading blank, as "
// --no-hostonly" does, or are "". The image is given by its final place; beside() turns it into
// the path dracut is really handed.
std::string dracut_run(const std::string &options, const std::string &image)
{
    return "$ chroot " + ROOT + " dracut --force" + options + " --kver " + KV + " " +
           beside(image) + " 2>&1";
}

struct GeneratorCase {
    const char *name;
    Generator generator;
    // Relative to the target's root, with "" where no ESP is mounted. It decides what a path in a
    // loader entry means: with "boot", an entry's /initramfs-linux.img is
    // /boot/initramfs-linux.img.
    const char *esp;
    std::vector<Entry> entries;
    std::vector<std::string> log;
    Verdict verdict;
    std::vector<std::string> calls = {};
    std::function<void()> check = nullptr;
    const char *boot_size = nullptr; // a tmpfs of this size as /boot, with images of 200 KiB
    const char *full = "";           // what the verdict is told of a full file system
    // With GRUB as the default, the kernel-install row that doesn't name a loader expects no word
    // about an entry directory; the rows on that subject set systemd-boot themselves.
    Loader loader = Loader::grub;
    // Unified kernel images to make (with objcopy) at each path, below the
    // root, of the kernel version: with .uname, or named by .linux alone.
    std::vector<std::pair<std::string, std::string>> ukis = {};
};

// 32 lower-case hexadecimal digits, the form a machine-id has. It names the directory on the ESP
// and the entry file.
constexpr char MACHINE[] = "0123456789abcdef0123456789abcdef";
const std::string KI_START =
    "  Initramfs generator: kernel-install — every installed kernel added again.";
// The variables stand before chroot and reach kernel-install through the inherited environment.
// They tell systemd's tools to relax their checks on the ESP, which in these tests is a plain
// directory.
const std::string KI_ADD = "$ SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_RELAX_XBOOTLDR_CHECKS=1 chroot " +
                           ROOT + " kernel-install add " + KV + " /usr/lib/modules/" + KV +
                           "/vmlinuz 2>&1";

const std::vector<GeneratorCase> &generator_cases()
{
    // Images are counted one by one here, fallbacks included: dracut_images_in_boot says 2 built
    // for one kernel, where the mkinitcpio script counts presets. A skipped kernel or fallback
    // alone leaves the verdict ok as long as something was built; with 0 built the row expects a
    // warning, even when nothing failed, as in dracut_no_kernel.
    static const std::vector<GeneratorCase> cases{
        // The hooks' images in /boot: the fallback without host-only.
        {.name = "dracut_images_in_boot",
         .generator = Generator::dracut,
         .esp = "boot/efi",
         .entries = {{MODULES + "vmlinuz", "K"},
                     {MODULES + "pkgbase", "linux\n"},
                     {"boot/initramfs-linux.img", "I"},
                     {"boot/initramfs-linux-fallback.img", "F"},
                     {"boot/initramfs-other.img", "O"}},
         // The main image first, then the fallback; each written beside
         // its place and renamed in once whole.
         .log = {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
                 dracut_run("", "/boot/initramfs-linux.img"),
                 std::string("  stand-in dracut --force --kver ") + KV + " " +
                     beside("/boot/initramfs-linux.img"),
                 std::string("  >>> Kernel ") + KV + ", fallback image",
                 dracut_run(" --no-hostonly", "/boot/initramfs-linux-fallback.img"),
                 std::string("  stand-in dracut --force --no-hostonly --kver ") + KV + " " +
                     beside("/boot/initramfs-linux-fallback.img"),
                 "  === dracut done: 2 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                       beside("/boot/initramfs-linux.img") + "]",
                   std::string("[--force][--no-hostonly][--kver][") + KV + "][" +
                       beside("/boot/initramfs-linux-fallback.img") + "]"},
         .check =
             [] {
                 // "070701" is the magic number at the start of a newc cpio archive. The files
                 // held "I" and "F" before, so these six characters show that each was replaced by
                 // what dracut wrote.
                 for (const char *image : {"initramfs-linux.img", "initramfs-linux-fallback.img"})
                     EXPECT_EQ(test::read_file(ROOT + "/boot/" + image).substr(0, 6), "070701")
                         << image;
                 // The tree has no kernel package called "other", so its image belongs to nothing
                 // that is being rebuilt and must keep its content.
                 EXPECT_EQ(test::read_file(ROOT + "/boot/initramfs-other.img"), "O");
                 EXPECT_FALSE(test::exists(ROOT + "/boot/.loadmend-new"));
             }},
        // A lost image that an entry still names is rebuilt where it
        // names it; microcode is no image of the kernel's.
        {.name = "dracut_image_named_by_an_entry",
         .generator = Generator::dracut,
         .esp = "boot",
         .entries =
             {{MODULES + "pkgbase", "linux\n"},
              {"boot/loader/entries/arch.conf",
               "linux /vmlinuz-linux\ninitrd /intel-ucode.img\ninitrd /initramfs-linux.img\n"},
              {"boot/loader/entries/lts.conf",
               "linux /vmlinuz-linux-lts\ninitrd /initramfs-linux-lts.img\n"}},
         .log = {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
                 dracut_run("", "/boot/initramfs-linux.img"),
                 std::string("  stand-in dracut --force --kver ") + KV + " " +
                     beside("/boot/initramfs-linux.img"),
                 "  === dracut done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                   beside("/boot/initramfs-linux.img") + "]"}},
        // GRUB's menu names it as the /boot partition has it; a second
        // kernel that nothing names is not built at all.
        {.name = "dracut_image_named_by_grub",
         .generator = Generator::dracut,
         .esp = "",
         .entries = {{MODULES + "pkgbase", "linux\n"},
                     {"usr/lib/modules/6.9.0-x/vmlinuz", "K"},
                     {"boot/grub/grub.cfg",
                      "menuentry 'Arch' {\n\tlinux /vmlinuz-linux root=UUID=1 rw\n"
                      "\tinitrd /amd-ucode.img /initramfs-linux.img\n}\n"}},
         .log = {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
                 dracut_run("", "/boot/initramfs-linux.img"),
                 std::string("  stand-in dracut --force --kver ") + KV + " " +
                     beside("/boot/initramfs-linux.img"),
                 "  >>> Kernel 6.9.0-x",
                 "    SKIP: no loader entry and no file in /boot names an initramfs of 6.9.0-x — "
                 "not building",
                 "  === dracut done: 1 built, 0 failed, 1 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                   beside("/boot/initramfs-linux.img") + "]"}},
        // An entry naming a path on the live system's /dev, and an image
        // whose build fails: nothing built, the stage warns.
        {.name = "dracut_live_path_refused_and_failure_counted",
         .generator = Generator::dracut,
         .esp = "boot",
         .entries = {{MODULES + "pkgbase", "linux\n"},
                     {"dev/shm/"},
                     {"boot/loader/entries/arch.conf",
                      "linux /vmlinuz-linux\ninitrd /../dev/shm/lm-probe.img\n"
                      "initrd /../etc/lm-probe.img\ninitrd /initramfs-bad.img\n"}},
         .log = {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
                 "    SKIP: image /boot/../dev/shm/lm-probe.img leads onto the live system — not "
                 "building it",
                 "    SKIP: image /boot/../etc/lm-probe.img is neither on /boot nor on the ESP — "
                 "not building it",
                 dracut_run("", "/boot/initramfs-bad.img"),
                 std::string("  stand-in dracut --force --kver ") + KV + " " +
                     beside("/boot/initramfs-bad.img"),
                 "  stand-in: cannot build",
                 "  === dracut done: 0 built, 1 failed, 2 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                   beside("/boot/initramfs-bad.img") + "]"}},
        // A /boot with room for the main image and not for the fallback
        // beside it: the fallback there stays as it was.
        {.name = "dracut_fallback_that_does_not_fit",
         .generator = Generator::dracut,
         .esp = "",
         .entries = {{MODULES + "pkgbase", "linux\n"},
                     {"boot/initramfs-linux.img", "I"},
                     {"boot/initramfs-linux-fallback.img", "F"}},
         .log =
             {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
              dracut_run("", "/boot/initramfs-linux.img"),
              std::string("  stand-in dracut --force --kver ") + KV + " " +
                  beside("/boot/initramfs-linux.img"),
              std::string("  >>> Kernel ") + KV + ", fallback image",
              "    [WARNING] Not building the fallback image /boot/initramfs-linux-fallback.img: "
              "/boot (lmboot) has *",
              "  === dracut done: 1 built, 0 failed, 1 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                   beside("/boot/initramfs-linux.img") + "]"},
         .check =
             [] {
                 // 200 << 10 is 204800 bytes, the size of the padding alone; the archive adds its
                 // headers and the init, so a whole image is larger than that. A second one would
                 // take the 384 KiB file system past its limit.
                 EXPECT_GT(test::read_file(ROOT + "/boot/initramfs-linux.img").size(), 200u << 10);
                 EXPECT_EQ(test::read_file(ROOT + "/boot/initramfs-linux-fallback.img"), "F");
                 EXPECT_FALSE(test::exists(ROOT + "/boot/.loadmend-new"));
             },
         .boot_size = "size=384k"},
        // No room for the main image: the old one stays, and the full file
        // system is what the verdict names.
        {.name = "dracut_main_image_out_of_room",
         .generator = Generator::dracut,
         .esp = "",
         .entries = {{MODULES + "pkgbase", "linux\n"}, {"boot/initramfs-linux.img", "I"}},
         .log = {DRACUT_START, std::string("  >>> Kernel ") + KV + " (linux)",
                 dracut_run("", "/boot/initramfs-linux.img"),
                 std::string("  stand-in dracut --force --kver ") + KV + " " +
                     beside("/boot/initramfs-linux.img"),
                 "  stand-in: cannot write " + beside("/boot/initramfs-linux.img"),
                 "    [WARNING] /boot (lmboot) is full: /boot/initramfs-linux.img could not be "
                 "rebuilt; nothing was written over it.",
                 "  === dracut done: 0 built, 1 failed, 0 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning,
         .calls = {std::string("[--force][--kver][") + KV + "][" +
                   beside("/boot/initramfs-linux.img") + "]"},
         .check =
             [] {
                 // An image of over 200 KiB can't be written to a /boot of 128 KiB. dracut fails
                 // on the file in .loadmend-new, so the old one, holding "I", was never opened for
                 // writing.
                 EXPECT_EQ(test::read_file(ROOT + "/boot/initramfs-linux.img"), "I");
                 EXPECT_FALSE(test::exists(ROOT + "/boot/.loadmend-new"));
             },
         .boot_size = "size=128k",
         .full = "/boot (lmboot) is full: /boot/initramfs-linux.img could not be rebuilt"},
        {.name = "dracut_no_kernel",
         .generator = Generator::dracut,
         .esp = "",
         .entries = {{"usr/lib/modules/6.0.0-removed/modules.dep", ""}},
         .log = {DRACUT_START, "  No installed kernel in /usr/lib/modules.",
                 "  === dracut done: 0 built, 0 failed, 0 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning},
        // Set to make unified kernel images: each of an installed kernel is
        // made again, and the loose image an entry names stays one.
        {.name = "dracut_uefi_rebuilds_its_ukis",
         .generator = Generator::dracut,
         .esp = "efi",
         .entries = {{MODULES + "pkgbase", "linux\n"},
                     {"etc/dracut.conf.d/uki.conf", "uefi=\"yes\"\n"},
                     {"boot/initramfs-linux.img", "I"}},
         .log = {DRACUT_START, "  dracut is set to make unified kernel images (uefi=yes).",
                 std::string("  >>> Kernel ") + KV + " (linux)",
                 dracut_run(" --no-uefi", "/boot/initramfs-linux.img"),
                 std::string("  stand-in dracut --force --no-uefi --kver ") + KV +
                     " /boot/.loadmend-new/initramfs-linux.img",
                 dracut_run(" --uefi", std::string("/efi/EFI/Linux/linux-") + KV + ".efi"),
                 std::string("  stand-in dracut --force --uefi --kver ") + KV +
                     " /efi/EFI/Linux/.loadmend-new/linux-" + KV + ".efi",
                 dracut_run(" --uefi", "/efi/EFI/Linux/named-by-its-kernel.efi"),
                 std::string("  stand-in dracut --force --uefi --kver ") + KV +
                     " /efi/EFI/Linux/.loadmend-new/named-by-its-kernel.efi",
                 "  === dracut done: 3 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--no-uefi][--kver][") + KV +
                       "][/boot/.loadmend-new/initramfs-linux.img]",
                   std::string("[--force][--uefi][--kver][") + KV +
                       "][/efi/EFI/Linux/.loadmend-new/linux-" + KV + ".efi]",
                   std::string("[--force][--uefi][--kver][") + KV +
                       "][/efi/EFI/Linux/.loadmend-new/named-by-its-kernel.efi]"},
         .ukis = {{std::string("efi/EFI/Linux/linux-") + KV + ".efi", KV},
                  {"efi/EFI/Linux/named-by-its-kernel.efi", std::string("+") + KV},
                  {"efi/EFI/Linux/linux-6.0.0-removed.efi", "6.0.0-removed"}}},
        // None there: dracut names the one it makes.
        {.name = "dracut_uefi_without_a_uki",
         .generator = Generator::dracut,
         .esp = "efi",
         .entries = {{MODULES + "pkgbase", "linux\n"},
                     {"etc/dracut.conf", "uefi=yes\n"},
                     {"efi/EFI/Linux/"}},
         .log = {DRACUT_START, "  dracut is set to make unified kernel images (uefi=yes).",
                 std::string("  >>> Kernel ") + KV + " (linux)",
                 std::string("    No unified kernel image of ") + KV +
                     " on the ESP — dracut makes one.",
                 "$ chroot " + ROOT + " dracut --force --uefi --kver " + KV + " 2>&1",
                 std::string("  stand-in dracut --force --uefi --kver ") + KV,
                 "  === dracut done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[--force][--uefi][--kver][") + KV + "]"}},
        // A kernel whose vmlinuz is gone (only its pkgbase is left) cannot
        // be added.
        {.name = "kernel_install_every_kernel",
         .generator = Generator::kernel_install,
         .esp = "efi",
         .entries = {{MODULES + "vmlinuz", "K"}, {"usr/lib/modules/6.9.0-y/pkgbase", "linux\n"}},
         .log = {"  Initramfs generator: kernel-install — every installed kernel added again.",
                 std::string("  >>> Kernel ") + KV,
                 "$ SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_RELAX_XBOOTLDR_CHECKS=1 chroot " + ROOT +
                     " kernel-install add " + KV + " /usr/lib/modules/" + KV + "/vmlinuz 2>&1",
                 std::string("  stand-in kernel-install add ") + KV + " /usr/lib/modules/" + KV +
                     "/vmlinuz",
                 "  >>> Kernel 6.9.0-y",
                 "    SKIP: /usr/lib/modules/6.9.0-y/vmlinuz is missing — not adding 6.9.0-y",
                 "  === kernel-install done: 1 built, 0 failed, 1 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[add][") + KV + "][/usr/lib/modules/" + KV + "/vmlinuz]"}},
        // An emptied ESP has no machine-id directory, without which
        // kernel-install lays out nothing: it is made again for it.
        {.name = "kernel_install_entry_directory_made_again",
         .generator = Generator::kernel_install,
         .esp = "efi",
         .entries = {{MODULES + "vmlinuz", "K"},
                     {"etc/machine-id", std::string(MACHINE) + "\n"},
                     {"efi/loader/loader.conf", "timeout 3\n"}},
         .log = {KI_START,
                 "  Made /efi/" + std::string(MACHINE) +
                     ", where kernel-install lays out each kernel, its initrd and its entry.",
                 std::string("  >>> Kernel ") + KV, KI_ADD,
                 std::string("  stand-in kernel-install add ") + KV + " /usr/lib/modules/" + KV +
                     "/vmlinuz",
                 "  === kernel-install done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[add][") + KV + "][/usr/lib/modules/" + KV + "/vmlinuz]"},
         .loader = Loader::systemd_boot},
        // Another layout, an entry token of its own, or GRUB: not made.
        {.name = "kernel_install_other_layout_left_as_it_is",
         .generator = Generator::kernel_install,
         .esp = "efi",
         .entries = {{MODULES + "vmlinuz", "K"},
                     {"etc/machine-id", std::string(MACHINE) + "\n"},
                     {"etc/kernel/install.conf", "layout=uki\n"},
                     {"efi/"}},
         .log = {KI_START, std::string("  >>> Kernel ") + KV, KI_ADD,
                 std::string("  stand-in kernel-install add ") + KV + " /usr/lib/modules/" + KV +
                     "/vmlinuz",
                 "  === kernel-install done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[add][") + KV + "][/usr/lib/modules/" + KV + "/vmlinuz]"},
         .loader = Loader::systemd_boot},
        {.name = "kernel_install_own_entry_token",
         .generator = Generator::kernel_install,
         .esp = "efi",
         .entries = {{MODULES + "vmlinuz", "K"},
                     {"etc/machine-id", std::string(MACHINE) + "\n"},
                     {"etc/kernel/entry-token", "arch\n"},
                     {"efi/"}},
         .log = {KI_START, std::string("  >>> Kernel ") + KV, KI_ADD,
                 std::string("  stand-in kernel-install add ") + KV + " /usr/lib/modules/" + KV +
                     "/vmlinuz",
                 "  === kernel-install done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .calls = {std::string("[add][") + KV + "][/usr/lib/modules/" + KV + "/vmlinuz]"},
         .loader = Loader::systemd_boot},
    };
    return cases;
}

class InitramfsGenerators : public ::testing::TestWithParam<std::size_t> {};

// A row is checked on four sides: the log, the verdict, the text kept about a full file system,
// and the arguments the generator really received. The commands in the log are what the stage says
// it ran, and /calls is what arrived inside the chroot.
TEST_P(InitramfsGenerators, BuildWhatTheSystemBootsAndCount)
{
    REQUIRE_SANDBOX();
    SKIP_UNLESS_READY(test::need_root());
    const GeneratorCase &c = generator_cases()[GetParam()];
    // Only the rows that list UKIs depend on the tools for making them, so the others still run
    // where those are absent.
    if (!c.ukis.empty())
        SKIP_UNLESS_READY(uki_image::missing());
    int rc = in_sandbox([&] {
        build_target(ROOT, Shell::busybox);
        test::write_file(ROOT + "/usr/bin/dracut", STAND_IN_GENERATOR, 0755);
        test::write_file(ROOT + "/usr/bin/kernel-install", STAND_IN_GENERATOR, 0755);
        // The tmpfs has to be in place before add_entries, so that the images a row puts into
        // /boot lie inside it. image-kib goes to the root, outside the limited space.
        if (c.boot_size) {
            ASSERT_EQ(mount("lmboot", (ROOT + "/boot").c_str(), "tmpfs", 0, c.boot_size), 0);
            test::write_file(ROOT + "/image-kib", "200");
        }
        add_entries(ROOT, c.entries);
        for (const auto &[path, version] : c.ukis) {
            // "+": no .uname, so the version is the kernel's own.
            const bool bare = version.starts_with("+");
            const std::string v = bare ? version.substr(1) : version;
            // The sections of a unified kernel image as far as the repair looks at them. The
            // kernel version can come from two places, .uname or the kernel inside .linux; leaving
            // the first out tests the second. For named-by-its-kernel.efi the table gives
            // "+6.8.1-arch1-1", so v is "6.8.1-arch1-1" and no .uname is added, yet the image has
            // to be matched to that kernel.
            std::vector<uki_image::Section> sections = {{".osrel", "ID=arch\n"},
                                                        {".cmdline", "root=UUID=r rw"}};
            if (!bare)
                sections.push_back({".uname", v + "\n"});
            sections.push_back({".linux", boot_files::kernel_image(v)});
            sections.push_back({".initrd", cpio_image::initramfs()});
            std::string uki = uki_image::build(sections);
            // An empty result means that the image couldn't be put together. Writing it would give
            // an empty .efi file and a confusing log instead of a plain failure here.
            ASSERT_FALSE(uki.empty()) << path;
            test::write_file(ROOT + "/" + path, uki);
        }
        DevNull dev_null(ROOT);
        RepairRun run{};
        run.tools.generator = c.generator;
        run.tools.loader = c.loader;
        // The ESP would be found by an earlier stage in a repair; here it is filled in by hand,
        // along with the generator and the loader.
        format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp);
        PostCollector posts;
        Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
        expect_lines(posts.log_lines(), c.log);
        EXPECT_EQ(out.verdict, c.verdict);
        EXPECT_EQ(std::string(run.space.full), c.full);
        // A row in which no generator runs, such as dracut_no_kernel, leaves no /calls file. That
        // is turned into an empty text, which matches an empty list of calls.
        expect_lines(test::split_lines(test::exists(ROOT + "/calls")
                                           ? test::read_file(ROOT + "/calls")
                                           : std::string()),
                     c.calls);
        // The script is for mkinitcpio alone: with another generator the stage has no reason to
        // write it, so none may be found.
        EXPECT_FALSE(test::exists("/tmp/lm_mkinit.sh"));
        if (c.check)
            c.check();
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitramfsGenerators,
                         ::testing::Range<std::size_t>(0, generator_cases().size()),
                         [](const auto &tc) {
                             return std::string(generator_cases()[tc.param].name);
                         });

// --- a kernel that nothing names -------------------------------------------------

// Writes "image VERSION" to the image path it is given, and fails (3) for
// anything named "bad", recording its arguments as the others do.
const char WRITING_DRACUT[] = R"(#!/bin/sh
line=""
for a in "$@"; do line="$line[$a]"; out=$a; done
printf '%s\n' "$line" >> /calls
case "$line" in
*bad*) echo "stand-in: cannot build" >&2; exit 3 ;;
esac
printf 'image %s\n' "$3" > "$out"
)";

// The directory kernel-install uses for one kernel in its type 1 layout: the machine-id, then the
// version. Like the paths in Entry, it is relative to the target's root, so the log lines put a
// slash in front.
const std::string ON_ESP = "efi/" + std::string(MACHINE) + "/" + KV;
const std::string ENTRY = "efi/loader/entries/" + std::string(MACHINE) + "-" + KV + ".conf";

// The line that announces the fallback layout. It is posted before the kernel is copied, and it is
// not a promise: in failed_image_gets_no_entry it appears and dracut fails after it.
std::string laid_out(const std::string &version)
{
    return "    No loader entry and no file names an initramfs of " + version +
           " — laying it out on the ESP as kernel-install would, for systemd-boot.";
}

// The whole text of the entry the repair writes itself. The paths in it are as the loader sees
// them, from the root of the ESP, so /efi doesn't appear. The title is "Linux" in the busybox
// tree, which has no os-release; with host_target's os-release it is the PRETTY_NAME, "Arch
// Linux".
std::string entry_text(const std::string &options, const std::string &title = "Linux")
{
    const std::string dir = "/" + std::string(MACHINE) + "/" + KV;
    return "# Type #1 boot loader entry, written by Loadmend's repair\ntitle      " + title +
           "\nversion    " + std::string(KV) + "\nmachine-id " + MACHINE + "\noptions    " +
           options + "\nlinux      " + dir + "/linux\ninitrd     " + dir + "/initrd\n";
}

// One run of dracut on a target where neither an entry nor a file in /boot says where the kernel's
// image belongs, so the stage has to choose the place from the loader.
struct UnnamedCase {
    const char *name;
    Loader loader;
    const char *esp;
    std::vector<Entry> entries;
    // Made after the entries, so a link can take a name inside a directory the entries created.
    // The second part is used as the link's text unchanged: an absolute one seen from outside the
    // chroot points at the host.
    std::vector<std::pair<std::string, std::string>> links; // link, what it names
    std::vector<std::string> log;
    Verdict verdict;
    // Each path has to be a regular file with exactly this content. A link that leads to the right
    // content fails the check.
    std::vector<std::pair<std::string, std::string>> written = {}; // regular files, whole
    // Nothing may exist under these names, a dangling link included, since they are looked up with
    // lstat.
    std::vector<std::string> absent = {};
};

// With systemd-boot the expected order is kernel, image, entry: the entry is written last, once
// both files it names are in place, so a run that breaks off can't leave an entry pointing at
// nothing. Rows that lack something the layout needs, such as an ESP, a machine-id or a vmlinuz,
// expect a SKIP line and no half-made directory.
const std::vector<UnnamedCase> &unnamed_cases()
{
    const std::string mid = MACHINE, kv = KV;
    // The files of a complete systemd-boot target with an emptied ESP. The command line is spread
    // over two lines on purpose: "root=UUID=r rw" and "quiet" have to come out joined by a blank
    // in the entry's options.
    const std::vector<Entry> system = {{MODULES + "vmlinuz", "K"},
                                       {MODULES + "pkgbase", "linux\n"},
                                       {"etc/machine-id", mid + "\n"},
                                       {"etc/kernel/cmdline", "root=UUID=r rw\nquiet\n"},
                                       {"efi/loader/loader.conf", "timeout 3\n"}};
    // Gives a copy of the common files with a row's own behind them, so the rows share system
    // without changing it. Its parent directories exist by the time the extra entries are made.
    auto with = [&](std::vector<Entry> more) {
        std::vector<Entry> all = system;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    static const std::vector<UnnamedCase> cases{
        // The emptied ESP of a systemd-boot target: the kernel, dracut's
        // image and the entry, where kernel-install would have put them. A
        // kernel whose image is gone from its tree cannot be laid out.
        {.name = "systemd_boot_gets_kernel_install_layout",
         .loader = Loader::systemd_boot,
         .esp = "efi",
         .entries = with({{"usr/lib/modules/6.9.0-y/pkgbase", "linux-y\n"}}),
         .links = {},
         .log = {DRACUT_START, "  >>> Kernel " + kv + " (linux)", laid_out(kv),
                 "    Copied /usr/lib/modules/" + kv + "/vmlinuz to /" + ON_ESP + "/linux",
                 "$ chroot " + ROOT + " dracut --force --kver " + kv + " /" + ON_ESP +
                     "/.loadmend-new/initrd 2>&1",
                 "    Built /" + ON_ESP + "/initrd",
                 "  Kernel command line: root=UUID=r rw quiet (from /etc/kernel/cmdline)",
                 "  Wrote /" + ENTRY + ": /" + mid + "/" + kv + "/linux on the ESP.",
                 "  >>> Kernel 6.9.0-y (linux-y)",
                 "    SKIP: nothing names an initramfs of 6.9.0-y, and "
                 "/usr/lib/modules/6.9.0-y/vmlinuz is missing — not building",
                 "  === dracut done: 1 built, 0 failed, 1 skipped ==="},
         .verdict = Verdict::ok,
         .written = {{ON_ESP + "/linux", "K"},
                     {ON_ESP + "/initrd", "image " + kv + "\n"},
                     {ENTRY, entry_text("root=UUID=r rw quiet")}},
         .absent = {ON_ESP + "/.loadmend-new", ON_ESP + "/linux.loadmend-new",
                    ENTRY + ".loadmend-new", "efi/6.9.0-y"}},
        // Links where the files go are replaced, never written through.
        {.name = "links_in_the_way_replaced",
         .loader = Loader::systemd_boot,
         .esp = "efi",
         .entries = with({{"etc/victim", "keep\n"}, {ON_ESP + "/"}, {"efi/loader/entries/"}}),
         .links = {{ON_ESP + "/linux", "/etc/victim"},
                   {ON_ESP + "/.loadmend-new", "/etc"},
                   {ENTRY + ".loadmend-new", "/etc/victim"}},
         .log = {DRACUT_START, "  >>> Kernel " + kv + " (linux)", laid_out(kv),
                 "    Copied /usr/lib/modules/" + kv + "/vmlinuz to /" + ON_ESP + "/linux",
                 "$ chroot " + ROOT + " dracut --force --kver " + kv + " /" + ON_ESP +
                     "/.loadmend-new/initrd 2>&1",
                 "    Built /" + ON_ESP + "/initrd",
                 "  Kernel command line: root=UUID=r rw quiet (from /etc/kernel/cmdline)",
                 "  Wrote /" + ENTRY + ": /" + mid + "/" + kv + "/linux on the ESP.",
                 "  === dracut done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .written = {{"etc/victim", "keep\n"},
                     {ON_ESP + "/linux", "K"},
                     {ENTRY, entry_text("root=UUID=r rw quiet")}},
         .absent = {"etc/initrd"}},
        // The machine-id's directory leads off the ESP: nothing is made.
        {.name = "directory_off_the_esp_refused",
         .loader = Loader::systemd_boot,
         .esp = "efi",
         .entries = with({{"etc/elsewhere/"}}),
         .links = {{"efi/" + mid, "/etc/elsewhere"}},
         .log = {DRACUT_START, "  >>> Kernel " + kv + " (linux)",
                 "    SKIP: nothing names an initramfs of " + kv + ", and /" + ON_ESP +
                     " does not resolve to a directory on the ESP — not building",
                 "  === dracut done: 0 built, 0 failed, 1 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning,
         .absent = {"etc/elsewhere/" + kv, "efi/loader/entries"}},
        {.name = "no_esp_for_systemd_boot",
         .loader = Loader::systemd_boot,
         .esp = "",
         .entries = system,
         .links = {},
         .log = {DRACUT_START, "  >>> Kernel " + kv + " (linux)",
                 "    SKIP: nothing names an initramfs of " + kv +
                     ", and no ESP is mounted for systemd-boot to read it from — not building",
                 "  === dracut done: 0 built, 0 failed, 1 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning},
        {.name = "no_machine_id",
         .loader = Loader::systemd_boot,
         .esp = "efi",
         .entries = {{MODULES + "vmlinuz", "K"}, {"efi/"}},
         .links = {},
         .log = {DRACUT_START, "  >>> Kernel " + kv,
                 "    SKIP: nothing names an initramfs of " + kv +
                     ", and the target has no machine-id to name its entry by — not building",
                 "  === dracut done: 0 built, 0 failed, 1 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning,
         .absent = {"efi/loader"}},
        // dracut fails: no initrd, no entry, nothing left beside.
        {.name = "failed_image_gets_no_entry",
         .loader = Loader::systemd_boot,
         .esp = "efi",
         .entries = {{"usr/lib/modules/6.8.1-bad/vmlinuz", "K"},
                     {"etc/machine-id", mid + "\n"},
                     {"efi/"}},
         .links = {},
         .log = {DRACUT_START, "  >>> Kernel 6.8.1-bad", laid_out("6.8.1-bad"),
                 "    Copied /usr/lib/modules/6.8.1-bad/vmlinuz to /efi/" + mid +
                     "/6.8.1-bad/linux",
                 "$ chroot " + ROOT + " dracut --force --kver 6.8.1-bad /efi/" + mid +
                     "/6.8.1-bad/.loadmend-new/initrd 2>&1",
                 "  stand-in: cannot build",
                 "  === dracut done: 0 built, 1 failed, 0 skipped ===", DRACUT_WARNING},
         .verdict = Verdict::warning,
         .absent = {"efi/" + mid + "/6.8.1-bad/initrd", "efi/" + mid + "/6.8.1-bad/.loadmend-new",
                    "efi/loader"}},
        // GRUB pairs the hooks' image name with the kernel in /boot.
        {.name = "grub_gets_the_image_beside_its_kernel",
         .loader = Loader::grub,
         .esp = "boot/efi",
         .entries = {{MODULES + "vmlinuz", "K"},
                     {MODULES + "pkgbase", "linux\n"},
                     {"boot/vmlinuz-linux", "K"}},
         .links = {},
         .log = {DRACUT_START, "  >>> Kernel " + kv + " (linux)",
                 "    No loader entry and no file names an initramfs of " + kv +
                     " — building /boot/initramfs-linux.img beside /boot/vmlinuz-linux, where "
                     "GRUB's menu finds it.",
                 dracut_run("", "/boot/initramfs-linux.img"),
                 "  === dracut done: 1 built, 0 failed, 0 skipped ==="},
         .verdict = Verdict::ok,
         .written = {{"boot/initramfs-linux.img", "image " + kv + "\n"}}},
    };
    return cases;
}

class DracutUnnamedKernel : public ::testing::TestWithParam<std::size_t> {};

// The generator is always dracut; the loader and the ESP vary. WRITING_DRACUT puts the version it
// was given into the image, so the content of a finished file tells which kernel it was built for.
TEST_P(DracutUnnamedKernel, GoesWhereTheLoaderReadsIt)
{
    REQUIRE_SANDBOX();
    SKIP_UNLESS_READY(test::need_root());
    const UnnamedCase &c = unnamed_cases()[GetParam()];
    int rc = in_sandbox([&] {
        build_target(ROOT, Shell::busybox);
        test::write_file(ROOT + "/usr/bin/dracut", WRITING_DRACUT, 0755);
        add_entries(ROOT, c.entries);
        // A failed ASSERT leaves the whole body here, as it stands in the body itself and not in a
        // helper, so the stage doesn't run without the links the row is about.
        for (const auto &[link, target] : c.links)
            ASSERT_EQ(symlink(target.c_str(), (ROOT + "/" + link).c_str()), 0) << link;
        DevNull dev_null(ROOT);
        RepairRun run{};
        run.tools.generator = Generator::dracut;
        run.tools.loader = c.loader;
        format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp);
        PostCollector posts;
        Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
        expect_lines(posts.log_lines(), c.log);
        EXPECT_EQ(out.verdict, c.verdict);
        for (const auto &[path, content] : c.written) {
            struct stat st;
            // lstat and S_ISREG together rule out that a link was left in place and written
            // through. Reading the content alone would follow such a link and find nothing amiss.
            ASSERT_EQ(lstat((ROOT + "/" + path).c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << path << " is no file of its own";
            EXPECT_EQ(test::read_file(ROOT + "/" + path), content) << path;
        }
        for (const std::string &path : c.absent) {
            struct stat st;
            EXPECT_NE(lstat((ROOT + "/" + path).c_str(), &st), 0) << path;
        }
        // What the loader stages then find is an entry that boots.
        if (c.loader == Loader::systemd_boot && out.verdict == Verdict::ok) {
            // Emptied so that a failure of the second stage shows that stage's log and not the
            // long one before it.
            posts.clear();
            EXPECT_EQ(count_loader_entries(&run, StageContext{9, 11}).verdict, Verdict::ok)
                << posts.log_text();
        }
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DracutUnnamedKernel,
                         ::testing::Range<std::size_t>(0, unnamed_cases().size()),
                         [](const auto &tc) {
                             return std::string(unnamed_cases()[tc.param].name);
                         });

// The real programs, in a target whose /usr is the live system's.
TEST(InitramfsRealDracut, BuildsTheImageTheEntryNames)
{
    // The first problem found is the one given as the reason for skipping: root, overlay support
    // or busybox for the target, then dracut itself.
    SKIP_UNLESS_READY(
        test::first_of({host_target::problem(), test::need_program("dracut", "dracut-core")}));
    int rc = test::in_private_mounts(
        [] {
            // make() has recorded a failed check by the time it returns false, so there is nothing
            // to add; going on would write into a target without its mounts.
            if (!host_target::make())
                return;
            host_target::add_kernel(KV, "linux");
            // No image exists in /boot, so this entry is the only thing that says an
            // initramfs-linux.img is wanted. With the ESP at /boot, the path in it stands for
            // /boot/initramfs-linux.img, which is the file examined below.
            test::write_file(ROOT + "/boot/loader/entries/arch.conf",
                             "linux /vmlinuz-linux\ninitrd /initramfs-linux.img\n");
        },
        [] {
            RepairRun run{};
            run.tools.generator = Generator::dracut;
            format_text(run.layout.esp, sizeof run.layout.esp, "boot");
            PostCollector posts;
            Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
            EXPECT_EQ(out.verdict, Verdict::ok) << posts.log_text();
            char why[REASON_SIZE] = {};
            // The image comes from the real dracut, so its content can't be compared with a fixed
            // text. The repair's own check for a usable initrd is applied instead, and why holds
            // its reason when it refuses.
            EXPECT_TRUE(check_initrd((ROOT + "/boot/initramfs-linux.img").c_str(), why, sizeof why))
                << why;
        });
    EXPECT_EQ(rc, 0);
}

// Nothing names the kernel on an emptied ESP: the kernel and a real
// dracut's image go where kernel-install puts them, with their entry.
TEST(InitramfsRealDracut, LaysOutAKernelNothingNamesForSystemdBoot)
{
    SKIP_UNLESS_READY(
        test::first_of({host_target::problem(), test::need_program("dracut", "dracut-core")}));
    int rc = test::in_private_mounts(
        [] {
            // The ESP is mounted after make(), inside the target it built. It starts out empty,
            // which is the state this test is about.
            if (!host_target::make() || !host_target::mount_esp("efi"))
                return;
            host_target::add_kernel(KV, "linux");
            // Two things the layout can't do without: the machine-id names the directory and the
            // entry, and the cmdline file supplies the options line. No loader entry is written,
            // so nothing names an image for this kernel.
            test::write_file(ROOT + "/etc/machine-id", std::string(MACHINE) + "\n");
            test::write_file(ROOT + "/etc/kernel/cmdline", "root=UUID=r rw\n");
        },
        [] {
            RepairRun run{};
            run.tools.generator = Generator::dracut;
            run.tools.loader = Loader::systemd_boot;
            format_text(run.layout.esp, sizeof run.layout.esp, "efi");
            PostCollector posts;
            Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
            EXPECT_EQ(out.verdict, Verdict::ok) << posts.log_text();
            char why[REASON_SIZE] = {};
            EXPECT_TRUE(check_initrd((ROOT + "/" + ON_ESP + "/initrd").c_str(), why, sizeof why))
                << why << "\n"
                << posts.log_text();
            // add_kernel wrote this text as vmlinuz below /usr/lib/modules, so finding it on the
            // ESP shows that the kernel was copied whole.
            EXPECT_EQ(test::read_file(ROOT + "/" + ON_ESP + "/linux"),
                      std::string("stand-in kernel ") + KV + "\n");
            // The repair writes the entry itself in this case, so the text can be compared in
            // full. "Arch Linux" comes from the os-release that make() writes.
            EXPECT_EQ(test::read_file(ROOT + "/" + ENTRY),
                      entry_text("root=UUID=r rw", "Arch Linux"));
            posts.clear();
            // The two stages have to agree: what stage 6 lays out must be accepted by the one that
            // counts bootable entries later in the repair.
            EXPECT_EQ(count_loader_entries(&run, StageContext{9, 11}).verdict, Verdict::ok)
                << posts.log_text();
        });
    EXPECT_EQ(rc, 0);
}

// The ESP emptied and no layout in install.conf: the real kernel-install
// lays out a type 1 entry only where the machine-id's directory is, which
// the stage makes again.
TEST(InitramfsRealKernelInstall, AddsTheKernelToAnEmptiedEsp)
{
    SKIP_UNLESS_READY(
        test::first_of({host_target::problem(), test::need_program("kernel-install", "systemd")}));
    int rc = test::in_private_mounts(
        [&] {
            if (!host_target::make() || !host_target::mount_esp("efi"))
                return;
            // Only the kernel, the machine-id and the command line are provided. Neither the
            // machine-id's directory on the ESP nor an install.conf below /etc/kernel is made, so
            // the layout depends on what the stage prepares before it calls kernel-install.
            host_target::add_kernel(KV, "linux");
            test::write_file(ROOT + "/etc/machine-id", std::string(MACHINE) + "\n");
            test::write_file(ROOT + "/etc/kernel/cmdline", "root=UUID=r rw\n");
        },
        [&] {
            RepairRun run{};
            run.tools.generator = Generator::kernel_install;
            run.tools.loader = Loader::systemd_boot;
            format_text(run.layout.esp, sizeof run.layout.esp, "efi");
            PostCollector posts;
            Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
            EXPECT_EQ(out.verdict, Verdict::ok) << posts.log_text();
            // An ASSERT, as reading a missing entry in the next check would only add a second,
            // less telling failure. The log is shown because it holds kernel-install's own
            // messages.
            ASSERT_TRUE(test::exists(ROOT + "/" + ENTRY)) << posts.log_text();
            // The entry is written by the installed kernel-install, whose wording may differ
            // between versions, so it is searched for the command line and not compared as a whole
            // like the one the repair writes.
            EXPECT_NE(test::read_file(ROOT + "/" + ENTRY).find("root=UUID=r rw"),
                      std::string::npos);
            EXPECT_EQ(test::read_file(ROOT + "/" + ON_ESP + "/linux"),
                      std::string("stand-in kernel ") + KV + "\n");
        });
    EXPECT_EQ(rc, 0);
}

// The counterpart of the test above, with everything in place beforehand: the layout is set in
// install.conf and both directories exist on the ESP. It checks the plain path, in which the stage
// has only to call kernel-install.
TEST(InitramfsRealKernelInstall, AddsTheKernelAndItsEntry)
{
    SKIP_UNLESS_READY(
        test::first_of({host_target::problem(), test::need_program("kernel-install", "systemd")}));
    constexpr char MID[] = "0123456789abcdef0123456789abcdef";
    int rc = test::in_private_mounts(
        [&] {
            if (!host_target::make() || !host_target::mount_esp("efi"))
                return;
            host_target::add_kernel(KV, "linux");
            test::write_file(ROOT + "/etc/machine-id", std::string(MID) + "\n");
            // Naming the layout outright takes the decision away from kernel-install, which
            // otherwise goes by whether the machine-id's directory exists.
            test::write_file(ROOT + "/etc/kernel/install.conf", "layout=bls\n");
            test::write_file(ROOT + "/etc/kernel/cmdline", "root=UUID=r rw\n");
            // Both directories are made in the mounted ESP, so this has to follow mount_esp; made
            // before it, they would be hidden under the tmpfs.
            test::mkdirs(ROOT + "/efi/" + MID);
            test::mkdirs(ROOT + "/efi/loader/entries");
        },
        [&] {
            RepairRun run{};
            run.tools.generator = Generator::kernel_install;
            run.tools.loader = Loader::systemd_boot;
            format_text(run.layout.esp, sizeof run.layout.esp, "efi");
            PostCollector posts;
            Outcome out = rebuild_initramfs(&run, StageContext{6, 11});
            EXPECT_EQ(out.verdict, Verdict::ok) << posts.log_text();
            // The name kernel-install gives a type 1 entry: the machine-id, a hyphen and the
            // version. ENTRY is built by the same pattern, which is how the repair's own entries
            // and those of kernel-install come to share a name for the same kernel.
            const std::string entry = ROOT + "/efi/loader/entries/" + MID + "-" + KV + ".conf";
            ASSERT_TRUE(test::exists(entry)) << posts.log_text();
            EXPECT_NE(test::read_file(entry).find("root=UUID=r rw"), std::string::npos);
            EXPECT_EQ(test::read_file(ROOT + "/efi/" + MID + "/" + KV + "/linux"),
                      std::string("stand-in kernel ") + KV + "\n");
            // The entry it wrote is one the loader stages count as booting.
            posts.clear();
            EXPECT_EQ(count_loader_entries(&run, StageContext{9, 11}).verdict, Verdict::ok)
                << posts.log_text();
        });
    EXPECT_EQ(rc, 0);
}

} // namespace
