// The worker on real disks: ext4 images on loop devices, mounted and
// unmounted by the real mount and umount inside a private mount namespace.
// Only what the later stages run (package manager, chroot, GRUB, lsblk) is a
// stand-in. Afterwards nothing may be left mounted below MOUNT_ROOT.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "repair/target/layout.h"
#include "repair/repair.h"
#include "tests/repair/live_firmware.h"
#include "tests/repair/loaders/boot_files.h"
#include "tests/support/support.h"

namespace {

// Used as a path prefix throughout: points below it are written MR + "/boot" and compared as text
// with what the kernel lists, so it has to match the spelling in mountinfo exactly.
const std::string MR = MOUNT_ROOT;
// Directory the stub programs are written to. The chroot stub also leaves its record there, in a
// file named during, which the tests read after the worker has ended.
const std::string STUBS = test::STAND_INS;

// Why the loop-device tests cannot run here, or empty.
std::string missing_tools()
{
    return test::first_of(
        {test::need_root(), test::need_loop_devices(), test::need_program("losetup", "mount"),
         test::need_program("mkfs.ext4", "e2fsprogs"), test::need_program("mount", "mount"),
         test::need_program("umount", "mount"), test::need_filesystem("ext4")});
}

// A 64 MiB image, with an ext4 file system holding marker when fs is set;
// empty when it could not be made. The marker shows in the worker's listings
// which image is where.
std::string made_image(const std::string &image, const std::string &fs, const std::string &marker)
{
    // Each shell step reports through status, and the first one that fails returns an empty
    // string. Callers then find no usable path, so a half-made image is not taken for a finished
    // one.
    int status = 0;
    test::sh_output("truncate -s 64M " + image, &status);
    if (status != 0)
        return "";
    // Only the emptiness of fs counts here: any other value gives ext4. Without a file system the
    // image stays as truncate made it, all zeros, which is what the cases with an unformatted
    // partition mount and expect to fail.
    if (fs.empty())
        return image;
    // -F is needed because mkfs.ext4 otherwise objects to a target that is a regular file and not
    // a block device.
    test::sh_output("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1", &status);
    if (status != 0)
        return "";
    // The exit status of touch is kept in s so that umount runs even when touch failed. The image
    // has to be unmounted before the caller attaches it to a loop device of its own; a mount left
    // on /tmp/fill would also get in the way of the next image.
    test::sh_output("mkdir -p /tmp/fill && mount " + image +
                        " /tmp/fill || exit 1; touch /tmp/fill/" + marker +
                        "; s=$?; umount /tmp/fill || exit 1; exit $s",
                    &status);
    return status == 0 ? image : "";
}

// Takes the fifth field of each mountinfo line, the mount point. For "40 36 7:1 / /tmp/x rw ..."
// the fields read are 40, 36, 7:1, / and /tmp/x, and /tmp/x is kept. Splitting at blanks works
// because the kernel writes a blank inside a path as \040. Duplicates stay in the list, so two
// mounts stacked on one point show up twice.
std::vector<std::string> mount_points(const std::string &mountinfo_text)
{
    std::vector<std::string> out;
    std::istringstream in(mountinfo_text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        out.push_back(point);
    }
    return out;
}

// Keeps MOUNT_ROOT itself and what lies below it. rfind with position 0 can match only at the
// start, so it is a prefix test; the added slash keeps out a sibling whose name merely begins the
// same way, such as MR + "2".
std::vector<std::string> below_mount_root(const std::vector<std::string> &points)
{
    std::vector<std::string> out;
    for (const std::string &p : points)
        if (p == MR || p.rfind(MR + "/", 0) == 0)
            out.push_back(p);
    return out;
}

// Call this after the disks are prepared and before the worker starts. The chroot stub copies its
// own view of the mounts to the file during, and the test for that file makes later chroot calls
// leave the first copy alone. The file thus serves twice: its contents show what was mounted, and
// its absence shows that the repair stopped before any chroot.
void install_later_stage_stand_ins()
{
    test::stand_ins_first();
    // The first chroot (the initramfs stage) sees what stages 1 to 5 mounted.
    test::write_stub(STUBS, "chroot",
                     "[ -f " + STUBS + "/during ] || cat /proc/self/mountinfo > " + STUBS +
                         "/during\necho \"stand-in chroot $*\"\nexit 0\n");
    test::write_harmless_stubs(
        STUBS, {"grub-install", "grub-mkconfig", "mkinitcpio", "pacman", "bsdtar", "udevadm"});
    // Prints nothing and succeeds, so no listing of the host's own disks gets into the log that
    // the tests compare.
    test::write_stub(STUBS, "lsblk", "exit 0\n");
}

// True when some line equal to then comes anywhere after a line equal to first. Lines are compared
// whole, including a leading newline such as the one in "\n Cleaning up mounts...", and others may
// stand between them. An empty log gives false.
bool has_line_after(const std::vector<std::string> &log, const std::string &first,
                    const std::string &then)
{
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i] == first)
            for (std::size_t j = i + 1; j < log.size(); ++j)
                if (log[j] == then)
                    return true;
    return false;
}

// One run of the worker with a root and a /boot partition both chosen by the user. The defaults
// describe the run that succeeds, so a case names only what differs from it.
struct DiskCase {
    const char *name;
    // When false the image is attached blank, so the device exists but the mount of it fails.
    bool root_formatted = true;
    bool boot_formatted = true;
    std::string fatal = {};     // the line that ends the repair early, or empty
    bool root_left = false;     // MOUNT_ROOT still there (root failure path only)
    bool log_blocked = false;   // a file where the target keeps the repair's record
    bool log_immutable = false; // its directory refuses new files, even root's
};

// The path of the record follows directly on this text, up to the end of the line. The test
// searches for it with a newline in front, so that it matches only at the start of a line, and
// cuts the path out by this string's length.
const std::string SAVED = "  Log saved in the installed system: ";

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of the bytes of the struct.
void PrintTo(const DiskCase &c, std::ostream *os)
{
    *os << c.name;
}

class WorkerOnDisks : public ::testing::TestWithParam<DiskCase> {};

