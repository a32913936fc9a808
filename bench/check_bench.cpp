// Check on a target with six kernels: an ext4 image on a loop device that
// holds six mkinitcpio presets with their kernels, module trees and twelve
// images, a GRUB menu of twelve entries and a local package database of
// the six kernel packages with their mtrees. Times the real check worker
// from its start to the end of its mounts, and from there to its end; the
// part beyond the mounts may take at most 3 s (exit 1 when it takes more).
// Needs root and a free loop device.
//
//   loadmend-check-bench [--dir DIR] [--runs 5]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/post.h"
#include "repair/check.h"
#include "repair/repair.h"

namespace {

using Clock = std::chrono::steady_clock;

// Upper limit for the median time from the end of the mounts to the end of the check; the mounts
// themselves are reported but not judged.
constexpr double GOAL_S = 3.0;
constexpr int KERNELS = 6;
// Multiplied out this is 6 x 400 = 2400 files of 4096 bytes, each one also named in its package's
// mtree.
constexpr int MODULES_PER_KERNEL = 400;
const char *const NAMES[KERNELS] = {"linux",          "linux-lts", "linux-zen",
                                    "linux-hardened", "linux-rt",  "linux-mainline"};
// Has to be the same in fstab, in the GRUB menu and in the file system made by mkfs.ext4, so all
// three take it from here.
const char UUID[] = "6c6f6164-6d65-6e64-2d63-6865636b0001";

// Returns the command's exit status, or -1 when it was killed by a signal or could not be started.
// The string reaches the shell as it is, so callers put paths in single quotes.
int sh(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only the output comes back: a command that fails without printing and a popen that fails both
// give an empty string. Trailing line breaks are cut so that the result can go straight into a
// path or another command.
std::string capture(const std::string &command)
{
    std::string out;
    if (std::FILE *p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Creates the parent directories first; path must hold a slash, as the part before the last one is
// taken as the directory. A failed mkdir is not checked here but shows up as a failed fopen.
bool write_text(const std::string &path, const std::string &text, long long pad_to = 0)
{
    std::string dir = path.substr(0, path.rfind('/'));
    sh("mkdir -p '" + dir + "'");
    std::FILE *fp = std::fopen(path.c_str(), "w");
    if (!fp)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands first so that the file is closed even after a short write, and its result
    // counts because buffered data may only reach the disk here.
    ok = std::fclose(fp) == 0 && ok;
    // The rest as a hole: only the headers are read, but the sizes are real.
    if (ok && pad_to > static_cast<long long>(text.size()))
        ok = truncate(path.c_str(), pad_to) == 0;
    return ok;
}

std::string kernel_image(const std::string &version)
{
    // Zero-filled, so the low byte at 0x20E stays 0 and the version offset reads 0x0300 in
    // little-endian order; added to 0x200 that gives 0x500, where the text is placed. The zeros
    // after it end the string.
    std::string k(0x600, '\0');
    k.replace(0x202, 4, "HdrS");
    k[0x20F] = 0x03; // version at 0x200 + 0x300
    k.replace(0x500, version.size() + 6, version + " (x) #1");
    return k;
}

// The target's tree below dir.
bool make_tree(const std::string &dir)
{
    // Everything already at dir is deleted, so each start builds from an empty tree.
    sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    bool ok =
        write_text(dir + "/etc/fstab", std::string("UUID=") + UUID + " / ext4 rw 0 1\n") &&
        write_text(dir + "/etc/os-release", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\n") &&
        write_text(dir + "/etc/default/grub", "GRUB_DISTRIBUTOR=\"Arch\"\n") &&
        write_text(dir + "/usr/bin/mkinitcpio", "#!/bin/sh\n") &&
        write_text(dir + "/var/log/pacman.log", "");
    std::string menu;
    std::string module(4096, 'm');
    for (int k = 0; k < KERNELS && ok; ++k) {
        // For k = 0 the module version is 6.12.1-arch1-1, while the package entry below spells it
        // 6.12.1.arch1-1, with a dot before arch1.
        std::string name = NAMES[k], version = "6.12." + std::to_string(k + 1) + "-arch1-1";
        std::string modules = dir + "/usr/lib/modules/" + version;
        // The padded sizes add up to 14 + 40 + 120 = 174 MiB per kernel, 1044 MiB for six, which
        // stays below the 2 GiB image.
        ok = write_text(dir + "/boot/vmlinuz-" + name, kernel_image(version), 14LL << 20) &&
             write_text(dir + "/boot/initramfs-" + name + ".img", "070701" + std::string(200, '0'),
                        40LL << 20) &&
             write_text(dir + "/boot/initramfs-" + name + "-fallback.img",
                        "070701" + std::string(200, '0'), 120LL << 20) &&
             write_text(dir + "/etc/mkinitcpio.d/" + name + ".preset",
                        "ALL_kver=\"/boot/vmlinuz-" + name +
                            "\"\nPRESETS=('default' 'fallback')\ndefault_image=\"/boot/initramfs-" +
                            name + ".img\"\nfallback_image=\"/boot/initramfs-" + name +
                            "-fallback.img\"\n") &&
             write_text(modules + "/modules.dep", "kernel/m0.ko:\n") &&
             write_text(modules + "/pkgbase", name + "\n");
        // Paths are relative to the tree's root, because bsdtar runs from there and writes them
        // into the mtree as given.
        std::string list = "boot/vmlinuz-" + name + "\n";
        for (int m = 0; m < MODULES_PER_KERNEL && ok; ++m) {
            std::string rel =
                "usr/lib/modules/" + version + "/kernel/m" + std::to_string(m) + ".ko";
            ok = write_text(dir + "/" + rel, module);
            list += rel + "\n";
        }
        std::string entry = dir + "/var/lib/pacman/local/" + name + "-" + "6.12." +
                            std::to_string(k + 1) + ".arch1-1";
        // The list file only feeds bsdtar and is removed once the mtree is written. A missing
        // bsdtar makes the whole build fail.
        ok = ok &&
             write_text(entry + "/desc", "%NAME%\n" + name + "\n\n%VERSION%\n6.12." +
                                             std::to_string(k + 1) +
                                             ".arch1-1\n\n%ARCH%\nx86_64\n\n") &&
             write_text(entry + "/list", list) &&
             sh("cd '" + dir + "' && bsdtar -czf '" + entry +
                "/mtree' --format=mtree --options "
                "'!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link' -n -T '" +
                entry + "/list' && rm '" + entry + "/list'") == 0;
        // An empty kind gives initramfs-linux.img and "-fallback" gives
        // initramfs-linux-fallback.img, matching the two images of the preset.
        for (const char *kind : {"", "-fallback"})
            menu += "menuentry 'Arch Linux, " + name + kind +
                    "' {\n\tsearch --no-floppy --fs-uuid "
                    "--set=root " +
                    UUID + "\n\tlinux /boot/vmlinuz-" + name + " root=UUID=" + UUID +
                    " rw\n\tinitrd /boot/initramfs-" + name + kind + ".img\n}\n";
    }
    return ok && write_text(dir + "/boot/grub/grub.cfg", menu);
}

// When the check's postings arrive, from its own thread.
std::atomic<long long> started_ns{0}, mounted_ns{0}, ended_ns{0};

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Tells the phases apart by the log text: the heading that starts with "[4/" marks the end of the
// mounts. If the check's steps are renumbered, this prefix must follow, or mounted_ns stays 0 and
// the run counts as stopped.
void sink(PostKind kind, const char *text, double)
{
    if (kind == PostKind::log && text && std::strncmp(text, "\n[4/", 4) == 0)
        mounted_ns = now_ns();
    if (kind == PostKind::idle)
        ended_ns = now_ns();
}

// Needs at least one value. With an even count it takes the upper of the two middle ones: index 2
// of 4.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

// Exits with 0 when the goal is met, 1 when it is missed and 2 when nothing could be measured.
int main(int argc, char **argv)
{
    std::string dir = "/var/tmp/loadmend-check-bench";
    int runs = 5;
    // Options are read in pairs, so an unknown one is skipped along with its value and a last one
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--dir") == 0)
            dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "loadmend-check-bench: needs root (loop devices, mounts)\n");
        return 2;
    }
    std::string tree = dir + "/tree", image = dir + "/root.img";
    if (!make_tree(tree) ||
        sh("rm -f '" + image + "' && truncate -s 2G '" + image + "' && mkfs.ext4 -q -F -U " + UUID +
           " -d '" + tree + "' '" + image + "'") != 0) {
        std::fprintf(stderr, "loadmend-check-bench: cannot build the target in %s\n", dir.c_str());
        return 2;
    }
    std::string loop = capture("losetup -f --show '" + image + "'");
    // A prefix test: losetup prints the device's path on success, and an empty capture fails here
    // too.
    if (loop.rfind("/dev/loop", 0) != 0) {
        std::fprintf(stderr, "loadmend-check-bench: no free loop device\n");
        return 2;
    }
    set_post_sink(sink);
    std::vector<double> mounts, beyond;
    for (int r = 0; r < runs; ++r) {
        // Zeroed, so root is the only field of the request that is set.
        auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
        std::snprintf(rq->root, sizeof rq->root, "%s", loop.c_str());
        // Zero means "not posted yet"; without the reset a run that stops early would pass with
        // the times of the one before.
        mounted_ns = ended_ns = 0;
        started_ns = now_ns();
        // The check takes a mount namespace for its own thread, as in the window.
        std::thread(check_worker, rq).join();
        if (mounted_ns == 0 || ended_ns == 0) {
            std::fprintf(stderr, "loadmend-check-bench: the check stopped before its end\n");
            // Runs already finished still count, and the report prints how many there were.
            break;
        }
        mounts.push_back((mounted_ns - started_ns) / 1e9);
        beyond.push_back((ended_ns - mounted_ns) / 1e9);
    }
    set_post_sink(nullptr);
    // Detached before the empty check, so the loop device is released even when no run succeeded.
    sh("losetup -d " + loop);
    if (beyond.empty())
        return 2;
    double b = median(beyond);
    std::printf("check, %d kernels, %d presets, %d images, %d menu entries (median of %zu runs)\n",
                KERNELS, KERNELS, 2 * KERNELS, 2 * KERNELS, beyond.size());
    std::printf("  mounts (header, root, /boot, ESP, tools): %7.3f s\n", median(mounts));
    std::printf("  beyond the mounts (kernels, packages, images, loader, boot chain, plan): "
                "%7.3f s  (goal <= %.1f s)%s\n",
                b, GOAL_S, b > GOAL_S ? "  MISSED" : "");
    return b > GOAL_S ? 1 : 0;
}
