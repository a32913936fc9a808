// Stages 7 to 9 with the real tools: Debian's grub-install for i386-pc and
// x86_64-efi onto loop-attached disk images, the real lsblk, mkdir and
// chroot into a small busybox target whose grub-mkconfig is a stand-in.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "repair/loaders/grub.h"
#include "repair/repair.h"
#include "tests/repair/live_firmware.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;

// The macro has to expand to a string literal, since it is joined to the path by literal
// concatenation. The trailing slash lets callers append a bare file name.
const std::string FIXTURES = LOADMEND_SOURCE_DIR "/tests/repair/loaders/grub/";

bool sh(const std::string &command)
{
    // Zero means the shell ran and exited with 0, so a failed fork counts as false too. For a
    // pipeline the shell reports the last command, so "printf ... | sfdisk" gives sfdisk's result.
    return std::system(command.c_str()) == 0;
}

// Why the real installs cannot run here, or empty.
std::string missing_for(bool efi)
{
    // The shared needs are worked out once and then put first in the list of either firmware, so a
    // reason common to both is reported before one that concerns only BIOS or only UEFI.
    std::string common = test::first_of(
        {test::need_root(), test::need_loop_devices(),
         test::need_program("grub-install", "grub2-common"), test::need_program("losetup", "mount"),
         test::need_program("partx", "util-linux"), test::need_program("sfdisk", "fdisk"),
         test::need_program("mkfs.ext4", "e2fsprogs"), test::need_program("lsblk", "util-linux"),
         test::need_program("chroot", "coreutils"), test::need_program("mount", "mount"),
         test::need_program("umount", "mount"), test::need_file("/bin/busybox", "busybox-static")});
    if (!efi)
        return test::first_of(
            {common, test::need_file("/usr/lib/grub/i386-pc/boot.img", "grub-pc-bin")});
    // For /dev/fuse existence is not enough: the process must be able to open it for reading and
    // writing, so access() asks for exactly that.
    return test::first_of(
        {common, test::need_file("/usr/lib/grub/x86_64-efi/kernel.img", "grub-efi-amd64-bin"),
         test::need_program("fusefat", "fusefat"), test::need_program("mkfs.vfat", "dosfstools"),
         test::need_program("fsck.vfat", "dosfstools"),
         access("/dev/fuse", R_OK | W_OK) == 0
             ? ""
             : "no /dev/fuse (the EFI partition mounts through fusefat)"});
}

// A disk image attached to a loop device with its partitions made visible
// (the kernel here parses no partition tables itself).
class LoopDisk {
  public:
    // losetup -f picks the first free loop device and --show prints its name, so the output
    // "/dev/loop0\n" becomes dev_ "/dev/loop0". The object owns that attachment until it is
    // destroyed.
    explicit LoopDisk(const std::string &image)
    {
        std::string out = test::sh_output("losetup -f --show '" + image + "' 2>/dev/null");
        // Without a complete line nothing is recorded as attached: dev_ stays empty, ok() is false
        // and the destructor has nothing to undo.
        if (out.empty() || out.back() != '\n')
            return;
        dev_ = out.substr(0, out.size() - 1);
        // The delete clears partition entries left over for this device and may fail when there
        // are none. The semicolon drops that result, so partitions_ reflects only the partx -a
        // that follows.
        partitions_ =
            sh("partx -d " + dev_ + " >/dev/null 2>&1; partx -a " + dev_ + " 2>/dev/null");
    }
    ~LoopDisk()
    {
        if (dev_.empty())
            return;
        // Partitions would outlive the detach and confuse the next user.
        sh("partx -d " + dev_ + " 2>/dev/null");
        sh("losetup -d " + dev_);
    }
    // A copy would detach the same device a second time, possibly while the other object still
    // uses it.
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;
    bool ok() const { return !dev_.empty() && partitions_; }
    const std::string &dev() const { return dev_; }
    // Device names that end in a digit get a "p" before the partition number: partition 2 of
    // /dev/loop0 is /dev/loop0p2. Numbers start at 1.
    std::string part(int n) const { return dev_ + "p" + std::to_string(n); }

  private:
    std::string dev_;
    // Kept apart from dev_ because a device can be attached while partx failed; ok() is then
    // false, but the destructor must still detach it.
    bool partitions_ = false;
};

// An ordinary kernel mount that lasts as long as the object. The tests create it inside the lambda
// while the LoopDisk lives outside, so the unmount comes before the loop device is detached.
class Mount {
  public:
    // The directory must already exist. It stands in single quotes in the shell command, so it
    // must not contain one itself; the device name is passed unquoted and must have no spaces.
    Mount(const std::string &dev, const std::string &dir)
        : dir_(dir), ok_(sh("mount " + dev + " '" + dir + "'"))
    {
    }
    ~Mount()
    {
        // Unmounting after a failed mount could take away something else that is mounted on the
        // same directory.
        if (ok_)
            sh("umount '" + dir_ + "'");
    }
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    bool ok() const { return ok_; }

