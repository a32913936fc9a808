/*
 * Decides by comparing whole disks, each known by its sysfs directory. The device's number is
 * resolved to its disk once, then the mount table is walked and each remaining mount resolved the
 * same way until one matches. Mounts on or below MOUNT_ROOT are passed over, so the target's own
 * do not count.
 */
#include "repair/target/live_disk.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loadmend.h"
#include "repair/target/record.h"

namespace {

// The sysfs directory of the whole disk that holds the block device devno.
bool disk_of(dev_t devno, char *out, std::size_t size)
{
    char sys[64], dir[PATH_MAX], partition[PATH_MAX + 16];
    format_text(sys, sizeof sys, "/sys/dev/block/%u:%u", major(devno), minor(devno));
    if (!realpath(sys, dir))
        return false;
    format_text(partition, sizeof partition, "%s/partition", dir);
    // For sda2 the link ends in .../sda/sda2, which holds a "partition" file, so the last
    // component is cut to leave .../sda; sda itself has no such file and stays whole.
    if (access(partition, F_OK) == 0)
        *std::strrchr(dir, '/') = '\0'; // a partition's directory lies in its disk's
    return format_text(out, size, "%s", dir) < size - 1;
}

bool same_disk(dev_t devno, const char *disk)
{
    char other[PATH_MAX];
    return disk_of(devno, other, sizeof other) && std::strcmp(other, disk) == 0;
}

} // namespace

bool on_live_disk(const char *device, char *where, std::size_t size)
{
    struct stat st;
    char disk[PATH_MAX];
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode) || !disk_of(st.st_rdev, disk, sizeof disk))
        return false;
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    char line[4096];
    bool found = false;
    while (!found && fp && std::fgets(line, sizeof line, fp)) {
        unsigned maj = 0, min = 0;
        char point[TARGET_PATH_SIZE], source[TARGET_PATH_SIZE] = {};
        if (std::sscanf(line, "%*s %*s %u:%u %*s %1023s", &maj, &min, point) != 3 ||
            is_below_mount_root(point))
            continue;
        // btrfs shows a device number of its own; its source names the disk.
        const char *dash = std::strstr(line, " - ");
        // The number of optional fields before the " - " varies, so the source is found from that
        // separator, past the file system type.
        if (dash)
            std::sscanf(dash + 3, "%*s %1023s", source);
        struct stat src;
        // Only a source with a leading "/" is tried, so a name like tmpfs is not looked up in the
        // current directory.
        found = (maj != 0 && same_disk(makedev(maj, min), disk)) ||
                (source[0] == '/' && stat(source, &src) == 0 && S_ISBLK(src.st_mode) &&
                 same_disk(src.st_rdev, disk));
        if (found)
            format_text(where, size, "%s", point);
    }
    if (fp)
        std::fclose(fp);
    return found;
}
