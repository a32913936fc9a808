// mkinitcpio: the initramfs script, copied into the target's /tmp and run
// there through chroot, preset by preset.
#include "repair/initramfs/generator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/initramfs/initramfs_script.h"
#include "repair/initramfs/presets.h"
#include "repair/target/backup.h"
#include "repair/target/evidence.h"
#include "repair/target/script_file.h"
#include "repair/target/target_path.h"

namespace {

constexpr const char *HOST_SCRIPT = INITRAMFS_SCRIPT_FILE;

bool write_script(std::FILE *fp)
{
    const std::size_t length = INITRAMFS_SCRIPT_TEXT.size() - 1;
    return std::fwrite(INITRAMFS_SCRIPT, 1, length, fp) == length;
}

// The target's /tmp, resolved as the target sees it, so that the copy from
// the live side and the run inside the chroot reach the same file. Returns
// false, having said why, when it must not be written to.
bool prepare_target_tmp(TargetPath *tmp)
{
    if (!resolve_in_target(MOUNT_ROOT, "tmp", false, tmp)) {
        post_log("  [WARNING] Refusing target /tmp: its path does not resolve inside the target.");
        return false;
    }
    if (const char *live = live_directory_of(tmp->inside)) {
        post_log("  [WARNING] Refusing target /tmp: it leads to %s, which is the live system's %s "
                 "inside the chroot.",
                 tmp->inside, live);
        return false;
    }
    if (tmp->kind == PathKind::directory)
        return true;
    if (tmp->kind != PathKind::missing) {
        post_log("  [WARNING] Refusing target /tmp: it leads to %s, which is not a directory.",
                 tmp->inside);
        return false;
    }
    post_log("  Target has no /tmp — creating it (mode 1777).");
    if (!resolve_in_target(MOUNT_ROOT, "tmp", true, tmp) || tmp->kind != PathKind::directory)
        return true; // cp then reports why the copy fails
    // mkdir applies the umask, which drops the sticky and world bits.
    int fd = open(tmp->live, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 01777);
        close(fd);
    }
    return true;
}

// Path, then the script's name, as one shell word; false when it does not fit.
bool script_word(const char *dir, char *out, std::size_t size)
{
    char path[TARGET_PATH_SIZE];
    std::size_t n =
        format_text(path, sizeof path, "%s/lm_mkinit.sh", std::strcmp(dir, "/") == 0 ? "" : dir);
    return n < sizeof path - 1 && shell_word(path, out, size);
}

// The script's line for a main image its file system had no room for:
// "    [WARNING] /boot (/dev/sdb1) is full: /boot/initramfs-linux.img could
// not be rebuilt; nothing was written over it."
constexpr std::string_view FULL_MARK = "    [WARNING] ";
constexpr std::string_view FULL_WORDS = " is full: ";
constexpr std::string_view FALLBACK_WORDS = " is full: the fallback image ";

// The first such line's fact, for the verdict.
void note_full(std::string_view line, RepairRun *run)
{
    if (run->space.full[0] || !line.starts_with(FULL_MARK) ||
        line.find(FULL_WORDS) == std::string_view::npos ||
        line.find(FALLBACK_WORDS) != std::string_view::npos)
        return;
    line.remove_prefix(FULL_MARK.size());
    line = line.substr(0, line.find(';'));
    format_text(run->space.full, sizeof run->space.full, "%.*s", static_cast<int>(line.size()),
                line.data());
}

// run_command, reading the script's lines on the way.
int run_script(const char *command, RepairRun *run)
{
    post_log("$ %s", command);
    CommandPipe pipe(command);
    if (!pipe.fp) {
        post_log("  [error] failed to run command");
        return -1;
    }
    char piece[512];
    while (std::fgets(piece, sizeof piece, pipe.fp)) {
        std::size_t n = std::strlen(piece);
        if (n > 0 && piece[n - 1] == '\n')
            piece[n - 1] = '\0';
        post_log("  %s", piece);
        note_full(piece, run);
    }
    return pipe.close();
}

