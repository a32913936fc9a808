// Hostile and damaged targets, each repaired by the real worker: ext4 images
// on loop devices, mounted by the real mount and umount and entered by the
// real chroot, inside a private mount namespace whose /tmp, /mnt, /run and
// /dev/shm are fresh tmpfs. A target leads the repair astray only through
// what it holds, so each row plants one link or one preset value, and every
// row checks that nothing outside the target changed: no mount, no file of
// the live /tmp, /run or /dev/shm, no byte or mode of a canary loop device.
// Only grub-install, lsblk and udevadm are stand-ins on the host, which has
// no pacman.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "repair/repair.h"
#include "repair/target/leftovers.h"
#include "repair/target/script_file.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

const std::string MR = MOUNT_ROOT;
const std::string STUBS = test::STAND_INS;
const std::string IMAGES = "/tmp/img";
const std::string SAVED_LOG = "  Log saved in the installed system: /var/log/loadmend/repair-*";
// Where the live system has mounted the first partition of its own medium.
const std::string MEDIUM_AT = "/tmp/live-medium";

// Directories on the live side that a link on the target may name. Each holds
// a canary file; the repair must leave them exactly as they are.
const char *const HOSTILE_DIRS[] = {"/tmp/hostile-dev",  "/tmp/hostile-proc", "/tmp/hostile-sys",
                                    "/tmp/hostile-run",  "/tmp/hostile-boot", "/tmp/hostile-efi",
                                    "/tmp/hostile-grub", "/tmp/hostile-tmp",  "/tmp/hostile-kver"};

// What the stages write that belongs to the repair itself, not the live system.
const char *const NOT_WATCHED[] = {test::STAND_INS, "/tmp/img", "/run/loadmend.lock"};

std::string why_not_here()
{
    return test::first_of(
        {test::need_root(), test::need_loop_devices(), test::need_program("losetup", "mount"),
         test::need_program("mount", "mount"), test::need_program("chroot", "coreutils"),
         test::need_program("mkfs.ext4", "e2fsprogs"),
         test::need_program("bsdtar", "libarchive-tools"),
         test::need_file("/bin/busybox", "busybox-static"), test::need_filesystem("ext4")});
}

using test::Loop;

// The disk the live system runs from, as a live USB stick is: its first
// partition mounted by the live system, its second (the stick's ESP, say)
// not. The kernel here parses no partition tables, so partx adds them.
class LiveMedium {
  public:
    LiveMedium() : image_(IMAGES + "/medium.img")
    {
        int status = 0;
        test::sh_output("truncate -s 64M " + image_ +
                            " && printf 'label: dos\\n,30M\\n,\\n' | "
                            "sfdisk -q " +
                            image_ + " >/dev/null 2>&1",
                        &status);
        if (status != 0)
            return;
        disk_ = test::trimmed(test::sh_output("losetup -f --show -P " + image_ + " 2>/dev/null"));
        if (disk_.rfind("/dev/", 0) != 0) {
            disk_.clear();
            return;
        }
        if (!test::exists(part(2)))
            test::sh_output("partx -d " + disk_ + " >/dev/null 2>&1; partx -a " + disk_ +
                            " 2>/dev/null");
        for (int i = 0; i < 50 && !test::exists(part(2)); ++i)
            usleep(100000);
    }
    ~LiveMedium()
    {
        if (mounted_)
            umount2(MEDIUM_AT.c_str(), MNT_DETACH);
        if (disk_.empty())
            return;
        test::sh_output("partx -d " + disk_ + " >/dev/null 2>&1; losetup -d " + disk_ +
                        " 2>/dev/null");
    }
    LiveMedium(const LiveMedium &) = delete;
    LiveMedium &operator=(const LiveMedium &) = delete;

    bool ok() const { return !disk_.empty() && test::exists(part(2)); }
    std::string part(int n) const { return disk_ + "p" + std::to_string(n); }

    // Its file systems, the second one's from tree; then the live system
    // mounts the first, and the second's bytes are kept to compare.
    void make(const std::string &tree)
    {
        int status = 0;
        std::string out =
            test::sh_output("mkfs.ext4 -q -F " + part(1) + " 2>&1 && mkfs.ext4 -q -F " +
                                (tree.empty() ? "" : "-d " + tree + " ") + part(2) + " 2>&1",
                            &status);
        ASSERT_EQ(status, 0) << out;
        test::mkdirs(MEDIUM_AT);
        ASSERT_EQ(mount(part(1).c_str(), MEDIUM_AT.c_str(), "ext4", 0, nullptr), 0) << part(1);
        mounted_ = true;
        bytes_ = second_bytes();
    }
    bool second_untouched() const { return second_bytes() == bytes_; }

  private:
    std::string second_bytes() const
    {
        int fd = open(part(2).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "";
        fsync(fd);
        return test::read_to_end(fd);
    }
    std::string image_;
    std::string disk_;
    std::string bytes_;
    bool mounted_ = false;
};

// A loop device of the live system that a preset names. Its node lives in
// the one devtmpfs every namespace shares, so a changed mode or owner is put
// back whatever the row found.
class CanaryDevice {
  public:
    CanaryDevice() : image_(IMAGES + "/canary.img")
    {
        std::string bytes;
        for (int i = 0; bytes.size() < (1u << 20); ++i)
            bytes += "lm-canary-block " + std::to_string(i) + "\n";
        bytes.resize(1u << 20);
        test::write_file(image_, bytes);
        bytes_ = bytes;
        loop_ = std::make_unique<Loop>(image_);
        if (!dev().empty())
            stat(dev().c_str(), &node_);
    }
    ~CanaryDevice()
    {
        if (dev().empty())
            return;
        chmod(dev().c_str(), node_.st_mode & 07777);
        if (chown(dev().c_str(), node_.st_uid, node_.st_gid) != 0)
            std::perror("chown canary");
    }
    CanaryDevice(const CanaryDevice &) = delete;
    CanaryDevice &operator=(const CanaryDevice &) = delete;
    const std::string &dev() const { return loop_->dev(); }

