// The worker on real disks: ext4 images on loop devices, mounted and
// unmounted by the real mount and umount inside a private mount namespace.
// Only what the later stages run (package manager, chroot, GRUB, lsblk) is a
// stand-in. Afterwards nothing may be left mounted below MOUNT_ROOT.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "repair/repair.h"
#include "tests/support/support.h"

namespace {

const std::string MR = MOUNT_ROOT;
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
    int status = 0;
    test::sh_output("truncate -s 64M " + image, &status);
    if (status != 0)
        return "";
    if (fs.empty())
        return image;
    test::sh_output("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1", &status);
    if (status != 0)
        return "";
    test::sh_output("mkdir -p /tmp/fill && mount " + image +
                        " /tmp/fill || exit 1; touch /tmp/fill/" + marker +
                        "; s=$?; umount /tmp/fill || exit 1; exit $s",
                    &status);
    return status == 0 ? image : "";
}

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

std::vector<std::string> below_mount_root(const std::vector<std::string> &points)
{
    std::vector<std::string> out;
    for (const std::string &p : points)
        if (p == MR || p.rfind(MR + "/", 0) == 0)
            out.push_back(p);
    return out;
}

void install_later_stage_stand_ins()
{
    test::stand_ins_first();
    // The first chroot (the initramfs stage) sees what stages 1 to 5 mounted.
    test::write_stub(STUBS, "chroot",
                     "[ -f " + STUBS + "/during ] || cat /proc/self/mountinfo > " + STUBS +
                         "/during\necho \"stand-in chroot $*\"\nexit 0\n");
    test::write_harmless_stubs(
        STUBS, {"grub-install", "grub-mkconfig", "mkinitcpio", "pacman", "bsdtar", "udevadm"});
    test::write_stub(STUBS, "lsblk", "exit 0\n");
}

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

struct DiskCase {
    const char *name;
    bool root_formatted = true;
    bool boot_formatted = true;
    std::string fatal = {};     // the line that ends the repair early, or empty
    bool root_left = false;     // MOUNT_ROOT still there (root failure path only)
    bool log_blocked = false;   // a file where the target keeps the repair's record
    bool log_immutable = false; // its directory refuses new files, even root's
};

const std::string SAVED = "  Log saved in the installed system: ";

void PrintTo(const DiskCase &c, std::ostream *os)
{
    *os << c.name;
}

class WorkerOnDisks : public ::testing::TestWithParam<DiskCase> {};

TEST_P(WorkerOnDisks, NothingStaysMounted)
{
    SKIP_UNLESS_READY(missing_tools());
    const DiskCase &c = GetParam();

    int rc = test::in_private_mounts([&] {
        test::Loop root(made_image("/tmp/root.img", c.root_formatted ? "ext4" : "", "marker-root"));
        test::Loop boot(made_image("/tmp/boot.img", c.boot_formatted ? "ext4" : "", "marker-boot"));
        if (root.dev().empty() || boot.dev().empty()) {
            // Nothing was attached, so leaving at once leaves nothing behind.
            if (root.dev().empty() && boot.dev().empty())
                test::skip_child();
            ADD_FAILURE() << "only one loop device could be attached";
            return;
        }
        if (c.root_formatted) {
            std::string blocking =
                c.log_blocked ? "mkdir -p /tmp/prep/var/log && touch /tmp/prep/var/log/loadmend && "
                : c.log_immutable ? "mkdir -p /tmp/prep/var/log/loadmend && chattr +i "
                                    "/tmp/prep/var/log/loadmend && "
                                  : "";
            ASSERT_EQ(test::sh_output("mkdir -p /tmp/prep && mount " + root.dev() +
                                      " /tmp/prep && mkdir -p /tmp/prep/etc && printf "
                                      "'NAME=Tessa\\nPRETTY_NAME=\"Tessa Linux\"\\n' "
                                      ">/tmp/prep/etc/os-release && " +
                                      blocking + "umount /tmp/prep && echo ok"),
                      "ok\n");
        }
        install_later_stage_stand_ins();

        test::PostCollector posts;
        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
        format_text(rq->boot, sizeof rq->boot, "%s", boot.dev().c_str());
        rq->has_boot = 1;
        std::thread worker([rq] { repair_worker(rq); });
        worker.join();

        std::vector<std::string> log = posts.log_lines();
        const std::string shown = test::shown(log);

        std::vector<std::string> after =
            below_mount_root(mount_points(test::read_file("/proc/self/mountinfo")));
        EXPECT_TRUE(after.empty()) << "still mounted: " << after.front();
        EXPECT_EQ(test::exists(MR), c.root_left);
        EXPECT_EQ(log.back(), "══════════════════════════════════════\n");

        // The header names the chosen partitions as blkid sees them, and the
        // installed system once its root is mounted.
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &l) {
            return l.starts_with("  Root partition: " + root.dev() + " (") &&
                   (c.root_formatted ? l.find("ext4, UUID ") : l.find("no file system found")) !=
                       std::string::npos;
        })) << shown;
        if (!c.root_left) {
            EXPECT_EQ(std::count(log.begin(), log.end(), "  Installed system: Tessa Linux"), 1)
                << shown;
        }

        // Once the root was mounted, the record is in the target: the log as
        // posted, up to the line that names it.
        if (!c.root_left) {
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
                EXPECT_NE(text.find(": Operation not permitted\n"), std::string::npos) << shown;
                // The repair still ran to its end.
                EXPECT_TRUE(has_line_after(
                    log, "\n[11/11] Final /boot contents:", "\n Cleaning up mounts..."))
                    << shown;
            } else {
                ASSERT_NE(at, std::string::npos) << shown;
                std::size_t end = text.find('\n', at + 1);
                std::string name = text.substr(at + 1 + SAVED.size(), end - at - 1 - SAVED.size());
                ASSERT_EQ(test::sh_output("mkdir -p /tmp/check && mount -o ro " + root.dev() +
                                          " /tmp/check && echo ok"),
                          "ok\n");
                EXPECT_EQ(test::read_file("/tmp/check" + name), text.substr(0, end + 1));
                struct stat st;
                EXPECT_TRUE(stat(("/tmp/check" + name).c_str(), &st) == 0 &&
                            (st.st_mode & 07777) == 0600)
                    << name;
                test::sh_output("umount /tmp/check");
            }
        }

        if (!c.fatal.empty()) {
            EXPECT_TRUE(has_line_after(log, c.fatal, "\n Cleaning up mounts...")) << shown;
            EXPECT_FALSE(test::exists(STUBS + "/during")) << "a later stage ran";
            return;
        }
        EXPECT_TRUE(has_line_after(log, "  Contents of mounted root:", "  marker-root")) << shown;
        EXPECT_TRUE(has_line_after(log, "  Contents of /boot:", "  marker-boot")) << shown;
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
        std::set<std::string> during(during_list.begin(), during_list.end());
        for (const char *sub : {"", "/boot", "/proc", "/sys", "/dev", "/run"})
            EXPECT_EQ(during.count(MR + sub), 1u) << MR + sub << " was not mounted";
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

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

} // namespace
