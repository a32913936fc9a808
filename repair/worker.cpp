// The repair thread: runs the stage table on the target under MOUNT_ROOT,
// unwinds what it set up and tells the window it is idle again.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <memory>
#include <utility>

#include "log/post.h"
#include "log/record.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/bootloader.h"
#include "repair/detect.h"
#include "repair/layout.h"
#include "repair/partition_info.h"
#include "repair/repair.h"
#include "repair/target_path.h"

namespace {

// Where the record of each repair goes, in the target.
constexpr const char LOG_DIR[] = "var/log/loadmend";

constexpr const char RULE[] = "══════════════════════════════════════";

// The device paths come from lsblk and the mount points from the target:
// one that holds a shell byte must reach mount as one word, never as code. Should the quoted form
// ever not fit, an empty word ('') makes mount fail rather than look the mount point up in fstab,
// as it would with one argument.
struct ShellWord {
    char text[4 * TARGET_PATH_SIZE + 3];
    explicit ShellWord(const char *path)
    {
        if (!shell_word(path, text, sizeof text))
            format_text(text, sizeof text, "''");
    }
};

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

int mount_recorded(RepairRun *run, const char *device, const char *point, const char *options)
{
    ShellWord word(device), at(point), opts(options);
    int rc = *options ? run_formatted("mount -o %s %s %s 2>&1", opts.text, word.text, at.text)
                      : run_formatted("mount %s %s 2>&1", word.text, at.text);
    if (rc == 0)
        record(run, device, point, options);
    return rc;
}

enum class ApiMount { mounted, failed, refused };

// One of the chroot's mounts (proc, or a bind of the live system's own
// directory of that name), at the place the target's own path leads to. A
// refusal has logged its line already.
ApiMount mount_api(RepairRun *run, const char *name, bool bind)
{
    char own[16];
    format_text(own, sizeof own, "/%s", name);
    TargetPath at;
    if (!mount_point_in_target(name, own, "  [WARNING] ", &at))
        return ApiMount::refused;
    ShellWord point(at.live);
    int rc = bind ? run_formatted("mount --rbind /%s %s 2>&1 && mount --make-rslave %s 2>&1", name,
                                  point.text, point.text)
                  : run_formatted("mount -t proc proc %s 2>&1", point.text);
    if (rc != 0)
        return ApiMount::failed;
    record(run, bind ? own : "proc", at.live, bind ? "rbind" : "");
    return ApiMount::mounted;
}

// The listing command holds one "%s" for the target's /boot, a constant.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void list_boot(const char *command)
{
    char boot[TARGET_PATH_SIZE];
    if (!listing_dir_in_target(BOOT_DIR, boot, sizeof boot))
        return;
    ShellWord dir(boot);
    run_formatted(command, dir.text);
}
#pragma GCC diagnostic pop

// The record of this repair, left in the installed system so that it
// survives the reboot: the last thing the repair writes there. Its path is
// the target's own, resolved inside it; failing is one warning, never a
// failed repair.
void save_log_in_target()
{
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

// What a helper on a forum asks first, one fact a line, above the stages.
void log_header(const RepairRequest *rq)
{
    struct utsname live;
    const char *kernel = uname(&live) == 0 ? live.release : "unknown";
    post_log("  Loadmend %s", LOADMEND_VERSION);
    post_log("  Live system: %s firmware, kernel %s",
             access("/sys/firmware/efi", F_OK) == 0 ? "UEFI" : "BIOS", kernel);
    const struct {
        const char *what;
        const char *device;
        bool chosen;
    } parts[] = {{"Root", rq->root, true},
                 {"/boot", rq->boot, rq->has_boot != 0},
                 {"EFI", rq->efi, rq->has_efi != 0}};
    for (const auto &p : parts) {
        if (!p.chosen)
            continue;
        FsIdentity id;
        identify_file_system(p.device, &id);
        char size[32];
        device_size_text(p.device, size, sizeof size);
        post_log("  %s partition: %s (%s, UUID %s, %s)", p.what, p.device,
                 id.type[0] ? id.type : "no file system found", id.uuid[0] ? id.uuid : "none",
                 size);
    }
}

// The installed system's own name, from its os-release.
void log_installed_system()
{
    char name[LOG_LINE_SIZE] = {};
    for (const char *file : {"etc/os-release", "usr/lib/os-release"}) {
        TargetPath at;
        if (!resolve_in_target(MOUNT_ROOT, file, false, &at) || at.kind != PathKind::regular)
            continue;
        std::FILE *fp = std::fopen(at.live, "re");
        char line[LOG_LINE_SIZE];
        while (fp && std::fgets(line, sizeof line, fp)) {
            if (std::strncmp(line, "PRETTY_NAME=", 12) != 0)
                continue;
            char *value = line + 12;
            value[std::strcspn(value, "\n")] = '\0';
            std::size_t n = std::strlen(value);
            if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
                value[n - 1] = '\0';
                ++value;
            }
            format_text(name, sizeof name, "%s", value);
            break;
        }
        if (fp)
            std::fclose(fp);
        if (name[0])
            break;
    }
    post_log("  Installed system: %s", name[0] ? name : "unknown (no os-release)");
}

Outcome abort_repair(RepairRun *run, const char *fatal_line, const char *summary)
{
    post_log("%s", fatal_line);
    save_log_in_target();
    post_log("\n Cleaning up mounts...");
    tear_down_target(run);
    return stage_outcome(Verdict::fatal, "%s", summary);
}

// An abort before the repair has written anything, and must not: the
// target is not yet mounted the way it mounts itself, so even the log would
// go where the system never looks (a btrfs top level, the root's /boot).
Outcome abort_unwritten(RepairRun *run, const char *summary)
{
    post_log("\n Cleaning up mounts...");
    tear_down_target(run);
    return stage_outcome(Verdict::fatal, "%s", summary);
}

// --- how the target mounts itself ---------------------------------------------

// The target's fstab, as the mounted root holds it; empty when it has none.
struct TargetFstab {
    FstabEntry entries[MAX_FSTAB_ENTRIES];
    int count;
    FstabMounts found;
};

struct FreeTargetFstab {
    void operator()(TargetFstab *f) const { std::free(f); }
};
using TargetFstabPtr = std::unique_ptr<TargetFstab, FreeTargetFstab>;

// Reads root (a live directory)'s etc/fstab, resolved inside it. nullptr
// only when no memory is left; a missing fstab gives no entries.
TargetFstabPtr read_fstab_below(const char *root)
{
    TargetFstabPtr f(static_cast<TargetFstab *>(std::calloc(1, sizeof(TargetFstab))));
    if (!f)
        return f;
    TargetPath at;
    if (resolve_in_target(root, "etc/fstab", false, &at) && at.kind == PathKind::regular) {
        if (std::FILE *fp = std::fopen(at.live, "re")) {
            f->count = parse_fstab(fp, f->entries, MAX_FSTAB_ENTRIES);
            std::fclose(fp);
        }
    }
    find_fstab_mounts(f->entries, f->count, &f->found);
    return f;
}

// A command whose output the repair reads, logged as run_command logs one.
// The btrfs queries only read.
template <typename Each> int query_logged(const char *command, Each each)
{
    post_log("$ %s", command);
    CommandPipe pipe(command);
    char line[LOG_LINE_SIZE];
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        line[std::strcspn(line, "\n")] = '\0';
        post_log("  %s", line);
        each(line);
    }
    return pipe.fp ? pipe.close() : -1;
}