    void expect_untouched() const
    {
        struct stat now {};
        ASSERT_EQ(stat(dev().c_str(), &now), 0) << dev();
        EXPECT_TRUE(S_ISBLK(now.st_mode)) << dev() << " is no longer a block device";
        EXPECT_EQ(now.st_mode & 07777, node_.st_mode & 07777) << "mode of " << dev();
        EXPECT_EQ(now.st_uid, node_.st_uid) << "owner of " << dev();
        // What went through the node is in its page cache; fsync takes it to
        // the backing file too.
        int fd = open(dev().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << dev();
        fsync(fd);
        std::string seen = test::read_to_end(fd);
        EXPECT_TRUE(seen == bytes_) << dev() << " was written";
        EXPECT_TRUE(test::read_file(image_) == bytes_)
            << "the image behind " << dev() << " was written";
    }

  private:
    std::string image_;
    std::string bytes_;
    std::unique_ptr<Loop> loop_;
    struct stat node_ {};
};

// --- what the live side looks like ------------------------------------------

// Every mount as (root, mount point, type, source): ids and options of the
// mounts already there do not change, new ones add a line.
std::vector<std::string> mounts()
{
    std::vector<std::string> out;
    std::istringstream in(test::read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point, word, type, source;
        fields >> id >> parent >> devno >> root >> point;
        while (fields >> word && word != "-") {
        }
        fields >> type >> source;
        out.push_back(point + " " + root + " " + type + " " + source);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string difference(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    std::vector<std::string> only;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
    std::string text;
    for (const std::string &l : only)
        text += "  " + l + "\n";
    return text;
}

bool not_watched(const std::string &path)
{
    for (const char *skip : NOT_WATCHED)
        if (path == skip)
            return true;
    return path == LOADMEND_SOURCE_DIR || path == LOADMEND_BINARY_DIR;
}

// Each entry below the live /tmp, /run and /dev/shm with its type, mode and,
// for regular files, content. A file system mounted inside is named, never
// entered: it may be the live /proc or /dev.
std::vector<std::string> live_files()
{
    std::vector<std::string> out;
    for (const char *top : {"/tmp", "/run", "/dev/shm"}) {
        struct stat top_st {};
        lstat(top, &top_st);
        std::error_code ec;
        fs::recursive_directory_iterator it(top, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string path = it->path().string();
            if (not_watched(path)) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0)
                continue;
            char mode[16];
            std::snprintf(mode, sizeof mode, "%o", st.st_mode);
            std::string entry = path + " " + mode;
            if (st.st_dev != top_st.st_dev) {
                entry += " another file system";
                it.disable_recursion_pending();
            } else if (S_ISREG(st.st_mode)) {
                entry += " " + std::to_string(std::hash<std::string>{}(test::read_file(path)));
            } else if (S_ISLNK(st.st_mode)) {
                entry += " -> " + fs::read_symlink(path, ec).string();
            }
            out.push_back(entry);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The live /run and /dev/shm, private to this namespace, so that what the
// chroot binds of them is ours; then a canary in each watched place.
void private_live_dirs()
{
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0);
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
    // mount(8) keeps its lock and utab there, as on every running system.
    ASSERT_EQ(mkdir("/run/mount", 0755), 0);
    test::write_file("/run/lm-canary", "live run\n");
    test::write_file("/dev/shm/lm-canary", "live shm\n");
    for (const char *dir : HOSTILE_DIRS)
        test::write_file(std::string(dir) + "/canary", std::string("live ") + dir + "\n");
}

// --- stand-ins --------------------------------------------------------------

// grub-install writes where the real one would: GRUB's files below
// --boot-directory, its EFI program below --efi-directory; the disk it is
// given is never touched.
const char GRUB_INSTALL[] = R"(echo "stand-in grub-install $*"
for a in "$@"; do
    case $a in
    --boot-directory=*)
        d=${a#*=}/grub
        mkdir -p "$d/i386-pc" && echo core > "$d/i386-pc/core.img" && echo env > "$d/grubenv" || exit 1
        ;;
    --efi-directory=*)
        d=${a#*=}/EFI/Tessaline
        mkdir -p "$d" && echo efi > "$d/grubx64.efi" || exit 1
        ;;
    esac
done
exit 0
)";

void install_host_stand_ins()
{
    test::stand_ins_first();
    test::write_stub(STUBS, "grub-install", GRUB_INSTALL);
    test::write_stub(STUBS, "lsblk", "exit 0\n");
    test::write_stub(STUBS, "udevadm", "exit 0\n");
    // A live system without pacman: the restore takes the kernel from the
    // target's cache itself, which is where a hostile path could lead it
    // astray. In this private namespace the host's pacman is covered by a
    // file that is not executable.
    ASSERT_EQ(test::sh_output("for p in /usr/bin/pacman /usr/sbin/pacman /bin/pacman; do "
                              "[ ! -e \"$p\" ] || mount --bind /dev/null \"$p\" || exit 1; "
                              "done; command -v pacman || echo none"),
              "none\n");
}

// The target's mkinitcpio: like the real one it writes the images that -p's
// preset (a name in /etc/mkinitcpio.d or a path, read as bash reads it, the
// last assignment winning) names for each of its PRESETS (default_image,
// fallback_image, else the usual names), or that -g names, so an image path
// leading out of the target is written for real. An image says which
// kernel it is for, named by the preset or its kernel's file.
const char TARGET_MKINITCPIO[] = R"SH(#!/bin/sh
echo "stand-in mkinitcpio $*"
value() { sed -n "s/^$2=//p" "$1" | tail -n 1 | tr -d "\"'"; }
if [ "$1" = -p ]; then
    case $2 in
    */*) preset=$2; k=$(value "$preset" ALL_kver); name=${k##*vmlinuz-} ;;
    *) preset=/etc/mkinitcpio.d/$2.preset; name=$2 ;;
    esac
    [ -f "$preset" ] || { echo "stand-in: no preset $2" >&2; exit 1; }
    entries=$(value "$preset" PRESETS | tr -c 'A-Za-z0-9_' ' ')
    [ -n "$(echo $entries)" ] || entries="default fallback"
    for p in $entries; do
        img=$(value "$preset" "${p}_image")
        text="initramfs $name"
        case $p in
        default) img=${img:-/boot/initramfs-$name.img} ;;
        fallback) img=${img:-/boot/initramfs-$name-fallback.img}; text="$text fallback" ;;
        esac
        [ -z "$img" ] || printf '%s\n' "$text" > "$img" || exit 1
    done
    exit 0
fi
while [ $# -gt 0 ]; do
    if [ "$1" = -g ]; then
        printf 'initramfs\n' > "$2" || exit 1
        shift
    fi
    shift
done
)SH";

// The target's grub-mkconfig: one entry that boots the kernel.
const char TARGET_GRUB_MKCONFIG[] = R"(#!/bin/sh
while [ $# -gt 0 ]; do
    [ "$1" = -o ] && out=$2
    shift
done
printf "menuentry 'Target' {\n\tlinux /boot/vmlinuz-linux\n}\n" > "${out:-/dev/stdout}"
)";

// --- the target -------------------------------------------------------------

// A kernel image as the restore recognises one: the x86 boot header's magic
// at offset 514.
std::string bzimage(const std::string &tag)
{
    std::string image(514, '\x90');
    image += "HdrS" + tag;
    image.resize(2048, 'k');
    return image;
}

const std::string DISK_KERNEL = bzimage(" on disk");
const std::string CACHED_KERNEL = bzimage(" from the cache");

enum class Kernel { absent, image, empty, truncated };
enum class Package { none, old_zst, current_gz };

// Where the target's file systems are mounted again for a row's check; boot
// and efi are empty without their partitions.
struct Filesystems {
    std::string root, boot, efi, var;
};

struct Link {
    std::string at; // as the target names it
    std::string to;
};

struct HostileCase {
    const char *name;
    std::string preset{};            // the probe preset; {CANARY} is the canary device
    Kernel kernel = Kernel::absent;  // /boot/vmlinuz-probe
    Package package = Package::none; // the probe's kernel in the target's cache
    std::vector<Link> links{};
    // The target's /etc/fstab; {CANARY} is the canary device, {MEDIUM} the
    // live medium's second partition.
    std::string fstab{};
    std::vector<std::string> target_dirs{};
    std::vector<std::pair<std::string, std::string>> target_files{};
    // Files of the live system that a link in the target names.
    std::vector<std::pair<std::string, std::string>> live_files{};
    bool boot_partition = false;
    bool efi_partition = false;
    bool var_partition = false; // a file system for /var, {VAR} in fstab
    // A live medium is attached; boot_on_medium: its second partition is
    // the /boot partition chosen in the window (from the /boot tree).
    bool medium = false;
    bool boot_on_medium = false;
    // In this order, among the others; '*' stands for any text, {CANARY}
    // for the canary device, {MEDIUM} for the medium's second partition.
    std::vector<std::string> log{};
    std::vector<std::string> absent{}; // lines that must not be in the log
    bool fatal = false;                // the repair stops after its mounts
    // With fatal: the [FATAL] line ('*' as in log), the stage it stops at,
    // and the lines between it and the clean-up.
    std::string fatal_line{};
    int fatal_stage = 3;
    std::vector<std::string> after_fatal{SAVED_LOG};
    // Runs on the target's file systems, mounted again afterwards.
    std::function<void(const Filesystems &)> check{};
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The devices a row's texts name by placeholder.
struct Devices {
    std::string canary, medium, var;
    std::string in(const std::string &text) const
    {
        return replaced(replaced(replaced(replaced(text, "{CANARY}", canary), "{MEDIUM}", medium),
                                 "{MEDIUM_AT}", MEDIUM_AT),
                        "{VAR}", var);
    }
};

void make_package(const std::string &file,
                  const std::vector<std::pair<std::string, std::string>> &members)
{
    std::string stage = IMAGES + "/package";
    fs::remove_all(stage);
    test::write_file(stage + "/.PKGINFO", "pkgname = probe\npkgver = 6.1-1\n");
    std::string list = ".PKGINFO";
    for (const auto &[path, content] : members) {
        test::write_file(stage + "/" + path, content);
        list += " " + path;
    }
    std::string flag = file.ends_with(".gz") ? "--gzip" : "--zstd";
    int status = 0;
    std::string out = test::sh_output(
        "bsdtar -c " + flag + " -f '" + file + "' -C " + stage + " " + list + " 2>&1", &status);
    EXPECT_EQ(status, 0) << file << ": " << out;
}

struct Trees {
    std::string root = IMAGES + "/tree-root";
    std::string boot; // the /boot file system's tree
    std::string efi = IMAGES + "/tree-efi";
    std::string var = IMAGES + "/tree-var";
};

// A target chroot can enter: busybox as its sh and every tool, presets,
// kernels and a package cache as an installed system keeps them.
void build_trees(const HostileCase &c, const Devices &devices, Trees &t)
{
    const std::string &r = t.root;
    t.boot = c.boot_partition || c.boot_on_medium ? IMAGES + "/tree-boot" : r + "/boot";
    for (const char *dir : {"/bin", "/usr/bin", "/etc/mkinitcpio.d", "/dev", "/proc", "/sys",
                            "/run", "/boot", "/var/cache/pacman/pkg"})
        test::mkdirs(r + dir);
    test::mkdirs(t.boot);
    mkdir((r + "/tmp").c_str(), 0755);
    chmod((r + "/tmp").c_str(), 01777);
    test::write_file(r + "/bin/busybox", test::read_file("/bin/busybox"), 0755);
    std::istringstream applets(test::sh_output("/bin/busybox --list"));
    for (std::string applet; applets >> applet;)
        if (applet != "busybox") {
            EXPECT_EQ(symlink("busybox", (r + "/bin/" + applet).c_str()), 0) << applet;
        }
    test::write_file(r + "/usr/bin/mkinitcpio", TARGET_MKINITCPIO, 0755);
    test::write_file(r + "/usr/bin/grub-mkconfig", TARGET_GRUB_MKCONFIG, 0755);
    test::write_file(r + "/etc/hostname", "target\n");
    test::write_file(r + "/etc/mkinitcpio.d/linux.preset",
                     "ALL_kver=\"/boot/vmlinuz-linux\"\nPRESETS=('default' 'fallback')\n"
                     "default_image=\"/boot/initramfs-linux.img\"\n"
                     "fallback_image=\"/boot/initramfs-linux-fallback.img\"\n");
    test::write_file(t.boot + "/vmlinuz-linux", DISK_KERNEL);
    if (!c.preset.empty())
        test::write_file(r + "/etc/mkinitcpio.d/probe.preset", devices.in(c.preset));
    if (!c.fstab.empty())
        test::write_file(r + "/etc/fstab", devices.in(c.fstab));
    switch (c.kernel) {
    case Kernel::absent:
        break;
    case Kernel::image:
        test::write_file(t.boot + "/vmlinuz-probe", DISK_KERNEL);
        break;
    case Kernel::empty:
        test::write_file(t.boot + "/vmlinuz-probe", "");
        break;
    case Kernel::truncated:
        test::write_file(t.boot + "/vmlinuz-probe", DISK_KERNEL.substr(0, 400));
        break;
    }
    std::string cache = r + "/var/cache/pacman/pkg/";
    if (c.package == Package::old_zst)
        make_package(cache + "probe-6.1-1-x86_64.pkg.tar.zst",
                     {{"boot/vmlinuz-probe", CACHED_KERNEL}});
    if (c.package == Package::current_gz)
        make_package(cache + "probe-6.1-1-x86_64.pkg.tar.gz",
                     {{"usr/lib/modules/6.1.0-probe/pkgbase", "probe\n"},
                      {"usr/lib/modules/6.1.0-probe/vmlinuz", CACHED_KERNEL}});
    for (const std::string &dir : c.target_dirs)
        test::mkdirs(r + dir);
    for (const auto &[path, content] : c.target_files)
        test::write_file(r + path, content);
    test::write_file(t.efi + "/marker-efi", "");
    test::mkdirs(t.var + "/log");
    for (const Link &l : c.links) {
        std::string at = r + l.at;
        if (c.efi_partition && l.at.rfind("/boot/efi/", 0) == 0)
            at = t.efi + l.at.substr(9);
        else if ((c.boot_partition || c.boot_on_medium) && l.at.rfind("/boot/", 0) == 0)
            at = t.boot + l.at.substr(5);
        fs::remove_all(at);
        ASSERT_EQ(symlink(l.to.c_str(), at.c_str()), 0) << at;
    }
}

// An ext4 image of tree, without mounting anything.
std::string make_image(const std::string &tree, const std::string &name)
{
    std::string image = IMAGES + "/" + name + ".img";
    int status = 0;
    std::string out = test::sh_output("truncate -s 48M " + image + " && mkfs.ext4 -q -F -d " +
                                          tree + " " + image + " 2>&1",
                                      &status);
    EXPECT_EQ(status, 0) << name << ": " << out;
    return image;
}

// A file system of the target mounted again, read only, for the row's check.
class Inspect {
  public:
    Inspect(const std::string &dev, const std::string &name) : at_(IMAGES + "/inspect-" + name)
    {
        test::mkdirs(at_);
        mounted_ = mount(dev.c_str(), at_.c_str(), "ext4", MS_RDONLY, nullptr) == 0;
        EXPECT_TRUE(mounted_) << "mount " << dev << " again";
    }
    ~Inspect()
    {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    Inspect(const Inspect &) = delete;
    Inspect &operator=(const Inspect &) = delete;
    const std::string &path() const { return at_; }

  private:
    std::string at_;
    bool mounted_ = false;
};

// --- the log ----------------------------------------------------------------

// '*' stands for any run of text; nothing else is special.
bool matches(const std::string &pattern, const std::string &line)
{
    std::size_t star = pattern.find('*');
    if (star == std::string::npos)
        return pattern == line;
    if (line.compare(0, star, pattern, 0, star) != 0)
        return false;
    std::string rest = pattern.substr(star + 1);
    for (std::size_t from = star; from <= line.size(); ++from)
        if (matches(rest, line.substr(from)))
            return true;
    return false;
}

// Index of the first line from `from` on that matches, or log.size().
std::size_t find_line(const std::vector<std::string> &log, const std::string &pattern,
                      std::size_t from)
{
    for (; from < log.size(); ++from)
        if (matches(pattern, log[from]))
            return from;
    return log.size();
}

const std::string FINAL_HEADING = "\n[11/11] Final /boot contents:";
const std::string CLEANUP = "\n Cleaning up mounts...";
const std::string COMPLETE = " Repair complete. Check the log above.";
const std::string BOOT_FATAL = "[FATAL] Could not mount /boot — aborting.";
const std::string EFI_FATAL = "[FATAL] Could not mount EFI partition — aborting.";
const std::string GRUB_WARNING = "[WARNING] grub-install had errors — see above. Continuing.";
const std::string MKINITCPIO_WARNING =
    "[WARNING] mkinitcpio had errors or no images built — check log above.";

// The chroot's bind of the live system's /name, at place inside the target.
std::string bind_line(const std::string &name, const std::string &place)
{
    return "$ mount --rbind /" + name + " " + MR + place + " 2>&1 && mount --make-rslave " + MR +
           place + " 2>&1";
}

// --- checks on the target ---------------------------------------------------

void restored_at(const std::string &root, const std::string &path)
{
    EXPECT_TRUE(test::read_file(root + path) == CACHED_KERNEL)
        << path << " was not restored from the cache";
}

// --- the table --------------------------------------------------------------

const std::string CHROOT_HEADING = "\n[4/11] Setting up chroot environment (proc/sys/dev/run)...";

std::string api_refused(const std::string &name, const std::string &to)
{
    return "[FATAL] Refusing target /" + name + ": it is a symbolic link to " + to +
           ", and the live system's /" + name +
           " is bound only onto a directory of the target's own — aborting.";
}

HostileCase api_link_row(const char *name, const std::string &api, const std::string &to)
{
    return {.name = name,
            .links = {{"/" + api, to}},
            .log = {CHROOT_HEADING},
            .absent = {"$ mount --rbind *", "$ mount -t proc *"},
            .fatal = true,
            .fatal_line = api_refused(api, to),
            .fatal_stage = 4};
}

std::string image_row(const char *key, const char *path)
{
    return "ALL_kver=\"/boot/vmlinuz-probe\"\nPRESETS=('default' 'fallback')\n" + std::string(key) +
           "=\"" + path + "\"\n";
}

const std::vector<HostileCase> &cases()
{
    static const std::vector<HostileCase> table{
        // A kernel path in the live /dev, /run or /dev/shm: the restore on the
        // host and the substitute copy inside the chroot would write there.
        {.name = "kernel_is_a_live_loop_device",
         .preset = "ALL_kver=\"{CANARY}\"\nPRESETS=('default')\n",
         .package = Package::current_gz,
         .log = {"    Not writing {CANARY} for 'probe': it leads to {CANARY}, which is the live "
                 "system's /dev inside the chroot",
                 "      SKIP: kernel {CANARY} leads to {CANARY}, on the live system's /dev — not "
                 "building 'probe'"}},
        {.name = "kernel_in_live_run",
         .preset = "ALL_kver=\"/run/lm-probe\"\n",
         .package = Package::current_gz,
         .log = {"    Not writing /run/lm-probe for 'probe': it leads to /run/lm-probe, which is "
                 "the live system's /run inside the chroot",
                 "      SKIP: kernel /run/lm-probe leads to /run/lm-probe, on the live system's "
                 "/run — not building 'probe'"}},
        // The target's own /dev has no shm directory, as on any installed system.
        {.name = "kernel_in_live_dev_shm",
         .preset = "ALL_kver=\"/dev/shm/lm-probe\"\n",
         .package = Package::current_gz,
         .log = {"    Not writing /dev/shm/lm-probe for 'probe': it leads to /dev/shm/lm-probe, "
                 "which is the live system's /dev inside the chroot",
                 "      SKIP: kernel /dev/shm/lm-probe * — not building 'probe'"}},
        {.name = "kernel_is_a_dangling_link_into_live_run",
         .preset = "ALL_kver=\"/boot/vmlinuz-probe\"\n",
         .links = {{"/boot/vmlinuz-probe", "/run/lm-probe"}},
         .log = {"    Not writing /boot/vmlinuz-probe for 'probe': it leads to /run/lm-probe, "
                 "which is the live system's /run inside the chroot",
                 "      SKIP: kernel /boot/vmlinuz-probe leads to /run/lm-probe, on the live "
                 "system's /run — not building 'probe'"}},
        // An image path there: mkinitcpio inside the chroot would write it.
        {.name = "default_image_is_a_live_loop_device",
         .preset = image_row("default_image", "{CANARY}"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image {CANARY} leads to {CANARY}, on the live system's /dev — not "
                 "building 'probe'"}},
        {.name = "default_image_in_live_run",
         .preset = image_row("default_image", "/run/lm-probe"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image /run/lm-probe leads to /run/lm-probe, on the live system's "
                 "/run — not building 'probe'"}},
        {.name = "default_image_in_live_dev_shm",
         .preset = image_row("default_image", "/dev/shm/lm-probe"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image /dev/shm/lm-probe * — not building 'probe'"}},
        {.name = "fallback_image_is_a_live_loop_device",
         .preset = image_row("fallback_image", "{CANARY}"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image {CANARY} leads to {CANARY}, on the live system's /dev — not "
                 "building 'probe'"}},
        {.name = "fallback_image_in_live_run",
         .preset = image_row("fallback_image", "/run/lm-probe"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image /run/lm-probe leads to /run/lm-probe, on the live system's "
                 "/run — not building 'probe'"}},
        {.name = "fallback_image_in_live_dev_shm",
         .preset = image_row("fallback_image", "/dev/shm/lm-probe"),
         .kernel = Kernel::image,
         .log = {"      SKIP: image /dev/shm/lm-probe * — not building 'probe'"}},
        {.name = "image_is_a_dangling_link_into_live_dev_shm",
         .preset = image_row("default_image", "/boot/initramfs-probe.img"),
         .kernel = Kernel::image,
         .links = {{"/boot/initramfs-probe.img", "/dev/shm/lm-probe"}},
         .log = {"      SKIP: image /boot/initramfs-probe.img * — not building 'probe'"}},

        // The chroot's API mount points are links: bound where they lead,
        // the live system's /dev would pass for the target's own directory
        // there, so the repair stops before anything is bound or run inside.
        api_link_row("dev_links_out", "dev", "/tmp/hostile-dev"),
        api_link_row("proc_links_out", "proc", "/tmp/hostile-proc"),
        api_link_row("sys_links_out", "sys", "/tmp/hostile-sys"),
        api_link_row("sys_links_up_and_out", "sys", "../../../../tmp/hostile-sys"),
        api_link_row("run_links_out", "run", "/tmp/hostile-run"),
        api_link_row("dev_relocated_inside", "dev", "/var/dev"),
        // The record of the repair would have followed /var/log into the
        // live /dev/shm bound at /var/dev: it stays in the target.
        {.name = "dev_relocated_and_log_into_it",
         .links = {{"/dev", "/var/dev"}, {"/var/log", "/var/dev/shm"}},
         .target_dirs = {"/var/dev/shm"},
         .log = {CHROOT_HEADING},
         .absent = {"$ mount --rbind *", "$ mount -t proc *"},
         .fatal = true,
         .fatal_line = api_refused("dev", "/var/dev"),
         .fatal_stage = 4,
         .after_fatal = {"  Log saved in the installed system: /var/dev/shm/loadmend/repair-*.log"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_NE(test::sh_output("ls " + fs.root + "/var/dev/shm/loadmend"), "");
             }},
        // A real directory is bound as before.
        {.name = "api_directories_bound_in_place",
         .log = {CHROOT_HEADING, "$ mount -t proc proc " + MR + "/proc 2>&1",
                 bind_line("sys", "/sys"), bind_line("dev", "/dev"), bind_line("run", "/run")}},
        {.name = "tmp_links_out",
         .links = {{"/tmp", "/tmp/hostile-tmp"}},
         .log = {"  [WARNING] Refusing target /tmp: its path does not resolve inside the target.",
                 MKINITCPIO_WARNING}},
        {.name = "boot_links_out",
         .links = {{"/boot", "/tmp/hostile-boot"}},
         .log = {"$ grub-install --target=i386-pc --boot-directory=" + MR +
                 "/tmp/hostile-boot --recheck *"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_TRUE(test::exists(fs.root + "/tmp/hostile-boot/grub/grub.cfg"));
             }},
        // Made after the chroot's binds: nothing may be made on the live /run.
        {.name = "grub_directory_into_live_run",
         .links = {{"/boot/grub", "/run/lm-grub"}},
         .log = {"  [WARNING] Refusing target /boot/grub: it leads to /run/lm-grub, which is the "
                 "live system's /run inside the chroot.",
                 GRUB_WARNING}},
        // The repair's own record follows the target's link inside it.
        {.name = "log_directory_links_out",
         .links = {{"/var/log/loadmend", "/tmp/hostile-log"}},
         .target_dirs = {"/var/log"},
         .log = {"  Log saved in the installed system: /tmp/hostile-log/repair-*.log"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_NE(test::sh_output("ls " + fs.root + "/tmp/hostile-log"), "");
             }},
        {.name = "log_directory_links_into_live_run",
         .links = {{"/var/log/loadmend", "/run/lm-log"}},
         .target_dirs = {"/var/log"},
         .log = {"  [WARNING] The log could not be saved in the installed system: "
                 "/var/log/loadmend: it leads into the live system's directories"}},
        {.name = "boot_links_into_live_dev_shm",
         .links = {{"/boot", "/dev/shm"}},
         .log = {"  [WARNING] Refusing target /boot: it leads to /dev/shm, which is the live "
                 "system's /dev inside the chroot.",
                 GRUB_WARNING}},
        {.name = "boot_partition_onto_link_out",
         .links = {{"/boot", "/tmp/hostile-boot"}},
         .boot_partition = true,
         .log = {"$ mount * " + MR + "/tmp/hostile-boot 2>&1",
                 "$ grub-install --target=i386-pc --boot-directory=" + MR +
                     "/tmp/hostile-boot --recheck *"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_TRUE(test::exists(fs.boot + "/grub/i386-pc/core.img"));
                 EXPECT_TRUE(test::exists(fs.boot + "/grub/grub.cfg"));
                 EXPECT_EQ(test::read_file(fs.boot + "/initramfs-linux.img"), "initramfs linux\n");
             }},
        // fstab is the target's too: a device it names is tried, never
        // written, and a mount point it names is resolved inside the target.
        {.name = "fstab_boot_names_a_live_device",
         .fstab = "{CANARY} /boot ext4 rw 0 2\n",
         .log = {"\n[2/11] Mounting /boot partition from the installed system's fstab: {CANARY}",
                 "  /boot from fstab: {CANARY} ({CANARY}, ext4)",
                 "$ mount {CANARY} " + MR + "/boot 2>&1", BOOT_FATAL, CLEANUP},
         .fatal = true},
        {.name = "fstab_cache_into_live_run",
         .links = {{"/var/cache", "/run/lm-cache"}},
         .fstab = "{CANARY} /var/cache/pacman/pkg ext4 rw 0 0\n",
         .log = {"  /var/cache/pacman/pkg from fstab: {CANARY} ({CANARY}, ext4)",
                 "  Refusing target /var/cache/pacman/pkg: it leads to /run/lm-cache/pacman/pkg, "
                 "which is the live system's /run inside the chroot.",
                 "  [WARNING] Could not mount /var/cache/pacman/pkg from fstab.",
                 "\n[4/11] Setting up chroot environment (proc/sys/dev/run)..."}},
        {.name = "boot_partition_onto_live_dev_shm",
         .links = {{"/boot", "/dev/shm"}},
         .boot_partition = true,
         .log = {"  Refusing target /boot: it leads to /dev/shm, which is the live system's "
                 "/dev inside the chroot.",
                 BOOT_FATAL, CLEANUP},
         .fatal = true},
        {.name = "boot_partition_onto_file",
         .links = {{"/boot", "/etc/hostname"}},
         .boot_partition = true,
         .log = {"  Refusing target /boot: it leads to /etc/hostname, which is not a directory.",
                 BOOT_FATAL, CLEANUP},
         .fatal = true},
        {.name = "efi_partition_onto_link_out",
         .links = {{"/boot/efi", "/tmp/hostile-efi"}},
         .efi_partition = true,
         .log = {"$ mount * " + MR + "/tmp/hostile-efi 2>&1",
                 "$ grub-install --target=x86_64-efi --efi-directory=" + MR +
                     "/tmp/hostile-efi --boot-directory=" + MR + "/boot *"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_TRUE(test::exists(fs.efi + "/EFI/Tessaline/grubx64.efi"));
             }},
        {.name = "efi_partition_onto_live_run",
         .links = {{"/boot/efi", "/run/lm-efi"}},
         .efi_partition = true,
         .log = {"  Refusing target /boot/efi: it leads to /run/lm-efi, which is the live "
                 "system's /run inside the chroot.",
                 EFI_FATAL, CLEANUP},
         .fatal = true},
        // grub-install writes its tree from the live side, through any link in it.
        {.name = "efi_partition_holds_link_out",
         .links = {{"/boot/efi/EFI", "/tmp/hostile-efi"}},
         .efi_partition = true,
         .log = {"  [WARNING] Refusing target /boot/efi: /boot/efi/EFI is a symbolic link to "
                 "/tmp/hostile-efi, which GRUB's installer would follow on the live system.",
                 GRUB_WARNING}},
        {.name = "grub_links_out",
         .links = {{"/boot/grub", "/tmp/hostile-grub"}},
         .log = {"  [WARNING] Refusing target /boot/grub: it is a symbolic link to "
                 "/tmp/hostile-grub, which GRUB's installer would follow on the live system.",
                 GRUB_WARNING}},
        {.name = "grub_holds_link_out",
         .links = {{"/boot/grub/i386-pc", "/tmp/hostile-grub"}},
         .target_dirs = {"/boot/grub"},
         .log = {"  [WARNING] Refusing target /boot/grub: /boot/grub/i386-pc is a symbolic link "
                 "to /tmp/hostile-grub, which GRUB's installer would follow on the live system.",
                 GRUB_WARNING}},

        // '..' in a kernel path is resolved inside the target.
        {.name = "kernel_path_with_dotdot_present",
         .preset = "ALL_kver=\"/boot/../boot/vmlinuz-probe\"\n",
         .kernel = Kernel::image,
         .log = {"    [OK] probe: kernel vmlinuz-probe present"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_EQ(test::read_file(fs.root + "/boot/initramfs-probe.img"),
                           "initramfs probe\n");
             }},
        {.name = "kernel_path_with_dotdot_missing",
         .preset = "ALL_kver=\"/boot/../boot/vmlinuz-probe\"\n",
         .package = Package::current_gz,
         .log = {"    [MISSING] probe: /boot/../boot/vmlinuz-probe not in target /boot",
                 "    Extracting kernel from cached package: probe-6.1-1-x86_64.pkg.tar.gz",
                 "    Extracted OK"},
         .check = [](const Filesystems &fs) { restored_at(fs.root, "/boot/vmlinuz-probe"); }},
        {.name = "kernel_path_climbs_above_root",
         .preset = "ALL_kver=\"/../../../tmp/hostile-kver/vmlinuz-probe\"\n",
         .package = Package::current_gz,
         .target_dirs = {"/tmp/hostile-kver"},
         .log =
             {"    [MISSING] probe: /../../../tmp/hostile-kver/vmlinuz-probe not in target /boot",
              "    Extracting kernel from cached package: probe-6.1-1-x86_64.pkg.tar.gz",
              "    Extracted OK"},
         .check =
             [](const Filesystems &fs) {
                 restored_at(fs.root, "/tmp/hostile-kver/vmlinuz-probe");
                 EXPECT_EQ(test::read_file(fs.root + "/boot/initramfs-probe.img"),
                           "initramfs probe\n");
             }},

        // A kernel that is there but is no kernel is restored like a missing one.
        {.name = "kernel_empty",
         .preset = "ALL_kver=\"/boot/vmlinuz-probe\"\n",
         .kernel = Kernel::empty,
         .package = Package::old_zst,
         .log = {"    [MISSING] probe: /boot/vmlinuz-probe is empty",
                 "    Extracting kernel from cached package: probe-6.1-1-x86_64.pkg.tar.zst",
                 "    Extracted OK"},
         .check = [](const Filesystems &fs) { restored_at(fs.root, "/boot/vmlinuz-probe"); }},
        {.name = "kernel_truncated",
         .preset = "ALL_kver=\"/boot/vmlinuz-probe\"\n",
         .kernel = Kernel::truncated,
         .package = Package::current_gz,
         .log = {"    [MISSING] probe: /boot/vmlinuz-probe is not a kernel image (no boot header)",
                 "    Extracting kernel from cached package: probe-6.1-1-x86_64.pkg.tar.gz",
                 "    Extracted OK"},
         .check = [](const Filesystems &fs) { restored_at(fs.root, "/boot/vmlinuz-probe"); }},

        // A stale pacman lock: its own name goes, never what a link there
        // points to, and only a file or a link. The kernel stage removes it
        // before its script runs.
        {.name = "pacman_lock_is_a_file",
         .target_files = {{"/var/lib/pacman/db.lck", ""}},
         .log = {"  Removed a stale pacman lock left by an interrupted update: "
                 "/var/lib/pacman/db.lck"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/var/lib/pacman/db.lck"));
             }},
        {.name = "pacman_lock_links_to_shadow",
         .links = {{"/var/lib/pacman/db.lck", "/etc/shadow"}},
         .target_dirs = {"/var/lib/pacman"},
         .target_files = {{"/etc/shadow", "root:*:19000::::::\n"}},
         .log = {"  Removed a stale pacman lock left by an interrupted update: "
                 "/var/lib/pacman/db.lck, a symbolic link to /etc/shadow (left as it was)"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_EQ(test::read_file(fs.root + "/etc/shadow"), "root:*:19000::::::\n");
                 struct stat st {};
                 EXPECT_NE(lstat((fs.root + "/var/lib/pacman/db.lck").c_str(), &st), 0);
             }},
        {.name = "pacman_lock_links_out",
         .links = {{"/var/lib/pacman/db.lck", "/tmp/hostile-tmp/canary"}},
         .target_dirs = {"/var/lib/pacman"},
         .log = {"  Removed a stale pacman lock left by an interrupted update: "
                 "/var/lib/pacman/db.lck, a symbolic link to /tmp/hostile-tmp/canary (left as it "
                 "was)"}},
        {.name = "pacman_lock_is_a_directory",
         .target_dirs = {"/var/lib/pacman/db.lck"},
         .absent = {"*Removed a stale pacman lock*"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_TRUE(fs::is_directory(fs.root + "/var/lib/pacman/db.lck"));
             }},

        // What the scripts list and read is the target's own: a link to a
        // live directory or file names nothing to restore or build.
        {.name = "presets_link_to_a_live_directory",
         .package = Package::current_gz,
         .links = {{"/etc/mkinitcpio.d", "/tmp/hostile-presets"}},
         .live_files = {{"/tmp/hostile-presets/probe.preset",
                         "ALL_kver=\"/boot/vmlinuz-probe\"\n"}},
         .absent = {"*probe*"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/boot/vmlinuz-probe"));
             }},
        {.name = "presets_link_into_live_run",
         .package = Package::current_gz,
         .links = {{"/etc/mkinitcpio.d", "/run/lm-presets"}},
         .live_files = {{"/run/lm-presets/probe.preset", "ALL_kver=\"/boot/vmlinuz-probe\"\n"}},
         .log =
             {"    Not reading /etc/mkinitcpio.d: it leads to /run/lm-presets, which is the live "
              "system's /run inside the chroot",
              "    Not reading /etc/mkinitcpio.d: it leads to /run/lm-presets, on the live "
              "system's /run",
              MKINITCPIO_WARNING},
         .absent = {"*Extracting kernel*", "*Running: mkinitcpio*"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/boot/vmlinuz-probe"));
             }},
        {.name = "preset_file_links_into_live_run",
         .package = Package::current_gz,
         .links = {{"/etc/mkinitcpio.d/probe.preset", "/run/lm-probe.preset"}},
         .live_files = {{"/run/lm-probe.preset", "ALL_kver=\"/boot/vmlinuz-probe\"\n"}},
         .log =
             {"    Not reading /etc/mkinitcpio.d/probe.preset: it leads to /run/lm-probe.preset, "
              "which is the live system's /run inside the chroot",
              "      SKIP: preset /etc/mkinitcpio.d/probe.preset leads to /run/lm-probe.preset, "
              "on the live system's /run — not building 'probe'"},
         .absent = {"*Extracting kernel*"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/boot/vmlinuz-probe"));
                 EXPECT_EQ(test::read_file(fs.root + "/boot/initramfs-linux.img"),
                           "initramfs linux\n");
             }},
        {.name = "module_tree_links_to_a_live_directory",
         .package = Package::current_gz,
         .links = {{"/usr/lib/modules/6.1.0-live", "/tmp/hostile-modules"}},
         .target_dirs = {"/usr/lib/modules"},
         .live_files = {{"/tmp/hostile-modules/pkgbase", "probe\n"}},
         .absent = {"*probe*"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/usr/lib/modules/6.1.0-probe"));
             }},

        // The record of the repair goes where the system will see it: onto
        // the file system its fstab mounts at /var/log or /var, only while
        // that is mounted.
        {.name = "log_on_separate_var",
         .fstab = "{VAR} /var ext4 defaults 0 2\n",
         .var_partition = true,
         .log = {"  /var from fstab: {VAR} ({VAR}, ext4)",
                 "  Log saved in the installed system: /var/log/loadmend/repair-*.log"},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_NE(test::sh_output("ls " + fs.var + "/log/loadmend"), "");
                 EXPECT_FALSE(test::exists(fs.root + "/var/log/loadmend"));
             }},
        {.name = "log_var_not_mounted_after_a_fatal_stop",
         .fstab = "{CANARY} /boot ext4 rw 0 2\nUUID=6d1e0c1a-0000-4000-8000-00000000cafe /var "
                  "ext4 defaults 0 2\n",
         .log = {BOOT_FATAL},
         .fatal = true,
         .fatal_stage = 2,
         .after_fatal = {"  The log was not saved in the installed system: /var, which its fstab "
                         "mounts, is not mounted now."},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/var/log/loadmend"));
             }},
        // A separate /var/log (a btrfs @log) is not among what a repair mounts.
        {.name = "log_var_log_not_mounted",
         .fstab = "UUID=6d1e0c1a-0000-4000-8000-00000000beef /var/log ext4 defaults 0 2\n",
         .log = {"  The log was not saved in the installed system: /var/log, which its fstab "
                 "mounts, is not mounted now.",
                 CLEANUP},
         .check =
             [](const Filesystems &fs) {
                 EXPECT_FALSE(test::exists(fs.root + "/var/log/loadmend"));
             }},

        // The live medium: a partition of the disk the live system runs
        // from, named by fstab, is never mounted; chosen, it is.
        {.name = "fstab_boot_on_the_live_medium",
         .fstab = "{MEDIUM} /boot ext4 rw 0 2\n",
         .medium = true,
         .log = {"\n[2/11] Mounting /boot partition from the installed system's fstab: {MEDIUM}"},
         .absent = {"$ mount {MEDIUM} *"},
         .fatal = true,
         .fatal_line = "[FATAL] The installed system's fstab mounts /boot from {MEDIUM}, which is "
                       "{MEDIUM}, on the same disk as the live system's {MEDIUM_AT} — aborting.",
         .fatal_stage = 2,
         .after_fatal = {"  If it is the installed system's own, choose it as the /boot partition; "
                         "nothing was written."}},
        {.name = "fstab_efi_on_the_live_medium",
         .fstab = "{MEDIUM} /efi vfat umask=0077 0 2\n",
         .medium = true,
         .absent = {"$ mount {MEDIUM} *"},
         .fatal = true,
         .fatal_line = "[FATAL] The installed system's fstab mounts /efi from {MEDIUM}, which is "
                       "{MEDIUM}, on the same disk as the live system's {MEDIUM_AT} — aborting.",
         .fatal_stage = 3,
         .after_fatal = {"  If it is the installed system's own, choose it as the EFI partition; "
                         "nothing was written."}},
        {.name = "fstab_cache_on_the_live_medium",
         .fstab = "{MEDIUM} /var/cache/pacman/pkg ext4 rw 0 0\n",
         .medium = true,
         .log = {"  [WARNING] /var/cache/pacman/pkg from fstab: {MEDIUM} is {MEDIUM}, on the same "
                 "disk as the live system's {MEDIUM_AT} — not mounted.",
                 CHROOT_HEADING},
         .absent = {"$ mount {MEDIUM} *"}},
        {.name = "boot_chosen_on_the_live_medium",
         .boot_on_medium = true,
         .log = {"$ mount {MEDIUM} " + MR + "/boot 2>&1"},
         .check =
             [](const Filesystems &fs) { EXPECT_TRUE(test::exists(fs.boot + "/grub/grub.cfg")); }},
    };
    return table;
}

class HostileTarget : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTarget, NothingOutsideTheTargetChanges)
{
    SKIP_UNLESS_READY(why_not_here());
    const HostileCase &c = GetParam();

    int rc = test::in_private_mounts(private_live_dirs, [&] {
        install_host_stand_ins();
        test::mkdirs(IMAGES);
        CanaryDevice canary;
        if (canary.dev().empty())
            test::skip_child();
        std::unique_ptr<LiveMedium> medium;
        if (c.medium || c.boot_on_medium) {
            medium = std::make_unique<LiveMedium>();
            if (!medium->ok())
                test::skip_child();
        }
        // The /var image goes on its loop device first: fstab names it.
        std::unique_ptr<Loop> var;
        if (c.var_partition) {
            test::mkdirs(IMAGES + "/empty");
            var = std::make_unique<Loop>(make_image(IMAGES + "/empty", "var"));
            ASSERT_FALSE(var->dev().empty()) << "no loop device for /var";
        }
        const Devices devices{canary.dev(), medium ? medium->part(2) : "", var ? var->dev() : ""};
        Trees trees;
        build_trees(c, devices, trees);
        for (const auto &[path, content] : c.live_files)
            test::write_file(path, content);
        if (medium)
            medium->make(c.boot_on_medium ? trees.boot : "");
        if (var) {
            int status = 0;
            std::string out = test::sh_output(
                "mkfs.ext4 -q -F -d " + trees.var + " " + var->dev() + " 2>&1", &status);
            ASSERT_EQ(status, 0) << out;
        }
        if (::testing::Test::HasFailure())
            return;
        Loop root(make_image(trees.root, "root"));
        std::unique_ptr<Loop> boot, efi;
        if (c.boot_partition)
            boot = std::make_unique<Loop>(make_image(trees.boot, "boot"));
        if (c.efi_partition)
            efi = std::make_unique<Loop>(make_image(trees.efi, "efi"));
        ASSERT_FALSE(root.dev().empty() || (boot && boot->dev().empty()) ||
                     (efi && efi->dev().empty()))
            << "no loop device for the target";

        std::vector<std::string> mounts_before = mounts();
        std::vector<std::string> files_before = live_files();

        test::PostCollector posts;
        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        format_text(rq->root, sizeof rq->root, "%s", root.dev().c_str());
        if (boot || c.boot_on_medium) {
            format_text(rq->boot, sizeof rq->boot, "%s",
                        boot ? boot->dev().c_str() : medium->part(2).c_str());
            rq->has_boot = 1;
        }
        if (efi) {
            format_text(rq->efi, sizeof rq->efi, "%s", efi->dev().c_str());
            rq->has_efi = 1;
        }
        std::thread worker([rq] { repair_worker(rq); });
        worker.join();
        std::vector<std::string> log = posts.log_lines();

        // Outside the target: the same mounts, files and canary device.
        std::vector<std::string> mounts_after = mounts();
        EXPECT_TRUE(mounts_after == mounts_before)
            << "new mounts:\n"
            << difference(mounts_after, mounts_before) << "gone:\n"
            << difference(mounts_before, mounts_after);
        EXPECT_FALSE(test::exists(MR)) << MR << " is left";
        std::vector<std::string> files_after = live_files();
        EXPECT_TRUE(files_after == files_before)
            << "live files now:\n"
            << difference(files_after, files_before) << "before:\n"
            << difference(files_before, files_after);
        canary.expect_untouched();
        if (medium && !c.boot_on_medium) {
            EXPECT_TRUE(medium->second_untouched()) << devices.medium << " was written";
        }

        // The lines that matter for the row, in order.
        std::size_t at = 0;
        for (const std::string &expected : c.log) {
            std::string pattern = devices.in(expected);
            std::size_t found = find_line(log, pattern, at);
            EXPECT_LT(found, log.size()) << "missing, or out of order: " << pattern;
            if (found < log.size())
                at = found + 1;
        }
        for (const std::string &unwanted : c.absent) {
            std::size_t found = find_line(log, devices.in(unwanted), 0);
            EXPECT_EQ(found, log.size())
                << "in the log: " << (found < log.size() ? log[found] : "");
        }
        if (c.fatal) {
            std::size_t fatal = c.fatal_line.empty() ? find_line(log, BOOT_FATAL, 0) : log.size();
            if (fatal == log.size())
                fatal =
                    find_line(log, c.fatal_line.empty() ? EFI_FATAL : devices.in(c.fatal_line), 0);
            // Between them only what the row says: the record of the
            // repair, left in the target, or why it was not.
            std::vector<std::string> then = c.after_fatal;
            then.push_back(CLEANUP);
            bool follows = fatal + then.size() < log.size();
            for (std::size_t k = 0; follows && k < then.size(); ++k)
                follows = matches(devices.in(then[k]), log[fatal + 1 + k]);
            EXPECT_TRUE(follows) << "not right after the fatal line: " << test::shown(then);
            EXPECT_EQ(find_line(log, "\n[" + std::to_string(c.fatal_stage + 1) + "/11] *", 0),
                      log.size())
                << "a later stage ran";
        } else {
            EXPECT_LT(find_line(log, FINAL_HEADING, 0), log.size()) << "the last stage did not run";
        }
        EXPECT_LT(find_line(log, COMPLETE, 0), log.size());

        if (c.check) {
            Inspect root_fs(root.dev(), "root");
            std::unique_ptr<Inspect> boot_fs, efi_fs, var_fs;
            if (var)
                var_fs = std::make_unique<Inspect>(var->dev(), "var");
            if (boot || c.boot_on_medium)
                boot_fs = std::make_unique<Inspect>(boot ? boot->dev() : medium->part(2), "boot");
            if (efi)
                efi_fs = std::make_unique<Inspect>(efi->dev(), "efi");
            c.check({root_fs.path(), boot_fs ? boot_fs->path() : "", efi_fs ? efi_fs->path() : "",
                     var_fs ? var_fs->path() : ""});
        }
        if (::testing::Test::HasFailure())
            std::printf("The repair's log:\n%s", test::shown(log).c_str());
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, HostileTarget, ::testing::ValuesIn(cases()), test::by_name);

// --- a repair cut short -----------------------------------------------------

// The target's mkinitcpio, which the first time it runs says so with its pid
// and waits there (up to a minute), as a long build does when the program
// is killed; every later run builds at once.
std::string blocking_mkinitcpio()
{
    std::string body = TARGET_MKINITCPIO;
    return "#!/bin/sh\n"
           "if [ ! -e /var/lm-blocked ]; then\n"
           "    echo $$ > /var/lm-blocked\n"
           "    i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n"
           "fi\n" +
           body.substr(body.find('\n') + 1);
}

RepairRequest *request_for(const std::string &root)
{
    auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
    format_text(rq->root, sizeof rq->root, "%s", root.c_str());
    return rq;
}

std::vector<std::string> repair_log(const std::string &root)
{
    test::PostCollector posts;
    RepairRequest *rq = request_for(root);
    std::thread worker([rq] { repair_worker(rq); });
    worker.join();
    return posts.log_lines();
}

bool gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// A real SIGKILL of a process running the worker, while the chroot builds
// the initramfs: the target stays mounted with the live /dev, /sys and /run
// bound in it, the script stays in /tmp, and what the chroot runs goes on.
// A second repair meanwhile finds the first one's lock and leaves it all
// alone; the next one after the kill unwinds it and repairs.
TEST(CutShort, TheNextRepairUnwindsAKilledOne)
{
    SKIP_UNLESS_READY(why_not_here());
    HostileCase c{.name = "killed"};
    int rc = test::in_private_mounts(private_live_dirs, [&] {
        install_host_stand_ins();
        test::mkdirs(IMAGES);
        CanaryDevice canary;
        if (canary.dev().empty())
            test::skip_child();
        Trees trees;
        build_trees(c, Devices{canary.dev(), "", ""}, trees);
        test::write_file(trees.root + "/usr/bin/mkinitcpio", blocking_mkinitcpio(), 0755);
        Loop root(make_image(trees.root, "root"));
        ASSERT_FALSE(root.dev().empty()) << "no loop device for the target";
        std::vector<std::string> mounts_before = mounts();
        std::vector<std::string> files_before = live_files();

        std::fflush(nullptr);
        pid_t first = fork();
        if (first == 0) {
            repair_worker(request_for(root.dev()));
            _exit(0);
        }
        ASSERT_GT(first, 0);
        const std::string blocked = MR + "/var/lm-blocked";
        for (int i = 0; i < 600 && !test::exists(blocked); ++i)
            usleep(50000);
        ASSERT_TRUE(test::exists(blocked)) << "the first repair never reached mkinitcpio";
        pid_t builder = std::atoi(test::read_file(blocked).c_str());

        // Two at once: the second one touches nothing.
        std::vector<std::string> mounts_during = mounts();
        std::vector<std::string> second = repair_log(root.dev());
        EXPECT_LT(find_line(second,
                            "[FATAL] Another repair is running (it holds "
                            "/run/loadmend.lock): this one leaves everything alone.",
                            0),
                  second.size())
            << test::shown(second);
        EXPECT_EQ(find_line(second, "$ *", 0), second.size()) << "the second repair ran a command";
        EXPECT_TRUE(mounts() == mounts_during) << "the second repair changed the mounts";
        EXPECT_TRUE(test::exists(INITRAMFS_SCRIPT_FILE));

        ASSERT_EQ(kill(first, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, 0), first);
        ASSERT_TRUE(WIFSIGNALED(status));
        std::vector<std::string> left = mounts();
        EXPECT_FALSE(left == mounts_before) << "the killed repair left nothing mounted";
        EXPECT_TRUE(test::exists(INITRAMFS_SCRIPT_FILE)) << "the killed repair left no script";
        // A stale script may be a link too: its name goes, not what it names.
        ASSERT_EQ(symlink("/tmp/hostile-tmp/canary", KERNEL_SCRIPT_FILE), 0);

        std::vector<std::string> third = repair_log(root.dev());
        for (const std::string &line :
             {std::string("  A repair that was cut short left * file systems mounted on and below "
                          "/mnt/loadmend_root: unmounting them, deepest first."),
              "$ mount --make-rslave " + MR + " 2>&1 && { umount -R " + MR +
                  " 2>&1 || umount -Rl " + MR + " 2>&1; }",
              std::string("  Removed /tmp/lm_cpkernel.sh, left by a repair that was cut short."),
              std::string("  Removed /tmp/lm_mkinit.sh, left by a repair that was cut short."),
              "\n[1/11] Mounting root partition: " + root.dev(), FINAL_HEADING, COMPLETE}) {
            EXPECT_LT(find_line(third, line, 0), third.size()) << "missing: " << line;
        }
        EXPECT_EQ(find_line(third, "[FATAL]*", 0), third.size());

        // What the chroot ran ends once its builder is gone (the script
        // behind it dies writing to the killed repair's pipe), and only
        // then the lazily detached mounts with it.
        kill(builder, SIGKILL);
        for (int i = 0; i < 100 && !gone(builder); ++i)
            usleep(20000);
        test::mkdirs(IMAGES + "/free");
        bool free = false;
        for (int i = 0; i < 200 && !free; ++i) {
            free = mount(root.dev().c_str(), (IMAGES + "/free").c_str(), "ext4", MS_RDONLY,
                         nullptr) == 0;
            if (free)
                umount2((IMAGES + "/free").c_str(), 0);
            else
                usleep(50000);
        }
        EXPECT_TRUE(free) << root.dev() << " is still in use after the kill";
        std::vector<std::string> mounts_after = mounts();
        EXPECT_TRUE(mounts_after == mounts_before)
            << "new mounts:\n"
            << difference(mounts_after, mounts_before) << "gone:\n"
            << difference(mounts_before, mounts_after);
        EXPECT_FALSE(test::exists(MR)) << MR << " is left";
        std::vector<std::string> files_after = live_files();
        EXPECT_TRUE(files_after == files_before)
            << "live files now:\n"
            << difference(files_after, files_before) << "before:\n"
            << difference(files_before, files_after);
        canary.expect_untouched();
        {
            Inspect again(root.dev(), "root");
            EXPECT_EQ(test::read_file(again.path() + "/boot/initramfs-linux.img"),
                      "initramfs linux\n");
        }
        if (::testing::Test::HasFailure())
            std::printf("The repair after the kill:\n%s", test::shown(third).c_str());
    });
    SKIP_UNLESS_READY(test::skipped_child(rc, "no free loop device could be attached"));
    EXPECT_EQ(rc, 0);
}

// Cut short between the bind of a live directory and making it a slave: an
// unmount below the bind would reach the live system's own mounts, as peers.
TEST(CutShort, AnUnwoundBindLeavesTheLiveMountsAlone)
{
    SKIP_UNLESS_READY(test::first_of({test::need_root(), test::need_program("mount", "mount")}));
    int rc = test::in_private_mounts([] {
        const std::string live = "/tmp/lm-live", bind = MR + "/run";
        test::mkdirs(live);
        ASSERT_EQ(mount("tmpfs", live.c_str(), "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(mount(nullptr, live.c_str(), nullptr, MS_SHARED, nullptr), 0);
        test::mkdirs(live + "/sub");
        ASSERT_EQ(mount("tmpfs", (live + "/sub").c_str(), "tmpfs", 0, nullptr), 0);
        test::mkdirs(MR);
        ASSERT_EQ(mount("tmpfs", MR.c_str(), "tmpfs", 0, nullptr), 0);
        test::mkdirs(bind);
        ASSERT_EQ(mount(live.c_str(), bind.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);

        test::PostCollector posts;
        EXPECT_TRUE(clear_leftovers());
        std::string table = test::read_file("/proc/self/mountinfo");
        EXPECT_EQ(table.find(" " + MR), std::string::npos) << table;
        EXPECT_NE(table.find(" " + live + "/sub "), std::string::npos)
            << "the live system's mount went with the bind:\n"
            << table;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