  private:
    std::string dir_;
    bool ok_;
};

// Looks for the path as a whole space-delimited field, so "/mnt/esp" does not match a line for
// "/mnt/esp2". /proc/self shows the mounts of the caller's own namespace, which is where the
// private mounts of the tests are visible. A path with a space would not match, as the kernel
// writes it escaped.
bool is_mount_point(const std::string &dir)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.find(" " + dir + " ") != std::string::npos)
            return true;
    return false;
}

// fusefat in the foreground, as our own child, so that unmounting can wait
// until it has written everything back and ended. fsname makes the mount
// name the partition, which is how grub-install finds the device below it.
class FatMount {
  public:
    // Starts the helper and polls until the mount appears, the child ends, or about ten seconds
    // pass (1000 rounds of 10 ms). Only the first case sets mounted_. After a timeout the child is
    // still owned, and unmount() waits for it again before killing it.
    FatMount(const std::string &dev, const std::string &dir, bool writable) : dir_(dir)
    {
        // For a writable mount of the first partition this gives "rw+,fsname=/dev/loop0p1".
        std::string options = std::string(writable ? "rw+" : "ro") + ",fsname=" + dev;
        // Empties the stdio buffers before the fork, so that the child does not start with a copy
        // of the parent's pending output.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The helper's own messages go to /dev/null and stay out of the test output.
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("fusefat", "fusefat", "-f", "-o", options.c_str(), dev.c_str(), dir.c_str(),
                   static_cast<char *>(nullptr));
            // Reached only when fusefat could not be started. _exit leaves out the exit handlers
            // and buffers inherited from the test process, and the parent's polling loop then sees
            // an ended child.
            _exit(127);
        }
        // A failed fork leaves pid_ at -1, so the loop is skipped and ok() stays false.
        for (int i = 0; pid_ > 0 && i < 1000; ++i) {
            if (is_mount_point(dir_)) {
                mounted_ = true;
                return;
            }
            // The child ended before it mounted anything. It has been reaped here, so its number
            // is dropped at once: the system may give it to another process, which unmount() must
            // neither wait for nor kill.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
    }
    // Does nothing after an explicit unmount(), which leaves pid_ at -1. On an early return from a
    // failed assertion this is what ends the helper.
    ~FatMount() { unmount(); }
    FatMount(const FatMount &) = delete;
    FatMount &operator=(const FatMount &) = delete;
    bool ok() const { return mounted_; }

    // True when the helper ended by itself after the unmount.
    bool unmount()
    {
        // No child is left to wait for. A second call therefore returns false even if the first
        // one ended well, so the result has to be taken from the first call.
        if (pid_ <= 0)
            return false;
        // The unmount is what makes the foreground fusefat finish, and the loop below gives it
        // about ten seconds to write back and exit.
        if (mounted_)
            sh("umount '" + dir_ + "'");
        mounted_ = false;
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A helper that was ended by a signal or reported an error counts as failure,
                // since its data may not have reached the partition.
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            usleep(10000);
        }
        // The helper is stuck. After SIGKILL the blocking wait reaps it so that no zombie remains,
        // and the result is false because the write-back never finished.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }

  private:
    std::string dir_;
    // Positive exactly while there is a child that has not been reaped; -1 before the fork, after
    // a failed one and once the child is gone.
    pid_t pid_ = -1;
    bool mounted_ = false;
};

