// What finding the installed systems adds to the device scan: twelve
// partitions on loop devices, three of them systems (ext4, btrfs in a
// subvolume, xfs), the others data, /boot, an ESP, swap and an encrypted
// one. Each round runs the scan alone and the scan with the search, and the
// medians are compared; the search may add at most a second. Needs root and
// loop devices; everything it makes it removes again.
//
//   loadmend-scan-bench [--rounds 9]
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "devices/devices.h"
#include "devices/systems.h"

namespace {

constexpr double LIMIT_MS = 1000.0;

double now_ms()
{
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

// Returns what command prints, errors included, without trailing blanks and line breaks. The
// braces make 2>&1 hold for the whole command, lists too. A failed command's message comes back
// like a value, so callers must look at ok or at the text.
std::string output_of(const std::string &command, bool *ok = nullptr)
{
    std::string out;
    FILE *p = popen(("{ " + command + " ; } 2>&1").c_str(), "r");
    if (!p) {
        if (ok)
            *ok = false;
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    if (ok)
        *ok = status == 0;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

bool step(const std::string &command)
{
    bool ok = false;
    std::string out = output_of(command, &ok);
    if (!ok)
        std::fprintf(stderr, "scan-bench: %s failed:\n%s\n", command.c_str(), out.c_str());
    return ok;
}

bool have(const char *program)
{
    return !output_of(std::string("command -v ") + program).empty();
}

// One partition to make. label goes into shell commands without quotes, so it must be a plain
// word; for swap and luks it is not used.
struct Part {
    const char *fs;
    int mib;
    const char *label;
};

// The disk: three systems among nine others.
constexpr Part PARTS[] = {
    {"vfat", 64, "ESP"},   {"ext4", 64, "arch"}, {"btrfs", 160, "pool"}, {"xfs", 300, "endeavour"},
    {"ext4", 64, "boot"},  {"ext4", 64, "home"}, {"ext4", 64, "data"},   {"btrfs", 160, "backup"},
    {"xfs", 300, "media"}, {"swap", 32, ""},     {"luks", 40, ""},       {"ext4", 64, "scratch"},
};
constexpr int PART_COUNT = sizeof PARTS / sizeof PARTS[0];
// make_fs puts the systems on partitions 2, 3 and 4 by number, so a change in the order of PARTS
// needs one there too.
static_assert(PART_COUNT == 12);

// A format for snprintf that takes the name twice. The text later stands in single quotes in a
// shell command, so a name must not contain one.
const char OS_RELEASE[] = "NAME=\"%s\"\nPRETTY_NAME=\"%s\"\nID=x\n";

class Bench {
  public:
    ~Bench() { cleanup(); }

    bool make()
    {
        char tmpl[] = "/tmp/loadmend-scan-bench.XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        std::string image = dir_ + "/disk.img", script;
        // Two MiB more than the partitions, as sfdisk starts the first at 1 MiB and GPT keeps a
        // second table at the end. The twelve add up to 1376, so the image gets 1378M.
        int total = 2;
        script = "label: gpt\n";
        for (const Part &p : PARTS) {
            total += p.mib;
            script += "size=" + std::to_string(p.mib) +
                      "M, type=" + (std::strcmp(p.fs, "vfat") == 0 ? "U" : "L") + "\n";
        }
        FILE *f = std::fopen((dir_ + "/sfdisk").c_str(), "w");
        if (!f)
            return false;
        std::fputs(script.c_str(), f);
        std::fclose(f);
        if (!step("truncate -s " + std::to_string(total) + "M " + image) ||
            !step("sfdisk -q " + image + " < " + dir_ + "/sfdisk"))
            return false;
        // losetup prints the device it took. An error message would arrive here as well, so the
        // text must start with a slash before it is used.
        dev_ = output_of("losetup -f --show " + image);
        if (dev_.empty() || dev_[0] != '/' || !step("partx -a " + dev_)) {
            dev_.clear();
            return false;
        }
        for (int n = 1; n <= PART_COUNT; ++n)
            if (!make_fs(n))
                return false;
        return write_listing();
    }

    std::string part(int n) const { return dev_ + "p" + std::to_string(n); }
    const std::string &dir() const { return dir_; }

  private:
    // Formats partition n. vfat, swap and luks return early and stay empty; the others are mounted
    // and get a system or a plain file.
    bool make_fs(int n)
    {
        const Part &p = PARTS[n - 1];
        std::string dev = part(n), fill = dir_ + "/fill";
        std::string fs = p.fs;
        if (fs == "vfat")
            return step("mkfs.vfat -n " + std::string(p.label) + " " + dev);
        if (fs == "swap")
            return step("mkswap " + dev);
        if (fs == "luks")
            return step("printf pass | cryptsetup luksFormat --batch-mode --type luks2 --pbkdf "
                        "pbkdf2 --pbkdf-force-iterations 1000 " +
                        dev + " -");
        // Whatever is neither ext4 nor btrfs is made xfs here, so a new type in PARTS needs a
        // branch of its own.
        bool made = fs == "ext4" ? step("mkfs.ext4 -q -F -L " + std::string(p.label) + " " + dev)
                    : fs == "btrfs"
                        ? step("mkfs.btrfs -q -f -L " + std::string(p.label) + " " + dev)
                        : step("mkfs.xfs -q -f -L " + std::string(p.label) + " " + dev);
        if (!made || !step("mkdir -p " + fill + " && mount " + dev + " " + fill))
            return false;
        std::string root = fill;
        const char *name = nullptr;
        if (n == 2)
            name = "Arch Linux";
        if (n == 3) {
            name = "Arch Linux";
            // The system goes into the subvolume @, not the top level, so the search finds it only
            // by reading the subvolumes.
            step("btrfs subvolume create " + fill + "/@home");
            step("btrfs subvolume create " + fill + "/@");
            root = fill + "/@";
        }
        if (n == 4)
            name = "EndeavourOS";
        bool ok = true;
        if (name) {
            char text[256];
            std::snprintf(text, sizeof text, OS_RELEASE, name, name);
            // The link is relative, so it holds wherever the partition is mounted. For partition 3
            // on /dev/loop0 the fstab line is "/dev/loop0p3 / btrfs defaults,subvol=@ 0 1".
            ok =
                step("mkdir -p " + root + "/etc " + root + "/usr/lib") &&
                step("printf '%s' '" + std::string(text) + "' > " + root + "/usr/lib/os-release") &&
                step("ln -s ../usr/lib/os-release " + root + "/etc/os-release") &&
                step("echo '" + dev + " / " + fs + " defaults" +
                     (n == 3 ? std::string(",subvol=@") : std::string()) + " 0 1' > " + root +
                     "/etc/fstab");
        } else {
            ok = step("mkdir -p " + fill + "/files && echo data > " + fill + "/files/a");
        }
        // umount stands first so that it runs after a failure too; otherwise the next mount would
        // cover this one.
        return step("umount " + fill) && ok;
    }

    // lsblk learns types from udev, which a machine without it lacks: the
    // stand-in lists the disk as blkid probes it.
    bool write_listing()
    {
        std::string listing;
        auto line = [&](const std::string &name, const char *type) {
            std::string size = output_of("lsblk -dno SIZE " + name);
            size.erase(0, size.find_first_not_of(' '));
            std::string fstype, label;
            if (std::strcmp(type, "part") == 0) {
                fstype = output_of("blkid -p -s TYPE -o value " + name);
                label = output_of("blkid -p -s LABEL -o value " + name);
            }
            listing += "NAME=\"" + name + "\" SIZE=\"" + size + "\" FSTYPE=\"" + fstype +
                       "\" LABEL=\"" + label + "\" MOUNTPOINT=\"\" TYPE=\"" + type + "\"\n";
        };
        line(dev_, "loop");
        for (int n = 1; n <= PART_COUNT; ++n)
            line(part(n), "part");
        FILE *f = std::fopen((dir_ + "/listing").c_str(), "w");
        FILE *s = std::fopen((dir_ + "/lsblk").c_str(), "w");
        if (!f || !s) {
            if (f)
                std::fclose(f);
            if (s)
                std::fclose(s);
            return false;
        }
        std::fputs(listing.c_str(), f);
        // The script ignores its arguments, so it answers any call of lsblk with the same listing.
        std::fprintf(s, "#!/bin/sh\nexec cat '%s/listing'\n", dir_.c_str());
        std::fclose(f);
        std::fclose(s);
        return step("chmod 755 " + dir_ + "/lsblk");
    }

    // The order matters: partitions are removed before their loop device is detached, and the
    // image goes last with the directory. Failures are not reported.
    void cleanup()
    {
        if (!dev_.empty()) {
            output_of("partx -d " + dev_);
            output_of("losetup -d " + dev_);
        }
        if (!dir_.empty())
            output_of("rm -rf " + dir_);
    }

    std::string dir_, dev_;
};

// v is a copy, so sorting leaves the caller's order alone. Nine values give the fifth; an even
// count gives the upper of the middle two.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 9;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    if (geteuid() != 0) {
        std::fprintf(stderr, "scan-bench: needs root (loop devices and mounts)\n");
        // 77 is what test runners such as Automake and Meson take as skipped, not failed.
        return 77;
    }
    for (const char *p : {"losetup", "partx", "sfdisk", "blkid", "mkfs.ext4", "mkfs.btrfs",
                          "mkfs.xfs", "mkfs.vfat", "mkswap", "cryptsetup", "btrfs"})
        if (!have(p)) {
            std::fprintf(stderr, "scan-bench: needs %s\n", p);
            return 77;
        }
    // The disk is filled through mounts of this process's own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        std::perror("scan-bench: private mount namespace");
        return 1;
    }
    Bench bench;
    if (!bench.make()) {
        std::fprintf(stderr, "scan-bench: the test disk could not be made\n");
        return 1;
    }
    std::string path = bench.dir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);

