// The repair thread: mounts the target under MOUNT_ROOT, runs the stages in
// their fixed order, unmounts and tells the window it is idle again.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "app/log.h"
#include "exec/exec.h"
#include "repair/repair.h"

namespace {

constexpr const char RULE[] = "══════════════════════════════════════";

__attribute__((format(printf, 1, 2))) int run_formatted(const char *format, ...)
{
    char command[COMMAND_SIZE];
    va_list args;
    va_start(args, format);
    vformat_text(command, sizeof command, format, args);
    va_end(args);
    return run_command(command);
}

// The device paths come from lsblk: one that holds a shell byte must reach
// mount as one word, never as code. Should the quoted form ever not fit, an
// empty word ('') makes mount fail rather than look the mount point up in
// fstab, as it would with one argument.
struct DeviceWord {
    char text[SHELL_WORD_SIZE];
    explicit DeviceWord(const char *path)
    {
        if (!shell_word(path, text, sizeof text))
            format_text(text, sizeof text, "''");
    }
};

void make_dirs_below(const char *relative)
{
    char path[COMMAND_SIZE];
    format_text(path, sizeof path, "%s/%s", MOUNT_ROOT, relative);
    make_dirs(path);
}

// Mounts the given device under MOUNT_ROOT/relative (MOUNT_ROOT itself when
// relative is empty). True when mount exited 0.
bool mount_device(const char *device, const char *relative)
{
    DeviceWord word(device);
    if (*relative == '\0') {
        make_dirs(MOUNT_ROOT);
        return run_formatted("mount %s %s 2>&1", word.text, MOUNT_ROOT) == 0;
    }
    make_dirs_below(relative);
    return run_formatted("mount %s %s/%s 2>&1", word.text, MOUNT_ROOT, relative) == 0;
}

// Stage 5. Only proc, sys and dev count; a failed /run bind leaves the chroot
// usable for what the later stages run.
void prepare_chroot()
{
    post_log("\n[5/10] Setting up chroot environment (proc/sys/dev/run)...");
    bool all_mounted = true;

    make_dirs_below("proc");
    if (run_formatted("mount -t proc proc %s/proc 2>&1", MOUNT_ROOT) != 0) {
        post_log("  [WARNING] /proc mount failed");
        all_mounted = false;
    }
    make_dirs_below("sys");
    if (run_formatted("mount --rbind /sys %s/sys 2>&1 && mount --make-rslave %s/sys 2>&1",
                      MOUNT_ROOT, MOUNT_ROOT) != 0) {
        post_log("  [WARNING] /sys bind failed");
        all_mounted = false;
    }
    make_dirs_below("dev");
    if (run_formatted("mount --rbind /dev %s/dev 2>&1 && mount --make-rslave %s/dev 2>&1",
                      MOUNT_ROOT, MOUNT_ROOT) != 0) {
        post_log("  [WARNING] /dev bind failed");
        all_mounted = false;
    }
    make_dirs_below("run");
    run_formatted("mount --rbind /run %s/run 2>&1 && mount --make-rslave %s/run 2>&1", MOUNT_ROOT,
                  MOUNT_ROOT);

    if (!all_mounted)
        post_log("  Some bind mounts failed — mkinitcpio may produce incomplete images.");
    post_progress(0.36);
}

// The lazy fallback detaches what is still busy, so nothing of the target
// stays reachable below MOUNT_ROOT. rmdir, never a recursive delete: it only
// succeeds once nothing is mounted there any more.
void unmount_target()
{
    run_formatted("umount -R %s 2>/dev/null || umount -Rl %s 2>/dev/null", MOUNT_ROOT, MOUNT_ROOT);
    rmdir(MOUNT_ROOT);
}

void abort_repair(const char *fatal_line)
{
    post_log("%s", fatal_line);
    post_log("\n Cleaning up mounts...");
    unmount_target();
}

// Returns early on the root failure and abort paths.
void run_stages(const RepairRequest *rq)
{
    post_log("\n[1/10] Mounting root partition: %s", rq->root);
    if (!mount_device(rq->root, "")) {
        // Nothing was mounted, so there is nothing to unmount.
        post_log("[FATAL] Could not mount root partition.");
        post_log("  - Did you select a whole disk (e.g. /dev/sda) instead of a partition "
                 "(/dev/sda2)?");
        post_log("  - Is the filesystem corrupted?");
        post_log("\n Cleaning up mounts...");
        return;
    }
    post_log("  Contents of mounted root:");
    run_formatted("ls %s 2>&1", MOUNT_ROOT);
    post_progress(0.07);

    if (rq->has_boot) {
        post_log("\n[2/10] Mounting /boot partition: %s", rq->boot);
        if (!mount_device(rq->boot, "boot")) {
            abort_repair("[FATAL] Could not mount /boot — aborting.");
            return;
        }
    } else {
        post_log("\n[2/10] /boot is on root partition — no separate mount.");
    }
    post_log("  Contents of /boot:");
    run_formatted("ls %s/boot/ 2>&1", MOUNT_ROOT);
    post_progress(0.12);

    if (rq->has_efi) {
        post_log("\n[3/10] Mounting EFI partition: %s", rq->efi);
        if (!mount_device(rq->efi, "boot/efi")) {
            abort_repair("[FATAL] Could not mount EFI partition — aborting.");
            return;
        }
    } else {
        post_log("\n[3/10] No EFI partition selected — skipping.");
    }
    post_progress(0.16);

    restore_kernels();
    post_progress(0.24);

    prepare_chroot();

    rebuild_initramfs();
    post_progress(0.68);

    install_bootloader(rq);

    post_log("\n[10/10] Final /boot contents:");
    run_formatted("ls -lh %s/boot/ 2>&1", MOUNT_ROOT);
    post_progress(0.96);

    post_log("\n Cleaning up mounts...");
    unmount_target();
}

} // namespace

void *repair_worker(void *request)
{
    auto *rq = static_cast<RepairRequest *>(request);

    post_log("%s", RULE);
    post_log(" Loadmend — starting repair");
    post_log("%s", RULE);
    post_progress(0.02);

    run_stages(rq);

    post_progress(1.0);
    post_log("\n%s", RULE);
    post_log(" Repair complete. Check the log above.");
    post_log(" If menu entries were found, reboot now.");
    post_log("%s\n", RULE);
    post_idle();

    std::free(rq);
    return nullptr;
}
