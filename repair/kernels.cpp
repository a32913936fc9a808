// Stage 4: bring back each preset's missing kernel image, through the
// kernel-restore script run on the host against the mounted target.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "app/log.h"
#include "exec/exec.h"
#include "repair/kernel_script.h"
#include "repair/repair.h"
#include "repair/script_file.h"

namespace {

constexpr const char SCRIPT_PATH[] = "/tmp/lm_cpkernel.sh";

// A failed write or close leaves no half script to be run.
bool write_script()
{
    int fd = create_fresh_file(SCRIPT_PATH);
    if (fd < 0)
        return false;
    std::FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        unlink(SCRIPT_PATH);
        return false;
    }
    bool written = write_kernel_script(fp, MOUNT_ROOT) > 0 && std::fflush(fp) == 0;
    // By descriptor, so no path lookup can be redirected between open and here.
    fchmod(fd, 0755);
    bool closed = std::fclose(fp) == 0;
    if (!written || !closed) {
        unlink(SCRIPT_PATH);
        return false;
    }
    return true;
}

} // namespace

void restore_kernels()
{
    post_log("\n[4/10] Checking /boot — reinstalling missing kernels from target pacman cache...");

    char command[COMMAND_SIZE];
    format_text(command, sizeof command,
                "ls -lh %s/boot/vmlinuz-* 2>/dev/null || echo '  (no vmlinuz files in target "
                "/boot yet)'",
                MOUNT_ROOT);
    run_command(command);

    if (!write_script())
        return;
    run_command("/tmp/lm_cpkernel.sh 2>&1");
    unlink(SCRIPT_PATH);
}
