// The repair thread: mounts the target under MOUNT_ROOT, runs the stages in
// their fixed order, unmounts and tells the window it is idle again.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/log.h"
#include "exec/exec.h"
#include "repair/repair.h"
#include "repair/target_path.h"

namespace {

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

// Mounts the given device under MOUNT_ROOT/relative (MOUNT_ROOT itself when
// relative is empty), at the place the target's own path leads to. True
// when mount exited 0.
bool mount_device(const char *device, const char *relative)
{
    ShellWord word(device);
    if (*relative == '\0') {
        make_dirs(MOUNT_ROOT);
        return run_formatted("mount %s %s 2>&1", word.text, MOUNT_ROOT) == 0;
    }
    TargetPath at;
    if (!mount_point_in_target(relative, nullptr, "  ", &at))
        return false;
    ShellWord point(at.live);
    return run_formatted("mount %s %s 2>&1", word.text, point.text) == 0;
}

enum class ApiMount { mounted, failed, refused };

// One of the chroot's mounts (proc, or a bind of the live system's own
// directory of that name), at the place the target's own path leads to. A
// refusal has logged its line already.
ApiMount mount_api(const char *name, bool bind)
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
    return rc == 0 ? ApiMount::mounted : ApiMount::failed;
}

// Stage 5. Only proc, sys and dev count; a failed /run bind leaves the chroot
// usable for what the later stages run.
void prepare_chroot()
{
    post_log("\n[5/10] Setting up chroot environment (proc/sys/dev/run)...");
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
        ApiMount result = mount_api(m.name, m.bind);
        if (result == ApiMount::failed && m.failure)
            post_log("%s", m.failure);
        if (result != ApiMount::mounted && m.failure)
            all_mounted = false;
    }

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
