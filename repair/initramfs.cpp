// Stage 6: rebuild every preset's initramfs images inside the target, by
// copying the initramfs script into the target's /tmp and running it there
// through chroot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/log.h"
#include "exec/exec.h"
#include "repair/initramfs_script.h"
#include "repair/repair.h"
#include "repair/script_file.h"

namespace {

constexpr const char HOST_SCRIPT[] = "/tmp/lm_mkinit.sh";

// Writes the host script whole; a short write or failed close leaves no half
// script behind to be run.
bool write_host_script()
{
    int fd = create_fresh_file(HOST_SCRIPT);
    if (fd < 0)
        return false;
    const std::size_t length = sizeof INITRAMFS_SCRIPT - 1;
    ssize_t written = write(fd, INITRAMFS_SCRIPT, length);
    // By descriptor, so no path lookup can be redirected between open and here.
    fchmod(fd, 0755);
    bool closed = close(fd) == 0;
    if (written < 0 || static_cast<std::size_t>(written) != length || !closed) {
        unlink(HOST_SCRIPT);
        return false;
    }
    return true;
}

// The target's /tmp, as the copy and the removal will reach it from the
// host. Returns false when it must not be written to: a link there resolves
// on the host, so it could point anywhere outside the target.
bool prepare_target_tmp()
{
    char tmp[COMMAND_SIZE];
    format_text(tmp, sizeof tmp, "%s/tmp", MOUNT_ROOT);
    struct stat st;
    if (lstat(tmp, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            post_log("  [WARNING] Target /tmp is a symbolic link — not copying the script "
                     "through it.");
            return false;
        }
        return true; // anything else the copy reports itself
    }
    if (errno != ENOENT)
        return true;
    post_log("  Target has no /tmp — creating it (mode 1777).");
    if (mkdir(tmp, 01777) != 0)
        return true; // cp then reports why the copy fails
    // mkdir applies the umask, which drops the sticky and world bits.
    int fd = open(tmp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 01777);
        close(fd);
    }
    return true;
}

} // namespace

void rebuild_initramfs()
{
    post_log("\n[6/10] Rebuilding initramfs (per-preset, skipping missing kernels)...");

    if (!write_host_script())
        return;

    if (!prepare_target_tmp()) {
        unlink(HOST_SCRIPT);
        post_log("[WARNING] mkinitcpio had errors or no images built — check log above.");
        return;
    }

    char cmd[COMMAND_SIZE];
    // Whatever is at the destination goes first, so cp finds nothing there
    // and creates the file (GNU cp opens a new destination O_EXCL, which
    // fails rather than follows a link). Both commands' errors go to the log.
    format_text(cmd, sizeof cmd, "rm -f %s/tmp/lm_mkinit.sh 2>&1 && cp %s %s/tmp/lm_mkinit.sh 2>&1",
                MOUNT_ROOT, HOST_SCRIPT, MOUNT_ROOT);
    run_command(cmd);

    // Handed to the target's sh as an argument: its mode inside the target
    // and its first line do not matter.
    format_text(cmd, sizeof cmd, "chroot %s sh /tmp/lm_mkinit.sh 2>&1", MOUNT_ROOT);
    int result = run_command(cmd);

    unlink(HOST_SCRIPT);
    format_text(cmd, sizeof cmd, "rm -f %s/tmp/lm_mkinit.sh", MOUNT_ROOT);
    run_command(cmd);

    if (result != 0)
        post_log("[WARNING] mkinitcpio had errors or no images built — check log above.");
}
