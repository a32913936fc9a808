#include "repair/target/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "log/post.h"
#include "repair/target/record.h"
#include "repair/target/script_file.h"
#include "repair/target/target_path.h"

namespace {

// A mount point as mountinfo spells it, with its octal escapes (\040 for a
// blank) decoded.
std::string decoded(const char *field)
{
    std::string out;
    for (const char *p = field; *p; ++p) {
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out += *p;
        }
    }
    return out;
}

// Every mount on or below MOUNT_ROOT, in the order mountinfo lists them.
std::vector<std::string> mounts_below_root()
{
    std::vector<std::string> points;
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    char line[4096], point[4096];
    while (fp && std::fgets(line, sizeof line, fp))
        if (std::sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1) {
            std::string p = decoded(point);
            if (is_below_mount_root(p.c_str()))
                points.push_back(p);
        }
    if (fp)
        std::fclose(fp);
    return points;
}

int depth(const std::string &path)
{
    return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

bool below(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The mounts that no other listed one holds, deepest first: each goes with
// everything below it, its lazy form when something there is still busy.
// A bind of the live /dev, /sys or /run may not have been made a slave yet
// when the repair was cut short: as a peer of the live one, an unmount
// below it would unmount the live system's mount too, so the whole tree is
// made a slave first.
void unmount_tops(const std::vector<std::string> &points)
{
    std::vector<std::string> tops;
    for (const std::string &p : points)
        if (std::none_of(points.begin(), points.end(),
                         [&p](const std::string &q) { return below(p, q); }) &&
            std::find(tops.begin(), tops.end(), p) == tops.end())
            tops.push_back(p);
    std::stable_sort(tops.begin(), tops.end(), [](const std::string &a, const std::string &b) {
        return depth(a) > depth(b);
    });
    for (const std::string &top : tops) {
        PathWord word(top.c_str());
        if (word.ok)
            run_formatted("mount --make-rslave %s 2>&1 && { umount -R %s 2>&1 || umount -Rl %s "
                          "2>&1; }",
                          word.text, word.text, word.text);
    }
}

} // namespace

LockState take_repair_lock(int *fd)
{
    *fd = open(REPAIR_LOCK, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0)
        return LockState::unavailable;
    if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
        return LockState::taken;
    int error = errno;
    close(*fd);
    *fd = -1;
    errno = error;
    return error == EWOULDBLOCK ? LockState::held_elsewhere : LockState::unavailable;
}

void release_repair_lock(int fd)
{
    if (fd >= 0)
        close(fd);
}

bool clear_leftovers()
{
    std::vector<std::string> points = mounts_below_root();
    if (!points.empty()) {
        post_log("  A repair that was cut short left %zu file systems mounted on and below %s: "
                 "unmounting them, deepest first.",
                 points.size(), MOUNT_ROOT);
        // A mount stacked on another shows the one below once it is gone.
        for (int round = 0; round < 4 && !points.empty(); ++round) {
            unmount_tops(points);
            points = mounts_below_root();
        }
        if (!points.empty()) {
            post_log("[FATAL] %s is still mounted, left by a repair that was cut short — "
                     "aborting; nothing was written.",
                     points.front().c_str());
            return false;
        }
    }
    for (const char *script : {KERNEL_SCRIPT_FILE, INITRAMFS_SCRIPT_FILE}) {
        struct stat st;
        if (lstat(script, &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
            unlink(script) == 0)
            post_log("  Removed %s, left by a repair that was cut short.", script);
    }
    return true;
}
