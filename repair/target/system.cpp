// Facts of the installed system that several stages read: its machine-id,
// its installed kernels and its os-release, every path resolved inside it.
#include "repair/target/system.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/target/evidence.h"
#include "repair/target/target_path.h"

namespace {

bool is_hex_id(std::string_view s)
{
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

// Leaves out untouched on failure. The file must be a regular one once its links are resolved
// inside the target, and its first line must be an id.
bool read_machine_id(char *out, std::size_t size)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "etc/machine-id", false, &at) ||
        at.kind != PathKind::regular)
        return false;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return false;
    // Roomier than an id needs, so that an overlong line is refused instead of being cut to a
    // valid-looking one: 40 digits stay 40 and fail the test for 32.
    char line[64] = {};
    bool read = std::fgets(line, sizeof line, fp) != nullptr;
    std::fclose(fp);
    line[std::strcspn(line, "\n")] = '\0';
    if (!read || !is_hex_id(line))
        return false;
    format_text(out, size, "%s", line);
    return true;
}


namespace {

// A name a command or a path can take as it is.
bool plain_name(std::string_view s, std::size_t max)
{
    // The dot test also drops the "." and ".." that readdir returns; a leading "-" could be taken
    // for an option. A length of max is refused because the terminator needs a byte.
    if (s.empty() || s.size() >= max || s[0] == '.' || s[0] == '-')
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '_' || c == '-' || c == '+' || c == '~'))
            return false;
    return true;
}

} // namespace

// Returns 0 when the modules directory is missing, cannot be opened or resolves into one of the
// live system's directories.
int list_installed_kernels(InstalledKernel *out, int max)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, "usr/lib/modules", false, &at) ||
        at.kind != PathKind::directory || live_directory_of(at.inside))
        return 0;
    DIR *dir = opendir(at.live);
    if (!dir)
        return 0;
    int count = 0;
    while (const dirent *e = readdir(dir)) {
        // Once max entries are held the rest are passed over, so which ones are kept follows
        // readdir's order, not the names.
        if (count >= max || !plain_name(e->d_name, MODULES_NAME_SIZE))
            continue;
        InstalledKernel k{};
        format_text(k.version, sizeof k.version, "%s", e->d_name);
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "usr/lib/modules/%s/vmlinuz", k.version);
        k.vmlinuz = target_has(path, PathKind::regular);
        format_text(path, sizeof path, "usr/lib/modules/%s/pkgbase", k.version);
        TargetPath base;
        bool has_base = resolve_in_target(MOUNT_ROOT, path, false, &base) &&
                        base.kind == PathKind::regular && !live_directory_of(base.inside);
        if (has_base) {
            if (std::FILE *fp = std::fopen(base.live, "re")) {
                // Two bytes over PKGBASE_SIZE, so a name of 64 characters or more still reads as
                // too long and plain_name refuses it, leaving pkgbase empty.
                char line[PKGBASE_SIZE + 2] = {};
                if (std::fgets(line, sizeof line, fp)) {
                    line[std::strcspn(line, "\n")] = '\0';
                    if (plain_name(line, PKGBASE_SIZE))
                        format_text(k.pkgbase, sizeof k.pkgbase, "%s", line);
                }
                std::fclose(fp);
            }
        }
        if (!k.vmlinuz && !has_base)
            continue; // modules of a removed kernel
        // Insertion keeps the list in name order.
        int i = count++;
        // Names compare byte by byte, not as version numbers: with 6.1 and 6.9 held, 6.10 moves
        // 6.9 up and lands between them.
        while (i > 0 && std::strcmp(out[i - 1].version, k.version) > 0) {
            out[i] = out[i - 1];
            --i;
        }
        out[i] = k;
    }
    closedir(dir);
    return count;
}

// The second file is tried not only when the first is missing, but also when it has no non-empty
// value for key.
bool read_os_release(const char *key, char *out, std::size_t size)
{
    const std::size_t key_len = std::strlen(key);
    for (const char *file : {"etc/os-release", "usr/lib/os-release"}) {
        TargetPath at;
        if (!resolve_in_target(MOUNT_ROOT, file, false, &at) || at.kind != PathKind::regular)
            continue;
        std::FILE *fp = std::fopen(at.live, "re");
        if (!fp)
            continue;
        char line[LOG_LINE_SIZE];
        bool found = false;
        while (!found && std::fgets(line, sizeof line, fp)) {
            // The "=" must follow at once, so ID does not match an ID_LIKE line.
            if (std::strncmp(line, key, key_len) != 0 || line[key_len] != '=')
                continue;
            char *value = line + key_len + 1;
            value[std::strcspn(value, "\n")] = '\0';
            std::size_t n = std::strlen(value);
            // At least two characters, so a lone quote is not taken as both ends of a pair.
            if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
                value[n - 1] = '\0';
                ++value;
            }
            // An empty value counts as not found: for ID="" value ends up at the terminator, and
            // the search goes on.
            found = value[0] != '\0';
            if (found)
                format_text(out, size, "%s", value);
        }
        std::fclose(fp);
        if (found)
            return true;
    }
    return false;
}
