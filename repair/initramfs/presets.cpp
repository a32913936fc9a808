/*
 * Turns the target's mkinitcpio preset files into kernel paths and image lists. read_presets
 * resolves the preset directory, collects and sorts the file names, loads each file through
 * read_small_file and hands its text to parse_preset. That function cuts the text into lines and
 * lets literal decide which values are plain enough to take. A directory, file or value that fails
 * a check is skipped without an error to the caller, so an empty result does not say why.
 */
#include "repair/initramfs/presets.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>

#include "loadmend.h"
#include "repair/target/target_path.h"

namespace {

constexpr std::size_t PRESET_LIMIT = 64 * 1024;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A literal word: quoted or bare, with nothing the shell would expand.
bool literal(std::string_view value, std::string *out)
{
    value = trim(value);
    // Strips one matching pair of quotes, so "/boot/a" gives /boot/a. With a comment behind it, as
    // in "/boot/a" # x, the last character is no quote; the marks stay and the next test refuses
    // the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    if (value.find_first_of("$`\\\"' ()") != std::string_view::npos)
        return false;
    out->assign(value);
    return true;
}

bool read_small_file(const char *relative, std::string *out)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, relative, false, &at) || at.kind != PathKind::regular ||
        live_directory_of(at.inside))
        return false;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return false;
    char buf[4096];
    std::size_t n;
    // A longer file is cut at the limit, not refused. Reading appends, so the caller passes an
    // empty string.
    while (out->size() < PRESET_LIMIT && (n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        out->append(buf, n);
    std::fclose(fp);
    return true;
}

} // namespace

void parse_preset(std::string_view text, PresetFile *out)
{
    std::vector<std::string> presets;
    std::vector<std::pair<std::string, std::string>> images; // preset, path
    bool listed = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        std::string word;
        if (key == "ALL_kver") {
            if (literal(value, &word))
                out->kernel = word;
        } else if (key == "PRESETS") {
            // Set before the list is checked: if the list cannot be parsed, no name matches below
            // and no image is taken.
            listed = true;
            value = trim(value);
            if (value.size() < 2 || value.front() != '(' || value.back() != ')')
                continue;
            value = value.substr(1, value.size() - 2);
            while (!(value = trim(value)).empty()) {
                std::size_t blank = value.find_first_of(" \t");
                if (literal(value.substr(0, blank), &word) && !word.empty())
                    presets.push_back(word);
                value.remove_prefix(blank == std::string_view::npos ? value.size() : blank);
            }
        } else {
            // default_image="/boot/a.img" is stored as preset "default" with path /boot/a.img. The
            // leading slash is required because rebuild_with_mkinitcpio skips the first character
            // to get a path relative to the target.
            for (std::string_view suffix : {std::string_view("_image"), std::string_view("_uki")})
                if (key.size() > suffix.size() && key.ends_with(suffix) && literal(value, &word) &&
                    !word.empty() && word.front() == '/')
                    images.emplace_back(std::string(key.substr(0, key.size() - suffix.size())),
                                        word);
        }
    }
    // Matched only after the last line, since PRESETS may follow the image lines. Without any
    // PRESETS line, all collected images count.
    for (const auto &[preset, path] : images)
        if (!listed || std::find(presets.begin(), presets.end(), preset) != presets.end())
            out->images.push_back(path);
}

std::vector<PresetFile> read_presets()
{
    std::vector<PresetFile> out;
    TargetPath dir;
    if (!resolve_in_target(MOUNT_ROOT, "etc/mkinitcpio.d", false, &dir) ||
        dir.kind != PathKind::directory || live_directory_of(dir.inside))
        return out;
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.live)) {
        while (const dirent *e = readdir(d)) {
            std::string_view n = e->d_name;
            // 7 is the length of ".preset", so a bare suffix is no name.
            if (n.size() > 7 && n.ends_with(".preset") && n.front() != '.')
                names.emplace_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string text;
        if (!read_small_file(("etc/mkinitcpio.d/" + n).c_str(), &text))
            continue;
        PresetFile p;
        p.name = n.substr(0, n.size() - 7);
        parse_preset(text, &p);
        out.push_back(std::move(p));
    }
    return out;
}