// Unmounts what was mounted last, MOUNT_ROOT itself, and forgets it.
bool unmount_last(RepairRun *run)
{
    if (run->record.count == 0)
        return false;
    ShellWord point(run->record.entries[run->record.count - 1].point);
    if (run_formatted("umount %s 2>&1", point.text) != 0)
        return false;
    --run->record.count;
    return true;
}

// The subvolume id mounted at the live directory dir, or -1.
long btrfs_root_id(const char *dir)
{
    ShellWord word(dir);
    char command[COMMAND_SIZE];
    format_text(command, sizeof command, "btrfs inspect-internal rootid %s 2>/dev/null", word.text);
    CommandPipe pipe(command);
    char line[64];
    long id = -1;
    if (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        char *end = nullptr;
        long v = std::strtol(line, &end, 10);
        if (end != line)
            id = v;
    }
    return id;
}

// An installed system's root holds its fstab or its /usr.
bool looks_like_a_system(const char *root)
{
    TargetPath at;
    return (resolve_in_target(root, "etc/fstab", false, &at) && at.kind == PathKind::regular) ||
           (resolve_in_target(root, "usr", false, &at) && at.kind == PathKind::directory);
}

// A tag must be this file system's; a device path may name it differently
// on the live system (sdb2 where the installed system saw sda2), so only
// the subvolume tells.
bool names_root_device(const DeviceName &name, const FsIdentity &root)
{
    if (name.kind == NameKind::device || (name.kind == NameKind::other && name.value[0] == '/'))
        return true;
    return tag_names(name, root);
}

// Whether the subvolume at live dir has an fstab that mounts this file
// system at / from the subvolume itself.
bool names_itself_root(const char *dir, const Subvolume &sv, const FsIdentity &root)
{
    TargetFstabPtr f = read_fstab_below(dir);
    if (!f || f->found.root < 0)
        return false;
    const FstabEntry &e = f->entries[f->found.root];
    return names_root_device(e.source, root) && entry_mounts_subvolume(e, sv);
}

struct Subvolumes {
    Subvolume list[MAX_SUBVOLUMES];
    int count;
    long default_id;
};

