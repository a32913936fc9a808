// The repair thread: runs the stage table on the target under MOUNT_ROOT,
// unwinds what it set up and tells the window it is idle again.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "log/post.h"
#include "log/record.h"
#include "exec/exec.h"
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
    post_log("  Contents of mounted root:");
    run_formatted("ls %s 2>&1", MOUNT_ROOT);
    log_installed_system();
    return stage_ok();
}

Outcome mount_boot(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    if (rq->has_boot) {
        stage_heading(at, "Mounting /boot partition: %s", rq->boot);
        if (!mount_on_target(run, rq->boot, BOOT_DIR, ""))
            return abort_repair(run, "[FATAL] Could not mount /boot — aborting.",
                                "the /boot partition could not be mounted");
    } else {
        stage_heading(at, "/boot is on root partition — no separate mount.");
    }
    post_log("  Contents of /boot:");
    list_boot("ls %s/ 2>&1");
    return stage_ok();
}

Outcome mount_efi(RepairRun *run, const StageContext &at)
{
    const RepairRequest *rq = run->request;
    if (!rq->has_efi) {
        stage_heading(at, "No EFI partition selected — skipping.");
        return stage_ok();
    }
    stage_heading(at, "Mounting EFI partition: %s", rq->efi);
    if (!mount_on_target(run, rq->efi, EFI_DIR, ""))
        return abort_repair(run, "[FATAL] Could not mount EFI partition — aborting.",
                            "the EFI partition could not be mounted");
    return stage_ok();
}

// Only proc, sys and dev count; a failed /run bind leaves the chroot usable
// for what the later stages run.
Outcome prepare_chroot(RepairRun *run, const StageContext &)
{
    bool all_mounted = true;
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
    }
    if (all_mounted)
        return stage_ok();
    post_log("  Some bind mounts failed — mkinitcpio may produce incomplete images.");
    return stage_outcome(Verdict::warning, "Some bind mounts failed.");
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
    {.heading = "Rebuilding initramfs (per-preset, skipping missing kernels)...",
     .run = rebuild_initramfs,
     .progress = 0.68},
};

constexpr Stage CLOSING_STAGES[] = {
    {.heading = "Final /boot contents:", .run = show_boot, .progress = 0.96},
};

constexpr int count_of(const auto &rows)
{
    return static_cast<int>(sizeof rows / sizeof rows[0]);
}

void run_stages(RepairRun *run)
{
    const Stage *loader = nullptr;
    int loader_count = bootloader_stages(run->request, &loader);
    const int total = count_of(MOUNT_STAGES) + loader_count + count_of(CLOSING_STAGES);

    int next = run_stage_rows(run, MOUNT_STAGES, count_of(MOUNT_STAGES), 1, total);
    if (next == 1 + count_of(MOUNT_STAGES))
        next = run_stage_rows(run, loader, loader_count, next, total);
    if (next == 1 + count_of(MOUNT_STAGES) + loader_count)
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