// Returns what could be read, cut to the real length: fewer bytes than asked for at the end of the
// file, and an empty string when it cannot be opened. Callers that index into the result check its
// size first.
std::string read_bytes(const std::string &path, std::size_t offset, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string out(size, '\0');
    in.read(out.data(), static_cast<std::streamsize>(size));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// grub-install asks `udevadm info --query path --name DEV` for the sysfs
// path of each device. No udev runs here, and the answer is plain sysfs.
void provide_udevadm(const std::string &bin)
{
    // An installed udevadm is used as it is; the stub is written only where there is none. Callers
    // must still put the directory on PATH.
    if (test::need_program("udevadm", "udev").empty())
        return;
    // The loop leaves the last argument, the device, in "last". /dev/loop0p1 is looked up as
    // /sys/class/block/loop0p1, whose link resolves to /sys/devices/virtual/block/loop0/loop0p1,
    // and the answer is that path without the leading /sys. The -e test is needed because readlink
    // -f also succeeds when only the last component is missing.
    test::write_stub(bin, "udevadm",
                     "for last; do :; done\n"
                     "p=$(readlink -f \"/sys/class/block/${last##*/}\") || exit 1\n"
                     "[ -e \"$p\" ] || exit 1\n"
                     "echo \"${p#/sys}\"\n");
}

// The smallest target that chroot can enter: busybox as sh and cat, and a
// grub-mkconfig that writes a known menu where the real one would.
void make_target(const std::string &root)
{
    // The target's file system must be mounted on root before this runs, or the files would land
    // in the directory underneath and be hidden by the mount.
    test::mkdirs(root + "/bin");
    test::mkdirs(root + "/usr/bin");
    test::mkdirs(root + "/etc");
    // The target has no shared libraries, so the copied busybox must be a static build.
    sh("cp /bin/busybox '" + root + "/bin/busybox'");
    // busybox picks the applet from the name it is called by, so one binary serves as both sh and
    // cat. The relative link target resolves the same way inside and outside the chroot.
    symlink("busybox", (root + "/bin/sh").c_str());
    symlink("busybox", (root + "/bin/cat").c_str());
    test::write_file(root + "/etc/menu.cfg", test::read_file(FIXTURES + "one_entry.cfg"));
    // The script exits with 2 unless it is called with -o and with GRUB_DISABLE_OS_PROBER=true in
    // its environment, so a repair that calls it differently shows up as a failure. The mode makes
    // it executable.
    test::write_file(root + "/usr/bin/grub-mkconfig",
                     "#!/bin/sh\n"
                     "[ \"$1\" = -o ] && [ \"$GRUB_DISABLE_OS_PROBER\" = true ] || exit 2\n"
                     "cat /etc/menu.cfg > \"$2\"\n",
                     0755);
}

// Compares whole lines, so the two leading spaces of the indented log messages belong to the
// expected text.
bool contains(const Lines &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

// Lines of the program's own (not grub-install's) that must show a clean run.
void expect_clean_run(const Lines &log, const std::string &disk, const std::string &install)
{
    // The request names only a partition. Finding the whole device here shows that the repair
    // worked out the disk from it, for example /dev/loop0 from /dev/loop0p1.
    EXPECT_TRUE(contains(log, "  Target disk: " + disk));
    EXPECT_TRUE(contains(log, install));
    // Any warning anywhere in a line fails the run, and the offending line is printed. Tests in
    // which a warning is acceptable have to check their lines themselves.
    for (const std::string &l : log)
        EXPECT_EQ(l.find("[WARNING]"), std::string::npos) << l;
    EXPECT_TRUE(contains(log, "  grub.cfg OK — 1 boot entry found.")) << test::shown(log);
}

// Checks the install twice: through the log, and by comparing raw sectors of the loop device with
// the boot.img and core.img that grub-install left in the target's /boot/grub.
TEST(BootloaderSystem, BiosInstallPutsBootCodeInMbrAndCoreInGap)
{
    SKIP_UNLESS_READY(missing_for(false));
    TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(sh("truncate -s 64M '" + image + "'"));
    // Starting the only partition at sector 2048 leaves sectors 1 to 2047 free behind the MBR,
    // which is the gap where core.img goes.
    ASSERT_TRUE(
        sh("printf 'label: dos\\nstart=2048, type=83, bootable\\n' | sfdisk -q '" + image + "'"));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup/partx failed";
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + loop.part(1)));
    // These 70 bytes, from 440 up to 510, hold the disk signature and the four partition entries.
    // They are read before the install so that they can be compared afterwards.
    std::string table_before = read_bytes(loop.dev(), 0x1B8, 0x1FE - 0x1B8);

    int code = test::in_private_mounts([&] {
        TempDir bin;
        provide_udevadm(bin.path());
        test::PathPrefix path(bin.path());
        test::mkdirs(MOUNT_ROOT);
        Mount root(loop.part(1), MOUNT_ROOT);
        ASSERT_TRUE(root.ok());
        make_target(MOUNT_ROOT);

        // The zeroed request leaves has_efi at 0 and names no EFI partition, and the install line
        // expected below is the one for i386-pc.
        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "%s", loop.part(1).c_str());
        // Must exist before the repair runs, since the log is taken from what it collects during
        // the call.
        PostCollector posts;
        install_bootloader(&rq);
        Lines log = posts.log_lines();
        expect_clean_run(log, loop.dev(),
                         "$ grub-install --target=i386-pc --boot-directory=/mnt/loadmend_root/boot "
                         "--recheck " +
                             loop.dev() + " 2>&1");
        // The boot chain check reads what the real grub-install wrote.
        EXPECT_TRUE(
            contains(log, "  [OK] the first 440 bytes of " + loop.dev() + " hold GRUB's boot code"))
            << test::shown(log);
        EXPECT_TRUE(
            contains(log, "  [OK] GRUB's core image is in the gap after the MBR of " + loop.dev()))
            << test::shown(log);

        const std::string grub = std::string(MOUNT_ROOT) + "/boot/grub/";
        for (const char *file : {"i386-pc/boot.img", "i386-pc/core.img", "i386-pc/normal.mod",
                                 "i386-pc/ext2.mod", "grubenv", "grub.cfg"})
            EXPECT_TRUE(test::exists(grub + file)) << file;
        std::string boot_img = test::read_file(grub + "i386-pc/boot.img");
        std::string core_img = test::read_file(grub + "i386-pc/core.img");
        ASSERT_EQ(boot_img.size(), 512u);
        ASSERT_GT(core_img.size(), 1024u);
        // Sectors 1 to 2047 give 2047 * 512 = 1048064 bytes.
        ASSERT_LT(core_img.size(), 2047u * 512u) << "must fit the gap before the partition";

        std::string mbr = read_bytes(loop.dev(), 0, 512);
        ASSERT_EQ(mbr.size(), 512u);
        EXPECT_EQ(mbr.substr(0x1FE), std::string("\x55\xAA"));
        // boot.img's code, with only its parameter block filled in.
        EXPECT_EQ(mbr.substr(0x68, 0x1B8 - 0x68), boot_img.substr(0x68, 0x1B8 - 0x68));
        std::uint64_t kernel_sector = 0;
        // Assembles the 8-byte little-endian sector number at 0x5C, highest byte first: the bytes
        // 01 00 00 00 00 00 00 00 give 1. Without the cast a byte of 0x80 or more could be
        // sign-extended and set all the higher bits.
        for (int i = 7; i >= 0; --i)
            kernel_sector = kernel_sector << 8 | static_cast<unsigned char>(mbr[0x5C + i]);
        EXPECT_EQ(kernel_sector, 1u) << "core.img starts right after the MBR";
        EXPECT_EQ(mbr.substr(0x1B8, 0x1FE - 0x1B8), table_before) << "partition table kept";
        // The first two sectors hold the block list and sizes grub-install
        // patches in; the rest is core.img byte for byte.
        std::string gap = read_bytes(loop.dev(), 512, core_img.size());
        EXPECT_EQ(gap.substr(1024), core_img.substr(1024));
    });
    EXPECT_EQ(code, 0);
}

