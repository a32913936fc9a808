// The record of what the repair set up on the live system, its teardown,
// and the log the repair leaves in the target.
#include "repair/target/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "log/record.h"
#include "repair/target/fstab.h"
#include "repair/target/layout.h"
#include "repair/target/read_only.h"
#include "repair/target/target_path.h"

namespace {

// Where the record of each repair goes, in the target.
constexpr const char LOG_DIR[] = "var/log/loadmend";

struct FreeEntries {
    void operator()(FstabEntry *e) const { std::free(e); }
};

// The deepest of /var/log and /var that the target's fstab mounts a file
// system at (any entry but swap: a tmpfs or a bind there hides the root's
// directory as well), into point as "/var/log"; false when it mounts
// neither, and /var/log is the root's own.
bool fstab_log_point(char *point, std::size_t size)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "etc/fstab", false, &at) || at.kind != PathKind::regular)
        return false;
    std::unique_ptr<FstabEntry[], FreeEntries> entries(
        static_cast<FstabEntry *>(std::calloc(MAX_FSTAB_ENTRIES, sizeof(FstabEntry))));
    std::FILE *fp = entries ? std::fopen(at.live, "re") : nullptr;
    if (!fp)
        return false;
    int count = parse_fstab(fp, entries.get(), MAX_FSTAB_ENTRIES);
    std::fclose(fp);
    int depth = 0;
    for (int i = 0; i < count; ++i) {
        const FstabEntry &e = entries[i];
        if (e.swap || e.no_mount_point)
            continue;
        std::string_view p = e.mount_point;
        while (p.size() > 1 && p.back() == '/')
            p.remove_suffix(1);
        int d = p == "/var/log" ? 2 : p == "/var" ? 1 : 0;
        if (d > depth) {
            depth = d;
            format_text(point, size, "%.*s", static_cast<int>(p.size()), p.data());
        }
    }
    return depth > 0;
}

// Whether the record holds a mount at the live place of the target's point.
bool recorded_at(const RepairRun *run, const char *point)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, point, false, &at))
        return false;
    for (int i = 0; i < run->record.count; ++i)
        if (std::strcmp(run->record.entries[i].point, at.live) == 0)
            return true;
    return false;
}

} // namespace

bool is_below_mount_root(const char *point)
{
    std::string_view p = point, root = MOUNT_ROOT;
    return p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/');
}

void record(RepairRun *run, const char *device, const char *point, const char *options)
{
    if (run->record.count >= MAX_RECORDED)
        return; // below MOUNT_ROOT the recursive unmount still reaches it
    RecordEntry &e = run->record.entries[run->record.count++];
    e.kind = SetUp::mount;
    format_text(e.device, sizeof e.device, "%s", device);
    format_text(e.point, sizeof e.point, "%s", point);
    format_text(e.options, sizeof e.options, "%s", options);
}

void record_opened(RepairRun *run, SetUp kind, const char *name)
{
    if (run->record.count >= MAX_RECORDED)
        return;
    RecordEntry &e = run->record.entries[run->record.count++];
    e = RecordEntry{};
    e.kind = kind;
    format_text(e.device, sizeof e.device, "%s", name);
}

int mount_recorded(RepairRun *run, const char *device, const char *point, const char *options)
{
    ShellWord word(device), at(point), opts(options);
    int rc = *options ? run_formatted("mount -o %s %s %s 2>&1", opts.text, word.text, at.text)
                      : run_formatted("mount %s %s 2>&1", word.text, at.text);
    if (rc == 0)
        record(run, device, point, options);
    return rc;
}

// The record of this repair, left in the installed system so that it
// survives the reboot: the last thing the repair writes there. Its path is
// the target's own, resolved inside it; failing is one warning, never a
// failed repair.
bool log_home_unmounted(const RepairRun *run, char *point, std::size_t size)
{
    return fstab_log_point(point, size) && !recorded_at(run, point);
}

