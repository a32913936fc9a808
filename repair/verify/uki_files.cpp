// Unified kernel images where systemd-boot looks for them, and their part
// of the boot chain check.
#include "repair/verify/uki_files.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "loadmend.h"
#include "repair/efi/esp.h"
#include "repair/verify/boot_chain.h"
#include "repair/verify/image_file.h"
#include "repair/verify/uki.h"

// Lists the unified kernel images on one partition, reads the kernel version out of a single one,
// and checks them all for the boot chain. find_ukis gathers and sorts the names before it applies
// max, so which images are kept does not depend on directory order, and names it skips do not use
// up a place. check_ukis gives each live path to check_uki and shows the path inside the target in
// the log. uki_kernel_version works alone on a live path.
int find_ukis(const char *part, UkiFile *out, int max)
{
    TargetPath dir;
    if (!esp_path(part, "EFI/Linux", false, &dir) || dir.kind != PathKind::directory)
        return 0;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.live)) {
        while (const dirent *e = readdir(d)) {
            std::string_view name = e->d_name;
            if (name.size() > 4 && name[0] != '.' &&
                strcasecmp(e->d_name + name.size() - 4, ".efi") == 0)
                names.emplace_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    int n = 0;
    for (const std::string &name : names) {
        if (n >= max)
            break;
        char relative[TARGET_PATH_SIZE];
        format_text(relative, sizeof relative, "%s/%s", dir.inside, name.c_str());
        TargetPath file;
        if (!resolve_in_target(MOUNT_ROOT, relative, false, &file) ||
            file.kind != PathKind::regular || file.linked)
            continue;
        format_text(out[n].inside, sizeof out[n].inside, "%s", file.inside);
        format_text(out[n].live, sizeof out[n].live, "%s", file.live);
        ++n;
    }
    return n;
}

bool uki_kernel_version(const char *live, char *version, std::size_t size)
{
    int fd = -1;
    long long length = 0;
    char why[REASON_SIZE];
    if (!open_image_file(live, &fd, &length, why, sizeof why))
        return false;
    UkiSections s;
    bool ok = read_uki_sections(fd, length, &s, why, sizeof why);
    // An empty .uname falls through to the kernel in .linux, but once it has content .linux is not
    // consulted, whatever the read gives.
    if (ok && s.uname.found && s.uname.size > 0) {
        // The last byte is kept for the terminator, so size must be at least 1; a longer .uname is
        // cut.
        std::size_t n = std::min<std::size_t>(size - 1, static_cast<std::size_t>(s.uname.size));
        ok = pread(fd, version, n, s.uname.offset) == static_cast<ssize_t>(n);
        // After a failed or short read the string is ended at its start, so the strcspn below has
        // valid text to scan. After a good one, "6.1.0" with a newline becomes "6.1.0".
        version[ok ? n : 0] = '\0';
        version[std::strcspn(version, " \t\r\n")] = '\0';
        ok = ok && version[0] != '\0';
    } else if (ok && s.linux_image.found) {
        ok = read_kernel_version_at(fd, s.linux_image.offset, s.linux_image.size, version, size,
                                    why, sizeof why);
    } else {
        ok = false;
    }
    close(fd);
    return ok;
}

int check_ukis(Findings *f, const Places &at, const char *part, int *found)
{
    static UkiFile ukis[MAX_UKIS]; // the worker is the only caller
    static UkiCheck check;
    int count = find_ukis(part, ukis, MAX_UKIS);
    *found = count;
    int bootable = 0;
    for (int i = 0; i < count; ++i) {
        const char *shown = ukis[i].inside;
        Finding finding = check_uki(ukis[i].live, MOUNT_ROOT, at.root, at.subvolume, &check);
        // As for a loader entry: a kernel's name for the root is taken when
        // the target's own fstab mounts its root by that name.
        bool root_as_fstab = check.command_line == Finding::unconfirmed &&
                             check.initrd != Finding::unconfirmed &&
                             is_kernel_device_name(check.root) && fstab_root_is(check.root);
        // The finding covers the whole image and does not say which part was unconfirmed. That is
        // why root_as_fstab also asks about the initramfs: raising the result while that is in
        // doubt would drop its warning. A failed image is not raised.
        if (finding == Finding::unconfirmed && root_as_fstab)
            finding = Finding::passed;
        switch (finding) {
        case Finding::passed:
        case Finding::unchecked:
            found_ok("%s is a unified kernel image of %s: kernel %s with its modules, a whole "
                     "initramfs, root=%s%s",
                     shown, check.os_name[0] ? check.os_name : "an unnamed system", check.version,
                     check.root, root_as_fstab ? ", which the target's fstab mounts as /" : "");
            ++bootable;
            break;
        case Finding::unconfirmed:
            post_log("  [WARNING] %s %s", shown, check.unconfirmed);
            ++bootable;
            break;
        case Finding::failed:
            found_problem(f, "%s %s: systemd-boot cannot boot it", shown, check.problem);
            break;
        }
    }
    // Unconfirmed images count as well: of three that pass, stay unconfirmed and fail, this
    // returns 2 while *found is 3.
    return bootable;
}
