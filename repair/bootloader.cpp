// Stages 7 to 9: GRUB from the live system onto the target, its menu
// regenerated inside the target, and a check that the menu boots something.
#include "repair/bootloader.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/post.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "repair/repair.h"
#include "repair/target_path.h"

namespace {

constexpr std::size_t QUERY_SIZE = 256;
constexpr std::size_t QUERY_LINE_SIZE = 64;
constexpr std::size_t CFG_PATH_SIZE = 256;
constexpr std::size_t CFG_PIECE_SIZE = 512;

constexpr const char GRUB_DIR[] = "boot/grub";

constexpr std::string_view QUERY_TAIL = " 2>/dev/null | head -1";

struct ReadFile {
    std::FILE *fp;
    explicit ReadFile(const char *path) : fp(std::fopen(path, "re")) {}
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    ~ReadFile()
    {
        if (fp)
            std::fclose(fp);
    }
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Asks lsblk for the partition's parent; the answer is not logged.
void query_parent(const char *root_path, char *disk)
{
    char word[SHELL_WORD_SIZE];
    if (!shell_word(root_path, word, sizeof word))
        return;
    char query[QUERY_SIZE];
    format_text(query, sizeof query, "lsblk -no PKNAME %s 2>/dev/null | head -1", word);
    // A cut line would ask about another device, or about none.
    if (!std::string_view(query).ends_with(QUERY_TAIL))
        return;

    CommandPipe pipe(query);
    if (!pipe.fp)
        return;
    char line[QUERY_LINE_SIZE] = {};
    if (!std::fgets(line, sizeof line, pipe.fp))
        return;
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] != '\0')
        format_text(disk, DEVICE_PATH_SIZE, "/dev/%s", line);
}

// /dev/sda2 -> /dev/sda, /dev/nvme0n1p2 -> /dev/nvme0n1. The first byte is
// never looked at, so the result is never empty.
void strip_partition_number(const char *root_path, char *disk)
{
    format_text(disk, DEVICE_PATH_SIZE, "%s", root_path);
    std::size_t end = std::strlen(disk);
    if (end < 2)
        return;
    while (end > 1 && is_digit(disk[end - 1]))
        --end;
    // The "p" separates a partition number only after a digit: /dev/sdp3 is
    // a partition of /dev/sdp.
    if (end > 2 && disk[end - 1] == 'p' && is_digit(disk[end - 2]))
        --end;
    disk[end] = '\0';
}

bool is_kernel_line(const char *piece)
{
    piece += std::strspn(piece, " \t");
    std::string_view word(piece, std::strcspn(piece, " \t\n"));
    return word == "linux" || word == "linux16" || word == "linuxefi";
}

} // namespace

void resolve_target_disk(const char *root_path, char *disk)
{
    std::memset(disk, 0, DEVICE_PATH_SIZE);
    query_parent(root_path, disk);
    if (disk[0] == '\0')
        strip_partition_number(root_path, disk);
}

GrubCfgCount count_grub_cfg(const char *path)
{
    GrubCfgCount count{};
    ReadFile file(path);
    if (!file.fp)
        return count;
    count.opened = true;
    char piece[CFG_PIECE_SIZE];
    while (std::fgets(piece, sizeof piece, file.fp)) {
        if (std::strstr(piece, "menuentry ") && count.entries < INT_MAX)
            ++count.entries;
        if (is_kernel_line(piece))
            count.has_kernel = true;
    }
    return count;
}

bool check_grub_cfg(const char *path)
{
    GrubCfgCount count = count_grub_cfg(path);
    // Every current grub.cfg holds the firmware-settings entry, so entries
    // alone do not make a menu that boots a system.
    if (count.entries > 0 && count.has_kernel) {
        post_log("  grub.cfg OK — %d boot entr%s found.", count.entries,
                 count.entries == 1 ? "y" : "ies");
        return true;
    }
    post_log("  [WARNING] grub.cfg has NO boot entries.");
    post_log("  Check that the correct root (and /boot) partition was selected.");
    return false;
}

