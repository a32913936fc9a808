// Stages 1 to 3: the target mounted the way it mounts itself, from the
// chosen partitions and its own fstab.
#include "repair/target/mount.h"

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
#include "repair/target/layout.h"
#include "repair/target/live_disk.h"
#include "repair/target/partition_info.h"
#include "repair/target/record.h"
#include "repair/target/target_path.h"

namespace {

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
    if (!run->read_only)
        save_log_in_target(run);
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
    std::FILE *fp = std::fopen("/proc/thread-self/mountinfo", "re");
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

enum class Found { ok, missing, live, live_disk };

// The device of an fstab entry, probed; where the live system has it, or
// another partition of its disk, mounted when it has. A partition of the
// disk the live system runs from (the live medium's own ESP) is never the
// target's; only one chosen in the window is mounted from such a disk.
Found resolve_entry(const RepairRun *run, const FstabEntry &e, char *device, std::size_t size,
                    FsIdentity *id, char *where, std::size_t where_size)
{
    if (!find_named_device(e.source, device, size, id, run->request->root))
        return Found::missing;
    if (live_mount_of(device, where, where_size))
        return Found::live;
    return on_live_disk(device, where, where_size) ? Found::live_disk : Found::ok;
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
    if (found == Found::live_disk) {
        Shown shown(point);
        post_log("[FATAL] The installed system's fstab mounts %s from %s, which is %s, on the "
                 "same disk as the live system's %s — aborting.",
                 shown.text, e.source.text, device, where);
        post_log("  If it is the installed system's own, choose it as the %s partition; nothing "
                 "was written.",
                 what);
        return abort_unwritten(run, "a partition the installed system's fstab mounts is on the "
                                    "live system's disk");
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
        } else if (found == Found::live_disk) {
            post_log("  [WARNING] %s from fstab: %s is %s, on the same disk as the live system's "
                     "%s — not mounted.",
                     e.mount_point, e.source.text, device, where);
            out = stage_outcome(Verdict::warning, "%s from fstab is on the live system's disk",
                                e.mount_point);
        } else if (!mount_from_fstab(run, e, device, point)) {
            post_log("  [WARNING] Could not mount %s from fstab.", e.mount_point);
            out = stage_outcome(Verdict::warning, "%s from fstab could not be mounted",
                                e.mount_point);
        }
    }
    return out;
}

} // namespace

// --- the stages ---------------------------------------------------------------

Outcome mount_root(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    stage_heading(at, "Mounting root partition: %s", rq->root);
    if (!mount_on_target(run, rq->root, "", "")) {
        // Nothing was mounted; what was unlocked for it is closed again.
        post_log("[FATAL] Could not mount root partition.");
        post_log("  - Did you select a whole disk (e.g. /dev/sda) instead of a partition "
                 "(/dev/sda2)?");
        post_log("  - Is the filesystem corrupted?");
        post_log("\n Cleaning up mounts...");
        if (run->record.count > 0)
            tear_down_target(run);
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
    return mount_extras(run, plan);
}

// The type of what is mounted last on the live directory point, or "".

void layout_from_request(const RepairRequest *request, TargetLayout *layout)
{
    *layout = TargetLayout{};
    layout->boot_separate = request->has_boot != 0;
    if (request->has_efi) {
        format_text(layout->esp, sizeof layout->esp, "%s", EFI_DIR);
        format_text(layout->esp_device, sizeof layout->esp_device, "%s", request->efi);
    }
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