// Prepares two disks, runs the whole worker on them and then checks, in this order, the mounts
// left, the log's header, the record in the target, and either the early end or the complete run.
TEST_P(WorkerOnDisks, NothingStaysMounted)
{
    SKIP_UNLESS_READY(missing_tools());
    const DiskCase &c = GetParam();

    // The body runs in a child with its own mount namespace, and only rc comes back. An ASSERT
    // inside returns from the lambda alone, so the code after the call still runs and has to look
    // at rc.
    int rc = test::in_private_mounts([&] {
        // The markers differ, so a listing in the log proves which image was mounted where. Both
        // objects live until the lambda ends, which keeps the devices attached through the checks
        // that mount the root again.
        test::Loop root(made_image("/tmp/root.img", c.root_formatted ? "ext4" : "", "marker-root"));
        test::Loop boot(made_image("/tmp/boot.img", c.boot_formatted ? "ext4" : "", "marker-boot"));
        // One device attached and the other not is reported as a failure with an ordinary return,
        // so that the destructors of both objects run. Ending the child on the spot is kept for
        // the case where neither holds a device.
        if (root.dev().empty() || boot.dev().empty()) {
            // Nothing was attached, so leaving at once leaves nothing behind.
            if (root.dev().empty() && boot.dev().empty())
                test::skip_child();
            ADD_FAILURE() << "only one loop device could be attached";
            return;
        }
        if (c.root_formatted) {
            // Each fragment ends in " && " so that it can be spliced into the command chain below,
            // and the empty one leaves the chain as it is. A regular file at var/log/loadmend
            // stops a directory from being made there; chattr +i on the directory stops new
            // entries even for root, which ordinary permission bits would not.
            std::string blocking =
                c.log_blocked ? "mkdir -p /tmp/prep/var/log && touch /tmp/prep/var/log/loadmend && "
                : c.log_immutable ? "mkdir -p /tmp/prep/var/log/loadmend && chattr +i "
                                    "/tmp/prep/var/log/loadmend && "
                                  : "";
            // The final echo is reached only if every step before it succeeded, so comparing with
            // "ok\n" checks the whole chain, umount included. NAME and PRETTY_NAME differ on
            // purpose of the check further down: the log has to show "Tessa Linux", not "Tessa".
            ASSERT_EQ(test::sh_output("mkdir -p /tmp/prep && mount " + root.dev() +
                                      " /tmp/prep && mkdir -p /tmp/prep/etc && printf "
                                      "'NAME=Tessa\\nPRETTY_NAME=\"Tessa Linux\"\\n' "
                                      ">/tmp/prep/etc/os-release && " +
                                      blocking + "umount /tmp/prep && echo ok"),
                      "ok\n");
        }
        install_later_stage_stand_ins();

        // Has to exist before the worker starts, since it gathers what the worker posts.
        test::PostCollector posts;
        // calloc leaves the fields that are not set here at zero. The pointer goes to
        // repair_worker and is not freed by the test, unlike the requests given to
        // mount_target_alone further down, which the test frees itself.
        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
        format_text(rq->boot, sizeof rq->boot, "%s", boot.dev().c_str());
        rq->has_boot = 1;
        std::thread worker([rq] { repair_worker(rq); });
        // The log and the mount table are read only after the join, when the worker can neither
        // post nor mount any more.
        worker.join();

        std::vector<std::string> log = posts.log_lines();
        const std::string shown = test::shown(log);

        // Read inside the child, because /proc/self/mountinfo lists the mounts of the reading
        // process's own namespace. From the parent the worker's mounts would not show.
        std::vector<std::string> after =
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo")));
        // after.front() is safe to write here because GoogleTest evaluates the streamed message
        // only when the expectation fails, and then the list has at least one entry.
        EXPECT_TRUE(after.empty()) << "still mounted: " << after.front();
        EXPECT_EQ(test::exists(MR), c.root_left);
        // The closing rule must be the last line in every case, the ones that end early included.
        EXPECT_EQ(log.back(), "══════════════════════════════════════\n");

        // The header names the chosen partitions as blkid sees them, and the
        // installed system once its root is mounted.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &l) {
            // Both parts must be in the same line: the device at its start, then either "ext4,
            // UUID " for a formatted root or "no file system found" for a blank one.
            return l.starts_with("  Root partition: " + root.dev() + " (") &&
                   (c.root_formatted ? l.find("ext4, UUID ") : l.find("no file system found")) !=
                       std::string::npos;
        })) << shown;
        // root_left is set just for the case whose root cannot be mounted, so its negation means
        // that the root was mounted. The case with a blank /boot comes through here too: its
        // os-release is read before the repair stops.
        if (!c.root_left) {
            EXPECT_EQ(std::count(log.begin(), log.end(), "  Installed system: Tessa Linux"), 1)
                << shown;
        }

        // Once the root was mounted, the record is in the target: the log as
        // posted, up to the line that names it.
        if (!c.root_left) {
            // The record is compared with the log as one text, since it has to match byte for
            // byte, line ends included. at is the position of the newline before the line that
            // names the record, or npos if no such line was posted.
            std::string text = posts.log_text();
            std::size_t at = text.find("\n" + SAVED);
            if (c.log_blocked) {
                EXPECT_EQ(at, std::string::npos) << shown;
                EXPECT_NE(text.find("\n  [WARNING] The log could not be saved in the installed "
                                    "system: /var/log/loadmend: it is not a directory\n"),
                          std::string::npos)
                    << shown;
            } else if (c.log_immutable) {
                EXPECT_EQ(at, std::string::npos) << shown;
                EXPECT_NE(text.find("\n  [WARNING] The log could not be saved in the installed "
                                    "system: /var/log/loadmend/repair-"),
                          std::string::npos)
                    << shown;
                // This is the system's text for EPERM, the error an immutable directory gives. A
                // refusal by permission bits would read "Permission denied" instead.
                EXPECT_NE(text.find(": Operation not permitted\n"), std::string::npos) << shown;
                // The repair still ran to its end.
                EXPECT_TRUE(has_line_after(
                    log, "\n[11/11] Final /boot contents:", "\n Cleaning up mounts..."))
                    << shown;
            } else {
                ASSERT_NE(at, std::string::npos) << shown;
                // Starts at at + 1 because at itself is a newline and would be found again.
                std::size_t end = text.find('\n', at + 1);
                // SAVED is 37 characters long. With at = 100 and end = 170 the path begins at 100
                // + 1 + 37 = 138 and has 170 - 100 - 1 - 37 = 32 characters, so it stops just
                // before the newline at 170.
                std::string name = text.substr(at + 1 + SAVED.size(), end - at - 1 - SAVED.size());
                // The worker has unmounted the root by now, so the record is read through a fresh
                // mount, read-only so that looking at it changes nothing. name begins with a slash
                // and is appended to /tmp/check as it is.
                ASSERT_EQ(test::sh_output("mkdir -p /tmp/check && mount -o ro " + root.dev() +
                                          " /tmp/check && echo ok"),
                          "ok\n");
                // end + 1 takes in the newline of the line that names the record. What is posted
                // after it, the cleanup for instance, is in the log but not in the file.
                EXPECT_EQ(test::read_file("/tmp/check" + name), text.substr(0, end + 1));
                struct stat st;
                // The mask 07777 covers the setuid, setgid and sticky bits as well, so the mode
                // has to be exactly 0600: readable and writable by the owner and nobody else.
                EXPECT_TRUE(stat(("/tmp/check" + name).c_str(), &st) == 0 &&
                            (st.st_mode & 07777) == 0600)
                    << name;
                test::sh_output("umount /tmp/check");
            }
        }

        // A fatal case must still pass through the cleanup after its last message. The chroot
        // stub's file must be missing, which shows that no later stage was reached. The checks
        // after this block describe a complete run, hence the return.
        if (!c.fatal.empty()) {
            EXPECT_TRUE(has_line_after(log, c.fatal, "\n Cleaning up mounts...")) << shown;
            EXPECT_FALSE(test::exists(STUBS + "/during")) << "a later stage ran";
            return;
        }
        EXPECT_TRUE(has_line_after(log, "  Contents of mounted root:", "  marker-root")) << shown;
        EXPECT_TRUE(has_line_after(log, "  Contents of /boot:", "  marker-boot")) << shown;
        // The unmount command must come after the last stage. It is recursive, to take /boot,
        // /proc and the others along with the root, and falls back to a lazy unmount when
        // something is still busy.
        EXPECT_TRUE(has_line_after(log, "\n[11/11] Final /boot contents:",
                                   "$ umount -R " + MR + " 2>/dev/null || umount -Rl " + MR +
                                       " 2>/dev/null"))
            << shown;
        for (const char *warning : {"  [WARNING] /proc mount failed",
                                    "  [WARNING] /sys bind failed", "  [WARNING] /dev bind failed"})
            EXPECT_EQ(std::count(log.begin(), log.end(), warning), 0) << shown;

        // While the stages ran, the target and its chroot mounts were in place.
        std::vector<std::string> during_list =
            below_mount_root(mount_points(test::read_file(STUBS + "/during")));
        // A set is enough here because only presence is asked for. The empty suffix in the list
        // below stands for MOUNT_ROOT itself.
        std::set<std::string> during(during_list.begin(), during_list.end());
        for (const char *sub : {"", "/boot", "/proc", "/sys", "/dev", "/run"})
            EXPECT_EQ(during.count(MR + sub), 1u) << MR + sub << " was not mounted";
    });
    // Turns a child that ended itself as skipped into a skipped test. It must come before the
    // check of rc, which would report such a child as a failure.
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// The two record cases are complete repairs in which only saving the log fails. The two cases
// without a file system stop early, and they differ in what remains: after a failed /boot the
// MOUNT_ROOT directory is gone, after a failed root it is still there.
INSTANTIATE_TEST_SUITE_P(
    Disks, WorkerOnDisks,
    ::testing::Values(DiskCase{.name = "root_and_separate_boot"},
                      DiskCase{.name = "record_cannot_be_saved", .log_blocked = true},
                      DiskCase{.name = "record_refused_by_the_target", .log_immutable = true},
                      DiskCase{.name = "boot_without_filesystem",
                               .boot_formatted = false,
                               .fatal = "[FATAL] Could not mount /boot — aborting."},
                      DiskCase{.name = "root_without_filesystem",
                               .root_formatted = false,
                               .fatal = "[FATAL] Could not mount root partition.",
                               .root_left = true}),
    test::by_name);