void save_log_in_target(const RepairRun *run)
{
    char point[TARGET_PATH_SIZE];
    if (log_home_unmounted(run, point, sizeof point)) {
        post_log("  The log was not saved in the installed system: %s, which its fstab mounts, "
                 "is not mounted now.",
                 point);
        return;
    }
    char name[64];
    std::time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    std::strftime(name, sizeof name, "repair-%Y%m%d-%H%M%S.log", &utc);

    TargetPath dir;
    const char *why = nullptr;
    // Where it leads is known before anything is made on the way there.
    if (!resolve_in_target(MOUNT_ROOT, LOG_DIR, false, &dir))
        why = "its path does not resolve inside the target";
    else if (live_directory_of(dir.inside))
        why = "it leads into the live system's directories";
    else if (dir.kind == PathKind::missing && !resolve_in_target(MOUNT_ROOT, LOG_DIR, true, &dir))
        why = "its directories cannot be made";
    else if (dir.kind != PathKind::directory)
        why = "it is not a directory";
    if (why) {
        post_log("  [WARNING] The log could not be saved in the installed system: /%s: %s", LOG_DIR,
                 why);
        return;
    }
    char file[TARGET_PATH_SIZE], shown[TARGET_PATH_SIZE], line[LOG_LINE_SIZE];
    format_text(file, sizeof file, "%s/%s", dir.live, name);
    format_text(shown, sizeof shown, "%s/%s", dir.inside, name);
    format_text(line, sizeof line, "  Log saved in the installed system: %s", shown);
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool saved = fd >= 0 && write_log_record(fd, line) && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && saved) {
        saved = false;
        error = errno;
    }
    if (saved) {
        post_log("%s", line);
        return;
    }
    if (fd >= 0)
        unlink(file); // no half record
    post_log("  [WARNING] The log could not be saved in the installed system: %s: %s", shown,
             std::strerror(error));
}

// Unmounts what was mounted last, MOUNT_ROOT itself, and forgets it.
bool unmount_last(RepairRun *run)
{
    if (run->record.count == 0 || run->record.entries[run->record.count - 1].kind != SetUp::mount)
        return false;
    ShellWord point(run->record.entries[run->record.count - 1].point);
    if (run_formatted("umount %s 2>&1", point.text) != 0)
        return false;
    --run->record.count;
    return true;
}

bool mount_on_target(RepairRun *run, const char *device, const char *relative, const char *options)
{
    if (run->read_only)
        return mount_read_only_on_target(run, device, relative, options);
    if (*relative == '\0') {
        make_dirs(MOUNT_ROOT);
        return mount_recorded(run, device, MOUNT_ROOT, options) == 0;
    }
    TargetPath at;
    if (!mount_point_in_target(relative, nullptr, "  ", &at))
        return false;
    return mount_recorded(run, device, at.live, options) == 0;
}

// Everything below MOUNT_ROOT goes in one recursive unmount, whose lazy
// fallback detaches what is still busy, so nothing of the target stays
// reachable there. rmdir, never a recursive delete: it only succeeds once
// nothing is mounted there any more.
void tear_down_target(RepairRun *run)
{
    bool below_done = false;
    for (int i = run->record.count - 1; i >= 0; --i) {
        const RecordEntry &e = run->record.entries[i];
        if (e.kind != SetUp::mount) {
            // Opened before anything was mounted from it, closed after.
            ShellWord name(e.device);
            if (e.kind == SetUp::volume_group &&
                run_formatted("vgchange -an %s 2>&1", name.text) != 0)
                post_log("  [WARNING] The volume group %s could not be deactivated.", e.device);
            if (e.kind == SetUp::mapping &&
                run_formatted("cryptsetup close %s 2>&1", name.text) != 0)
                post_log("  [WARNING] The encrypted device /dev/mapper/%s could not be closed.",
                         e.device);
        } else if (!is_below_mount_root(e.point)) {
            ShellWord point(e.point);
            run_formatted("umount %s 2>/dev/null || umount -l %s 2>/dev/null", point.text,
                          point.text);
        } else if (!below_done) {
            run_formatted("umount -R %s 2>/dev/null || umount -Rl %s 2>/dev/null", MOUNT_ROOT,
                          MOUNT_ROOT);
            below_done = true;
        }
    }
    run->record.count = 0;
    rmdir(MOUNT_ROOT);
}
