// Stage 4: the chroot's API file systems, and efivarfs on a live system
// started by UEFI firmware.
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
#include "repair/target/record.h"
#include "repair/target/target_path.h"

namespace {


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

void mounted_type(const char *point, char *type, std::size_t size)
{
    type[0] = '\0';
    std::FILE *fp = std::fopen("/proc/thread-self/mountinfo", "re");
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

// The live system's /dev, /proc, /sys and /run go only onto the target's
// own directories of those names: every guard tells the live system by
// those places, so one bound where a link leads would pass for the
// target's. The first such link, or "" with none.
bool api_point_linked(char *name, std::size_t name_size, char *to, std::size_t to_size)
{
    for (const char *api : {"proc", "sys", "dev", "run"}) {
        char live[TARGET_PATH_SIZE];
        format_text(live, sizeof live, "%s/%s", MOUNT_ROOT, api);
        struct stat st;
        if (lstat(live, &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        ssize_t n = readlink(live, to, to_size - 1);
        to[n > 0 ? n : 0] = '\0';
        format_text(name, name_size, "%s", api);
        return true;
    }
    return false;
}

// Only proc, sys and dev count; a failed /run bind leaves the chroot usable
// for what the later stages run.
} // namespace

Outcome prepare_chroot(RepairRun *run, const StageContext &)
{
    char linked[16], to[TARGET_PATH_SIZE];
    if (api_point_linked(linked, sizeof linked, to, sizeof to)) {
        post_log("[FATAL] Refusing target /%s: it is a symbolic link to %s, and the live "
                 "system's /%s is bound only onto a directory of the target's own — aborting.",
                 linked, to, linked);
        save_log_in_target(run);
        post_log("\n Cleaning up mounts...");
        tear_down_target(run);
        return stage_outcome(Verdict::fatal, "the installed system's /%s is a symbolic link",
                             linked);
    }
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
