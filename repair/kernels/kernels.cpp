// The kernel stage: bring back each missing kernel with its modules, through
// the kernel-restore script run on the host against the mounted target.
#include <unistd.h>

#include <cstdio>

#include "log/post.h"
#include "exec/exec.h"
#include "repair/kernels/kernels.h"
#include "repair/kernels/kernel_script.h"
#include "repair/repair.h"
#include "repair/target/backup.h"
#include "repair/target/script_file.h"

namespace {

constexpr const char *SCRIPT_PATH = KERNEL_SCRIPT_FILE;

// The script's exit code when a kernel image has no modules for its version
constexpr int KERNEL_WITHOUT_MODULES = 3;

bool write_script(std::FILE *fp)
{
    return write_kernel_script(fp, MOUNT_ROOT) > 0;
}

} // namespace

Outcome restore_kernels(RepairRun *, const StageContext &)
{
    char boot[TARGET_PATH_SIZE];
    if (listing_dir_in_target(BOOT_DIR, boot, sizeof boot)) {
        char word[4 * TARGET_PATH_SIZE + 3];
        if (shell_word(boot, word, sizeof word))
            run_formatted("ls -lh %s/vmlinuz-* 2>/dev/null || echo '  (no vmlinuz files in "
                          "target /boot yet)'",
                          word);
    }

    // The script removes a stale pacman lock.
    back_up_in_target("var/lib/pacman/db.lck");
    if (!write_script_file(SCRIPT_PATH, write_script))
        return stage_outcome(Verdict::warning, "The kernel-restore script could not be written.");
    int rc = run_formatted("%s 2>&1", SCRIPT_PATH);
    unlink(SCRIPT_PATH);
    if (rc == KERNEL_WITHOUT_MODULES)
        return stage_outcome(Verdict::warning, "A kernel has no modules in the target.");
    if (rc != 0)
        return stage_outcome(Verdict::warning, "The kernel-restore script failed.");
    return stage_ok();
}