// --- a target mounted the way it mounts itself -------------------------------
// The root holds an fstab that names its other file systems by UUID, found
// by the real blkid; a btrfs root keeps its system in a subvolume.

std::string why_not_self_mounting()
{
    // missing_tools() comes first, as it covers root rights, loop devices and ext4, which the
    // btrfs cases need as well.
    return test::first_of({missing_tools(), test::need_program("blkid", "util-linux"),
                           test::need_program("btrfs", "btrfs-progs"),
                           test::need_program("mkfs.btrfs", "btrfs-progs"),
                           test::need_filesystem("btrfs")});
}

// One installed system, described by the shell commands that build it and by what the repair must
// log, mount and leave behind. The cases use designated initialisers, which C++ accepts only in
// the order of declaration, so a new field has to fit that order.
struct SelfCase {
    const char *name;
    std::string root_fs = "ext4";
    // Run with the root's top level mounted on /tmp/prep and $ROOT, $BOOT,
    // $BOOT2, $ROOT_UUID, $BOOT_UUID set; must print ok.
    std::string prepare;
    bool choose_boot2 = false; // BOOT2 chosen as /boot
    // In this order in the log; {ROOT}, {BOOT}, {BOOT2}, {ROOT_UUID} and
    // {BOOT_UUID} stand for the devices and UUIDs.
    std::vector<std::string> lines = {};
    // The second word is the mount's root inside its file system: "/@" for a btrfs subvolume, "/"
    // for a whole ext4 partition. It tells the right subvolume from the top level, which the mount
    // point alone cannot.
    std::vector<std::string> during = {}; // "point root" mounted while the stages ran
    // Compared as the exact output, so it lists the names sorted, each with its newline, and
    // includes what mkfs made, such as lost+found.
    std::string top = "";                 // "ls -A" of the root's top level afterwards
    bool fatal = false;                   // stops before the chroot, having written nothing
    std::string subvolume = "";           // what the mount stages leave as the root subvolume
    // Expected value of the field of the same name in TargetLayout: true where /boot is a
    // partition of its own, whether it came from fstab or from the user's choice.
    bool boot_separate = false;
};

void PrintTo(const SelfCase &c, std::ostream *os)
{
    *os << c.name;
}