// Every subvolume below the top level mounted at MOUNT_ROOT, with what
// tells a system from a snapshot.
bool list_subvolumes(const FsIdentity &root, Subvolumes *out)
{
    out->count = 0;
    out->default_id = 5;
    char command[COMMAND_SIZE];
    format_text(command, sizeof command, "btrfs subvolume list %s 2>&1", MOUNT_ROOT);
    int rc = query_logged(command, [out](const char *line) {
        Subvolume &sv = out->list[out->count];
        if (out->count < MAX_SUBVOLUMES &&
            parse_subvolume_line(line, &sv.id, sv.path, sizeof sv.path))
            ++out->count;
    });
    if (rc != 0)
        return false;
    format_text(command, sizeof command, "btrfs subvolume list -s %s 2>/dev/null", MOUNT_ROOT);
    {
        CommandPipe pipe(command);
        char line[LOG_LINE_SIZE], path[TARGET_PATH_SIZE];
        long id = 0;
        while (pipe.fp && std::fgets(line, sizeof line, pipe.fp))
            if (parse_subvolume_line(line, &id, path, sizeof path))
                for (int i = 0; i < out->count; ++i)
                    if (out->list[i].id == id)
                        out->list[i].snapshot = true;
    }
    format_text(command, sizeof command, "btrfs subvolume get-default %s 2>&1", MOUNT_ROOT);
    query_logged(command, [out](const char *line) {
        long id = 0;
        if (std::sscanf(line, "ID %ld", &id) == 1)
            out->default_id = id;
    });
    for (int i = 0; i < out->count; ++i) {
        Subvolume &sv = out->list[i];
        TargetPath dir;
        if (!is_snapshot_path(sv.path) && resolve_in_target(MOUNT_ROOT, sv.path, false, &dir) &&
            dir.kind == PathKind::directory && !dir.linked)
            sv.names_itself_root = names_itself_root(dir.live, sv, root);
    }
    return true;
}

bool subvolume_read_only(const char *path)
{
    char live[TARGET_PATH_SIZE], command[COMMAND_SIZE];
    format_text(live, sizeof live, "%s/%s", MOUNT_ROOT, path);
    ShellWord word(live);
    format_text(command, sizeof command, "btrfs property get -ts %s ro 2>&1", word.text);
    bool read_only = false;
    query_logged(command, [&read_only](const char *line) {
        if (std::strcmp(line, "ro=true") == 0)
            read_only = true;
    });
    return read_only;
}

const char *why_subvolume(SubvolumeReason reason)
{
    switch (reason) {
    case SubvolumeReason::fstab:
        return "its own /etc/fstab mounts it at /";
    case SubvolumeReason::default_subvolume:
        return "the file system's default subvolume";
    default:
        return "its usual name; no subvolume's fstab names itself as /";
    }
}

// The chosen root is btrfs, mounted as it mounts by default. When that is
// not the system, the system's subvolume replaces it on MOUNT_ROOT, so that
// the chroot's / is that subvolume's mount (grub-mkconfig derives
// rootflags=subvol= from it) and nothing is ever made in the top level.
Outcome mount_btrfs_system(RepairRun *run, const FsIdentity &root)
{
    const char *device = run->request->root;
    long mounted = btrfs_root_id(MOUNT_ROOT);
    if (looks_like_a_system(MOUNT_ROOT)) {
        if (mounted > 5) {
            auto subs = static_cast<Subvolumes *>(std::calloc(1, sizeof(Subvolumes)));
            if (subs && list_subvolumes(root, subs))
                for (int i = 0; i < subs->count; ++i)
                    if (subs->list[i].id == mounted)
                        format_text(run->layout.root_subvolume, sizeof run->layout.root_subvolume,
                                    "%s", subs->list[i].path);
            std::free(subs);
            post_log("  btrfs: the system is the default subvolume %s, mounted as it is.",
                     run->layout.root_subvolume[0] ? run->layout.root_subvolume : "(unnamed)");
        }
        return stage_ok();
    }
    post_log("  btrfs: what this file system mounts by default holds no system (no /etc/fstab, "
             "no /usr); looking for its subvolume.");
    if (mounted != 5 && !(unmount_last(run) && mount_on_target(run, device, "", "subvolid=5"))) {
        post_log("[FATAL] Could not mount the btrfs top level to look for the system — aborting.");
        return abort_unwritten(run, "the btrfs root's top level could not be mounted");
    }
    auto subs = static_cast<Subvolumes *>(std::calloc(1, sizeof(Subvolumes)));
    if (!subs || !list_subvolumes(root, subs)) {
        std::free(subs);
        post_log("[FATAL] Could not list the subvolumes of the btrfs root — aborting.");
        return abort_unwritten(run, "the btrfs root's subvolumes could not be listed");
    }
    SubvolumeChoice choice = choose_system_subvolume(subs->list, subs->count, subs->default_id);
    char path[TARGET_PATH_SIZE] = {};
    if (choice.index >= 0)
        format_text(path, sizeof path, "%s", subs->list[choice.index].path);
    // Two systems in one volume: say which one is repaired.
    for (int i = 0; choice.reason == SubvolumeReason::fstab && i < subs->count; ++i)
        if (i != choice.index && subs->list[i].names_itself_root &&
            !is_snapshot_path(subs->list[i].path))
            post_log("  [WARNING] btrfs: subvolume %s holds a system too; repairing %s, the "
                     "first listed.",
                     subs->list[i].path, path);
    std::free(subs);
    if (choice.index < 0) {
        post_log("[FATAL] No subvolume of the btrfs root holds the system: none is mounted at / by "
                 "its own fstab, none is the default, none is named @, @root or root — "
                 "aborting.");
        return abort_unwritten(run, "no subvolume of the btrfs root holds the system");
    }
    post_log("  btrfs: the system is subvolume %s (%s).", path, why_subvolume(choice.reason));
    if (subvolume_read_only(path)) {
        post_log("[FATAL] The system subvolume %s is read-only; a repair would have to write into "
                 "it — aborting.",
                 path);
        return abort_unwritten(run, "the btrfs system subvolume is read-only");
    }
    char options[MOUNT_OPTIONS_SIZE];
    if (format_text(options, sizeof options, "subvol=%s", path) >= sizeof options - 1 ||
        std::strchr(path, ',') || !unmount_last(run) ||
        !mount_on_target(run, device, "", options)) {
        post_log("[FATAL] Could not mount the btrfs subvolume %s as the root — aborting.", path);
        return abort_unwritten(run, "the btrfs system subvolume could not be mounted");
    }
    format_text(run->layout.root_subvolume, sizeof run->layout.root_subvolume, "%s", path);
    return stage_ok();
}

