// The loader entries of an ESP or an XBOOTLDR partition, as systemd-boot
// reads them. They come from a disk the user does not trust: every value is
// cut to its buffer and flagged.
#include "repair/verify/bls.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "loadmend.h"
#include "repair/target/text.h"

namespace {

// Turns loader entry text into a fixed-size record and matches such records against an installed
// kernel. The parser splits a line into key and value at the first blank and copies the value into
// the field for that key. The listing function only collects file names, so opening each file and
// handing the stream to the parser is the caller's job. The matcher then works on the filled
// record alone and does no I/O.
constexpr std::size_t LINE_SIZE = 4096;

} // namespace

void parse_bls_entry(std::FILE *in, BlsEntry *out)
{
    *out = BlsEntry{};
    // The record is cleared before the first read because read_line may set its cut flag, and the
    // options and initrd branches build on what is already there.
    char line[LINE_SIZE];
    while (read_line(in, line, sizeof line, &out->cut)) {
        std::string_view s = trimmed(line);
        if (s.empty() || s.front() == '#')
            continue;
        std::size_t gap = 0;
        while (gap < s.size() && !is_space_char(s[gap]))
            ++gap;
        // A key with no value leaves gap at s.size(), where substr still yields an empty view.
        // Unknown keys match no branch and are ignored.
        std::string_view key = s.substr(0, gap), value = trimmed(s.substr(gap));
        bool fitted = true;
        if (key == "title") {
            fitted = copy_view(value, out->title, sizeof out->title);
        } else if (key == "version") {
            fitted = copy_view(value, out->version, sizeof out->version);
        } else if (key == "machine-id") {
            fitted = copy_view(value, out->machine_id, sizeof out->machine_id);
        } else if (key == "sort-key") {
            fitted = copy_view(value, out->sort_key, sizeof out->sort_key);
        } else if (key == "linux") {
            fitted = copy_view(value, out->linux_path, sizeof out->linux_path);
        } else if (key == "efi") {
            fitted = copy_view(value, out->efi, sizeof out->efi);
        } else if (key == "initrd") {
            // One line may name several images, separated by blanks.
            while (!value.empty() && fitted) {
                // Trimming the remainder makes each pass start on a non-blank, so end is at least
                // 1 and the loop advances. A fifth image clears fitted, which ends the loop.
                std::size_t end = 0;
                while (end < value.size() && !is_space_char(value[end]))
                    ++end;
                if (out->initrd_count < MAX_BLS_INITRDS)
                    fitted = copy_view(value.substr(0, end), out->initrds[out->initrd_count++],
                                       BLS_FIELD_SIZE);
                else
                    fitted = false;
                value = trimmed(value.substr(end));
            }
        } else if (key == "options") {
            std::size_t used = std::strlen(out->options);
            // The blank overwrites the old terminator, and the check keeps at least one byte for
            // the copy that follows.
            if (used > 0 && used + 1 < sizeof out->options)
                out->options[used++] = ' ';
            fitted = copy_view(value, out->options + used, sizeof out->options - used);
        }
        if (!fitted)
            out->cut = true;
    }
}

std::vector<std::string> loader_entry_names(const char *live_dir)
{
    std::vector<std::string> names;
    DIR *dir = opendir(live_dir);
    if (!dir)
        return names;
    while (const dirent *d = readdir(dir)) {
        std::string_view name = d->d_name;
        // The suffix takes five characters, so "a.conf" passes and a bare ".conf" does not.
        if (name.size() > 5 && name[0] != '.' &&
            strcasecmp(d->d_name + name.size() - 5, ".conf") == 0 &&
            names.size() < static_cast<std::size_t>(MAX_LOADER_ENTRIES))
            names.emplace_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool entry_names_kernel(const BlsEntry &e, const char *version, const char *pkgbase)
{
    if (e.version[0] && std::strcmp(e.version, version) == 0)
        return true;
    std::string_view path = e.linux_path;
    // Slashes on both sides force a whole component: 6.1 does not match /6.1.2/.
    std::string component = std::string("/") + version + "/";
    if (path.find(component) != std::string_view::npos)
        return true;
    if (!pkgbase[0])
        return false;
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
    std::string_view name = path.substr(path.rfind('/') + 1);
    return name == std::string("vmlinuz-") + pkgbase;
}
