// Check and the repair's backups on the disk images of the boot proofs,
// attached to loop devices. Check: the real check worker reads the broken
// images through the real mount, blkid and lsblk, logs the plan the repair
// would carry out, and leaves every byte of every image as it was, nothing
// mounted and no loop device of its own behind; the ext4 roots are left
// with orphan inodes and a journal to replay, which a read-only mount of
// the partition itself would write. Backups: a real repair keeps the menu
// it replaces and another system's fallback loader, byte for byte.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loadmend.h"
#include "repair/check.h"
#include "repair/repair.h"
#include "tests/support/support.h"

namespace {

const std::string SYSTEM_DIR = LOADMEND_SOURCE_DIR "/tests/system";
// Built from SYSTEM_DIR, so it must stay below it: globals of one source file are initialised in
// the order they are written.
const std::string IMAGE_SCRIPT = SYSTEM_DIR + "/image.sh";

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string sh_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string sha256_of(const std::string &file)
{
    return test::trimmed(test::sh_output("sha256sum " + sh_quote(file) + " | cut -d' ' -f1"));
}

// The image on a loop device with its partitions made by partx.
class LoopDisk {
  public:
    // Does not throw when the attach fails; it leaves disk_ empty, so a caller has to ask ok()
    // before using the names.
    explicit LoopDisk(const std::string &image)
    {
        int status = 0;
        std::string out =
            test::trimmed(test::sh_output("losetup -f --show " + sh_quote(image), &status));
        // The search from position 0 only accepts output that begins with /dev/.
        if (status != 0 || out.rfind("/dev/", 0) != 0)
            return;
        disk_ = out;
        // Entries for partitions the kernel already made are dropped first, since partx -a fails
        // on those that exist.
        test::sh_output("partx -d " + disk_ + " >/dev/null 2>&1; partx -a " + disk_ +
                        " 2>/dev/null");
        // The device nodes can appear a little after partx returns. The wait ends with the first
        // partition's node, or after 50 rounds of 100 ms, about 5 seconds.
        for (int i = 0; i < 50 && !test::exists(part(1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Undoes the constructor in reverse: first the daemons let go of the partitions, then the
    // partitions go, then the loop device. It also runs when a failed ASSERT returns from the test
    // early.
    ~LoopDisk()
    {
        if (disk_.empty())
            return;
        // A FUSE daemon of an ESP may still be letting go of its partition.
        test::sh_output("for i in $(seq 1 100); do pgrep -f 'fusefat .*" + disk_ +
                        "p' >/dev/null || break; sleep 0.1; done");
        test::sh_output("partx -d " + disk_ + " >/dev/null 2>&1");
        int status = 0;
        // The detach is tried up to 20 times, 250 ms apart, because the device can still be in use
        // for a moment.
        for (int i = 0; i < 20; ++i) {
            test::sh_output("losetup -d " + disk_ + " 2>/dev/null", &status);
            if (status == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // One object owns one loop device; a copy would detach the same device a second time.
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;
    bool ok() const { return !disk_.empty() && test::exists(part(1)); }
    const std::string &disk() const { return disk_; }
    std::string part(int n) const { return disk_ + "p" + std::to_string(n); }

  private:
    // Empty means nothing was attached, and then the destructor has nothing to undo.
    std::string disk_;
};

// No vfat in this kernel: mount(8) starts fusefat through a mount.vfat laid
// over /usr/sbin in this process's namespace only, as the boot proofs do.
bool vfat_through_fuse()
{
    test::mkdirs("/tmp/check-sbin");
    // Of the mount options only ro is looked for. The commas put around the list make it match as
    // a whole option, so errors=remount-ro does not count. The device in fsname stands on the
    // daemon's command line, where the pgrep loops that wait for fusefat to exit find it.
    test::write_file("/tmp/check-sbin/mount.vfat", R"(#!/bin/sh
dev=$1 dir=$2 mode=rw+
shift 2
while [ $# -gt 0 ]; do
    case "$1" in
    -o) case ",$2," in *,ro,*) mode=ro ;; esac; shift ;;
    esac
    shift
done
exec fusefat -o "$mode,fsname=$dev,subtype=vfat" "$dev" "$dir"
)",
                     0755);
    // The left lower directory wins, so mount.vfat shows up among the usual programs. Call this
    // only inside in_private_mounts, or the overlay would cover /usr/sbin for the whole machine.
    // On false, errno is still that of mount, which callers print.
    return mount("overlay", "/usr/sbin", "overlay", 0, "lowerdir=/tmp/check-sbin:/usr/sbin") == 0;
}

// Runs one step of image.sh, such as "install root /dev/loop0", with the udevadm from the target
// directory found through PATH. Callers go on only when the result is 0.
int image_phase(const std::string &args, const std::string &log)
{
    return test::in_private_mounts([&] {
        test::mkdirs("/tmp/e2e-bin");
        test::write_file("/tmp/e2e-bin/udevadm", test::read_file(SYSTEM_DIR + "/target/udevadm"),
                         0755);
        test::PathPrefix path("/tmp/e2e-bin");
        // args goes in unquoted so that the shell splits it into step, layout and device; only the
        // log path is quoted.
        int rc = std::system((IMAGE_SCRIPT + " " + args + " >" + sh_quote(log) + " 2>&1").c_str());
        if (rc != 0)
            ADD_FAILURE() << "image.sh " << args << " failed:\n" << test::read_file(log);
    });
}

// Loop devices whose backing file is one of disk's partitions: the check's own.
std::string loops_over(const std::string &disk)
{
    std::string out;
    std::string all = test::sh_output("losetup -l -n -O NAME,BACK-FILE 2>/dev/null");
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        // When the last line has no newline, end is npos and the count is larger than what
        // remains, so substr takes the rest of the text.
        std::string line = all.substr(pos, end - pos);
        // The p after the name keeps devices apart: /dev/loop1p is not found in /dev/loop10p1. The
        // image's own loop device is not listed either, as its backing file is the image and not a
        // partition.
        if (line.find(disk + "p") != std::string::npos)
            out += line + "\n";
        pos = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
}

// One broken image and what the check must say of it. The table below names the fields in its
// initialisers, and C++ wants those in the order they are declared here.
struct Case {
    const char *name;
    const char *disk = nullptr; // image.sh's layout; the name when null
    // Partition numbers on the disk. A 0 for boot or efi leaves that partition out of the request,
    // so the check is told of the root alone.
    int root = 1, boot = 0, efi = 0;
    // Decides which tools are required and whether vfat is mounted through FUSE; it adds nothing
    // to the request.
    bool uefi = false;
    bool unclean = true;             // ext4 root with orphans and a journal to replay
    std::vector<std::string> plan{}; // "%DISK%" stands for the loop device, "%PKG%" the package
};

// GoogleTest finds this by its name and argument type and shows the case's name in messages, where
// it would otherwise print the struct's bytes.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// Fills the placeholders of a plan line, %VER% being cut out of the package's file name. The name
// must have no dash before the version: the first dash is taken as its start and the last one as
// the start of the architecture.
std::string filled(std::string line, const std::string &disk, const std::string &package)
{
    // linux-6.1.0.59-1-x86_64.pkg.tar.zst: version 6.1.0.59-1
    std::string version = package.substr(0, package.find(".pkg.tar"));
    version = version.substr(version.find('-') + 1);
    version = version.substr(0, version.rfind('-'));
    for (auto [key, value] : {std::pair<std::string, std::string>{"%DISK%", disk},
                              std::pair<std::string, std::string>{"%PKG%", package},
                              std::pair<std::string, std::string>{"%VER%", version}}) {
        std::size_t at;
        // Replaces every occurrence by searching from the start again, so a value must not contain
        // its own key or the loop would not end.
        while ((at = line.find(key)) != std::string::npos)
            line.replace(at, key.size(), value);
    }
    return line;
}

class CheckImage : public ::testing::TestWithParam<Case> {};

// The image is built, installed to and broken, then hashed before and after the check. The check
// runs in a private mount namespace, and its log is compared with the case's plan once the loop
// device is gone.
TEST_P(CheckImage, PlansTheRepairAndLeavesEveryByte)
{
    const Case &c = GetParam();
    std::string layout = c.disk ? c.disk : c.name;
    SKIP_UNLESS_READY(test::first_of(
        {test::need_root(), test::need_loop_devices(), test::need_program("partx", "util-linux"),
         test::need_program("sfdisk", "fdisk"), test::need_program("mke2fs", "e2fsprogs"),
         test::need_program("debugfs", "e2fsprogs"),
         test::need_program("grub-install", "grub2-common"), test::need_program("dpkg-deb", "dpkg"),
         test::need_program("bsdtar", "libarchive-tools"),
         test::need_file("/usr/lib/grub/i386-pc/boot.img", "grub-pc-bin")}));
    if (layout.find("btrfs") != std::string::npos)
        SKIP_UNLESS_READY(test::first_of(
            {test::need_program("mkfs.btrfs", "btrfs-progs"), test::need_filesystem("btrfs")}));
    if (c.uefi)
        SKIP_UNLESS_READY(test::first_of(
            {test::need_program("mkfs.vfat", "dosfstools"), test::need_program("mcopy", "mtools"),
             test::need_program("fusefat", "fusefat"), test::need_file("/dev/fuse", "fuse3"),
             test::need_filesystem("overlay"),
             test::need_file("/usr/lib/grub/x86_64-efi/modinfo.sh", "grub-efi-amd64-bin")}));

    // Named after the case and not the layout, so two cases on the same layout would not share a
    // directory.
    std::string work = std::string(LOADMEND_BINARY_DIR) + "/tests/system/check-" + c.name;
    std::string image = work + "/disk.img";
    // A run that was cut short can leave loop devices on this image. They are detached before the
    // directory is removed, as a deleted file stays in use while a device holds it.
    test::sh_output("for d in $(losetup -n -O NAME -j " + sh_quote(image) +
                    "); do partx -d \"$d\"; losetup -d \"$d\"; done >/dev/null 2>&1");
    // Staying on one file system keeps rm out of anything still mounted below the directory.
    test::sh_output("rm -rf --one-file-system " + sh_quote(work));
    test::mkdirs(work);
    int status = 0;
    test::sh_output(IMAGE_SCRIPT + " build " + layout + " " + sh_quote(work) + " >" +
                        sh_quote(work + "/build.log") + " 2>&1",
                    &status);
    // The script's exit status 77 means that it could not get its packages, which skips the test;
    // other non-zero statuses fail it.
    if (status == 77)
        GTEST_SKIP() << "no Debian packages for the test image";
    ASSERT_EQ(status, 0) << test::read_file(work + "/build.log");
    std::string package = test::trimmed(test::read_file(work + "/kernel-package"));

    // Declared outside the block because they are judged after LoopDisk has detached the image.
    std::string log, disk, loops;
    {
        LoopDisk d(image);
        ASSERT_TRUE(d.ok()) << "cannot attach " << image;
        disk = d.disk();
        ASSERT_EQ(image_phase("install " + layout + " " + d.disk(), work + "/install.log"), 0);
        ASSERT_EQ(image_phase("break " + layout + " " + d.disk(), work + "/break.log"), 0);
        if (c.unclean) {
            std::string root = d.part(c.root);
            // Writes inode 12 into the superblock as the head of the orphan list, which the kernel
            // would clean up at a mount.
            test::sh_output("debugfs -w -R 'ssv last_orphan 12' " + root + " >/dev/null 2>&1");
            // Marks the journal as not yet replayed. ext4 replays such a journal even for a
            // read-only mount, as long as the device can be written.
            test::sh_output("debugfs -w -R 'feature needs_recovery' " + root + " >/dev/null 2>&1");
        }
        // Writes made through the loop device must reach the image file before it is hashed;
        // arriving later, they would look like changes made by the check.
        test::sh_output("sync");
        std::string before = sha256_of(image);

        // The log comes back from the child through this file. It lies in the work directory
        // because the child has a /tmp of its own.
        std::string out = work + "/check.log";
        int child = test::in_private_mounts([&] {
            if (c.uefi) {
                ASSERT_TRUE(vfat_through_fuse()) << std::strerror(errno);
            }
            std::string text;
            {
                test::PostCollector posts;
                // Zeroed memory leaves has_boot and has_efi at 0 and the paths empty, so only what
                // is set below is part of the request. The test does not touch the request again
                // after handing it to the worker.
                auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
                format_text(rq->root, sizeof rq->root, "%s", d.part(c.root).c_str());
                if (c.boot > 0) {
                    format_text(rq->boot, sizeof rq->boot, "%s", d.part(c.boot).c_str());
                    rq->has_boot = 1;
                }
                if (c.efi > 0) {
                    format_text(rq->efi, sizeof rq->efi, "%s", d.part(c.efi).c_str());
                    rq->has_efi = 1;
                }
                // Called directly and not on a new thread, so the mounts it makes belong to this
                // thread's namespace and its messages are in before the text is taken.
                check_worker(rq);
                text = posts.log_text();
            }
            // This thread's namespace is the check's.
            std::string left = test::read_file("/proc/thread-self/mountinfo");
            EXPECT_EQ(left.find(MOUNT_ROOT), std::string::npos) << left;
            // Matches a partition mounted directly and also an ESP mounted through fusefat, whose
            // fsname is the partition's device.
            EXPECT_EQ(left.find(d.disk() + "p"), std::string::npos) << left;
            EXPECT_EQ(left.find("loadmend-root-"), std::string::npos) << left;
            test::write_file(out, text);
        });
        EXPECT_EQ(child, 0);
        log = test::exists(out) ? test::read_file(out) : "";
        // Loop devices can take a moment to vanish after their last user, so the check gets up to
        // about 5 seconds. This has to happen while the image is attached, as the search goes by
        // the device's name.
        for (int i = 0; i < 50 && !loops_over(d.disk()).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        loops = loops_over(d.disk());
        // Without this, a write by the check could still sit in the cache and the second hash
        // would miss it.
        test::sh_output("sync");
        EXPECT_EQ(sha256_of(image), before) << "the check changed the image";
    }
    EXPECT_EQ(loops, "") << "loop devices of the check were left";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
    EXPECT_NE(log.find("\nPlan — what Fix Boot would change:\n"), std::string::npos) << log;
    // The newline and indent before and the newline after make each expected text a whole line of
    // the log. Further plan lines that the case does not list go unnoticed.
    for (const std::string &line : c.plan)
        EXPECT_NE(log.find("\n  " + filled(line, disk, package) + "\n"), std::string::npos)
            << filled(line, disk, package) << "\n"
            << log;
    EXPECT_NE(log.find("\nThe installed system will probably NOT boot now: "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" Check complete. Nothing was written to the installed system.\n"),
              std::string::npos);
    // A failed test keeps its image for a closer look; the logs stay either way.
    if (!HasFailure())
        unlink(image.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CheckImage,
    ::testing::Values(
        Case{.name = "root",
             .plan = {"Would install linux %VER% from the package cache (%PKG%)",
                      "Would rebuild 2 images with mkinitcpio (2 missing or damaged now)",
                      "Would reinstall GRUB for BIOS on %DISK%",
                      "Would write /boot/grub/grub.cfg with grub-mkconfig"}},
        Case{.name = "separate_boot",
             .boot = 2,
             .plan = {"Would rebuild 2 images with mkinitcpio (2 missing or damaged now)",
                      "Would reinstall GRUB for BIOS on %DISK%"}},
        Case{.name = "btrfs_bios",
             .unclean = false,
             .plan = {"Would reinstall GRUB for BIOS on %DISK%",
                      "Would write /boot/grub/grub.cfg with grub-mkconfig"}},
        Case{.name = "uefi_esp_boot",
             .root = 2,
             .uefi = true,
             .plan = {"Would copy GRUB to the fallback path EFI/BOOT/BOOTX64.EFI",
                      "Would write /boot/grub/grub.cfg with grub-mkconfig"}},
        Case{.name = "archinstall_sdboot",
             .root = 2,
             .boot = 1,
             .uefi = true,
             .plan = {"Would install systemd-boot with the target's bootctl (bootctl install)",
                      "Would rebuild 2 images with mkinitcpio (2 missing or damaged now)"}}),
    test::by_name);

// The files of the root's subvolume @, read in a private namespace.
std::string read_from_root(const std::string &part, const std::string &command)
{
    // Not below /tmp, which the child has a fresh one of.
    std::string out = std::string(LOADMEND_BINARY_DIR) + "/tests/system/read-root.out";
    // Removes the output of an earlier call, so that a failed mount gives an empty string and not
    // the previous file's text.
    unlink(out.c_str());
    test::in_private_mounts([&] {
        test::mkdirs("/mnt/r");
        // rescue=nologreplay keeps btrfs from replaying its log, which it may do even for a
        // read-only mount. Reading between the steps thus leaves the partition as it is.
        ASSERT_EQ(mount(part.c_str(), "/mnt/r", "btrfs", MS_RDONLY, "subvol=@,rescue=nologreplay"),
                  0)
            << std::strerror(errno);
        // The command starts in the subvolume's root, so its paths must be relative;
        // /boot/grub/grub.cfg would be the host's.
        test::write_file(out, test::sh_output("cd /mnt/r && " + command));
        umount("/mnt/r");
    });
    return test::exists(out) ? test::read_file(out) : std::string();
}

// Installs a system, puts a foreign loader at the fallback path and runs the real repair. The
// backups are then read from the root partition and the loader moved aside from the ESP, and both
// are compared with what was there before.
TEST(RepairBackup, KeepsTheOldMenuAndAnotherSystemsFallbackLoader)
{
    const std::string layout = "uefi_btrfs_esp_boot_efi";
    SKIP_UNLESS_READY(test::first_of(
        {test::need_root(), test::need_loop_devices(), test::need_program("partx", "util-linux"),
         test::need_program("mkfs.btrfs", "btrfs-progs"), test::need_filesystem("btrfs"),
         test::need_program("mkfs.vfat", "dosfstools"), test::need_program("mcopy", "mtools"),
         test::need_program("fusefat", "fusefat"), test::need_file("/dev/fuse", "fuse3"),
         test::need_filesystem("overlay"), test::need_program("grub-install", "grub2-common"),
         test::need_program("dpkg-deb", "dpkg"),
         test::need_file("/usr/lib/grub/x86_64-efi/modinfo.sh", "grub-efi-amd64-bin")}));
    std::string work = std::string(LOADMEND_BINARY_DIR) + "/tests/system/backup-" + layout;
    std::string image = work + "/disk.img";
    test::sh_output("for d in $(losetup -n -O NAME -j " + sh_quote(image) +
                    "); do partx -d \"$d\"; losetup -d \"$d\"; done >/dev/null 2>&1");
    test::sh_output("rm -rf --one-file-system " + sh_quote(work));
    test::mkdirs(work);
    int status = 0;
    test::sh_output(IMAGE_SCRIPT + " build " + layout + " " + sh_quote(work) + " >" +
                        sh_quote(work + "/build.log") + " 2>&1",
                    &status);
    if (status == 77)
        GTEST_SKIP() << "no Debian packages for the test image";
    ASSERT_EQ(status, 0) << test::read_file(work + "/build.log");

    const std::string foreign = "MZ another system's boot loader\n";
    std::string log, old_menu, kept_menu, kept_loader, moved_aside;
    {
        LoopDisk d(image);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(image_phase("install " + layout + " " + d.disk(), work + "/install.log"), 0);
    }
    // Another loader at the fallback path, as a firmware update or a second
    // system leaves it; written into the image while no device shows it.
    test::write_file(work + "/foreign.efi", foreign);
    // mtools takes a file system inside an image as file@@offset, in bytes. partx gives the start
    // in sectors of 512 bytes: a start of 2048 becomes disk.img@@1048576.
    std::string at =
        sh_quote(image + "@@" +
                 std::to_string(512 * std::stoll(test::trimmed(test::sh_output(
                                          "partx -g -o START -n 1 " + sh_quote(image))))));
    // The directory may exist already, so the result of mmd is not looked at; status is that of
    // mcopy, the last command. Its -o overwrites an installed loader without asking.
    test::sh_output("export MTOOLS_SKIP_CHECK=1; mmd -D s -i " + at +
                        " ::EFI/BOOT 2>/dev/null; "
                        "mcopy -o -i " +
                        at + " " + sh_quote(work + "/foreign.efi") + " ::EFI/BOOT/BOOTX64.EFI",
                    &status);
    ASSERT_EQ(status, 0);
    {
        LoopDisk d(image);
        ASSERT_TRUE(d.ok());
        old_menu = read_from_root(d.part(2), "cat boot/grub/grub.cfg");
        // Guards the later comparison: two empty menus would be equal and prove nothing.
        ASSERT_NE(old_menu.find("menuentry"), std::string::npos) << old_menu;

        std::string out = work + "/repair.log";
        int child = test::in_private_mounts([&] {
            // Empty file systems hide the host's own directories from the repair, which would
            // otherwise work on what the host keeps there. A directory the host lacks is passed
            // over.
            for (const char *dir : {"/boot", "/efi", "/run"}) {
                struct stat st;
                if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
                    ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=755"), 0) << dir;
                }
            }
            ASSERT_TRUE(vfat_through_fuse()) << std::strerror(errno);
            test::mkdirs("/tmp/e2e-bin");
            test::write_file("/tmp/e2e-bin/udevadm",
                             test::read_file(SYSTEM_DIR + "/target/udevadm"), 0755);
            test::PathPrefix path("/tmp/e2e-bin");
            test::PostCollector posts;
            auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
            format_text(rq->root, sizeof rq->root, "%s", d.part(2).c_str());
            format_text(rq->efi, sizeof rq->efi, "%s", d.part(1).c_str());
            rq->has_efi = 1;
            repair_worker(rq);
            test::write_file(out, posts.log_text());
        });
        EXPECT_EQ(child, 0);
        log = test::exists(out) ? test::read_file(out) : "";
        // The ESP's FUSE daemon writes back as it exits.
        test::sh_output("for i in $(seq 1 100); do pgrep -f 'fusefat .*" + d.disk() +
                        "p' >/dev/null || break; sleep 0.1; done");
        // ls prints the path as it was given, without a leading slash, which is why the log line
        // below puts one before it.
        std::string dir =
            test::trimmed(read_from_root(d.part(2), "ls -d var/log/loadmend/backup-* | head -n 1"));
        ASSERT_FALSE(dir.empty()) << log;
        EXPECT_NE(log.find("  Backups of the files the repair replaces go to /" + dir + "\n"),
                  std::string::npos)
            << log;
        // The backup directory must be open to its owner only.
        EXPECT_EQ(test::trimmed(read_from_root(d.part(2), "stat -c %a " + dir)), "700");
        // Below the backup directory the files keep their full path in the installed system, so
        // the ESP's loader is found under boot/efi.
        kept_menu = read_from_root(d.part(2), "cat " + dir + "/boot/grub/grub.cfg");
        kept_loader = read_from_root(d.part(2), "cat " + dir + "/boot/efi/EFI/BOOT/BOOTX64.EFI");
    }
    // Read from the image itself after the device is gone, at the same offset as before. A missing
    // file gives empty text, which fails the comparison with foreign.
    moved_aside = test::sh_output("MTOOLS_SKIP_CHECK=1 mtype -i " + at +
                                  " ::EFI/BOOT/BOOTX64.EFI.bak-loadmend 2>/dev/null");
    EXPECT_EQ(kept_menu, old_menu) << log;
    EXPECT_EQ(kept_loader, foreign) << log;
    // The repair's own keeping aside of the other loader stays as it was.
    EXPECT_EQ(moved_aside, foreign) << log;
    EXPECT_NE(log.find("  Backed up /boot/grub/grub.cfg\n"), std::string::npos) << log;
    if (!HasFailure())
        unlink(image.c_str());
}

} // namespace