// Runs the install with the EFI partition mounted below the root, then unmounts everything and
// mounts the EFI partition afresh, so that the final comparison is with what really reached the
// device.
TEST(BootloaderSystem, UefiInstallPutsGrubIntoEfiPartition)
{
    SKIP_UNLESS_READY(missing_for(true));
    TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(sh("truncate -s 96M '" + image + "'"));
    // The first partition is a 32 MiB EFI system partition from sector 2048. The second line gives
    // neither start nor size, so the Linux partition takes the remaining space.
    ASSERT_TRUE(sh("printf 'label: gpt\\nstart=2048, size=32M, "
                   "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                   "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q '" +
                   image + "'"));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup/partx failed";
    ASSERT_TRUE(sh("mkfs.vfat " + loop.part(1) + " >/dev/null"));
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + loop.part(2)));

    int code = test::in_private_mounts([&] {
        // grub-install must not reach the real firmware's entries of a
        // machine that runs the tests in UEFI mode.
        ASSERT_TRUE(test::pretend_live_firmware(false));
        TempDir bin;
        provide_udevadm(bin.path());
        test::PathPrefix path(bin.path());
        const std::string efi_dir = std::string(MOUNT_ROOT) + "/boot/efi";
        const std::string loader = efi_dir + "/EFI/Tessaline/grubx64.efi";
        // Declared outside the block so that the loader's bytes outlive the mounts and can be
        // compared after the remount.
        std::string written;
        {
            test::mkdirs(MOUNT_ROOT);
            Mount root(loop.part(2), MOUNT_ROOT);
            ASSERT_TRUE(root.ok());
            make_target(MOUNT_ROOT);
            // The mount point has to be made inside the mounted root, so the order is root mount,
            // target files, directory, EFI mount. Destruction runs backwards and takes the nested
            // mount away first.
            test::mkdirs(efi_dir);
            FatMount efi(loop.part(1), efi_dir, true);
            ASSERT_TRUE(efi.ok()) << "fusefat did not mount " << loop.part(1);

            RepairRequest rq{};
            format_text(rq.root, sizeof rq.root, "%s", loop.part(2).c_str());
            format_text(rq.efi, sizeof rq.efi, "%s", loop.part(1).c_str());
            rq.has_efi = 1;
            PostCollector posts;
            install_bootloader(&rq);
            // No EFI runtime here: grub-install warns that it cannot write the
            // firmware's boot entry, and still succeeds.
            Lines log = posts.log_lines();
            expect_clean_run(log, loop.dev(),
                             "$ grub-install --target=x86_64-efi "
                             "--efi-directory=/mnt/loadmend_root/boot/efi "
                             "--boot-directory=/mnt/loadmend_root/boot --bootloader-id=Tessaline "
                             "--recheck 2>&1");
            // The loader is a real EFI program; with no firmware entry the
            // firmware finds it at the fallback path.
            EXPECT_TRUE(contains(
                log, "  [OK] EFI/Tessaline/grubx64.efi on the EFI partition is an EFI program"))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  The firmware boot entry could not be written: the "
                                      "fallback path EFI/BOOT/BOOTX64.EFI is used."))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  [OK] no firmware boot entry was read, but the fallback "
                                      "loader EFI/BOOT/BOOTX64.EFI is present"))
                << test::shown(log);

            const std::string grub = std::string(MOUNT_ROOT) + "/boot/grub/";
            for (const char *file : {"x86_64-efi/core.efi", "x86_64-efi/normal.mod", "grubenv"})
                EXPECT_TRUE(test::exists(grub + file)) << file;
            written = test::read_file(loader);
            // A lower bound that a real GRUB image passes easily, while an empty, missing or
            // cut-off file does not.
            ASSERT_GT(written.size(), 64u * 1024) << loader;
            EXPECT_EQ(written.substr(0, 2), "MZ") << "a PE image";
            // Called explicitly because the destructor discards the result, and because fsck below
            // needs a partition that is completely written and no longer in use.
            EXPECT_TRUE(efi.unmount()) << "fusefat did not end cleanly";
        }
        // Read back from the partition itself, and let fsck judge it.
        EXPECT_TRUE(sh("fsck.vfat -n " + loop.part(1) + " >/dev/null"));
        test::mkdirs("/mnt/esp");
        FatMount again(loop.part(1), "/mnt/esp", false);
        ASSERT_TRUE(again.ok());
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two whole binaries,
        // as EXPECT_EQ would.
        EXPECT_TRUE(test::read_file("/mnt/esp/EFI/Tessaline/grubx64.efi") == written);
        EXPECT_TRUE(test::read_file("/mnt/esp/EFI/BOOT/BOOTX64.EFI") == written);
    });
    EXPECT_EQ(code, 0);
}

