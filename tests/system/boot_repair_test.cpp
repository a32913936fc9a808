// The proof that a repair works: a disk image holding an installed system is
// built from Debian's packages, shown to boot to its marker under qemu, broken
// the way users meet it (kernel, initramfs images and grub.cfg deleted, GRUB's
// boot code zeroed, or the kernel left empty as an interrupted update leaves
// it), shown not to boot, repaired by the real worker through the real mount,
// bsdtar, chroot and grub-install, and booted again.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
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
            partx = test::sh_output("partx -a " + disk_ + " 2>&1", &status);
        for (int i = 0; i < 50 && !test::exists(part(1)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!test::exists(part(1)))
            error_ = "partx -a " + disk_ + " made no " + part(1) + ": " + partx;
    }
    ~LoopDisk()
    {
        if (disk_.empty())
            return;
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

// Boots image under software emulation, serial console to a file, no network,
// never writing to the image, for at most limit_s seconds.
BootResult boot(const std::string &image, const std::string &stem, const std::string &marker_line,
                int limit_s)
{
    BootResult r;
    std::string serial = stem + ".serial", firmware = stem + ".bios", out = stem + ".qemu";
    unlink(serial.c_str());
    unlink(firmware.c_str());
    std::vector<std::string> args = {"qemu-system-x86_64",
                                     "-accel",
                                     "tcg",
                                     "-machine",
                                     "pc",
                                     "-m",
                                     "256",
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
        // pacman fails, so a missing kernel must come from the target's cache
        test::write_stub("/tmp/e2e-bin", "pacman",
                         "echo 'error: no package database here (test stand-in)' >&2\nexit 1\n");
        return "/tmp/e2e-bin";
    }
    test::PathPrefix path_;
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
    bool separate_boot = false; // root on p1, /boot on p2
    bool empty_kernel = false;  // the kernel truncated to 0 bytes, not deleted
    // No kernel anywhere: no cache, no package manager, no live kernel. The
    // repair cannot fix it and must say so, and the disk must indeed not boot.
    bool unfixable = false;
};

void PrintTo(const Layout &layout, std::ostream *os)
{
    *os << layout.name;
}

class BootRepair : public ::testing::TestWithParam<Layout> {
  protected:
    void SetUp() override
    {
        SKIP_UNLESS_READY(test::first_of(
            {test::need_root(), test::need_loop_devices(),
             test::need_program("qemu-system-x86_64", "qemu-system-x86"),
             test::need_program("losetup", "mount"), test::need_program("partx", "util-linux"),
             test::need_program("sfdisk", "fdisk"), test::need_program("mke2fs", "e2fsprogs"),
             test::need_program("bsdtar", "libarchive-tools"),
             test::need_program("chroot", "coreutils"),
             test::need_program("grub-install", "grub2-common"),
             test::need_program("dpkg-deb", "dpkg"), test::need_program("apt-get", "apt"),
             test::need_file("/usr/lib/grub/i386-pc/boot.img", "grub-pc-bin")}));
        work_ = std::string(LOADMEND_BINARY_DIR) + "/tests/system/work-" + GetParam().name;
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

    std::string root_dev(const LoopDisk &d) const { return d.part(1); }
    std::string boot_dev(const LoopDisk &d) const
    {
        return GetParam().separate_boot ? d.part(2) : std::string();
    }

    std::string work_, image_, repair_log_;
    std::string disk_name_; // the loop device the image was last attached to
    std::vector<std::pair<std::string, BootResult>> boots_;
};

// The real worker on a request for the image's partitions.
std::string run_repair(const std::string &root, const std::string &boot, const std::string &log,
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
        StandIns stand_ins;
        std::string text;
        {
            test::PostCollector posts;
            auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
            format_text(rq->root, sizeof rq->root, "%s", root.c_str());
            if (!boot.empty()) {
                format_text(rq->boot, sizeof rq->boot, "%s", boot.c_str());
                rq->has_boot = 1;
            }
            repair_worker(rq);
            text = posts.log_text();
        }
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
    const char *disk_layout = layout.separate_boot ? "separate_boot" : "root";
    test::sh_output(IMAGE_SCRIPT + " build " + disk_layout + " " + sh_quote(work_) + " >" +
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
    const std::string marker = std::string(MARKER) + " image=initramfs-linux.img kernel=" + kver;

    {
        LoopDisk d(image_);
        if (!d.ok())
            GTEST_SKIP() << "cannot attach the image to a loop device: " << d.error();
        disk_name_ = d.disk();
        std::string args = "install " + d.disk() + " " + root_dev(d) + " " + boot_dev(d);
        ASSERT_EQ(private_phase(args, work_ + "/install.log"), 0);
    }

    // The image as built boots: the test proves the repair, not the image.
    BootResult good = record("installed", boot(image_, work_ + "/installed", marker, 240));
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
                           d.disk() + " " + root_dev(d) + " " + boot_dev(d);
        ASSERT_EQ(private_phase(args, work_ + "/break.log"), 0);
    }

    // 3. It no longer boots, given half again the time the good boot took.
    int limit = static_cast<int>(good.seconds * 1.5) + 10;
    BootResult broken = record("broken", boot(image_, work_ + "/broken", MARKER, limit));
    ASSERT_TRUE(broken.started);
    ASSERT_FALSE(broken.marker) << "the broken image still boots";
    ASSERT_EQ(broken.serial.find("Loading Linux"), std::string::npos)
        << "GRUB still runs on the broken image";

    // The repair, on the image's partitions.
    {
        LoopDisk d(image_);
        ASSERT_TRUE(d.ok()) << d.error();
        disk_name_ = d.disk();
        t = Clock::now();
        int child = 0;
        repair_log_ = run_repair(root_dev(d), boot_dev(d), work_ + "/repair.log", &child);
        timing(std::string(layout.name) + ": repair", seconds_since(t));
        EXPECT_EQ(child, 0) << "the repair's child process failed";
        ASSERT_FALSE(repair_log_.empty()) << "the worker logged nothing";
        // The kernel came from the package cache, the right package of it.
        // An empty image is no kernel, however present it looks.
        if (layout.empty_kernel) {
            EXPECT_EQ(repair_log_.find("[OK] linux: kernel vmlinuz-linux present"),
                      std::string::npos);
        }
        EXPECT_NE(repair_log_.find("Target disk: " + d.disk()), std::string::npos);
        if (layout.unfixable) {
            EXPECT_NE(repair_log_.find("\nThe installed system will probably NOT boot: "),
                      std::string::npos);
            EXPECT_EQ(repair_log_.find("\nThe installed system should boot now."),
                      std::string::npos);
        } else {
            EXPECT_NE(repair_log_.find("Extracted OK"), std::string::npos);
            EXPECT_NE(repair_log_.find("Extracting kernel from cached package: " + package),
                      std::string::npos);
            EXPECT_NE(repair_log_.find("grub.cfg OK"), std::string::npos);
            EXPECT_EQ(repair_log_.find("[WARNING]"), std::string::npos);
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
        BootResult still = record("repaired", boot(image_, work_ + "/repaired", MARKER, limit));
        ASSERT_TRUE(still.started);
        EXPECT_FALSE(still.marker) << "the repair said it would not boot, yet it boots";
    } else {
        limit = std::min(240, static_cast<int>(good.seconds * 3) + 30);
        BootResult fixed = record("repaired", boot(image_, work_ + "/repaired", marker, limit));
        ASSERT_TRUE(fixed.started);
        EXPECT_TRUE(fixed.marker) << "the repaired image does not boot to its marker";
    }

    timing(std::string(layout.name) + ": whole test", seconds_since(whole));
}

INSTANTIATE_TEST_SUITE_P(Layouts, BootRepair,
                         ::testing::Values(Layout{.name = "root"},
                                           Layout{.name = "separate_boot", .separate_boot = true},
                                           Layout{.name = "empty_kernel", .empty_kernel = true},
                                           Layout{.name = "unfixable", .unfixable = true}),
                         test::by_name);

} // namespace
