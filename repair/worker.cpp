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
#include "repair/initramfs/generator.h"
#include "repair/packages_stage.h"
#include "repair/loaders/grub.h"
#include "repair/loaders/loader.h"
#include "repair/target/backup.h"
#include "repair/target/mount.h"
#include "repair/target/record.h"
#include "repair/target/unlock.h"
#include "repair/detect.h"
#include "repair/target/layout.h"
#include "repair/target/leftovers.h"
#include "repair/target/partition_info.h"
#include "repair/repair.h"
#include "repair/target/target_path.h"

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

namespace {

constexpr const char RULE[] = "══════════════════════════════════════";

// Everything the target boots from is mounted now: what it boots with
// decides the later stages.
Outcome mount_efi_and_detect(RepairRun *run, const StageContext &at)
{
    Outcome out = mount_efi(run, at);
    if (out.verdict != Verdict::fatal) {
        detect_target_tools(run);
        // Mounted as the system mounts itself, before anything is written.
        char point[TARGET_PATH_SIZE];
        if (log_home_unmounted(run, point, sizeof point))
            post_log("  No backups are kept: %s, which its fstab mounts, is not mounted now.",
                     point);
        else
            begin_backups(MOUNT_ROOT);
    }
    return out;
}

Outcome show_boot(RepairRun *, const StageContext &)
{
    list_boot("ls -lh %s/ 2>&1");
    return stage_ok();
}

constexpr Stage MOUNT_STAGES[] = {
    {.heading = nullptr, .run = mount_root, .progress = 0.07},
    {.heading = nullptr, .run = mount_boot, .progress = 0.12},
    {.heading = nullptr, .run = mount_efi_and_detect, .progress = 0.16},
    // The chroot's mounts come before the kernels: pacman chroots into the
    // target, and its hooks need /proc, /dev and /sys there.
    {.heading = "Setting up chroot environment (proc/sys/dev/run)...",
     .run = prepare_chroot,
     .progress = 0.24},
    {.heading = "Checking /boot — reinstalling missing kernels from target pacman cache...",
     .run = restore_packages_and_kernels,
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

// Every boot loader brings LOADER_ROWS rows, so that the numbers of the
// mount stages are known before the loader is: it is picked from what they
// found.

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

    save_log_in_target(run);
    post_log("\n Cleaning up mounts...");
    tear_down_target(run);
}

// The stages, once this is the only repair on the live system and nothing
// that a repair cut short left behind is in the way. lock is held from here
// until the window is told the repair is over.
void repair_alone(RepairRun *run, RepairRequest *rq, int *lock)
{
    LockState state = take_repair_lock(lock);
    if (state == LockState::held_elsewhere) {
        post_log("[FATAL] Another repair is running (it holds %s): this one leaves everything "
                 "alone.",
                 REPAIR_LOCK);
        run->outcomes[run->stages_run++] =
            stage_outcome(Verdict::fatal, "another repair was running");
        return;
    }
    if (state == LockState::unavailable)
        post_log("  [WARNING] %s could not be taken (%s): another repair started now would not "
                 "be noticed.",
                 REPAIR_LOCK, std::strerror(errno));
    if (!clear_leftovers()) {
        run->outcomes[run->stages_run++] = stage_outcome(
            Verdict::fatal, "what a repair that was cut short left mounted could not be unmounted");
        return;
    }
    // Before the first mount: a cancelled passphrase must leave nothing behind.
    Outcome opened = open_encrypted_parts(run, rq);
    if (opened.verdict == Verdict::fatal)
        run->outcomes[run->stages_run++] = opened;
    else
        run_stages(run);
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
    end_backups();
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
    end_backups();
    std::free(run);
    return mounted;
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

    int lock = -1;
    if (run) {
        run->request = rq;
        layout_from_request(rq, &run->layout);
        repair_alone(run, rq, &lock);
    }

    end_backups();
    post_progress(1.0);
    post_verdict(log_verdict(run));
    post_log("\n%s", RULE);
    post_log(" Repair complete. Check the log above.");
    post_log(" If menu entries were found, reboot now.");
    post_log("%s\n", RULE);
    stop_log_record();
    // Before the window may start the next one.
    release_repair_lock(lock);
    post_idle();

    std::free(run);
    std::free(rq);
    return nullptr;
}