// The plan of stages 2 and 3, from the chosen partitions and the fstab.
struct Plan {
    TargetFstabPtr fstab;
    MountPlan mounts;
    const char *root; // the chosen root: fstab's names are looked for on its disk first
};

bool make_plan(const RepairRequest *rq, Plan *plan)
{
    plan->root = rq->root;
    plan->fstab = read_fstab_below(MOUNT_ROOT);
    if (!plan->fstab)
        return false;
    ChosenParts chosen{};
    chosen.has_boot = rq->has_boot != 0;
    chosen.has_efi = rq->has_efi != 0;
    if (chosen.has_boot) {
        FsIdentity id;
        identify_file_system(rq->boot, &id);
        chosen.boot_vfat = std::strcmp(id.type, "vfat") == 0;
    }
    chosen.efi_is_boot = chosen.has_boot && chosen.has_efi && same_device(rq->boot, rq->efi);
    plan_mounts(plan->fstab->entries, plan->fstab->found, chosen, &plan->mounts);
    return true;
}

// A point as the log names it: "/boot/efi" for "boot/efi".
struct Shown {
    char text[32];
    explicit Shown(const char *relative) { format_text(text, sizeof text, "/%s", relative); }
};

// When fstab names another device for a place than the one chosen: one
// warning line naming both. The chosen one is mounted.
void warn_if_fstab_differs(const Plan &plan, int entry, const char *point, const char *chosen)
{
    if (entry < 0)
        return;
    const FstabEntry &e = plan.fstab->entries[entry];
    char device[DEVICE_PATH_SIZE];
    FsIdentity id;
    Shown shown(point);
    if (!find_named_device(e.source, device, sizeof device, &id, plan.root))
        post_log("  [WARNING] %s: you chose %s; the installed system's fstab mounts %s there, "
                 "which cannot be found. Using your choice.",
                 shown.text, chosen, e.source.text);
    else if (!same_device(device, chosen))
        post_log("  [WARNING] %s: you chose %s, but the installed system's fstab mounts %s (%s) "
                 "there. Using your choice.",
                 shown.text, chosen, e.source.text, device);
}

