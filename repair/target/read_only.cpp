/*
 * Mounts the target's file systems for a run that must not change them. The type blkid reports
 * picks a recipe, which gives the mount options and says whether a read-only loop device goes
 * between the file system and its device. The mount is then run as a shell command and recorded on
 * success. The private mount namespace is a separate step for the calling thread, which has to
 * come before the mounts it is meant to hide.
 */
#include "repair/target/read_only.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "exec/exec.h"
#include "log/post.h"
#include "loadmend.h"
#include "repair/target/partition_info.h"
#include "repair/target/record.h"
#include "repair/target/target_path.h"

namespace {

constexpr int LOOP_TRIES = 8;

struct Recipe {
    const char *type; // as blkid names it
    const char *options;
    bool through_loop;
};

constexpr Recipe RECIPES[] = {
    {"ext4", "ro,noload", true},
    {"ext3", "ro,noload", true},
    {"ext2", "ro", true},
    {"xfs", "ro,norecovery", true},
    {"f2fs", "ro,norecovery", true},
    {"btrfs", "ro,rescue=nologreplay", false},
};

} // namespace

int read_only_loop(const char *device, char *path, std::size_t size)
{
    int backing = open(device, O_RDONLY | O_CLOEXEC);
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int result = -1;
    int sector = 0;
    // An image file has no sector size to ask for; zero leaves the loop device's block size to the
    // kernel.
    if (backing >= 0 && ioctl(backing, BLKSSZGET, &sector) != 0)
        sector = 0;
    // Another program may take the free device first.
    for (int attempt = 0; backing >= 0 && control >= 0 && attempt < LOOP_TRIES; ++attempt) {
        int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0)
            break;
        format_text(path, size, "/dev/loop%d", n);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing);
        config.block_size = static_cast<std::uint32_t>(sector);
        // With autoclear the kernel frees the loop device at its last close, so no path here has
        // to detach it.
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            result = fd;
            break;
        }
        // close may change errno, so it is kept first. EBUSY means the device was taken in between
        // and another is tried; any other error ends the search.
        int error = errno;
        close(fd);
        if (error != EBUSY)
            break;
    }
    // A configured loop device holds its own reference to the backing file.
    if (backing >= 0)
        close(backing);
    if (control >= 0)
        close(control);
    return result;
}

bool enter_private_mounts()
{
    // The new namespace starts as a copy whose shared mounts would still pass changes to the live
    // system; making all of them private from the root down stops that.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool read_only_options(const char *type, const char *extra, char *out, std::size_t size,
                       bool *through_loop)
{
    // A type without a recipe, or an empty one because blkid found none, gets plain "ro" through a
    // loop device.
    const char *base = "ro";
    *through_loop = true;
    for (const Recipe &r : RECIPES)
        if (std::strcmp(r.type, type) == 0) {
            base = r.options;
            *through_loop = r.through_loop;
        }
    // For "ext4" with extra "noatime" this gives "ro,noload,noatime"; an empty extra adds no
    // comma.
    std::size_t n = format_text(out, size, "%s%s%s", base, *extra ? "," : "", extra);
    return n < size - 1;
}

bool mount_read_only_on_target(RepairRun *run, const char *device, const char *relative,
                               const char *options)
{
    TargetPath at;
    if (*relative == '\0') {
        make_dirs(MOUNT_ROOT); // the live system's directory, not the target's
        format_text(at.live, sizeof at.live, "%s", MOUNT_ROOT);
    } else if (!resolve_in_target(MOUNT_ROOT, relative, false, &at) ||
               live_directory_of(at.inside) || at.kind != PathKind::directory) {
        post_log("  [WARNING] /%s is no directory of the installed system's own: the repair "
                 "would make it to mount %s there; the check makes nothing.",
                 relative, device);
        return false;
    }
    FsIdentity id;
    identify_file_system(device, &id);
    char all[MOUNT_OPTIONS_SIZE];
    bool through_loop = true;
    if (!read_only_options(id.type, options, all, sizeof all, &through_loop))
        return false;
    char loop_path[64] = {};
    int loop = -1;
    if (through_loop) {
        // This descriptor must stay open until mount has run, or autoclear would free the device
        // before mount could open it.
        loop = read_only_loop(device, loop_path, sizeof loop_path);
        if (loop < 0) {
            post_log("  [WARNING] No read-only loop device could be set up over %s: %s", device,
                     std::strerror(errno));
            return false;
        }
        post_log("  %s is read through %s, a read-only loop device.", device, loop_path);
    }
    ShellWord source(through_loop ? loop_path : device), point(at.live), opts(all);
    int rc = run_formatted("mount -o %s %s %s 2>&1", opts.text, source.text, point.text);
    // The mount holds the loop device now; it goes when the mount does.
    if (loop >= 0)
        close(loop);
    if (rc != 0)
        return false;
    record(run, device, at.live, all);
    return true;
}