// What the FAT file system holds below dir, sorted: "EFI/BOOT/BOOTX64.EFI", ...
Lines esp_files(const std::string &dir)
{
    // find prints "./EFI/BOOT/BOOTX64.EFI" and cut drops the first two characters. If cd fails the
    // rest is not run, so the result is empty and not a listing of the current directory.
    return test::split_lines(
        test::sh_output("cd '" + dir + "' && find . -type f | cut -c3- | sort"));
}

// A 96 MiB GPT disk: a 32 MiB ESP, then an ext4 root.
bool make_uefi_disk(const std::string &image)
{
    // The partition table is written only if the image could be created.
    return sh("truncate -s 96M '" + image + "'") &&
           sh("printf 'label: gpt\\nstart=2048, size=32M, "
              "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
              "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q '" +
              image + "'");
}

// A GRUB target whose ESP already holds EFI/manjaro/grubx64.efi (its core
// stale, as after the GRUB update that broke it) and whose /etc/default/grub
// names the distributor: the real grub-install updates EFI/manjaro, the
// fallback copy is that one, and no second copy is made.
TEST(BootloaderSystem, UefiInstallKeepsTheSystemsOwnGrubId)
{
    SKIP_UNLESS_READY(missing_for(true));
    TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(make_uefi_disk(image));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup/partx failed";
    ASSERT_TRUE(sh("mkfs.vfat " + loop.part(1) + " >/dev/null"));
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + loop.part(2)));
    // Starts with the MZ mark like a real loader but is far below 64 KiB, so both the content and
    // the size check further down notice if it was not replaced.
    const std::string stale = "MZ a core older than the modules in /boot/grub";

    int code = test::in_private_mounts([&] {
        ASSERT_TRUE(test::pretend_live_firmware(false));
        TempDir bin;
        provide_udevadm(bin.path());
        test::PathPrefix path(bin.path());
        const std::string efi_dir = std::string(MOUNT_ROOT) + "/boot/efi";
        std::string written;
        {
            test::mkdirs(MOUNT_ROOT);
            Mount root(loop.part(2), MOUNT_ROOT);
            ASSERT_TRUE(root.ok());
            make_target(MOUNT_ROOT);
            test::mkdirs(std::string(MOUNT_ROOT) + "/etc/default");
            test::write_file(std::string(MOUNT_ROOT) + "/etc/default/grub",
                             "GRUB_DEFAULT=saved\nGRUB_TIMEOUT=5\nGRUB_DISTRIBUTOR=\"Manjaro\"\n");
            test::mkdirs(efi_dir);
            FatMount efi(loop.part(1), efi_dir, true);
            ASSERT_TRUE(efi.ok()) << "fusefat did not mount " << loop.part(1);
            // Written only after the EFI partition is mounted; earlier it would end up on the ext4
            // root below the mount point. The directory is lower case while GRUB_DISTRIBUTOR says
            // "Manjaro", and the expected id is the lower-case one.
            test::mkdirs(efi_dir + "/EFI/manjaro");
            test::write_file(efi_dir + "/EFI/manjaro/grubx64.efi", stale);

            RepairRequest rq{};
            format_text(rq.root, sizeof rq.root, "%s", loop.part(2).c_str());
            format_text(rq.efi, sizeof rq.efi, "%s", loop.part(1).c_str());
            rq.has_efi = 1;
            PostCollector posts;
            install_bootloader(&rq);
            Lines log = posts.log_lines();
            expect_clean_run(log, loop.dev(),
                             "$ grub-install --target=x86_64-efi "
                             "--efi-directory=/mnt/loadmend_root/boot/efi "
                             "--boot-directory=/mnt/loadmend_root/boot --bootloader-id=manjaro "
                             "--recheck 2>&1");
            EXPECT_TRUE(contains(log, "  GRUB is installed under the id manjaro: "
                                      "EFI/manjaro/grubx64.efi is on the EFI partition, "
                                      "GRUB_DISTRIBUTOR in /etc/default/grub gives it."))
                << test::shown(log);
            EXPECT_TRUE(contains(
                log, "  [OK] EFI/manjaro/grubx64.efi on the EFI partition is an EFI program"))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  [OK] no firmware boot entry was read, but the fallback "
                                      "loader EFI/BOOT/BOOTX64.EFI is present"))
                << test::shown(log);
            written = test::read_file(efi_dir + "/EFI/manjaro/grubx64.efi");
            EXPECT_NE(written, stale);
            ASSERT_GT(written.size(), 64u * 1024);
            EXPECT_TRUE(efi.unmount()) << "fusefat did not end cleanly";
        }
        EXPECT_TRUE(sh("fsck.vfat -n " + loop.part(1) + " >/dev/null"));
        test::mkdirs("/mnt/esp");
        FatMount again(loop.part(1), "/mnt/esp", false);
        ASSERT_TRUE(again.ok());
        // The exact list also rules out a second copy under another id, such as EFI/Tessaline.
        EXPECT_EQ(esp_files("/mnt/esp"),
                  (Lines{"EFI/BOOT/BOOTX64.EFI", "EFI/manjaro/grubx64.efi"}));
        EXPECT_TRUE(test::read_file("/mnt/esp/EFI/manjaro/grubx64.efi") == written);
        EXPECT_TRUE(test::read_file("/mnt/esp/EFI/BOOT/BOOTX64.EFI") == written);
    });
    EXPECT_EQ(code, 0);
}