namespace {

// Where GRUB's files go, resolved inside the target. grub-install writes
// them from the live side and follows every link it meets there, so a tree
// holding one is refused; so is any place the chroot shows of the live
// system, where grub-mkconfig would write.
struct GrubPlaces {
    TargetPath boot, grub, efi;
    bool usable;
};

bool free_of_links(const char *relative, const TargetPath &at)
{
    char link[TARGET_PATH_SIZE], target[TARGET_PATH_SIZE];
    if (!find_link_below(at.live, 6, link, sizeof link, target, sizeof target))
        return true;
    post_log("  [WARNING] Refusing target /%s: %s is a symbolic link to %s, which GRUB's "
             "installer would follow on the live system.",
             relative, link + std::strlen(MOUNT_ROOT), target);
    return false;
}

GrubPlaces grub_places(const RepairRequest *rq)
{
    GrubPlaces at{};
    at.usable = mount_point_in_target(BOOT_DIR, nullptr, "  [WARNING] ", &at.boot) &&
                mount_point_in_target(GRUB_DIR, nullptr, "  [WARNING] ", &at.grub);
    if (at.usable) {
        // The installer reaches grub/ as boot/grub from the live side.
        char direct[TARGET_PATH_SIZE];
        format_text(direct, sizeof direct, "%s/grub", at.boot.live);
        if (std::strcmp(direct, at.grub.live) != 0) {
            post_log("  [WARNING] Refusing target /boot/grub: it is a symbolic link to %s, which "
                     "GRUB's installer would follow on the live system.",
                     at.grub.inside);
            at.usable = false;
        }
    }
    at.usable = at.usable && free_of_links(GRUB_DIR, at.grub);
    if (at.usable && rq->has_efi)
        at.usable = mount_point_in_target(EFI_DIR, nullptr, "  [WARNING] ", &at.efi) &&
                    free_of_links(EFI_DIR, at.efi);
    return at;
}

// A live path as one shell word; false when it does not fit.
struct PathWord {
    char text[4 * TARGET_PATH_SIZE + 3];
    bool ok;
    explicit PathWord(const char *path) : ok(shell_word(path, text, sizeof text)) {}
};

} // namespace

Outcome install_grub(RepairRun *run, const StageContext &)
{
    const RepairRequest *rq = run->request;
    char disk[DEVICE_PATH_SIZE] = {};
    resolve_target_disk(rq->root, disk);
    post_log("  Target disk: %s", disk);
    GrubPlaces at = grub_places(rq);
    PathWord boot_dir(at.boot.live), grub_dir(at.grub.live), efi_dir(at.efi.live);
    run->grub.placed = at.usable && boot_dir.ok && grub_dir.ok && (!rq->has_efi || efi_dir.ok);
    format_text(run->grub.dir, sizeof run->grub.dir, "%s", at.grub.live);
    int rc = -1;
    if (!run->grub.placed) {
        // Said why above; nothing is written.
    } else if (rq->has_efi) {
        rc = run_formatted("grub-install --target=x86_64-efi --efi-directory=%s "
                           "--boot-directory=%s --bootloader-id=%s --recheck 2>&1",
                           efi_dir.text, boot_dir.text, BOOTLOADER_ID);
    } else {
        // The disk name comes from lsblk or the chosen path: one word, never code.
        char word[SHELL_WORD_SIZE];
        if (shell_word(disk, word, sizeof word))
            rc =
                run_formatted("grub-install --target=i386-pc --boot-directory=%s --recheck %s 2>&1",
                              boot_dir.text, word);
    }
    if (rc == 0)
        return stage_ok();
    post_log("[WARNING] grub-install had errors — see above. Continuing.");
    return stage_outcome(Verdict::warning, "grub-install had errors.");
}

Outcome generate_grub_menu(RepairRun *run, const StageContext &)
{
    int rc = -1;
    if (run->grub.placed) {
        PathWord grub_dir(run->grub.dir);
        run_formatted("mkdir -p %s 2>&1", grub_dir.text);
        rc = run_formatted("chroot %s sh -c 'GRUB_DISABLE_OS_PROBER=true grub-mkconfig -o "
                           "/boot/grub/grub.cfg' 2>&1",
                           MOUNT_ROOT);
    }
    if (rc == 0)
        return stage_ok();
    post_log("[WARNING] grub-mkconfig had errors — see above.");
    return stage_outcome(Verdict::warning, "grub-mkconfig had errors.");
}

Outcome check_grub_menu(RepairRun *run, const StageContext &)
{
    char cfg_path[CFG_PATH_SIZE] = {};
    if (run->grub.placed)
        format_text(cfg_path, sizeof cfg_path, "%s/grub.cfg", run->grub.dir);
    if (check_grub_cfg(cfg_path))
        return stage_ok();
    return stage_outcome(Verdict::warning, "grub.cfg has no boot entries.");
}

namespace {

constexpr Stage GRUB_STAGES[] = {
    {.heading = "Installing GRUB bootloader (live grub-install)...",
     .run = install_grub,
     .progress = 0.78},
    {.heading = "Generating GRUB boot menu (chroot grub-mkconfig)...",
     .run = generate_grub_menu,
     .progress = 0.90},
    {.heading = "Verifying GRUB config...", .run = check_grub_menu, .progress = 0},
    {.heading = "Verifying the boot chain (read only)...",
     .run = verify_boot_chain,
     .progress = 0.93},
};

} // namespace

int bootloader_stages(const RepairRequest *, const Stage **rows)
{
    *rows = GRUB_STAGES;
    return static_cast<int>(sizeof GRUB_STAGES / sizeof GRUB_STAGES[0]);
}