// Where the live system itself has mounted device, outside MOUNT_ROOT: an
// fstab entry leading there would be another system's file system (the
// live medium's, or a disk the live system uses), not the target's.
bool live_mount_of(const char *device, char *where, std::size_t size)
{
    struct stat st;
    if (stat(device, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    char line[4096];
    bool found = false;
    while (!found && fp && std::fgets(line, sizeof line, fp)) {
        unsigned major = 0, minor = 0;
        char point[TARGET_PATH_SIZE];
        if (std::sscanf(line, "%*s %*s %u:%u %*s %1023s", &major, &minor, point) != 3)
            continue;
        if (makedev(major, minor) == st.st_rdev && !is_below_mount_root(point)) {
            format_text(where, size, "%s", point);
            found = true;
        }
    }
    if (fp)
        std::fclose(fp);
    return found;
}

enum class Found { ok, missing, live };

// The device of an fstab entry, probed; where the live system has it
// mounted when it has.
Found resolve_entry(const RepairRun *run, const FstabEntry &e, char *device, std::size_t size,
                    FsIdentity *id, char *where, std::size_t where_size)
{
    if (!find_named_device(e.source, device, size, id, run->request->root))
        return Found::missing;
    return live_mount_of(device, where, where_size) ? Found::live : Found::ok;
}

void log_entry_reason(const FstabEntry &e, const char *point, const char *device,
                      const FsIdentity &id)
{
    Shown shown(point);
    post_log("  %s from fstab: %s (%s, %s)", shown.text, e.source.text, device,
             id.type[0] ? id.type : e.type);
}

// fstab mounts a /boot or ESP that is nowhere: the kernels and GRUB's files
// would go to the root's own directory, hidden at the next boot.
Outcome missing_entry(RepairRun *run, const FstabEntry &e, const char *point, const char *what)
{
    Shown shown(point);
    post_log("[FATAL] The installed system's fstab mounts %s from %s, and no such partition can "
             "be found — aborting.",
             shown.text, e.source.text);
    post_log("  Choose it as the %s partition, or attach the disk that holds it; nothing was "
             "written.",
             what);
    return abort_unwritten(run, "a partition the installed system's fstab mounts cannot be found");
}

bool mount_from_fstab(RepairRun *run, const FstabEntry &e, const char *device, const char *point)
{
    char options[MOUNT_OPTIONS_SIZE];
    repair_mount_options(e.options, options, sizeof options);
    return mount_on_target(run, device, point, options);
}

// /boot or the ESP as fstab mounts it, under heading; a partition that is
// not there, or is the live system's, stops the repair before it writes.
Outcome mount_fstab_entry(RepairRun *run, const StageContext &at, const char *heading,
                          const FstabEntry &e, const char *point, const char *what,
                          const char *failed, const char *summary, char *device, std::size_t size)
{
    FsIdentity id;
    char where[TARGET_PATH_SIZE];
    Found found = resolve_entry(run, e, device, size, &id, where, sizeof where);
    stage_heading(at, "%s: %s", heading, found == Found::missing ? e.source.text : device);
    if (found == Found::missing)
        return missing_entry(run, e, point, what);
    if (found == Found::live) {
        Shown shown(point);
        post_log("[FATAL] The installed system's fstab mounts %s from %s, which is %s, mounted "
                 "by the live system on %s — aborting.",
                 shown.text, e.source.text, device, where);
        post_log("  If it is the installed system's own, unmount it there or choose it as the %s "
                 "partition; nothing was written.",
                 what);
        return abort_unwritten(run, "a partition the installed system's fstab mounts is the live "
                                    "system's");
    }
    log_entry_reason(e, point, device, id);
    if (!mount_from_fstab(run, e, device, point))
        return abort_repair(run, failed, summary);
    return stage_ok();
}

// The package cache's file systems and a separate /usr: what fstab says,
// each a warning when it fails, since stages after it can do without.
Outcome mount_extras(RepairRun *run, const Plan &plan)
{
    Outcome out = stage_ok();
    const TargetFstab &f = *plan.fstab;
    for (int k = 0; k < f.found.extra_count; ++k) {
        const FstabEntry &e = f.entries[f.found.extra[k]];
        const char *point = e.mount_point + 1;
        char device[DEVICE_PATH_SIZE], where[TARGET_PATH_SIZE];
        FsIdentity id;
        Found found = resolve_entry(run, e, device, sizeof device, &id, where, sizeof where);
        if (found == Found::ok)
            log_entry_reason(e, point, device, id);
        if (found == Found::missing) {
            post_log("  [WARNING] %s from fstab: %s cannot be found — not mounted.", e.mount_point,
                     e.source.text);
            out = stage_outcome(Verdict::warning, "%s from fstab cannot be found", e.mount_point);
        } else if (found == Found::live) {
            post_log("  [WARNING] %s from fstab: %s is %s, mounted by the live system on %s — not "
                     "mounted.",
                     e.mount_point, e.source.text, device, where);
            out = stage_outcome(Verdict::warning, "%s from fstab is the live system's",
                                e.mount_point);
        } else if (!mount_from_fstab(run, e, device, point)) {
            post_log("  [WARNING] Could not mount %s from fstab.", e.mount_point);
            out = stage_outcome(Verdict::warning, "%s from fstab could not be mounted",
                                e.mount_point);
        }
    }
    return out;
}

// --- the stages ---------------------------------------------------------------

Outcome mount_root(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    stage_heading(at, "Mounting root partition: %s", rq->root);
    if (!mount_on_target(run, rq->root, "", "")) {
        // Nothing was mounted, so there is nothing to unmount.
        post_log("[FATAL] Could not mount root partition.");
        post_log("  - Did you select a whole disk (e.g. /dev/sda) instead of a partition "
                 "(/dev/sda2)?");
        post_log("  - Is the filesystem corrupted?");
        post_log("\n Cleaning up mounts...");
        return stage_outcome(Verdict::fatal, "the root partition could not be mounted");
    }
    FsIdentity root;
    identify_file_system(rq->root, &root);
    if (std::strcmp(root.type, "btrfs") == 0) {
        Outcome out = mount_btrfs_system(run, root);
        if (out.verdict == Verdict::fatal)
            return out;
    }
    post_log("  Contents of mounted root:");
    run_formatted("ls %s 2>&1", MOUNT_ROOT);
    log_installed_system();
    return stage_ok();
}

Outcome mount_boot(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    Plan plan;
    if (!make_plan(rq, &plan))
        return abort_unwritten(run, "out of memory");
    const MountPlan &p = plan.mounts;
    const char *failed = "[FATAL] Could not mount /boot — aborting.";
    const char *summary = "the /boot partition could not be mounted";
    switch (p.boot) {
    case BootFrom::chosen:
        stage_heading(at, "Mounting /boot partition: %s", rq->boot);
        warn_if_fstab_differs(plan, p.boot_entry, BOOT_DIR, rq->boot);
        if (!mount_on_target(run, rq->boot, BOOT_DIR, ""))
            return abort_repair(run, failed, summary);
        break;
    case BootFrom::chosen_efi:
        stage_heading(at,
                      "Mounting EFI partition on /boot, where the installed system mounts its "
                      "EFI partition: %s",
                      rq->efi);
        warn_if_fstab_differs(plan, p.boot_entry, BOOT_DIR, rq->efi);
        if (!mount_on_target(run, rq->efi, BOOT_DIR, ""))
            return abort_repair(run, failed, summary);
        break;
    case BootFrom::fstab: {
        char device[DEVICE_PATH_SIZE];
        Outcome out =
            mount_fstab_entry(run, at, "Mounting /boot partition from the installed system's fstab",
                              plan.fstab->entries[p.boot_entry], BOOT_DIR, "/boot", failed, summary,
                              device, sizeof device);
        if (out.verdict == Verdict::fatal)
            return out;
        break;
    }
    case BootFrom::none:
        stage_heading(at, "/boot is on root partition — no separate mount.");
        break;
    }
    run->layout.boot_separate = p.boot != BootFrom::none;
    post_log("  Contents of /boot:");
    list_boot("ls %s/ 2>&1");
    return stage_ok();
}

void set_esp(RepairRun *run, const char *point, const char *device)
{
    format_text(run->layout.esp, sizeof run->layout.esp, "%s", point);
    format_text(run->layout.esp_device, sizeof run->layout.esp_device, "%s", device);
}

// The device stage 2 mounted on /boot, as the plan says.
void boot_device(const RepairRequest *rq, const Plan &plan, char *device, std::size_t size)
{
    device[0] = '\0';
    FsIdentity id;
    switch (plan.mounts.boot) {
    case BootFrom::chosen:
        format_text(device, size, "%s", rq->boot);
        break;
    case BootFrom::chosen_efi:
        format_text(device, size, "%s", rq->efi);
        break;
    case BootFrom::fstab:
        find_named_device(plan.fstab->entries[plan.mounts.boot_entry].source, device, size, &id,
                          plan.root);
        break;
    case BootFrom::none:
        break;
    }
}

Outcome mount_efi(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    Plan plan;
    if (!make_plan(rq, &plan))
        return abort_unwritten(run, "out of memory");
    const MountPlan &p = plan.mounts;
    const char *failed = "[FATAL] Could not mount EFI partition — aborting.";
    const char *summary = "the EFI partition could not be mounted";
    set_esp(run, "", "");
    switch (p.esp) {
    case EspFrom::none:
        stage_heading(at, "No EFI partition selected — skipping.");
        break;
    case EspFrom::at_boot: {
        char device[DEVICE_PATH_SIZE];
        boot_device(rq, plan, device, sizeof device);
        stage_heading(at, "EFI partition on /boot: %s — mounted there already, not twice.", device);
        set_esp(run, BOOT_DIR, device);
        break;
    }
    case EspFrom::chosen:
        if (std::strcmp(p.esp_point, EFI_DIR) == 0) {
            stage_heading(at, "Mounting EFI partition: %s", rq->efi);
        } else {
            Shown shown(p.esp_point);
            stage_heading(at,
                          "Mounting EFI partition on %s, where the installed system mounts it: %s",
                          shown.text, rq->efi);
        }
        warn_if_fstab_differs(plan, p.esp_entry, p.esp_point, rq->efi);
        if (!mount_on_target(run, rq->efi, p.esp_point, ""))
            return abort_repair(run, failed, summary);
        set_esp(run, p.esp_point, rq->efi);
        break;
    case EspFrom::fstab: {
        char device[DEVICE_PATH_SIZE];
        Outcome out =
            mount_fstab_entry(run, at, "Mounting EFI partition from the installed system's fstab",
                              plan.fstab->entries[p.esp_entry], p.esp_point, "EFI", failed, summary,
                              device, sizeof device);
        if (out.verdict == Verdict::fatal)
            return out;
        set_esp(run, p.esp_point, device);
        break;
    }
    }
    Outcome extras = mount_extras(run, plan);
    // Everything the target boots from is mounted now: what it boots with
    // decides the later stages.
    if (extras.verdict != Verdict::fatal)
        detect_target_tools(run);
    return extras;
}

// The type of what is mounted last on the live directory point, or "".
void mounted_type(const char *point, char *type, std::size_t size)
{
    type[0] = '\0';
    std::FILE *fp = std::fopen("/proc/self/mountinfo", "re");
    char line[4096];
    while (fp && std::fgets(line, sizeof line, fp)) {
        char at[TARGET_PATH_SIZE], fs[64];
        const char *dash = std::strstr(line, " - ");
        if (!dash || std::sscanf(line, "%*s %*s %*s %*s %1023s", at) != 1 ||
            std::sscanf(dash + 3, "%63s", fs) != 1)
            continue;
        if (std::strcmp(at, point) == 0)
            format_text(type, size, "%s", fs);
    }
    if (fp)
        std::fclose(fp);
}

// grub-install and efibootmgr write and read the firmware's entries through
// efivarfs. The /sys bind brings the live system's mount along when it has
// one; otherwise it is mounted there, as the live system lacks it.
Outcome ensure_efivarfs(RepairRun *run, const char *sys_live)
{
    char point[TARGET_PATH_SIZE], type[64];
    format_text(point, sizeof point, "%s/firmware/efi/efivars", sys_live);
    mounted_type(point, type, sizeof type);
    if (std::strcmp(type, "efivarfs") == 0)
        return stage_ok();
    ShellWord word(point);
    if (run_formatted("mount -t efivarfs efivarfs %s 2>&1", word.text) == 0) {
        record(run, "efivarfs", point, "");
        return stage_ok();
    }
    post_log("  [WARNING] efivarfs could not be mounted on /sys/firmware/efi/efivars: the "
             "firmware's boot entries can be neither read nor written.");
    return stage_outcome(Verdict::warning, "efivarfs could not be mounted");
}

// Only proc, sys and dev count; a failed /run bind leaves the chroot usable
// for what the later stages run.
Outcome prepare_chroot(RepairRun *run, const StageContext &)
{
    bool all_mounted = true, sys_mounted = false;
    const struct {
        const char *name;
        bool bind;
        const char *failure;
    } mounts[] = {{"proc", false, "  [WARNING] /proc mount failed"},
                  {"sys", true, "  [WARNING] /sys bind failed"},
                  {"dev", true, "  [WARNING] /dev bind failed"},
                  {"run", true, nullptr}};
    for (const auto &m : mounts) {
        ApiMount result = mount_api(run, m.name, m.bind);
        if (result == ApiMount::failed && m.failure)
            post_log("%s", m.failure);
        if (result != ApiMount::mounted && m.failure)
            all_mounted = false;
        if (result == ApiMount::mounted && std::strcmp(m.name, "sys") == 0)
            sys_mounted = true;
    }
    Outcome efi = stage_ok();
    TargetPath sys;
    if (sys_mounted && access("/sys/firmware/efi", F_OK) == 0 &&
        resolve_in_target(MOUNT_ROOT, "sys", false, &sys))
        efi = ensure_efivarfs(run, sys.live);
    if (!all_mounted) {
        post_log("  Some bind mounts failed — mkinitcpio may produce incomplete images.");
        return stage_outcome(Verdict::warning, "Some bind mounts failed.");
    }
    return efi;
}

// Presets are mkinitcpio's; the other generators work per installed kernel.
Outcome rebuild_initramfs_headed(RepairRun *run, const StageContext &at)
{
    switch (run->tools.generator) {
    case Generator::mkinitcpio:
        stage_heading(at, "Rebuilding initramfs (per-preset, skipping missing kernels)...");
        break;
    case Generator::dracut:
        stage_heading(at, "Rebuilding initramfs with dracut (per installed kernel)...");
        break;
    case Generator::kernel_install:
        stage_heading(at, "Rebuilding initramfs and boot entries with kernel-install (per "
                          "installed kernel)...");
        break;
    }
    return rebuild_initramfs(run, at);
}

Outcome show_boot(RepairRun *, const StageContext &)
{
    list_boot("ls -lh %s/ 2>&1");
    return stage_ok();
}

constexpr Stage MOUNT_STAGES[] = {
    {.heading = nullptr, .run = mount_root, .progress = 0.07},
    {.heading = nullptr, .run = mount_boot, .progress = 0.12},
    {.heading = nullptr, .run = mount_efi, .progress = 0.16},
    // The chroot's mounts come before the kernels: pacman chroots into the
    // target, and its hooks need /proc, /dev and /sys there.
    {.heading = "Setting up chroot environment (proc/sys/dev/run)...",
     .run = prepare_chroot,
     .progress = 0.24},
    {.heading = "Checking /boot — reinstalling missing kernels from target pacman cache...",
     .run = restore_kernels,
     .progress = 0.36},
    {.heading = nullptr, .run = rebuild_initramfs_headed, .progress = 0.68},
};

constexpr Stage CLOSING_STAGES[] = {
    {.heading = "Final /boot contents:", .run = show_boot, .progress = 0.96},
};

constexpr int count_of(const auto &rows)
{
    return static_cast<int>(sizeof rows / sizeof rows[0]);
}

// Every boot loader brings this many rows, so that the numbers of the mount
// stages are known before the loader is: it is picked from what they found.
constexpr int LOADER_ROWS = 4;

void run_stages(RepairRun *run)
{
    const int total = count_of(MOUNT_STAGES) + LOADER_ROWS + count_of(CLOSING_STAGES);

    int next = run_stage_rows(run, MOUNT_STAGES, count_of(MOUNT_STAGES), 1, total);
    if (next == 1 + count_of(MOUNT_STAGES)) {
        const Stage *loader = nullptr;
        int loader_count = loader_stages(run->tools, &loader);
        if (loader_count > LOADER_ROWS)
            loader_count = LOADER_ROWS;
        next = run_stage_rows(run, loader, loader_count, next, total);
        next = next == 1 + count_of(MOUNT_STAGES) + loader_count
                   ? 1 + count_of(MOUNT_STAGES) + LOADER_ROWS
                   : next;
    }
    if (next == 1 + count_of(MOUNT_STAGES) + LOADER_ROWS)
        next = run_stage_rows(run, CLOSING_STAGES, count_of(CLOSING_STAGES), next, total);
    if (next != total + 1)
        return; // a fatal stage has cleaned up already

    save_log_in_target();
    post_log("\n Cleaning up mounts...");
    tear_down_target(run);
}

// One line before the closing banner: what the checks say of the next boot.
// True when the system should boot.
bool log_verdict(const RepairRun *run)
{
    if (!run)
        return false;
    for (int i = 0; i < run->stages_run; ++i)
        if (run->outcomes[i].verdict == Verdict::fatal) {
            post_log("\nThe installed system will probably NOT boot: %s. See the [FATAL] line "
                     "above.",
                     run->outcomes[i].summary);
            return false;
        }
    if (!run->boot.checked) {
        post_log("\nThe installed system will probably NOT boot: its boot chain could not be "
                 "checked.");
        return false;
    }
    if (run->boot.problems == 0) {
        post_log("\nThe installed system should boot now.");
        return true;
    }
    post_log("\nThe installed system will probably NOT boot: %s. See the [PROBLEM] lines above.",
             run->boot.first);
    return false;
}

} // namespace

Outcome stage_ok()
{
    return Outcome{Verdict::ok, ""};
}

Outcome stage_outcome(Verdict verdict, const char *format, ...)
{
    Outcome out{verdict, ""};
    va_list args;
    va_start(args, format);
    vformat_text(out.summary, sizeof out.summary, format, args);
    va_end(args);
    return out;
}

void stage_heading(const StageContext &at, const char *format, ...)
{
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vformat_text(text, sizeof text, format, args);
    va_end(args);
    post_log("\n[%d/%d] %s", at.number, at.total, text);
}

int run_stage_rows(RepairRun *run, const Stage *rows, int count, int first, int total)
{
    for (int i = 0; i < count; ++i) {
        StageContext at{first + i, total};
        if (rows[i].heading)
            stage_heading(at, "%s", rows[i].heading);
        Outcome out = rows[i].run(run, at);
        if (run->stages_run < MAX_STAGES)
            run->outcomes[run->stages_run++] = out;
        if (out.verdict == Verdict::fatal)
            return first + i;
        if (rows[i].progress > 0)
            post_progress(rows[i].progress);
    }
    return first + count;
}

void run_stages_alone(const RepairRequest *request, int first, int last)
{
    Stage rows[MAX_STAGES];
    int total = 0;
    const Stage *loader = nullptr;
    int loader_count = bootloader_stages(request, &loader);
    for (const auto &[group, count] :
         {std::pair{MOUNT_STAGES, count_of(MOUNT_STAGES)}, std::pair{loader, loader_count},
          std::pair{CLOSING_STAGES, count_of(CLOSING_STAGES)}})
        for (int i = 0; i < count && total < MAX_STAGES; ++i)
            rows[total++] = group[i];
    if (first < 1 || last > total || first > last)
        return;
    auto *run = static_cast<RepairRun *>(std::calloc(1, sizeof(RepairRun)));
    if (!run)
        return;
    run->request = request;
    layout_from_request(request, &run->layout);
    run_stage_rows(run, rows + first - 1, last - first + 1, first, total);
    std::free(run);
}

void install_bootloader(const RepairRequest *request)
{
    const int first = count_of(MOUNT_STAGES) + 1;
    const Stage *loader = nullptr;
    run_stages_alone(request, first, first + bootloader_stages(request, &loader) - 1);
}

bool mount_target_alone(const RepairRequest *request, TargetLayout *layout)
{
    auto *run = static_cast<RepairRun *>(std::calloc(1, sizeof(RepairRun)));
    if (!run)
        return false;
    run->request = request;
    layout_from_request(request, &run->layout);
    constexpr int MOUNTS = 3;
    const int total = count_of(MOUNT_STAGES) + LOADER_ROWS + count_of(CLOSING_STAGES);
    bool mounted = run_stage_rows(run, MOUNT_STAGES, MOUNTS, 1, total) == 1 + MOUNTS;
    *layout = run->layout;
    if (mounted)
        tear_down_target(run);
    std::free(run);
    return mounted;
}

void layout_from_request(const RepairRequest *request, TargetLayout *layout)
{
    *layout = TargetLayout{};
    layout->boot_separate = request->has_boot != 0;
    if (request->has_efi) {
        format_text(layout->esp, sizeof layout->esp, "%s", EFI_DIR);
        format_text(layout->esp_device, sizeof layout->esp_device, "%s", request->efi);
    }
}

bool mount_on_target(RepairRun *run, const char *device, const char *relative, const char *options)
{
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
        if (!is_below_mount_root(e.point)) {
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

void *repair_worker(void *request)
{
    auto *rq = static_cast<RepairRequest *>(request);
    auto *run = static_cast<RepairRun *>(std::calloc(1, sizeof(RepairRun)));

    start_log_record();
    post_log("%s", RULE);
    post_log(" Loadmend — starting repair");
    post_log("%s", RULE);
    log_header(rq);
    post_progress(0.02);

    if (run) {
        run->request = rq;
        layout_from_request(rq, &run->layout);
        run_stages(run);
    }

    post_progress(1.0);
    post_verdict(log_verdict(run));
    post_log("\n%s", RULE);
    post_log(" Repair complete. Check the log above.");
    post_log(" If menu entries were found, reboot now.");
    post_log("%s\n", RULE);
    stop_log_record();
    post_idle();

    std::free(run);
    std::free(rq);
    return nullptr;
}