// The wiki's EFI/GRUB, put there by the real grub-install, on an ESP that
// another system's GRUB shares: the image's own prefix says which is the
// target's, so GRUB is reinstalled there rather than under the id
// GRUB_DISTRIBUTOR gives, and the other system's copy is left alone.
TEST(BootloaderSystem, UefiInstallFindsTheTargetsCopyByWhatItReads)
{
    SKIP_UNLESS_READY(missing_for(true));
    TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(make_uefi_disk(image));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup/partx failed";
    ASSERT_TRUE(sh("mkfs.vfat " + loop.part(1) + " >/dev/null"));
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + loop.part(2)));
    // The UUID names a file system that is not on this disk, which marks the copy beside this file
    // as belonging to another system.
    const std::string other_cfg = "search.fs_uuid 0b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b root "
                                  "hd0,gpt5\nset prefix=($root)'/boot/grub'\n";
    const std::string other_image = "MZ another system's signed GRUB";

    int code = test::in_private_mounts([&] {
        ASSERT_TRUE(test::pretend_live_firmware(false));
        TempDir bin;
        provide_udevadm(bin.path());
        test::PathPrefix path(bin.path());
        const std::string efi_dir = std::string(MOUNT_ROOT) + "/boot/efi";
        test::mkdirs(MOUNT_ROOT);
        Mount root(loop.part(2), MOUNT_ROOT);
        ASSERT_TRUE(root.ok());
        make_target(MOUNT_ROOT);
        test::mkdirs(std::string(MOUNT_ROOT) + "/etc/default");
        // Gives an id that differs from the directory GRUB used below, so the two hints disagree
        // and the expected log shows which one wins.
        test::write_file(std::string(MOUNT_ROOT) + "/etc/default/grub",
                         "GRUB_DISTRIBUTOR=\"Arch\"\n");
        test::mkdirs(efi_dir);
        FatMount efi(loop.part(1), efi_dir, true);
        ASSERT_TRUE(efi.ok()) << "fusefat did not mount " << loop.part(1);
        // As the user installed it once, following the wiki.
        ASSERT_TRUE(sh("grub-install --target=x86_64-efi --efi-directory=" + efi_dir +
                       " --boot-directory=" + MOUNT_ROOT +
                       "/boot --bootloader-id=GRUB --no-nvram >/dev/null 2>&1"));
        const std::string first = test::read_file(efi_dir + "/EFI/GRUB/grubx64.efi");
        // The root is the second GPT partition, and the prefix names it without a drive. The test
        // depends on this text being in the image, so it stops here if it is missing.
        ASSERT_NE(first.find("(,gpt2)"), std::string::npos) << "the prefix grub-install embeds";
        test::mkdirs(efi_dir + "/EFI/ubuntu");
        test::write_file(efi_dir + "/EFI/ubuntu/grubx64.efi", other_image);
        test::write_file(efi_dir + "/EFI/ubuntu/grub.cfg", other_cfg);

        RepairRequest rq{};
        format_text(rq.root, sizeof rq.root, "%s", loop.part(2).c_str());
        format_text(rq.efi, sizeof rq.efi, "%s", loop.part(1).c_str());
        rq.has_efi = 1;
        PostCollector posts;
        install_bootloader(&rq);
        Lines log = posts.log_lines();
        expect_clean_run(log, loop.dev(),
                         "$ grub-install --target=x86_64-efi "
                         "--efi-directory=/mnt/loadmend_root/boot/efi "
                         "--boot-directory=/mnt/loadmend_root/boot --bootloader-id=GRUB "
                         "--recheck 2>&1");
        EXPECT_TRUE(contains(log, "  GRUB is installed under the id GRUB: EFI/GRUB/grubx64.efi on "
                                  "the EFI partition reads the target's GRUB files."))
            << test::shown(log);
        EXPECT_TRUE(
            contains(log, "  EFI/ubuntu/grubx64.efi belongs to another system: left alone."))
            << test::shown(log);
        // Two files for the target and two for the other system. A directory made from
        // GRUB_DISTRIBUTOR would show up here as an extra entry.
        EXPECT_EQ(esp_files(efi_dir), (Lines{"EFI/BOOT/BOOTX64.EFI", "EFI/GRUB/grubx64.efi",
                                             "EFI/ubuntu/grub.cfg", "EFI/ubuntu/grubx64.efi"}));
        EXPECT_EQ(test::read_file(efi_dir + "/EFI/ubuntu/grubx64.efi"), other_image);
        EXPECT_EQ(test::read_file(efi_dir + "/EFI/ubuntu/grub.cfg"), other_cfg);
        EXPECT_TRUE(test::read_file(efi_dir + "/EFI/BOOT/BOOTX64.EFI") ==
                    test::read_file(efi_dir + "/EFI/GRUB/grubx64.efi"));
        EXPECT_TRUE(efi.unmount()) << "fusefat did not end cleanly";
    });
    EXPECT_EQ(code, 0);
}

