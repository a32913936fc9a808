// The whole repair through the real worker, on a disk image whose target
// the real pacman made from packages the real makepkg built (SYSTEM=1:
// linux, libdemo, demo), broken as an update cut short leaves a system,
// repaired through the real mount, chroot, pacman and grub-install. Inside
// the target only mkinitcpio and grub-mkconfig are stand-ins: the first
// writes real cpio archives straight to their paths as the real one does,
// the second the menu grub-mkconfig would write for the disk. The verdict
// is the worker's own. Needs root, loop devices, pacman, makepkg, gnupg,
// fakeroot, busybox-static and GRUB for i386-pc.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "loadmend.h"
#include "repair/repair.h"
#include "tests/support/support.h"

namespace {

const std::string PREP = "/tmp/prep";
const std::string CHECK = "/tmp/check";
const std::string PRISTINE = "/tmp/pristine";
const std::string CACHE = "/var/cache/pacman/pkg/";

// What the packages installed, compared byte for byte afterwards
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

const std::string &worker_problem()
{
    static const std::string problem = [] {
        std::string need = test::first_of(
            {test::need_root(), test::need_loop_devices(),
             test::need_program("pacman", "pacman-package-manager"),
             test::need_program("makepkg", "makepkg"),
             test::need_program("repo-add", "pacman-package-manager"),
             test::need_program("gpg", "gnupg"), test::need_program("busybox", "busybox-static"),
             test::need_program("fakeroot", "fakeroot"),
             test::need_program("bsdtar", "libarchive-tools"),
             test::need_program("unshare", "util-linux"), test::need_program("partx", "util-linux"),
             test::need_program("sfdisk", "fdisk"), test::need_program("mkfs.ext4", "e2fsprogs"),
             test::need_program("grub-install", "grub2-common"),
             test::need_file("/usr/lib/grub/i386-pc/boot.img", "grub-pc-bin")});
        if (!need.empty())
            return need;
        int status = -1;
        std::string out = test::sh_output(std::string("SYSTEM=1 '") + LOADMEND_SOURCE_DIR +
                                              "/tests/repair/pacman/make-packages.sh' '" +
                                              system_packages() + "' 2>&1",
                                          &status);
        return status == 0 ? std::string() : "make-packages.sh failed: " + out;
    }();
    return problem;
}

void sh(const std::string &command)
{
    int status = -1;
    std::string out = test::sh_output(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
}

std::string stamp(long long offset)
{
    time_t t = time(nullptr) + offset;
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+0000", &tm);
    return text;
}

// What the power cut left of an upgrade of linux, libdemo and demo: the
// lock, a log without "transaction completed", the kernel image and the
// library empty, the program cut to half, and the images gone.
void upgrade_cut_short()
{
    test::write_file(PREP + "/var/lib/pacman/db.lck", "");
    std::string s = "[" + stamp(-60) + "]";
    std::string log = s + " [PACMAN] Running 'pacman -Syu'\n" + s +
                      " [PACMAN] starting full system upgrade\n" + s +
                      " [ALPM] transaction started\n" + s +
                      " [ALPM] upgraded linux (6.7.1.arch1-1 -> 6.7.2.arch1-1)\n" + s +
                      " [ALPM] upgraded libdemo (1.0-1 -> 1.1-1)\n" + s +
                      " [ALPM] upgraded demo (1.0-1 -> 1.1-1)\n";
    const std::string path = PREP + "/var/log/pacman.log";
    test::write_file(path, test::read_file(path) + log);
    sh(": >'" + PREP + "/usr/lib/modules/6.7.2-arch1-1/vmlinuz'");
    sh(": >'" + PREP + "/usr/lib/libdemo.so.1'");
    sh("truncate -s 12544 '" + PREP + "/usr/bin/demo'");
    sh("rm -f '" + PREP + "/boot/vmlinuz-linux' '" + PREP + "'/boot/initramfs-*.img");
}

// The menu grub-mkconfig would write: the fallback entry only while its
// image is there, as its 10_linux does.
std::string grub_mkconfig(const std::string &boot_uuid, const std::string &root_uuid,
                          const std::string &prefix)
{
    auto entry = [&](const std::string &title, const std::string &image) {
        return "menuentry '" + title + "' --class arch --class gnu-linux {\n" +
               "\tsearch --no-floppy --fs-uuid --set=root " + boot_uuid + "\n" + "\tlinux\t" +
               prefix + "/vmlinuz-linux root=UUID=" + root_uuid + " rw\n" + "\tinitrd\t" + prefix +
               "/" + image + "\n}\n";
    };
    return "#!/bin/sh\n"
           "[ \"$1\" = -o ] && [ \"$GRUB_DISABLE_OS_PROBER\" = true ] || exit 2\n"
           "{\n"
           "cat <<'EOF'\n" +
           entry("Arch Linux", "initramfs-linux.img") +
           "EOF\n"
           "if [ -f /boot/initramfs-linux-fallback.img ]; then cat <<'EOF'\n" +
           entry("Arch Linux (fallback initramfs)", "initramfs-linux-fallback.img") +
           "EOF\n"
           "fi\n"
           "} >\"$2\"\n";
}

std::string uuid_of(const std::string &dev)
{
    return test::trimmed(test::sh_output("blkid -c /dev/null -o value -s UUID " + dev));
}

struct WorkerCase {
    const char *name;
    std::function<void()> damage; // on the target mounted at PREP
    // In this order among the log's lines; one ending in '*' stands for
    // any line beginning with the rest.
    std::vector<std::string> expected;
    std::string verdict;
    std::vector<std::string> whole = KEPT; // as the packages made them afterwards
    std::vector<std::string> absent = {};  // pieces no line may hold
    bool small_boot = false;               // a /boot of 32 MiB with GRUB, images of 12000 KiB
    std::function<void(const std::vector<std::string> &log)> check = nullptr; // at CHECK
};

void PrintTo(const WorkerCase &c, std::ostream *os)
{
    *os << c.name;
}

void expect_in_order(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    std::size_t at = 0;
    for (const std::string &line : got) {
        if (at == want.size())
            break;
        const std::string &w = want[at];
        bool prefix = !w.empty() && w.back() == '*';
        if (prefix ? line.starts_with(w.substr(0, w.size() - 1)) : line == w)
            ++at;
    }
    EXPECT_EQ(at, want.size()) << "missing from here on: " << (at < want.size() ? want[at] : "")
                               << "\nlog was:\n"
                               << test::shown(got);
}

// A disk image with its partitions visible (the kernel here parses no
// partition tables), taken away again on every path.
struct Disk {
    test::Loop loop;
    explicit Disk(const std::string &image) : loop(image)
    {
        if (!loop.dev().empty())
            test::sh_output("partx -a " + loop.dev() +
                            " 2>/dev/null; for i in $(seq 50); do [ "
                            "-b " +
                            loop.dev() + "p1 ] && break; sleep 0.1; done");
    }
    ~Disk()
    {
        if (!loop.dev().empty())
            test::sh_output("partx -d " + loop.dev() + " 2>/dev/null");
    }
    std::string part(int n) const { return loop.dev() + "p" + std::to_string(n); }
};

// The installed system on the disk: make-target.sh's, with what a repair
// run whole needs of the target besides: tools its scripts use, an init,
// the stand-ins, a preset, fstab, the loader's settings and first images.
void make_system(const Disk &d, bool small_boot)
{
    sh("mkfs.ext4 -q -F " + d.part(1));
    if (small_boot)
        sh("mkfs.ext4 -q -F -O ^has_journal -m 0 " + d.part(2));
    test::mkdirs(PREP);
    sh("mount " + d.part(1) + " " + PREP);
    if (small_boot) {
        test::mkdirs(PREP + "/boot");
        sh("mount " + d.part(2) + " " + PREP + "/boot");
    }
    test::mkdirs(PREP + "/var/log");
    sh(std::string("'") + LOADMEND_SOURCE_DIR + "/tests/repair/pacman/make-target.sh' " + PREP +
       " '" + system_packages() + "' linux libdemo demo");
    for (const char *tool : {"head", "tail", "tr", "basename", "dirname", "df", "wc", "rmdir",
                             "sync", "init", "yes", "mktemp"})
        sh("ln -sfn busybox " + PREP + "/usr/bin/" + tool);
    sh(std::string("install -m 0755 '") + LOADMEND_SOURCE_DIR +
       "/tests/repair/pacman/mkinitcpio' " + PREP + "/usr/bin/mkinitcpio");
    test::write_file(PREP + "/etc/mkinitcpio.conf", "HOOKS=(base)\n");
    test::write_file(PREP + "/etc/mkinitcpio.d/linux.preset",
                     "ALL_config=\"/etc/mkinitcpio.conf\"\nALL_kver=\"/boot/vmlinuz-linux\"\n\n"
                     "PRESETS=('default' 'fallback')\n\n"
                     "default_image=\"/boot/initramfs-linux.img\"\n\n"
                     "fallback_image=\"/boot/initramfs-linux-fallback.img\"\n"
                     "fallback_options=\"-S autodetect\"\n");
    test::write_file(PREP + "/etc/default/grub", "GRUB_DEFAULT=0\nGRUB_TIMEOUT=0\n");
    std::string root_uuid = uuid_of(d.part(1));
    std::string boot_uuid = small_boot ? uuid_of(d.part(2)) : root_uuid;
    test::write_file(PREP + "/usr/bin/grub-mkconfig",
                     grub_mkconfig(boot_uuid, root_uuid, small_boot ? "" : "/boot"), 0755);
    test::write_file(
        PREP + "/etc/fstab",
        "UUID=" + root_uuid + " / ext4 rw,relatime 0 1\n" +
            (small_boot ? "UUID=" + boot_uuid + " /boot ext4 rw,relatime 0 2\n" : std::string()));
    sh("chroot " + PREP + " /usr/bin/mkinitcpio -p linux");
    // A small /boot holds the loader's files too, as the installer left them.
    if (small_boot)
        sh("grub-install --target=i386-pc --boot-directory=" + PREP + "/boot " + d.loop.dev());
    for (const std::string &f : KEPT)
        test::write_file(PRISTINE + f, test::read_file(PREP + f));
}

class RealWorker : public ::testing::TestWithParam<WorkerCase> {};

TEST_P(RealWorker, RepairsWhatTheCutUpgradeLeftAndSaysIfItBoots)
{
    SKIP_UNLESS_READY(worker_problem());
    const WorkerCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        sh("truncate -s 200M /tmp/disk.img");
        sh(std::string("printf 'label: dos\\nstart=2048, size=") +
           (c.small_boot ? "327680" : "385024") + ", type=83, bootable\\n" +
           (c.small_boot ? "start=329728, size=65536, type=83\\n" : "") +
           "' | sfdisk -q /tmp/disk.img");
        Disk d("/tmp/disk.img");
        if (d.loop.dev().empty())
            test::skip_child();
        // grub-install asks udevadm for each device's sysfs path; no udev
        // runs here, and the answer is plain sysfs.
        test::stand_ins_first();
        test::write_stub(test::STAND_INS, "udevadm",
                         "for last; do :; done\n"
                         "p=$(readlink -f \"/sys/class/block/${last##*/}\") || exit 1\n"
                         "[ -e \"$p\" ] || exit 1\necho \"${p#/sys}\"\n");
        make_system(d, c.small_boot);
        if (::testing::Test::HasFailure())
            return;
        c.damage();
        if (c.small_boot)
            test::write_file(PREP + "/etc/stand-in-image-kib", "12000");
        if (c.small_boot)
            sh("umount " + PREP + "/boot");
        sh("umount " + PREP);

        test::PostCollector posts;
        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        format_text(rq->root, sizeof rq->root, "%s", d.part(1).c_str());
        if (c.small_boot) {
            format_text(rq->boot, sizeof rq->boot, "%s", d.part(2).c_str());
            rq->has_boot = 1;
        }
        std::thread worker([rq] { repair_worker(rq); });
        worker.join();
        std::vector<std::string> log = posts.log_lines();
        std::vector<std::string> want = c.expected;
        want.push_back(c.verdict);
        expect_in_order(log, want);
        for (const std::string &piece : c.absent)
            for (const std::string &line : log)
                EXPECT_EQ(line.find(piece), std::string::npos) << line;

        test::mkdirs(CHECK);
        sh("mount -o ro " + d.part(1) + " " + CHECK);
        if (c.small_boot)
            sh("mount -o ro " + d.part(2) + " " + CHECK + "/boot");
        for (const std::string &f : c.whole)
            EXPECT_TRUE(test::read_file(CHECK + f) == test::read_file(PRISTINE + f))
                << f << " is not as the package made it";
        EXPECT_FALSE(test::exists(CHECK + "/var/lib/pacman/db.lck"));
        EXPECT_FALSE(test::exists(CHECK + "/tmp/lm_pacman.conf"));
        EXPECT_FALSE(test::exists(CHECK + "/boot/.loadmend-new"));
        EXPECT_FALSE(test::exists(CHECK + "/tmp/lm_mkinit.d"));
        if (c.check)
            c.check(log);
        test::sh_output("umount -R " + CHECK);
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

const std::string MR = MOUNT_ROOT;
const std::string DAMAGED_DEMO = "[DAMAGED] demo 1.1-1: 1 file empty or cut short (/usr/bin/demo)";
const std::string DAMAGED_LIBDEMO =
    "[DAMAGED] libdemo 1.1-1: 1 file empty or cut short (/usr/lib/libdemo.so.1)";
const std::string DAMAGED_LINUX = "[DAMAGED] linux 6.7.2.arch1-1: 1 file empty or cut short "
                                  "(/usr/lib/modules/6.7.2-arch1-1/vmlinuz)";
const std::string SHOULD_BOOT = "\nThe installed system should boot now.";
const std::vector<std::string> INIT_RUNS = {
    "  [OK] /sbin/init (/usr/bin/busybox) is a static program",
    "  [OK] /bin/sh runs in the chroot"};

// Both images are there, whole, and the menu names them.
void images_built(const std::vector<std::string> &)
{
    for (const char *image : {"initramfs-linux.img", "initramfs-linux-fallback.img"})
        EXPECT_EQ(test::read_file(CHECK + "/boot/" + image).substr(0, 6), "070701") << image;
    EXPECT_NE(test::read_file(CHECK + "/boot/grub/grub.cfg").find("fallback initramfs"),
              std::string::npos);
}

std::vector<std::string> without(std::vector<std::string> files,
                                 const std::vector<std::string> &gone)
{
    std::erase_if(files, [&](const std::string &f) {
        return std::find(gone.begin(), gone.end(), f) != gone.end();
    });
    return files;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RealWorker,
    ::testing::Values(
        WorkerCase{
            .name = "cut_short_upgrade_restored_byte_for_byte",
            .damage = upgrade_cut_short,
            .expected = test::lines(
                {{"\n[5/11] Checking /boot — reinstalling missing kernels from target "
                  "pacman cache...",
                  "  Removed a stale pacman lock left by an interrupted update: "
                  "/var/lib/pacman/db.lck",
                  "  pacman's last transaction was cut short (started *", DAMAGED_DEMO,
                  DAMAGED_LIBDEMO, DAMAGED_LINUX, "Checked 4 packages (11 files): 3 damaged.",
                  "$ pacman --sysroot " + MR + " -Syu --noconfirm 2>&1",
                  "  Every damaged package is whole again.",
                  "    [OK] linux: kernel vmlinuz-linux present",
                  "\n[6/11] Rebuilding initramfs (per-preset, skipping missing "
                  "kernels)...",
                  "      Running: mkinitcpio -p linux",
                  "      Running: mkinitcpio -p linux (fallback)",
                  "\n[10/11] Verifying the boot chain (read only)..."},
                 INIT_RUNS,
                 {"  [OK] every package the update left damaged is whole again: demo, "
                  "libdemo, linux"}}),
            .verdict = SHOULD_BOOT,
            .check = images_built},

        // Nothing has the library's package: the system is not called
        // bootable, and the verdict names the package.
        WorkerCase{.name = "library_in_neither_cache_nor_repository",
                   .damage =
                       [] {
                           upgrade_cut_short();
                           sh("rm -rf '" + PREP + "/repo' '" + PREP + CACHE + "'libdemo-[0-9]*");
                       },
                   .expected = {DAMAGED_LIBDEMO, "Checked 4 packages (11 files): 3 damaged.",
                                "  [WARNING] The target's repositories could not be reached: the "
                                "upgrade stays unfinished.",
                                DAMAGED_LIBDEMO, "  [WARNING] 1 package is still damaged.",
                                "  [PROBLEM] libdemo is still damaged (1 file): see the [DAMAGED] "
                                "lines above"},
                   .verdict = "\nThe installed system will probably NOT boot: libdemo is still "
                              "damaged (1 file). See the [PROBLEM] lines above.",
                   .whole = without(KEPT, {"/usr/lib/libdemo.so.1"}),
                   .absent = {"should boot"}},

        // The user's own configuration is no damage, and stays theirs.
        WorkerCase{.name = "edited_backup_file_is_not_damage",
                   .damage =
                       [] {
                           test::write_file(PREP + "/etc/demo.conf",
                                            "greeting = edited by the user, much longer\n");
                       },
                   .expected = {"Checked 4 packages (11 files): none damaged."},
                   .verdict = SHOULD_BOOT,
                   .whole = without(KEPT, {"/etc/demo.conf"}),
                   .absent = {"[DAMAGED]", "$ pacman --sysroot " + MR + " -U",
                              "Checking the reinstalled", "whole again"},
                   .check =
                       [](const std::vector<std::string> &) {
                           EXPECT_EQ(test::read_file(CHECK + "/etc/demo.conf"),
                                     "greeting = edited by the user, much longer\n");
                       }},

        // A /boot of 32 MiB that GRUB's files share: the main image fits,
        // the fallback beside it would not, and nothing cut short is left.
        WorkerCase{.name = "full_boot_builds_the_main_image_and_skips_the_fallback",
                   .damage = [] { sh("rm -f '" + PREP + "'/boot/initramfs-*.img"); },
                   .expected = {"      Running: mkinitcpio -p linux", "      exit code: 0",
                                "  >>> Preset: linux, fallback image",
                                "      [WARNING] Not building the fallback image "
                                "/boot/initramfs-linux-fallback.img: /boot (*",
                                "  === mkinitcpio done: 1 built, 0 failed, 0 skipped ==="},
                   .verdict = SHOULD_BOOT,
                   .absent = {"had errors", "is full"},
                   .small_boot = true,
                   .check =
                       [](const std::vector<std::string> &) {
                           std::string image = test::read_file(CHECK + "/boot/initramfs-linux.img");
                           EXPECT_GT(image.size(), 12000u << 10);
                           EXPECT_EQ(image.substr(0, 6), "070701");
                           EXPECT_FALSE(test::exists(CHECK + "/boot/initramfs-linux-fallback.img"));
                       }}),
    test::by_name);

} // namespace