    // PartitionTable alone takes 30980 bytes, 64 records of 484 and the count, so both objects
    // live on the heap.
    auto table = std::make_unique<PartitionTable>();
    auto scan = std::make_unique<SystemScan>();
    std::vector<double> alone, with_search;
    // Both ways are timed in turn within each round, so a slow spell of the machine weighs on
    // both. The search reads the table the scan before it has just filled.
    for (int r = 0; r < rounds; ++r) {
        double t0 = now_ms();
        scan_block_devices(table.get());
        alone.push_back(now_ms() - t0);
        t0 = now_ms();
        scan_block_devices(table.get());
        detect_installed_systems(table.get(), scan.get());
        with_search.push_back(now_ms() - t0);
    }
    int partitions = 0;
    for (int i = 0; i < table->count; ++i)
        partitions += table->parts[i].is_whole_disk ? 0 : 1;
    double a = median(alone), w = median(with_search);
    std::printf("Device scan with the search for installed systems (%d rounds, medians)\n", rounds);
    std::printf("  partitions listed      %d, systems found %d:", partitions, scan->count);
    for (int i = 0; i < scan->count; ++i)
        std::printf("%s %s%s%s%s", i ? "," : "", scan->systems[i].name,
                    scan->systems[i].subvolume[0] ? " (" : "", scan->systems[i].subvolume,
                    scan->systems[i].subvolume[0] ? ")" : "");
    std::printf("\n  scan alone             %8.1f ms\n", a);
    std::printf("  scan and search        %8.1f ms  (slowest %.1f ms)\n", w,
                *std::max_element(with_search.begin(), with_search.end()));
    std::printf("  the search adds        %8.1f ms  (limit %.0f ms): %s\n", w - a, LIMIT_MS,
                w - a <= LIMIT_MS ? "within" : "OVER");
    // A search that misses a system could be fast as well, so all three must be found for success.
    return scan->count == 3 && w - a <= LIMIT_MS ? 0 : 1;
}