Outcome rebuild_with_mkinitcpio(RepairRun *run)
{
    if (!write_script_file(HOST_SCRIPT, write_script))
        return stage_outcome(Verdict::warning, "The initramfs script could not be written.");

    TargetPath tmp;
    char live_script[4 * TARGET_PATH_SIZE + 3], inside_script[4 * TARGET_PATH_SIZE + 3];
    if (!prepare_target_tmp(&tmp) || !script_word(tmp.live, live_script, sizeof live_script) ||
        !script_word(tmp.inside, inside_script, sizeof inside_script)) {
        unlink(HOST_SCRIPT);
        post_log("[WARNING] mkinitcpio had errors or no images built — check log above.");
        return stage_outcome(Verdict::warning, "No initramfs was rebuilt.");
    }

    // Whatever is at the destination goes first, so cp finds nothing there
    // and creates the file (GNU cp opens a new destination O_EXCL, which
    // fails rather than follows a link). Both commands' errors go to the log.
    run_formatted("rm -f %s 2>&1 && cp %s %s 2>&1", live_script, HOST_SCRIPT, live_script);

    for (const PresetFile &preset : read_presets())
        for (const std::string &image : preset.images)
            back_up_in_target(image.c_str() + 1);

    // Handed to the target's sh as an argument: its mode inside the target
    // and its first line do not matter.
    char command[COMMAND_SIZE];
    std::size_t n =
        format_text(command, sizeof command, "chroot %s sh %s 2>&1", MOUNT_ROOT, inside_script);
    int result = -1;
    if (n < sizeof command - 1)
        result = run_script(command, run);
    else
        post_log("  [error] failed to run command");

    unlink(HOST_SCRIPT);
    run_formatted("rm -f %s", live_script);

    if (result == 0)
        return stage_ok();
    post_log("[WARNING] mkinitcpio had errors or no images built — check log above.");
    return stage_outcome(Verdict::warning, "mkinitcpio had errors or built no images.");
}

// Whether the line sets a preset's unified kernel image (default_uki=...).
bool sets_uki(std::string_view line)
{
    std::size_t start = line.find_first_not_of(" \t");
    std::size_t eq = line.find('=');
    if (start == std::string_view::npos || eq == std::string_view::npos || eq <= start)
        return false;
    std::string_view key = line.substr(start, eq - start);
    if (!key.ends_with("_uki") || key.size() == 4)
        return false;
    for (char c : key)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    std::string_view value;
    return setting_of(line, key, &value) && !value.empty();
}

void probe_mkinitcpio(const TargetLayout &, ToolEvidence *found)
{
    found->presets = dir_holds("etc/mkinitcpio.d", [](std::string_view n) {
        return n.size() > 7 && n.ends_with(".preset");
    });
    found->uki_presets = dir_holds("etc/mkinitcpio.d", [](std::string_view n) {
        if (n.size() <= 7 || !n.ends_with(".preset"))
            return false;
        std::string path = "etc/mkinitcpio.d/" + std::string(n);
        bool uki = false;
        each_line(path.c_str(), [&](std::string_view line) { uki = uki || sets_uki(line); });
        return uki;
    });
    found->mkinitcpio = target_has("usr/bin/mkinitcpio", PathKind::regular);
}

Claim judge_mkinitcpio(const ToolEvidence &f)
{
    Said said{};
    said.add(f.presets, "/etc/mkinitcpio.d presets");
    said.add(f.mkinitcpio, "/usr/bin/mkinitcpio");
    Claim c{};
    c.usable = true;
    c.standing = f.presets ? Standing::installed : f.mkinitcpio ? Standing::some : Standing::none;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

} // namespace

const GeneratorDriver MKINITCPIO_DRIVER = {
    .id = Generator::mkinitcpio,
    .name = "mkinitcpio",
    .heading = "Rebuilding initramfs (per-preset, skipping missing kernels)...",
    .probe = probe_mkinitcpio,
    .judge = judge_mkinitcpio,
    .rebuild = rebuild_with_mkinitcpio,
};
