// The proof that a repair works: a disk image holding an installed system is
// built from Debian's packages, shown to boot to its marker under qemu, broken
// the way users meet it (kernel, initramfs images and grub.cfg or the loader
// entries deleted, GRUB's boot code zeroed or the ESP's loaders removed, or
// the kernel left empty as an interrupted update leaves it), shown not to
// boot, repaired by the real worker through the real mount, bsdtar, chroot,
// grub-install, bootctl and pacman, and booted again. The initramfs hands
// over to the system's own init, which runs a user program of one pacman
// package linked against a library of another; only that program prints
// the marker, with a token read from the root it runs on, so only the
// system's own root, with its subvolume and its programs whole, passes. UEFI layouts boot under
// OVMF with a fresh variable store each time: the firmware knows no entries, so only the fallback
// path EFI/BOOT/BOOTX64.EFI boots, as after a firmware update.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec.h"
#include "repair/repair.h"
#include "tests/support/support.h"

namespace {

const std::string SYSTEM_DIR = LOADMEND_SOURCE_DIR "/tests/system";
const std::string IMAGE_SCRIPT = SYSTEM_DIR + "/image.sh";
constexpr const char MARKER[] = "LOADMEND-E2E-BOOT-MARKER";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string sh_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string tail_of(const std::string &text, std::size_t bytes)
{
    return text.size() <= bytes ? text : "[...]" + text.substr(text.size() - bytes);
}

void timing(const std::string &what, double secs)
{
    std::printf("[ timing   ] %s: %.1f s\n", what.c_str(), secs);
    std::fflush(stdout);
}

// A disk image attached to a loop device with its partitions added. The
// kernel here parses no partition tables itself, so partx adds them.
class LoopDisk {
  public:
    explicit LoopDisk(const std::string &image) : image_(image)
    {
        int status = 0;
        std::string out =
            test::sh_output("losetup -f --show -P " + sh_quote(image) + " 2>&1", &status);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        if (status != 0 || out.rfind("/dev/", 0) != 0) {
            error_ = "losetup: " + out;
            return;
        }
        disk_ = out;
        // -P makes the partitions where the kernel reads partition tables
        std::string partx;
        if (!test::exists(part(1)))
            partx = test::sh_output(
                "partx -d " + disk_ + " >/dev/null 2>&1; partx -a " + disk_ + " 2>&1", &status);
        for (int i = 0; i < 50 && !test::exists(part(1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!test::exists(part(1)))
            error_ = "partx -a " + disk_ + " made no " + part(1) + ": " + partx;
    }
    ~LoopDisk()
    {
        if (disk_.empty())
            return;
        // A FUSE daemon of an ESP writes back as it exits: wait for it, so
        // qemu never reads a half-written file system.
        test::sh_output("for i in $(seq 1 100); do pgrep -f 'fusefat .*" + disk_ +
                        "p' >/dev/null || break; sleep 0.1; done");
        test::sh_output("partx -d " + disk_ + " >/dev/null 2>&1");
        int status = 0;
        for (int i = 0; i < 20; ++i) {
            test::sh_output("losetup -d " + disk_ + " 2>/dev/null", &status);
            if (status == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;

    bool ok() const { return error_.empty() && !disk_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &disk() const { return disk_; }
    std::string part(int n) const { return disk_ + "p" + std::to_string(n); }

  private:
    std::string image_;
    std::string disk_;
    std::string error_;
};

struct BootResult {
    bool marker = false;  // the expected marker line appeared
    bool started = false; // qemu ran
    double seconds = 0;
    std::string serial;
    std::string firmware; // the BIOS's debug port
};

const std::string OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd";

// Software emulation unless LOADMEND_TEST_KVM=1 asks for KVM: nested KVM
// on some hosts runs the firmware and then stalls in the boot loader, and a
// stall looks like a boot that fails.
bool use_kvm()
{
    const char *want = std::getenv("LOADMEND_TEST_KVM");
    if (!want || std::strcmp(want, "1") != 0)
        return false;
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The longest a good boot may take.
int boot_limit()
{
    return use_kvm() ? 90 : 240;
}

// Boots image, serial console to a file, no network, never writing to the
// image, for at most limit_s seconds. A UEFI boot gets OVMF with a fresh
// copy of its empty variable store.
BootResult boot(const std::string &image, const std::string &stem, const std::string &marker_line,
                int limit_s, bool uefi)
{
    BootResult r;
    std::string serial = stem + ".serial", firmware = stem + ".bios", out = stem + ".qemu";
    std::string vars = stem + ".vars";
    unlink(serial.c_str());
    unlink(firmware.c_str());
    std::vector<std::string> args = {"qemu-system-x86_64",
                                     "-accel",
                                     use_kvm() ? "kvm" : "tcg",
                                     "-cpu",
                                     use_kvm() ? "host" : "max",
                                     "-machine",
                                     uefi ? "q35" : "pc",
                                     "-m",
                                     "512",
                                     "-smp",
                                     "1",
                                     "-nodefaults",
                                     "-display",
                                     "none",
                                     "-monitor",
                                     "none",
                                     "-serial",
                                     "file:" + serial,
                                     "-chardev",
                                     "file,id=fw,path=" + firmware,
                                     "-device",
                                     "isa-debugcon,iobase=0x402,chardev=fw",
                                     "-nic",
                                     "none",
                                     "-no-reboot",
                                     "-snapshot",
                                     "-drive",
                                     "file=" + image + ",format=raw,if=virtio"};
    if (uefi) {
        test::write_file(vars, test::read_file(OVMF_VARS), 0644);
        for (const std::string &drive :
             {"if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
              "if=pflash,format=raw,unit=1,file=" + vars}) {
            args.push_back("-drive");
            args.push_back(drive);
        }
    }
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    Clock::time_point start = Clock::now();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        return r;
    r.started = true;
    bool exited = false;
    int status = 0;
    Clock::time_point seen{};
    while (!exited) {
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!r.marker && test::exists(serial) &&
            test::read_file(serial).find(marker_line) != std::string::npos) {
            r.marker = true;
            seen = Clock::now();
        }
        if (exited)
            break;
        // The init powers off right after the marker; give it a moment.
        bool done = r.marker && seconds_since(seen) > 5;
        if (done || seconds_since(start) > limit_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    r.seconds = seconds_since(start);
    if (test::exists(serial)) {
        r.serial = test::read_file(serial);
        r.marker = r.serial.find(marker_line) != std::string::npos;
    }
    if (test::exists(firmware))
        r.firmware = test::read_file(firmware);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && r.serial.empty())
        r.started = false;
    return r;
}

// Puts the stand-in udevadm (there is no udev here) in front of PATH; inside
// a private /tmp only.
class StandIns {
  public:
    StandIns() : path_(make()) {}

  private:
    static std::string make()
    {
        test::mkdirs("/tmp/e2e-bin");
        test::write_file("/tmp/e2e-bin/udevadm", test::read_file(SYSTEM_DIR + "/target/udevadm"),
                         0755);
        return "/tmp/e2e-bin";
    }
    test::PathPrefix path_;
};

// The kernel here has no vfat, so an ESP mounts through FUSE. mount(8) runs
// /sbin/mount.<type> for a type it has probed, so a mount.vfat that starts
// fusefat makes the repair's own "mount DEVICE DIR" work. It is laid over
// /usr/sbin (where /sbin points) with an overlay in this process's mount
// namespace only, never on the live system. fsname makes mountinfo name the
// device, which grub-probe and bootctl look up. fusefat cannot write over
// the data of a file that has some (EPERM) nor chmod (ENOSYS): the break
// leaves no file on an ESP that the repair has to write again.
bool vfat_through_fuse()
{
    test::mkdirs("/tmp/e2e-sbin");
    test::write_file("/tmp/e2e-sbin/mount.vfat", R"(#!/bin/sh
# mount.vfat DEVICE DIR [-sfnv] [-o OPTIONS]: vfat through fusefat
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
    return mount("overlay", "/usr/sbin", "overlay", 0, "lowerdir=/tmp/e2e-sbin:/usr/sbin") == 0;
}

// A live system without pacman, so that the repair extracts the kernel from
// the cache itself: an overlay on /usr/bin whose top layer holds a whiteout
// for pacman, in this process's mount namespace only.
bool without_live_pacman()
{
    test::mkdirs("/tmp/e2e-nobin");
    if (mknod("/tmp/e2e-nobin/pacman", S_IFCHR | 0600, makedev(0, 0)) != 0)
        return false;
    return mount("overlay", "/usr/bin", "overlay", 0, "lowerdir=/tmp/e2e-nobin:/usr/bin") == 0;
}

// /dev/disk/by-uuid links for the disk's partitions while alive: without
// udev, grub-mkconfig finds none and writes root=/dev/loopNpM, which names
// nothing in qemu. They live on the shared /dev, so each names only this
// test's own partitions and goes with it.
class DiskLinks {
  public:
    explicit DiskLinks(const std::string &disk)
    {
        for (int n = 1; n <= 4; ++n) {
            std::string part = disk + "p" + std::to_string(n);
            if (!test::exists(part))
                break;
            std::string uuid = test::trimmed(
                test::sh_output("blkid -p -s UUID -o value " + part + " 2>/dev/null"));
            if (uuid.empty() || uuid.find('/') != std::string::npos)
                continue;
            std::string link = "/dev/disk/by-uuid/" + uuid;
            test::sh_output("mkdir -p /dev/disk/by-uuid && ln -sfn ../../" +
                            part.substr(part.rfind('/') + 1) + " " + sh_quote(link));
            links_.push_back(link);
        }
    }
    ~DiskLinks()
    {
        for (const auto &link : links_)
            unlink(link.c_str());
        rmdir("/dev/disk/by-uuid");
        rmdir("/dev/disk");
    }
    DiskLinks(const DiskLinks &) = delete;
    DiskLinks &operator=(const DiskLinks &) = delete;

  private:
    std::vector<std::string> links_;
};

// Runs a phase of image.sh that mounts the target, in a mount namespace of
// its own, so its mounts cannot outlive it or meet another test's.
int private_phase(const std::string &args, const std::string &log)
{
    return test::in_private_mounts([&] {
        StandIns stand_ins;
        std::string cmd = IMAGE_SCRIPT + " " + args + " >" + sh_quote(log) + " 2>&1";
        int rc = std::system(cmd.c_str());
        if (rc != 0)
            ADD_FAILURE() << "image.sh " << args << " failed:\n" << test::read_file(log);
    });
}

// Mounts of the caller's namespace that name the disk or its partitions.
std::string mounts_of(const std::string &disk)
{
    std::string out;
    std::string all = test::read_file("/proc/self/mountinfo");
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find('\n', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(pos, end - pos);
        if (line.find(disk + " ") != std::string::npos ||
            line.find(disk + "p") != std::string::npos ||
            line.find(MOUNT_ROOT) != std::string::npos)
            out += line + "\n";
        pos = end + 1;
    }
    return out;
}

struct Layout {
    const char *name;
    const char *disk = nullptr; // image.sh's layout; the name when null
    // What the repair is given, as partition numbers (0: not chosen).
    int root = 1;
    int boot = 0;
    int efi = 0;
    bool uefi = false;         // boots under OVMF
    bool empty_kernel = false; // the kernel truncated to 0 bytes, not deleted
    // No kernel anywhere: no cache, no package manager, no live kernel. The
    // repair cannot fix it and must say so, and the disk must indeed not boot.
    bool unfixable = false;
    bool real_pacman = false; // the live pacman brings the kernel back
    bool sdboot = false;      // boots with systemd-boot, and must keep it
    // The kernel came from the cache by the repair's own extraction, with
    // no warning on the way (the layouts whose log is known to the line).
    bool from_cache = false;
    const char *image = "initramfs-linux.img";  // the initramfs the loader boots
    std::vector<std::string> log_lines = {};    // also expected in the log
    std::vector<std::string> absent_lines = {}; // never in the log
    // btrfs: the top level after the repair, "ls -A" of it; the repair
    // mounts the system's subvolume and makes nothing beside it.
    const char *top_level = nullptr;
    const char *break_with = nullptr; // more options of image.sh break
    // A first repair is killed (SIGKILL) once the initramfs stage runs in
    // the chroot; the repair that boots is the next one.
    bool killed_first = false;
};

void PrintTo(const Layout &layout, std::ostream *os)
{
    *os << layout.name;
}

class BootRepair : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override
    {
        const Layout &layout = GetParam();
        SKIP_UNLESS_READY(test::first_of(
            {test::need_root(), test::need_loop_devices(),
             test::need_program("qemu-system-x86_64", "qemu-system-x86"),
             test::need_program("losetup", "mount"), test::need_program("partx", "util-linux"),
             test::need_program("sfdisk", "fdisk"), test::need_program("mke2fs", "e2fsprogs"),
             test::need_program("bsdtar", "libarchive-tools"),
             test::need_program("chroot", "coreutils"),
             test::need_program("grub-install", "grub2-common"),
             test::need_program("dpkg-deb", "dpkg"), test::need_program("apt-get", "apt"),
             test::need_program("depmod", "kmod"),
             test::need_file("/usr/lib/grub/i386-pc/boot.img", "grub-pc-bin"),
             // the user's program and its library, two packages of makepkg
             test::need_program("cc", "gcc"), test::need_program("makepkg", "makepkg"),
             test::need_program("setpriv", "util-linux")}));
        std::string disk = layout.disk ? layout.disk : layout.name;
        if (disk.find("btrfs") != std::string::npos) {
            SKIP_UNLESS_READY(test::first_of(
                {test::need_program("mkfs.btrfs", "btrfs-progs"), test::need_filesystem("btrfs")}));
        }
        if (layout.uefi) {
            SKIP_UNLESS_READY(test::first_of(
                {test::need_file(OVMF_CODE, "ovmf"), test::need_file(OVMF_VARS, "ovmf"),
                 test::need_program("mkfs.vfat", "dosfstools"),
                 test::need_program("mcopy", "mtools"), test::need_program("fusefat", "fusefat"),
                 test::need_file("/dev/fuse", "fuse3"), test::need_filesystem("overlay"),
                 test::need_file("/usr/lib/grub/x86_64-efi/modinfo.sh", "grub-efi-amd64-bin")}));
        }
        if (disk.find("uki") != std::string::npos) {
            SKIP_UNLESS_READY(test::first_of(
                {test::need_program("bootctl", "systemd-boot"),
                 test::need_file("/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                                 "systemd-boot-efi"),
                 test::need_file("/usr/lib/systemd/boot/efi/linuxx64.efi.stub", "systemd-boot-efi"),
                 test::need_program("objcopy", "binutils"),
                 test::need_program("objdump", "binutils")}));
        }
        if (disk.find("sdboot") != std::string::npos) {
            SKIP_UNLESS_READY(
                test::first_of({test::need_program("bootctl", "systemd-boot"),
                                test::need_file("/usr/lib/systemd/boot/efi/systemd-bootx64.efi",
                                                "systemd-boot-efi")}));
        }
        if (layout.real_pacman) {
            SKIP_UNLESS_READY(
                test::first_of({test::need_program("pacman", "pacman-package-manager"),
                                test::need_program("makepkg", "makepkg"),
                                test::need_program("repo-add", "pacman-package-manager"),
                                test::need_program("setpriv", "util-linux")}));
        }
        work_ = std::string(LOADMEND_BINARY_DIR) + "/tests/system/work-" + layout.name;
        image_ = work_ + "/disk.img";
        // A run killed midway (a timeout) may have left its image attached.
        test::sh_output("for d in $(losetup -n -O NAME -j " + sh_quote(image_) +
                        "); do partx -d \"$d\"; losetup -d \"$d\"; done >/dev/null 2>&1");
        test::sh_output("rm -rf --one-file-system " + sh_quote(work_));
        test::mkdirs(work_);
    }

    void TearDown() override
    {
        // Nothing stays mounted or attached, whatever step the test ended at.
        if (!disk_name_.empty()) {
            EXPECT_EQ(mounts_of(disk_name_), "");
        }
        if (!image_.empty()) {
            EXPECT_EQ(test::sh_output("losetup -j " + sh_quote(image_)), "");
        }
        if (!HasFailure()) {
            unlink(image_.c_str());
            return;
        }
        if (!repair_log_.empty())
            std::printf("----- repair log -----\n%s----- end of repair log -----\n",
                        repair_log_.c_str());
        for (const auto &[what, r] : boots_)
            std::printf("----- %s boot, serial console (%.1f s) -----\n%s\n"
                        "----- %s boot, firmware messages -----\n%s\n",
                        what.c_str(), r.seconds, tail_of(r.serial, 6000).c_str(), what.c_str(),
                        tail_of(r.firmware, 1500).c_str());
        std::printf("(image and logs kept in %s)\n", work_.c_str());
        std::fflush(stdout);
    }

    BootResult record(const std::string &what, BootResult r)
    {
        boots_.emplace_back(what, r);
        timing(std::string(GetParam().name) + ": " + what + " boot", r.seconds);
        return r;
    }

    std::string disk_layout() const { return GetParam().disk ? GetParam().disk : GetParam().name; }
    static std::string part_or_none(const LoopDisk &d, int n)
    {
        return n > 0 ? d.part(n) : std::string();
    }

    std::string work_, image_, repair_log_;
    std::string disk_name_; // the loop device the image was last attached to
    std::vector<std::pair<std::string, BootResult>> boots_;
};

RepairRequest *request_for(const Layout &layout, const LoopDisk &d)
{
    auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
    format_text(rq->root, sizeof rq->root, "%s", d.part(layout.root).c_str());
    if (layout.boot > 0) {
        format_text(rq->boot, sizeof rq->boot, "%s", d.part(layout.boot).c_str());
        rq->has_boot = 1;
    }
    if (layout.efi > 0) {
        format_text(rq->efi, sizeof rq->efi, "%s", d.part(layout.efi).c_str());
        rq->has_efi = 1;
    }
    return rq;
}

// The worker in a process of its own, killed as soon as the initramfs
// script has been copied into the target, that is while the chroot builds.
// What the chroot ran dies at its next line of output, on the dead pipe.
void kill_a_repair(const Layout &layout, const LoopDisk &d)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        repair_worker(request_for(layout, d));
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    const std::string copy = std::string(MOUNT_ROOT) + "/tmp/lm_mkinit.sh";
    bool building = false;
    for (int i = 0; i < 60000 && !building; ++i) {
        building = test::exists(copy);
        if (!building && waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        if (!building)
            usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(building) << "the first repair never reached the initramfs stage";
    EXPECT_NE(test::read_file("/proc/self/mountinfo").find(MOUNT_ROOT), std::string::npos)
        << "the killed repair left nothing mounted";
}

// Once what a killed repair left is unmounted lazily, its file systems stay
// in use until the last process in them is gone: qemu must not read the
// disk before. A read-only mount succeeds only then.
void wait_until_released(const LoopDisk &d)
{
    test::mkdirs("/tmp/e2e-released");
    for (int i = 0; i < 600; ++i) {
        bool free = true;
        for (int n = 1; n <= 4 && free; ++n) {
            std::string part = d.part(n);
            if (!test::exists(part))
                break;
            std::string type = test::trimmed(
                test::sh_output("blkid -p -s TYPE -o value " + part + " 2>/dev/null"));
            if (type != "ext4" && type != "btrfs")
                continue;
            free = mount(part.c_str(), "/tmp/e2e-released", type.c_str(), MS_RDONLY, nullptr) == 0;
            if (free)
                umount2("/tmp/e2e-released", 0);
        }
        if (free)
            return;
        usleep(100000);
    }
    ADD_FAILURE() << "the killed repair's file systems are still in use";
}

// The real worker on a request for the image's partitions.
std::string run_repair(const Layout &layout, const LoopDisk &d, const std::string &log,
                       int *child_rc)
{
    *child_rc = test::in_private_mounts([&] {
        // The live system's kernels are not the test's: the repair finds none.
        for (const char *dir : {"/boot", "/efi", "/run"}) {
            struct stat st;
            if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
                ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "mode=755"), 0) << dir;
            }
        }
        ASSERT_TRUE(vfat_through_fuse()) << "overlay with mount.vfat: " << std::strerror(errno);
        // bootctl checks that the ESP is vfat, and here it is FUSE.
        setenv("SYSTEMD_RELAX_ESP_CHECKS", "1", 1);
        if (!layout.real_pacman) {
            ASSERT_TRUE(without_live_pacman()) << "overlay on /usr/bin: " << std::strerror(errno);
        }
        StandIns stand_ins;
        if (layout.killed_first) {
            kill_a_repair(layout, d);
            if (::testing::Test::HasFailure())
                return;
        }
        std::string text;
        {
            test::PostCollector posts;
            repair_worker(request_for(layout, d));
            text = posts.log_text();
        }
        if (layout.killed_first)
            wait_until_released(d);
        // Anything the worker left mounted is its fault; unmount it anyway so
        // the loop device can be detached.
        std::string left = test::read_file("/proc/self/mountinfo");
        if (left.find(MOUNT_ROOT) != std::string::npos) {
            ADD_FAILURE() << "the worker left mounts below " << MOUNT_ROOT << ":\n" << left;
            std::system((std::string("umount -R -l ") + MOUNT_ROOT + " 2>/dev/null").c_str());
        }
        EXPECT_FALSE(test::exists(MOUNT_ROOT)) << MOUNT_ROOT << " was not removed";
        test::write_file(log, text);
    });
    return test::exists(log) ? test::read_file(log) : std::string();
}

TEST_P(BootRepair, BrokenImageBootsAgainAfterRepair)
{
    const Layout &layout = GetParam();
    Clock::time_point whole = Clock::now();

    // 1. The installed system.
    Clock::time_point t = Clock::now();
    int status = 0;
    std::string build_log = work_ + "/build.log";
    test::sh_output(IMAGE_SCRIPT + " build " + disk_layout() + " " + sh_quote(work_) + " >" +
                        sh_quote(build_log) + " 2>&1",
                    &status);
    if (status == 77)
        GTEST_SKIP() << "no Debian packages for the test image: "
                     << tail_of(test::read_file(build_log), 400);
    ASSERT_EQ(status, 0) << "image build failed:\n" << tail_of(test::read_file(build_log), 4000);
    timing(std::string(layout.name) + ": image build", seconds_since(t));
    std::string kver = test::trimmed(test::read_file(work_ + "/kernel-version"));
    ASSERT_FALSE(kver.empty());
    std::string package = test::trimmed(test::read_file(work_ + "/kernel-package"));
    std::string token = test::trimmed(test::read_file(work_ + "/token"));
    ASSERT_FALSE(token.empty());
    const std::string marker =
        std::string(MARKER) + " image=" + layout.image + " kernel=" + kver + " token=" + token;

    {
        LoopDisk d(image_);
        if (!d.ok())
            GTEST_SKIP() << "cannot attach the image to a loop device: " << d.error();
        disk_name_ = d.disk();
        DiskLinks links(d.disk());
        std::string args = "install " + disk_layout() + " " + d.disk();
        ASSERT_EQ(private_phase(args, work_ + "/install.log"), 0);
    }

    // The image as built boots: the test proves the repair, not the image.
    int first_limit = boot_limit();
    BootResult good =
        record("installed", boot(image_, work_ + "/installed", marker, first_limit, layout.uefi));
    ASSERT_TRUE(good.started) << "qemu-system-x86_64 did not start";
    ASSERT_TRUE(good.marker) << "the installed image does not boot to its marker";

    // 2. Broken the way users meet it.
    {
        LoopDisk d(image_);
        ASSERT_TRUE(d.ok()) << d.error();
        disk_name_ = d.disk();
        std::string args = std::string("break ") +
                           (layout.empty_kernel ? "--empty-kernel "
                            : layout.unfixable  ? "--no-kernel "
                                                : "") +
                           (layout.break_with ? std::string(layout.break_with) + " " : "") +
                           disk_layout() + " " + d.disk();
        ASSERT_EQ(private_phase(args, work_ + "/break.log"), 0);
    }

    // 3. It no longer boots, given half again the time the good boot took.
    int limit = static_cast<int>(good.seconds * 1.5) + 10;
    BootResult broken =
        record("broken", boot(image_, work_ + "/broken", MARKER, limit, layout.uefi));
    ASSERT_TRUE(broken.started);
    ASSERT_FALSE(broken.marker) << "the broken image still boots";
    ASSERT_EQ(broken.serial.find("Loading Linux"), std::string::npos)
        << "GRUB still runs on the broken image";

    // The repair, on the partitions the layout chooses.
    {
        LoopDisk d(image_);
        ASSERT_TRUE(d.ok()) << d.error();
        disk_name_ = d.disk();
        DiskLinks links(d.disk());
        t = Clock::now();
        int child = 0;
        repair_log_ = run_repair(layout, d, work_ + "/repair.log", &child);
        timing(std::string(layout.name) + ": repair", seconds_since(t));
        if (layout.top_level) {
            std::string top = work_ + "/top.log";
            ASSERT_EQ(private_phase("top " + disk_layout() + " " + d.disk(), top), 0);
            EXPECT_EQ(test::read_file(top), layout.top_level) << "the btrfs top level changed";
        }
        EXPECT_EQ(child, 0) << "the repair's child process failed";
        ASSERT_FALSE(repair_log_.empty()) << "the worker logged nothing";
        // The kernel came from the package cache, the right package of it.
        // An empty image is no kernel, however present it looks.
        if (layout.empty_kernel) {
            EXPECT_EQ(repair_log_.find("[OK] linux: kernel vmlinuz-linux present"),
                      std::string::npos);
        }
        if (!layout.sdboot) {
            EXPECT_NE(repair_log_.find("Target disk: " + d.disk()), std::string::npos);
        }
        for (const std::string &line : layout.log_lines) {
            EXPECT_NE(repair_log_.find(line), std::string::npos) << line;
        }
        for (const std::string &line : layout.absent_lines) {
            EXPECT_EQ(repair_log_.find(line), std::string::npos) << line;
        }
        if (layout.unfixable) {
            EXPECT_NE(repair_log_.find("\nThe installed system will probably NOT boot: "),
                      std::string::npos);
            EXPECT_EQ(repair_log_.find("\nThe installed system should boot now."),
                      std::string::npos);
        } else {
            if (layout.from_cache) {
                EXPECT_NE(repair_log_.find("Extracted OK"), std::string::npos);
                EXPECT_NE(repair_log_.find("Extracting kernel from cached package: " + package),
                          std::string::npos);
                EXPECT_NE(repair_log_.find("grub.cfg OK"), std::string::npos);
                EXPECT_EQ(repair_log_.find("[WARNING]"), std::string::npos);
            }
            // The check before the closing says it will boot; step 4 holds
            // it to that.
            EXPECT_EQ(repair_log_.find("[PROBLEM]"), std::string::npos);
            EXPECT_NE(repair_log_.find("\nThe installed system should boot now.\n"),
                      std::string::npos);
        }
    }

    // 4. The repaired image boots to the marker, in about the time the
    // installed one took; the one the repair called unbootable does not.
    if (layout.unfixable) {
        BootResult still =
            record("repaired", boot(image_, work_ + "/repaired", MARKER, limit, layout.uefi));
        ASSERT_TRUE(still.started);
        EXPECT_FALSE(still.marker) << "the repair said it would not boot, yet it boots";
    } else {
        limit = std::min(first_limit, static_cast<int>(good.seconds * 3) + 30);
        BootResult fixed =
            record("repaired", boot(image_, work_ + "/repaired", marker, limit, layout.uefi));
        ASSERT_TRUE(fixed.started);
        EXPECT_TRUE(fixed.marker) << "the repaired image does not boot to its marker";
        // The loader it had, not another: GRUB says what it loads.
        EXPECT_EQ(fixed.serial.find("Loading Linux") != std::string::npos, !layout.sdboot)
            << (layout.sdboot ? "GRUB boots a systemd-boot system" : "GRUB did not boot it");
        if (layout.sdboot) {
            // the ESP is p1 at 1 MiB; its fallback loader is systemd-boot's
            std::string fallback =
                test::sh_output("MTOOLS_SKIP_CHECK=1 mtype -i " + sh_quote(image_ + "@@1048576") +
                                " ::EFI/BOOT/BOOTX64.EFI 2>/dev/null | "
                                "grep -ac 'LoaderInfo: systemd-boot'");
            EXPECT_NE(test::trimmed(fallback), "0") << "EFI/BOOT/BOOTX64.EFI is not systemd-boot";
        }
    }

    timing(std::string(layout.name) + ": whole test", seconds_since(whole));
}

// Each row is its own ctest entry (CMakeLists.txt lists the names).
INSTANTIATE_TEST_SUITE_P(
    Layouts, BootRepair,
    ::testing::Values(
        Layout{.name = "root", .from_cache = true},
        Layout{.name = "separate_boot", .boot = 2, .from_cache = true},
        Layout{.name = "empty_kernel", .disk = "root", .empty_kernel = true, .from_cache = true},
        Layout{.name = "unfixable", .disk = "root", .unfixable = true},
        // Only the btrfs partition: the system is @, the kernel in @pkg.
        Layout{.name = "btrfs_bios", .top_level = "@\n@home\n@pkg\n@snapshots\n"},
        // Only root: fstab names the ESP that is /boot.
        Layout{.name = "uefi_esp_boot", .root = 2, .uefi = true},
        // Root and the ESP chosen as EFI, agreeing with fstab.
        Layout{.name = "uefi_btrfs_esp_boot_efi",
               .root = 2,
               .efi = 1,
               .uefi = true,
               .top_level = "@\n@cache\n@home\n@snapshots\n"},
        // Only root: fstab names the /boot partition by UUID.
        Layout{.name = "separate_boot_root_only"},
        // Root and the ESP chosen as /boot.
        Layout{.name = "archinstall_sdboot", .root = 2, .boot = 1, .uefi = true, .sdboot = true},
        // Only root: fstab names the ESP at /efi.
        Layout{
            .name = "endeavour_sdboot", .root = 2, .uefi = true, .sdboot = true, .image = "initrd"},
        // Its ESP emptied: no machine-id directory, no entry, and the image
        // gone from the module tree too. The target's kernel-install lays
        // it all out again once its directory is back...
        Layout{.name = "endeavour_esp_emptied",
               .disk = "endeavour_sdboot",
               .root = 2,
               .uefi = true,
               .sdboot = true,
               .image = "initrd",
               .log_lines = {"Initramfs generator: kernel-install (/etc/kernel/install.conf "
                             "(layout=bls), /etc/kernel/cmdline, /etc/machine-id with a "
                             "systemd-boot ESP, /usr/bin/kernel-install)",
                             "  [MISSING] linux: its module tree lacks the kernel",
                             "Made /efi/4c6f61646d656e64e2e0000000000001, where kernel-install "
                             "lays out each kernel, its initrd and its entry.",
                             "kernel-install: installed "},
               .break_with = "--empty-esp"},
        // ...and without it, dracut's image is laid out as it would have.
        Layout{.name = "endeavour_esp_emptied_no_kernel_install",
               .disk = "endeavour_sdboot",
               .root = 2,
               .uefi = true,
               .sdboot = true,
               .image = "initrd",
               .log_lines = {"Initramfs generator: dracut (/usr/bin/dracut, /etc/dracut.conf.d)",
                             "  [MISSING] linux: its module tree lacks the kernel",
                             "laying it out on the ESP as kernel-install would, for systemd-boot.",
                             "Wrote /efi/loader/entries/4c6f61646d656e64e2e0000000000001-"},
               .break_with = "--empty-esp --no-kernel-install"},
        // archinstall with unified kernel images: the ESP at /boot, no loader
        // entries, the presets making EFI/Linux/arch-linux.efi. The images
        // are made again with the target's mkinitcpio, and no entry is
        // written for a kernel that has one.
        Layout{.name = "archinstall_uki",
               .root = 2,
               .boot = 1,
               .uefi = true,
               .sdboot = true,
               .image = "arch-linux.efi",
               .log_lines = {"  Unified kernel images: the system boots them (a mkinitcpio "
                             "preset sets *_uki=).",
                             "    Creating /boot/EFI/Linux for default_uki",
                             "==> Creating unified kernel image: '/boot/EFI/Linux/",
                             "  /boot/EFI/Linux/arch-linux.efi boots ",
                             "  Unified kernel images OK — 2 of 2 boot an installed kernel.",
                             "  [OK] /boot/EFI/Linux/arch-linux.efi is a unified kernel image of "
                             "Arch Linux: kernel ",
                             "  [OK] /boot/EFI/Linux/arch-linux-fallback.efi is a unified kernel "
                             "image of Arch Linux: kernel "},
               .absent_lines = {"/loader/entries/", "No loader entry boots"}},
        // The lock removed, then the package check finds the kernel's files
        // gone, the real pacman reinstalls the package whole from the
        // target's cache, and the package's hook copies the image to /boot.
        Layout{.name = "pacman_restore",
               .real_pacman = true,
               .log_lines = {"  Removed a stale pacman lock left by an interrupted update: "
                             "/var/lib/pacman/db.lck",
                             "[DAMAGED] linux ", "reinstalling from the target's cache (linux-",
                             "Updating linux initcpios...",
                             "  Every damaged package is whole again."}},
        // An upgrade cut short: the kernel, the user's library and program
        // come back byte for byte from the cache, the upgrade is finished
        // from the target's repository, and the user's program prints the
        // marker once the system's own init runs it.
        Layout{.name = "pacman_cut_short",
               .real_pacman = true,
               .log_lines = {"  Removed a stale pacman lock left by an interrupted update: "
                             "/var/lib/pacman/db.lck",
                             "  pacman's last transaction was cut short (started ",
                             "[DAMAGED] e2e-hello 1.0-1: 1 file empty or cut short "
                             "(/usr/bin/e2e-hello)",
                             "[DAMAGED] libe2e 1.0-1: 1 file empty or cut short "
                             "(/usr/lib/libe2e.so.1)",
                             "[DAMAGED] linux ",
                             "$ pacman --sysroot /mnt/loadmend_root -Syu --noconfirm 2>&1",
                             "  Every damaged package is whole again.",
                             "  [OK] /sbin/init is a script for /bin/sh",
                             "  [OK] every package the update left damaged is whole again: "
                             "e2e-hello, libe2e, linux"}},
        // Killed while mkinitcpio runs in the chroot: the next repair finds
        // the target still mounted with the live /dev, /sys and /run in it,
        // and the script in /tmp, unwinds them, repairs, and it boots.
        Layout{.name = "killed_repair",
               .disk = "root",
               .log_lines = {"  A repair that was cut short left ",
                             " file systems mounted on and below /mnt/loadmend_root: unmounting "
                             "them, deepest first.",
                             "  Removed /tmp/lm_mkinit.sh, left by a repair that was cut short.",
                             "[OK] linux: kernel vmlinuz-linux present"},
               .killed_first = true}),
    test::by_name);

} // namespace