// The ESP mounted as /boot, as many installers set it up: GRUB's files and
// its EFI program share the one FAT file system, another vendor's loader at
// the fallback path is kept, and the firmware's entries are asked of the
// real efibootmgr, which finds no EFI variables here.
TEST(BootloaderSystem, UefiInstallWithTheEspAsBootWritesTheFallback)
{
    // Adds efibootmgr to the usual UEFI needs, since this test lets the repair ask the real
    // program.
    SKIP_UNLESS_READY(
        test::first_of({missing_for(true), test::need_program("efibootmgr", "efibootmgr")}));
    TempDir dir;
    std::string image = dir / "disk.img";
    ASSERT_TRUE(sh("truncate -s 96M '" + image + "'"));
    // The EFI partition is 40 MiB here, against 32 MiB in the other UEFI tests, and has to hold
    // GRUB's modules and configuration besides the EFI programs.
    ASSERT_TRUE(sh("printf 'label: gpt\\nstart=2048, size=40M, "
                   "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
                   "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q '" +
                   image + "'"));
    LoopDisk loop(image);
    ASSERT_TRUE(loop.ok()) << "losetup/partx failed";
    ASSERT_TRUE(sh("mkfs.vfat " + loop.part(1) + " >/dev/null"));
    ASSERT_TRUE(sh("mkfs.ext4 -q -F " + loop.part(2)));
    const std::string other = "MZ another vendor's boot manager";

    int code = test::in_private_mounts([&] {
        // UEFI as far as the repair can tell, with no variables to read.
        ASSERT_TRUE(test::pretend_live_firmware(true));
        TempDir bin;
        provide_udevadm(bin.path());
        test::PathPrefix path(bin.path());
        const std::string boot = std::string(MOUNT_ROOT) + "/boot";
        std::string written;
        {
            test::mkdirs(MOUNT_ROOT);
            Mount root(loop.part(2), MOUNT_ROOT);
            ASSERT_TRUE(root.ok());
            make_target(MOUNT_ROOT);
            test::mkdirs(boot);
            // Covers the target's /boot with the FAT file system. The shell and grub-mkconfig stay
            // on the ext4 root, so chroot still finds them.
            FatMount esp(loop.part(1), boot, true);
            ASSERT_TRUE(esp.ok()) << "fusefat did not mount " << loop.part(1);
            test::mkdirs(boot + "/EFI/BOOT");
            // Must be in place before the repair runs, as the test is about what happens to a
            // loader already at the fallback path.
            test::write_file(boot + "/EFI/BOOT/BOOTX64.EFI", other);

            RepairRequest rq{};
            format_text(rq.root, sizeof rq.root, "%s", loop.part(2).c_str());
            // Being static, the object keeps its contents between uses, so the assignment that
            // follows resets it. It then holds a pointer to the local rq, which has to stay alive
            // until the stages have run.
            static RepairRun run;
            run = RepairRun{};
            run.request = &rq;
            // The stages are started directly and not through install_bootloader, so the test
            // fills in the layout itself. The path is relative to the target's root, and rq names
            // no EFI partition: the repair learns of it from the layout alone.
            format_text(run.layout.esp, sizeof run.layout.esp, "boot");
            format_text(run.layout.esp_device, sizeof run.layout.esp_device, "%s",
                        loop.part(1).c_str());
            run.layout.boot_separate = true;
            const Stage *rows = nullptr;
            int count = loader_stages(run.tools, &rows);
            PostCollector posts;
            run_stage_rows(&run, rows, count, 7, 11);
            Lines log = posts.log_lines();
            // Both directory options name /boot, because one file system holds GRUB's files and
            // the EFI program.
            EXPECT_TRUE(contains(log, "$ grub-install --target=x86_64-efi "
                                      "--efi-directory=/mnt/loadmend_root/boot "
                                      "--boot-directory=/mnt/loadmend_root/boot "
                                      "--bootloader-id=Tessaline --recheck 2>&1"))
                << test::shown(log);
            // Only this one warning is ruled out; expect_clean_run is not used here, as it would
            // reject every warning line.
            EXPECT_FALSE(
                contains(log, "[WARNING] grub-install had errors — see above. Continuing."))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  The firmware's boot entries cannot be read: the live "
                                      "system offers no EFI variables."))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  Kept the other loader that was at "
                                      "/boot/EFI/BOOT/BOOTX64.EFI as "
                                      "/boot/EFI/BOOT/BOOTX64.EFI.bak-loadmend."))
                << test::shown(log);
            EXPECT_TRUE(contains(log, "  grub.cfg OK — 1 boot entry found.")) << test::shown(log);
            EXPECT_TRUE(contains(log, "  [OK] no firmware boot entry was read, but the fallback "
                                      "loader EFI/BOOT/BOOTX64.EFI is present"))
                << test::shown(log);
            for (const char *file : {"grub/x86_64-efi/core.efi", "grub/grubenv", "grub/grub.cfg"})
                EXPECT_TRUE(test::exists(boot + "/" + file)) << file;
            written = test::read_file(boot + "/EFI/Tessaline/grubx64.efi");
            EXPECT_EQ(written.substr(0, 2), "MZ");
            EXPECT_TRUE(esp.unmount()) << "fusefat did not end cleanly";
        }
        EXPECT_TRUE(sh("fsck.vfat -n " + loop.part(1) + " >/dev/null"));
        test::mkdirs("/mnt/esp");
        FatMount again(loop.part(1), "/mnt/esp", false);
        ASSERT_TRUE(again.ok());
        // After the remount the fallback path must hold the new GRUB image, and the other vendor's
        // loader must survive unchanged under its backup name.
        EXPECT_TRUE(test::read_file("/mnt/esp/EFI/BOOT/BOOTX64.EFI") == written);
        EXPECT_EQ(test::read_file("/mnt/esp/EFI/BOOT/BOOTX64.EFI.bak-loadmend"), other);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