// Replaces every occurrence of every key. The search starts again from the beginning each time, so
// a value must not contain its own key or the loop would not end. The closing brace is part of the
// key, which keeps {ROOT} from matching inside {ROOT_UUID}.
std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>> &with)
{
    for (const auto &[key, value] : with)
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// Gives "point root" for the mounts at or below MOUNT_ROOT, in the form SelfCase::during uses. A
// line "41 36 0:45 /@ " followed by MOUNT_ROOT becomes MOUNT_ROOT, a blank and "/@". Duplicates
// are kept so that the caller can ask for exactly one.
std::vector<std::string> mounts_with_roots(const std::string &mountinfo_text)
{
    std::vector<std::string> out;
    std::istringstream in(mountinfo_text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        fields >> id >> parent >> devno >> root >> point;
        if (point == MR || point.rfind(MR + "/", 0) == 0)
            out.push_back(point + " " + root);
    }
    return out;
}

class SelfMounting : public ::testing::TestWithParam<SelfCase> {};

// Builds the system of the case, runs the whole worker on it and compares log, mounts and disk
// contents. Then it mounts the same target once more through mount_target_alone to read the layout
// that was found.
TEST_P(SelfMounting, AsItsFstabSays)
{
    SKIP_UNLESS_READY(why_not_self_mounting());
    const SelfCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        // Made here and not by made_image, because the file system varies and a marker file would
        // show up in the listing of the top level. Both mkfs programs need their force option,
        // which is spelled -F for ext4 and -f for btrfs.
        ASSERT_EQ(test::sh_output("truncate -s 128M /tmp/root.img && mkfs." + c.root_fs +
                                  (c.root_fs == "ext4" ? " -F" : " -f") +
                                  " -q /tmp/root.img >/dev/null 2>&1 && echo ok"),
                  "ok\n");
        // Both /boot images are made and attached in every case, also where the system does not
        // use them, so the repair has to pick the right one or leave both alone.
        ASSERT_FALSE(made_image("/tmp/boot.img", "ext4", "marker-boot").empty());
        ASSERT_FALSE(made_image("/tmp/boot2.img", "ext4", "marker-boot2").empty());
        test::Loop root("/tmp/root.img"), boot("/tmp/boot.img"), boot2("/tmp/boot2.img");
        if (root.dev().empty() || boot.dev().empty() || boot2.dev().empty()) {
            if (root.dev().empty() && boot.dev().empty() && boot2.dev().empty())
                test::skip_child();
            ADD_FAILURE() << "not every loop device could be attached";
            return;
        }
        // -c /dev/null keeps blkid from answering out of its cache, which could still hold what an
        // earlier test had on the same loop device.
        auto uuid = [](const std::string &dev) {
            return test::trimmed(test::sh_output("blkid -c /dev/null -o value -s UUID " + dev));
        };
        // The first two entries are also read by index when the shell variables are set below, so
        // the UUIDs have to stay at positions 0 and 1.
        const std::vector<std::pair<std::string, std::string>> names = {
            {"{ROOT_UUID}", uuid(root.dev())},
            {"{BOOT_UUID}", uuid(boot.dev())},
            {"{ROOT}", root.dev()},
            {"{BOOT2}", boot2.dev()},
            {"{BOOT}", boot.dev()}};
        // prepare runs inside the mounted root and uses relative paths. The cd / after it is
        // needed because a shell still standing in /tmp/prep would keep it busy and umount would
        // fail. With set -e any failing command ends the script before the echo, and prepare must
        // print nothing itself, or the comparison with "ok\n" fails.
        ASSERT_EQ(test::sh_output("set -e; ROOT=" + root.dev() + " BOOT=" + boot.dev() +
                                  " BOOT2=" + boot2.dev() + " ROOT_UUID=" + names[0].second +
                                  " BOOT_UUID=" + names[1].second +
                                  "; mkdir -p /tmp/prep; mount $ROOT /tmp/prep; cd /tmp/prep; " +
                                  c.prepare + "; cd /; umount /tmp/prep; echo ok"),
                  "ok\n");
        install_later_stage_stand_ins();

        // Called twice, once for the worker and once for mount_target_alone, so that both get the
        // same choice in separate memory. Unless the case chooses BOOT2, has_boot stays 0 and
        // /boot is left to the installed system's fstab.
        auto request = [&] {
            auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
            format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
            if (c.choose_boot2) {
                format_text(rq->boot, sizeof rq->boot, "%s", boot2.dev().c_str());
                rq->has_boot = 1;
            }
            return rq;
        };
        test::PostCollector posts;
        std::thread worker([rq = request()] { repair_worker(rq); });
        worker.join();
        std::vector<std::string> log = posts.log_lines();

        std::vector<std::string> want;
        for (const std::string &l : c.lines)
            want.push_back(filled(l, names));
        std::vector<std::size_t> found;
        // at is not reset between the wanted lines, so each is looked for only after the one
        // before it: with matches at 4 and 9, the third search starts at 10. Unrelated lines in
        // between are passed over. Once a line is missing, at is past the end and the lines after
        // it are reported too.
        for (std::size_t i = 0, at = 0; i < want.size(); ++i) {
            while (at < log.size() && log[at] != want[i])
                ++at;
            EXPECT_LT(at, log.size()) << "missing, or out of order: " << want[i] << "\nlog:\n"
                                      << test::shown(log);
            ++at;
        }
        std::vector<std::string> after =
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo")));
        EXPECT_TRUE(after.empty()) << "still mounted: " << after.front();
        EXPECT_FALSE(test::exists(MR));
        // In a fatal case the chroot stub must not have run at all; in the others it must have run
        // at least once.
        EXPECT_EQ(test::exists(STUBS + "/during"), !c.fatal) << test::shown(log);
        if (!c.fatal) {
            std::vector<std::string> during = mounts_with_roots(test::read_file(STUBS + "/during"));
            // Only the mounts a case names are checked. Others, such as /proc, may be in the list
            // as well.
            for (const std::string &d : c.during)
                EXPECT_EQ(std::count(during.begin(), during.end(), d), 1) << d << " in:\n"
                                                                          << test::shown(during);
        }

        // The top level holds what it held, and nothing the repair made.
        ASSERT_EQ(test::sh_output("mkdir -p /tmp/check && mount -o ro,subvolid=5 " + root.dev() +
                                  " /tmp/check 2>/dev/null || mount -o ro " + root.dev() +
                                  " /tmp/check && echo ok"),
                  "ok\n");
        // The mount above asks for subvolid=5, the top level of a btrfs file system, whatever its
        // default subvolume is. ext4 does not know that option and refuses it, so the plain mount
        // after || serves the ext4 roots.
        EXPECT_EQ(test::sh_output("ls -A /tmp/check"), c.top);
        // The record and the backups went into the system, not beside it;
        // or nowhere.
        EXPECT_EQ(test::sh_output("ls /tmp/check/" + c.subvolume +
                                  "/var/log/loadmend 2>/dev/null | grep -c '^repair-'"),
                  c.fatal ? "0\n" : "1\n");
        // With an empty subvolume the path has two slashes in a row, which means the same as one.
        // grep -c prints 0 when ls found no such directory, so the fatal cases need no branch of
        // their own.
        EXPECT_EQ(test::sh_output("ls /tmp/check/" + c.subvolume +
                                  "/var/log/loadmend 2>/dev/null | grep -c '^backup-'"),
                  c.fatal ? "0\n" : "1\n");
        // Must come before mount_target_alone below, which mounts the same device again.
        test::sh_output("umount /tmp/check");

        // What the boot loader is told of the layout.
        std::unique_ptr<RepairRequest, decltype(&std::free)> rq(request(), &std::free);
        TargetLayout layout{};
        test::PostCollector quiet;
        EXPECT_EQ(mount_target_alone(rq.get(), &layout), !c.fatal);
        // For a fatal case the field must still be empty, as in the zeroed layout, and not hold a
        // subvolume that was looked at and refused.
        EXPECT_EQ(std::string(layout.root_subvolume), c.fatal ? "" : c.subvolume);
        EXPECT_EQ(layout.boot_separate, c.boot_separate);
        EXPECT_TRUE(
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo"))).empty());
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// btrfs numbers new subvolumes from 256 on, so @ is 256, as its fstab says, and @home is 257,
// which one case makes the default. printf fills its three %s with the same UUID. The read-only
// snapshot is taken last and therefore carries a copy of the same fstab: a second place that looks
// like the system, but whose fstab names @ and not itself.
const std::string BTRFS_SYSTEM =
    "for s in @ @home @pkg @snapshots; do btrfs -q subvolume create $s; done; "
    "mkdir -p @/etc @/usr @/boot @/var/cache/pacman/pkg @snapshots/1; "
    "printf 'PRETTY_NAME=\"Tessa Linux\"\\n' > @/etc/os-release; "
    "printf 'UUID=%s / btrfs rw,noatime,compress=zstd:3,subvolid=256,subvol=/@ 0 0\\n"
    "UUID=%s /home btrfs rw,subvol=/@home 0 0\\n"
    "UUID=%s /var/cache/pacman/pkg btrfs rw,subvol=/@pkg 0 0\\n' "
    "$ROOT_UUID $ROOT_UUID $ROOT_UUID > @/etc/fstab; "
    "touch @/boot/marker-subvolume-boot @pkg/marker-pkg; "
    "btrfs -q subvolume snapshot -r @ @snapshots/1/snapshot";

// Ends in "; " so that a case can append the command that writes its fstab. BTRFS_SYSTEM above has
// no such ending, and the cases that extend it bring their own separator.
const std::string EXT4_SYSTEM = "mkdir -p etc usr boot; "
                                "printf 'PRETTY_NAME=\"Tessa Linux\"\\n' > etc/os-release; ";

// In the fatal ext4 cases the expected top level is exactly what prepare left; one even removes
// boot first, to show that the repair does not create it. After a complete repair dev, proc, run,
// sys, tmp and var are there too. Where the default btrfs subvolume already is the system, it is
// used as mounted; otherwise the log must show the unmount and a second mount with subvol=@.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SelfMounting,
    ::testing::Values(
        SelfCase{.name = "btrfs_system_in_at",
                 .root_fs = "btrfs",
                 .prepare = BTRFS_SYSTEM,
                 .lines = {"\n[1/11] Mounting root partition: {ROOT}",
                           "  btrfs: the system is subvolume @ (its own /etc/fstab mounts it at "
                           "/).",
                           "$ umount " + MR + " 2>&1", "$ mount -o subvol=@ {ROOT} " + MR + " 2>&1",
                           "  Contents of mounted root:", "  Installed system: Tessa Linux",
                           "  Contents of /boot:", "  marker-subvolume-boot",
                           "  /var/cache/pacman/pkg from fstab: UUID={ROOT_UUID} ({ROOT}, btrfs)",
                           "$ mount -o subvol=/@pkg {ROOT} " + MR + "/var/cache/pacman/pkg 2>&1",
                           "\n[4/11] Setting up chroot environment (proc/sys/dev/run)..."},
                 .during = {MR + " /@", MR + "/var/cache/pacman/pkg /@pkg"},
                 .top = "@\n@home\n@pkg\n@snapshots\n",
                 .subvolume = "@"},
        SelfCase{.name = "btrfs_default_subvolume_is_the_system",
                 .root_fs = "btrfs",
                 .prepare = "btrfs -q subvolume create @; mkdir -p @/etc @/usr; "
                            "printf 'PRETTY_NAME=\"Tessa Linux\"\\n' > @/etc/os-release; "
                            "touch @/etc/fstab; btrfs subvolume set-default 256 .",
                 .lines = {"$ mount {ROOT} " + MR + " 2>&1",
                           "  btrfs: the system is the default subvolume @, mounted as it is.",
                           "  Contents of mounted root:", "  Installed system: Tessa Linux"},
                 .during = {MR + " /@"},
                 .top = "@\n",
                 .subvolume = "@"},
        // The default is another subvolume: the top level is mounted to look.
        SelfCase{.name = "btrfs_default_subvolume_holds_no_system",
                 .root_fs = "btrfs",
                 .prepare = BTRFS_SYSTEM + "; btrfs subvolume set-default 257 .",
                 .lines = {"  btrfs: what this file system mounts by default holds no system (no "
                           "/etc/fstab, no /usr); looking for its subvolume.",
                           "$ umount " + MR + " 2>&1",
                           "$ mount -o subvolid=5 {ROOT} " + MR + " 2>&1",
                           "  btrfs: the system is subvolume @ (its own /etc/fstab mounts it at "
                           "/).",
                           "$ mount -o subvol=@ {ROOT} " + MR + " 2>&1"},
                 .during = {MR + " /@", MR + "/var/cache/pacman/pkg /@pkg"},
                 .top = "@\n@home\n@pkg\n@snapshots\n",
                 .subvolume = "@"},
        SelfCase{.name = "btrfs_read_only_system_refused",
                 .root_fs = "btrfs",
                 .prepare = BTRFS_SYSTEM + "; btrfs property set -ts @ ro true",
                 .lines = {"[FATAL] The system subvolume @ is read-only; a repair would have to "
                           "write into it — aborting.",
                           "\n Cleaning up mounts..."},
                 .top = "@\n@home\n@pkg\n@snapshots\n",
                 .fatal = true},
        SelfCase{.name = "btrfs_without_any_system",
                 .root_fs = "btrfs",
                 .prepare = "btrfs -q subvolume create @home; btrfs -q subvolume create @data",
                 .lines = {"[FATAL] No subvolume of the btrfs root holds the system: none is "
                           "mounted at / by its own fstab, none is the default, none is named @, "
                           "@root or root — aborting."},
                 .top = "@data\n@home\n",
                 .fatal = true},
        SelfCase{.name = "separate_boot_when_only_root_is_chosen",
                 .prepare = EXT4_SYSTEM + "printf 'UUID=%s / ext4 rw 0 1\\nUUID=%s /boot ext4 "
                                          "rw,noatime 0 2\\n' $ROOT_UUID $BOOT_UUID > etc/fstab",
                 .lines = {"\n[2/11] Mounting /boot partition from the installed system's fstab: "
                           "{BOOT}",
                           "  /boot from fstab: UUID={BOOT_UUID} ({BOOT}, ext4)",
                           "$ mount {BOOT} " + MR + "/boot 2>&1",
                           "  Contents of /boot:", "  marker-boot"},
                 .during = {MR + "/boot /"},
                 .top = "boot\ndev\netc\nlost+found\nproc\nrun\nsys\ntmp\nusr\nvar\n",
                 .boot_separate = true},
        SelfCase{.name = "boot_entry_that_cannot_be_found",
                 .prepare = EXT4_SYSTEM + "printf 'UUID=%s / ext4 rw 0 1\\nUUID=0badc0de-0000-4000-"
                                          "8000-000000000000 /boot ext4 rw 0 2\\n' $ROOT_UUID > "
                                          "etc/fstab; rmdir boot",
                 .lines = {"[FATAL] The installed system's fstab mounts /boot from "
                           "UUID=0badc0de-0000-4000-8000-000000000000, and no such partition can "
                           "be found — aborting.",
                           "  Choose it as the /boot partition, or attach the disk that holds it; "
                           "nothing was written.",
                           "\n Cleaning up mounts..."},
                 .top = "etc\nlost+found\nusr\n",
                 .fatal = true},
        // A partition the live system uses is not the target's to write.
        SelfCase{.name = "boot_entry_leading_to_a_live_mount",
                 .prepare = EXT4_SYSTEM + "printf 'UUID=%s /boot ext4 rw 0 2\\n' $BOOT_UUID > "
                                          "etc/fstab; mkdir -p /tmp/live-boot; mount $BOOT "
                                          "/tmp/live-boot",
                 .lines = {"\n[2/11] Mounting /boot partition from the installed system's fstab: "
                           "{BOOT}",
                           "[FATAL] The installed system's fstab mounts /boot from "
                           "UUID={BOOT_UUID}, which is {BOOT}, mounted by the live system on "
                           "/tmp/live-boot — aborting."},
                 .top = "boot\netc\nlost+found\nusr\n",
                 .fatal = true},
        SelfCase{.name = "chosen_boot_disagrees_with_fstab",
                 .prepare = EXT4_SYSTEM + "printf 'UUID=%s /boot ext4 rw 0 2\\n' $BOOT_UUID > "
                                          "etc/fstab",
                 .choose_boot2 = true,
                 .lines = {"\n[2/11] Mounting /boot partition: {BOOT2}",
                           "  [WARNING] /boot: you chose {BOOT2}, but the installed system's fstab "
                           "mounts UUID={BOOT_UUID} ({BOOT}) there. Using your choice.",
                           "$ mount {BOOT2} " + MR + "/boot 2>&1",
                           "  Contents of /boot:", "  marker-boot2"},
                 .during = {MR + "/boot /"},
                 .top = "boot\ndev\netc\nlost+found\nproc\nrun\nsys\ntmp\nusr\nvar\n",
                 .boot_separate = true}),
    test::by_name);

// systemd-boot's layout: the ESP is the system's /boot, named by fstab. This
// kernel mounts no FAT, so mount hands a FAT file system to FUSE; blkid,
// the ext4 root and everything else are real.
const char FAT_THROUGH_FUSE[] =
    R"sh(if [ $# -eq 2 ] && [ "$(blkid -c /dev/null -o value -s TYPE "$1" 2>/dev/null)" = vfat ]; then
    exec fusefat -o rw+ "$1" "$2" >/dev/null 2>&1
fi
exec /bin/mount "$@"
)sh";

// Follows an ESP that the system's fstab puts on /boot: stage 2 has to mount it, and stage 3 has
// to notice that and not mount it again on /boot/efi.
TEST(SelfMountingEsp, FatBootFromFstabIsTheEspMountedOnce)
{
    SKIP_UNLESS_READY(test::first_of(
        {why_not_self_mounting(), test::need_program("mkfs.fat", "dosfstools"),
         test::need_program("mcopy", "mtools"), test::need_program("fusefat", "fusefat")}));
    int rc = test::in_private_mounts([&] {
        ASSERT_FALSE(made_image("/tmp/root.img", "ext4", "marker-root").empty());
        // mcopy writes the marker straight into the image, so the FAT file system need not be
        // mounted to prepare it. 40 MiB are 81,920 sectors of 512 bytes, enough for the 65,525
        // clusters FAT32 requires at one sector each.
        ASSERT_EQ(test::sh_output("truncate -s 40M /tmp/esp.img && mkfs.fat -F 32 /tmp/esp.img "
                                  ">/dev/null && : > /tmp/marker-esp && mcopy -i /tmp/esp.img "
                                  "/tmp/marker-esp ::/marker-esp && echo ok"),
                  "ok\n");
        test::Loop root("/tmp/root.img"), esp("/tmp/esp.img");
        if (root.dev().empty() || esp.dev().empty()) {
            if (root.dev().empty() && esp.dev().empty())
                test::skip_child();
            ADD_FAILURE() << "only one loop device could be attached";
            return;
        }
        std::string uuid =
            test::trimmed(test::sh_output("blkid -c /dev/null -o value -s UUID " + esp.dev()));
        ASSERT_EQ(test::sh_output("mkdir -p /tmp/prep && mount " + root.dev() +
                                  " /tmp/prep && mkdir -p /tmp/prep/etc /tmp/prep/boot && printf "
                                  "'UUID=" +
                                  uuid +
                                  " /boot vfat rw,fmask=0077,dmask=0077 0 2\\n' > "
                                  "/tmp/prep/etc/fstab && umount /tmp/prep && echo ok"),
                  "ok\n");
        install_later_stage_stand_ins();
        // Written after the preparation, which uses the real mount. The script sends a call to
        // FUSE only if it has exactly two arguments and the first is a vfat device; calls with
        // options go on. /bin/mount is given by its full path, since plain mount could find this
        // script again and run it without end.
        test::write_stub(STUBS, "mount", FAT_THROUGH_FUSE);

        // Only the root is filled in and has_boot stays 0, so the ESP can come from nowhere but
        // the target's fstab.
        auto request = [&] {
            auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
            format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
            return rq;
        };
        test::PostCollector posts;
        std::thread worker([rq = request()] { repair_worker(rq); });
        worker.join();
        std::vector<std::string> log = posts.log_lines();
        const std::vector<std::string> want = {
            "\n[2/11] Mounting /boot partition from the installed system's fstab: " + esp.dev(),
            "  /boot from fstab: UUID=" + uuid + " (" + esp.dev() + ", vfat)",
            "$ mount " + esp.dev() + " " + MR + "/boot 2>&1",
            "  Contents of /boot:",
            "  marker-esp",
            "\n[3/11] EFI partition on /boot: " + esp.dev() +
                " — mounted there already, not twice.",
            "\n[4/11] Setting up chroot environment (proc/sys/dev/run)..."};
        // The loop's own ++at steps past the line just matched, so the same log line cannot
        // satisfy two wanted ones and their order is checked as well.
        for (std::size_t i = 0, at = 0; i < want.size(); ++i, ++at) {
            while (at < log.size() && log[at] != want[i])
                ++at;
            EXPECT_LT(at, log.size()) << "missing, or out of order: " << want[i] << "\nlog:\n"
                                      << test::shown(log);
        }
        std::vector<std::string> during =
            below_mount_root(mount_points(test::read_file(STUBS + "/during")));
        // mount_points keeps duplicates, so a second mount stacked on /boot would give 2 here and
        // fail.
        EXPECT_EQ(std::count(during.begin(), during.end(), MR + "/boot"), 1);
        EXPECT_EQ(std::count(during.begin(), during.end(), MR + "/boot/efi"), 0);
        std::vector<std::string> after =
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo")));
        EXPECT_TRUE(after.empty()) << "still mounted: " << after.front();

        // A second mount of the same target, now only for the layout. The ESP is expected as
        // "boot", relative to the target's root and without a leading slash, and its device by the
        // path under which it was attached.
        std::unique_ptr<RepairRequest, decltype(&std::free)> rq(request(), &std::free);
        TargetLayout layout{};
        test::PostCollector quiet;
        ASSERT_TRUE(mount_target_alone(rq.get(), &layout));
        EXPECT_EQ(std::string(layout.esp), "boot");
        EXPECT_EQ(std::string(layout.esp_device), esp.dev());
        EXPECT_TRUE(layout.boot_separate);
        EXPECT_TRUE(
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo"))).empty());
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// A Limine target as CachyOS leaves it: the ESP is /boot, holding
// limine.conf, the kernel and its image, and the target has the limine
// package. The repair finds Limine, puts its EFI program back from the
// target's own files, and the boot chain check passes the config's entry.
// The live system is made a BIOS one, so the fallback path starts Limine.
TEST(LimineTarget, ItsOwnLoaderPutBackAndTheEntryChecked)
{
    SKIP_UNLESS_READY(test::first_of(
        {why_not_self_mounting(), test::need_program("mkfs.fat", "dosfstools"),
         test::need_program("mcopy", "mtools"), test::need_program("fusefat", "fusefat")}));
    // Made before the child starts and used at both ends of the test: it is the file put into the
    // target's /usr/share/limine and the contents expected on the ESP afterwards.
    const std::string loader = boot_files::pe_image("Limine 8.6.0");
    int rc = test::in_private_mounts([&] {
        // Has to be in place before the worker runs, because the expected log depends on it: no
        // firmware boot entry is read, and the fallback path is used.
        ASSERT_TRUE(test::pretend_live_firmware(false));
        ASSERT_FALSE(made_image("/tmp/root.img", "ext4", "marker-root").empty());
        ASSERT_EQ(test::sh_output("truncate -s 40M /tmp/esp.img && mkfs.fat -F 32 /tmp/esp.img "
                                  ">/dev/null && echo ok"),
                  "ok\n");
        test::Loop root("/tmp/root.img"), esp("/tmp/esp.img");
        if (root.dev().empty() || esp.dev().empty()) {
            if (root.dev().empty() && esp.dev().empty())
                test::skip_child();
            ADD_FAILURE() << "only one loop device could be attached";
            return;
        }
        auto uuid = [](const std::string &dev) {
            return test::trimmed(test::sh_output("blkid -c /dev/null -o value -s UUID " + dev));
        };
        const std::string root_uuid = uuid(root.dev()), esp_uuid = uuid(esp.dev());
        // Can be written only now, since the kernel's command line needs the UUID of the root just
        // made. boot(): is Limine's name for the partition that holds the config, so both paths
        // lead to files at the top of the ESP.
        test::write_file("/tmp/limine.conf",
                         "timeout: 3\n\n/CachyOS\n    protocol: linux\n    kernel_path: "
                         "boot():/vmlinuz-linux\n    kernel_cmdline: root=UUID=" +
                             root_uuid +
                             " rw quiet\n    module_path: boot():/initramfs-linux.img\n");
        test::write_file("/tmp/vmlinuz-linux", boot_files::kernel_image());
        test::write_file("/tmp/initramfs-linux.img", boot_files::initramfs_image());
        ASSERT_EQ(test::sh_output("mcopy -i /tmp/esp.img /tmp/limine.conf /tmp/vmlinuz-linux "
                                  "/tmp/initramfs-linux.img :: && echo ok"),
                  "ok\n");
        test::write_file("/tmp/BOOTX64.EFI", loader);
        // The directory bears the same version as the kernel image, so the target has modules for
        // the kernel that the entry starts.
        const std::string modules = "usr/lib/modules/" + boot_files::VERSION;
        // printf uses '%s\n' again for each argument, so desc gets five lines: %NAME%, limine, an
        // empty one, %VERSION% and 8.6.0-1, the layout of pacman's local database. The chain ends
        // with cd / so that umount does not find the directory in use.
        ASSERT_EQ(test::sh_output(
                      "set -e; mkdir -p /tmp/prep && mount " + root.dev() +
                      " /tmp/prep && cd /tmp/prep && mkdir -p boot etc usr/share/limine " +
                      modules + " var/lib/pacman/local/limine-8.6.0-1 && printf 'UUID=" +
                      root_uuid + " / ext4 rw 0 1\\nUUID=" + esp_uuid +
                      " /boot vfat rw,fmask=0077,dmask=0077 0 2\\n' > etc/fstab && printf "
                      "'PRETTY_NAME=\"CachyOS\"\\n' > etc/os-release && : > " +
                      modules +
                      "/modules.dep && printf '%s\\n' %NAME% limine '' %VERSION% 8.6.0-1 > "
                      "var/lib/pacman/local/limine-8.6.0-1/desc && cp "
                      "/tmp/BOOTX64.EFI usr/share/limine/ && mkdir -p sbin bin && printf "
                      "'#!/bin/sh\\n' > sbin/init && : > bin/sh && cd / && umount /tmp/prep && "
                      "echo ok"),
                  "ok\n");
        install_later_stage_stand_ins();
        // As in the ESP test above, this has to wait until the target is prepared, and it lets the
        // worker's plain two-argument mount of /boot reach FUSE.
        test::write_stub(STUBS, "mount", FAT_THROUGH_FUSE);

        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
        test::PostCollector posts;
        std::thread worker([rq] { repair_worker(rq); });
        worker.join();
        std::vector<std::string> log = posts.log_lines();
        // The lines follow the stages: the loader is recognised, its program copied, the config
        // left alone and counted, then kernel, initramfs, root UUID and loader are checked one by
        // one. The closing sentence is the verdict that rests on those checks.
        const std::vector<std::string> want = {
            "  Boot loader: Limine (limine.conf on the ESP, the limine package, "
            "/usr/share/limine)",
            "\n[7/11] Installing Limine (the target's own files)...",
            "  Copied the target's /usr/share/limine/BOOTX64.EFI to /boot/EFI/limine/BOOTX64.EFI.",
            "  No firmware boot entry starts Limine: the fallback path EFI/BOOT/BOOTX64.EFI is "
            "used.",
            "\n[8/11] Updating Limine entries...",
            "  The target has no tool that writes its Limine entries: the config is left as it "
            "is.",
            "\n[9/11] Verifying Limine config...",
            "  /boot/limine.conf OK — 1 boot entry found.",
            "\n[10/11] Verifying the boot chain (read only)...",
            "  [OK] /boot/vmlinuz-linux is a kernel image, version " + boot_files::VERSION,
            "  [OK] /boot/initramfs-linux.img is an initramfs image",
            "  [OK] the entry \"CachyOS\" mounts root=UUID=" + root_uuid + ", the chosen root",
            "  [OK] EFI/limine/BOOTX64.EFI on the EFI partition is an EFI program",
            "  [OK] no firmware boot entry was read, but the fallback loader "
            "EFI/BOOT/BOOTX64.EFI is present",
            "\n[11/11] Final /boot contents:",
            "\nThe installed system should boot now."};
        for (std::size_t i = 0, at = 0; i < want.size(); ++i, ++at) {
            while (at < log.size() && log[at] != want[i])
                ++at;
            EXPECT_LT(at, log.size()) << "missing, or out of order: " << want[i] << "\nlog:\n"
                                      << test::shown(log);
        }
        // The search above passes over lines it was not asked for, so a reported problem between
        // two wanted lines would go unnoticed without this count.
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string &l) { return l.starts_with("  [PROBLEM]"); }),
                  0)
            << test::shown(log);
        std::vector<std::string> after =
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo")));
        EXPECT_TRUE(after.empty()) << "still mounted: " << after.front();
        // What the firmware finds on the ESP now, read back by mtools.
        for (const char *file : {"::/EFI/limine/BOOTX64.EFI", "::/EFI/BOOT/BOOTX64.EFI"})
            EXPECT_EQ(test::sh_output(std::string("mtype -i /tmp/esp.img ") + file), loader)
                << file;
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// --- every way fstab names a partition ---------------------------------------
// A GPT disk image with one ext4 partition, found by the real blkid however
// fstab spells it; udev's /dev/disk links are read as the tags they spell.

struct NameCase {
    const char *name;
    std::string source; // {UUID}, {PARTUUID}, {PART} stand for the partition's
    // False for a source that must lead to no device. The test then also expects the device buffer
    // to hold an empty string.
    bool found = true;
};

void PrintTo(const NameCase &c, std::ostream *os)
{
    *os << c.name;
}

class NamedDevice : public ::testing::TestWithParam<NameCase> {};

// A GPT image with one ext4 partition, labelled "LM Boot" (partition name
// "lm boot"), on a loop device; in a test's child, which it ends as skipped
// when no loop device is free.
struct LabelledDisk {
    // Members are destroyed in reverse order, so partitions goes before disk: partx -d removes the
    // partition devices while the loop device is still attached. Moving disk below partitions
    // would turn that round, and part is built from disk.dev() as well.
    test::Loop disk;
    std::string part;
    struct Partitions {
        std::string dev;
        ~Partitions() { test::sh_output("partx -d " + dev + " 2>/dev/null"); }
    } partitions;

    // The comma expression makes the image first and then passes its path on, so the file exists
    // when the loop device is attached. A device /dev/loop3 gives the partition /dev/loop3p1. The
    // body waits for that node up to 50 times 0.1 seconds, 5 seconds in all, before it makes the
    // file system.
    explicit LabelledDisk(const std::string &image)
        : disk((make_image(image), image)), part(disk.dev() + "p1"), partitions{disk.dev()}
    {
        if (disk.dev().empty())
            test::skip_child();
        // A loop device used before may still show its partitions; they
        // may also appear a moment after partx.
        EXPECT_EQ(test::sh_output("[ -e " + part + " ] || partx -a " + disk.dev() +
                                  " 2>&1; for i in $(seq 50); do [ -b " + part +
                                  " ] && break; sleep 0.1; done; mkfs.ext4 -q -F -L 'LM Boot' " +
                                  part + " 2>&1 && echo ok"),
                  "ok\n");
    }

    // Static because it runs while the first member is still being initialised. The partition
    // begins at sector 2048 and has 65,536 sectors, 32 MiB, so it ends at 67,584 of the image's
    // 81,920 sectors and leaves room for the backup GPT at the end.
    static void make_image(const std::string &image)
    {
        EXPECT_EQ(test::sh_output("truncate -s 40M " + image +
                                  " && printf 'label: gpt\\n"
                                  "start=2048, size=65536, name=\"lm boot\"\\n' | sfdisk -q " +
                                  image + " >/dev/null && echo ok"),
                  "ok\n");
    }
};

// Puts the real identifiers into the case's source, has it classified as a name from fstab would
// be, and checks which device the search returns.
TEST_P(NamedDevice, FoundByProbing)
{
    SKIP_UNLESS_READY(test::first_of({missing_tools(), test::need_program("blkid", "util-linux"),
                                      test::need_program("sfdisk", "fdisk"),
                                      test::need_program("partx", "util-linux")}));
    const NameCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        LabelledDisk labelled("/tmp/disk.img");
        const std::string &part = labelled.part;
        auto value = [&](const char *tag) {
            return test::trimmed(
                test::sh_output("blkid -c /dev/null -o value -s " + std::string(tag) + " " + part));
        };
        std::string uuid = value("UUID"), partuuid = value("PARTUUID");
        // An empty value would turn "UUID={UUID}" into the spelling of the empty_uuid case, so the
        // test stops here if blkid gave none.
        ASSERT_FALSE(uuid.empty());
        ASSERT_FALSE(partuuid.empty());
        std::string source = c.source;
        // The upper-case key changes only a to f, since digits and hyphens have no case. The keys
        // differ up to their closing brace, so {PART} does not match inside {PARTUUID}, and the
        // order of the pairs does not matter.
        for (const auto &[key, v] : std::vector<std::pair<std::string, std::string>>{
                 {"{UUID_UPPER}", test::sh_output("printf %s " + uuid + " | tr a-f A-F")},
                 {"{UUID}", uuid},
                 {"{PARTUUID}", partuuid},
                 {"{PART}", part}})
            for (std::size_t at; (at = source.find(key)) != std::string::npos;)
                source.replace(at, key.size(), v);

        DeviceName name;
        classify_device_name(source.c_str(), source.size(), &name);
        char device[DEVICE_PATH_SIZE];
        FsIdentity id;
        // Asserted, because the checks below read device and id, which mean something different
        // for a hit and for a miss.
        ASSERT_EQ(find_named_device(name, device, sizeof device, &id), c.found) << source;
        if (c.found) {
            // Compared as devices and not as text, because the same partition may be returned
            // under another path, for example through a link.
            EXPECT_TRUE(same_device(device, part.c_str())) << device;
            EXPECT_EQ(std::string(id.type), "ext4");
            EXPECT_EQ(std::string(id.uuid), uuid);
        } else {
            EXPECT_EQ(std::string(device), "");
        }
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// The file system's label "LM Boot" and the partition's name "lm boot" differ only in case, so
// mixing up LABEL and PARTLABEL would fail, and LABEL=lm boot must find nothing. In the link names
// a blank is written \x20, as udev does it. The links are not expected to exist: the name alone
// has to lead to the tag.
INSTANTIATE_TEST_SUITE_P(
    Spellings, NamedDevice,
    ::testing::Values(
        NameCase{"uuid", "UUID={UUID}"}, NameCase{"uuid_in_capitals", "UUID={UUID_UPPER}"},
        NameCase{"uuid_quoted", "UUID=\"{UUID}\""}, NameCase{"partuuid", "PARTUUID={PARTUUID}"},
        NameCase{"label_with_a_blank", "LABEL=LM Boot"}, NameCase{"partlabel", "PARTLABEL=lm boot"},
        NameCase{"device_path", "{PART}"},
        NameCase{"by_uuid_link_without_udev", "/dev/disk/by-uuid/{UUID}"},
        NameCase{"by_label_link_without_udev", "/dev/disk/by-label/LM\\x20Boot"},
        NameCase{"by_partlabel_link_without_udev", "/dev/disk/by-partlabel/lm\\x20boot"},
        NameCase{"by_partuuid_link_without_udev", "/dev/disk/by-partuuid/{PARTUUID}"},
        NameCase{"another_uuid", "UUID=0badc0de-0000-4000-8000-000000000000", false},
        NameCase{"label_is_exact", "LABEL=lm boot", false},
        NameCase{"a_file_is_no_device", "/etc/hostname", false},
        NameCase{"a_missing_path", "/dev/lm-no-such-disk", false},
        NameCase{"empty_uuid", "UUID=", false}),
    test::by_name);

// A label on two disks, as after cloning one: the partition on the chosen
// root's disk is the installed system's, whichever blkid lists first.
TEST(NamedDevice, ALabelOnTwoDisksIsTakenFromTheRootsDisk)
{
    SKIP_UNLESS_READY(test::first_of({missing_tools(), test::need_program("blkid", "util-linux"),
                                      test::need_program("sfdisk", "fdisk"),
                                      test::need_program("partx", "util-linux")}));
    int rc = test::in_private_mounts([&] {
        // Both images are made alike, so the file system label and the partition name are the same
        // on the two disks and cannot decide between them.
        LabelledDisk first("/tmp/first.img"), second("/tmp/second.img");
        DeviceName name;
        // 13 is the length of "LABEL=LM Boot": 6 characters for LABEL= and 7 for the label with
        // its blank.
        classify_device_name("LABEL=LM Boot", 13, &name);
        // Each disk takes its turn as the root's. Whatever order blkid lists them in, one of the
        // two rounds needs the partition listed second, so simply taking the first match would
        // fail.
        for (const LabelledDisk *home : {&first, &second}) {
            // The root stands for any partition of that disk: its own.
            char device[DEVICE_PATH_SIZE];
            FsIdentity id;
            ASSERT_TRUE(find_named_device(name, device, sizeof device, &id, home->part.c_str()));
            EXPECT_TRUE(same_device(device, home->part.c_str()))
                << device << " for a root on " << home->disk.dev();
        }
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

} // namespace
