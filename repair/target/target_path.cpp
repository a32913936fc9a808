#include "repair/target/target_path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "log/post.h"
#include "loadmend.h"

namespace {

constexpr int MAX_LINKS = 40; // as the kernel allows on one lookup

constexpr const char *LIVE_DIRECTORIES[] = {"/dev", "/proc", "/sys", "/run"};

// A path being built in a fixed buffer; appending what does not fit fails
// instead of cutting, since a cut path is another path.
struct PathBuffer {
    char text[TARGET_PATH_SIZE];
    std::size_t length = 0;

    PathBuffer() { text[0] = '\0'; }
    bool append(std::string_view piece)
    {
        if (length + piece.size() >= sizeof text)
            return false;
        std::memcpy(text + length, piece.data(), piece.size());
        length += piece.size();
        text[length] = '\0';
        return true;
    }
    void drop_last_component()
    {
        while (length > 0 && text[length - 1] != '/')
            --length;
        if (length > 0)
            --length;
        text[length] = '\0';
    }
};

std::string_view skip_slashes(std::string_view s)
{
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    return s;
}

PathKind kind_of(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return PathKind::directory;
    if (S_ISREG(st.st_mode))
        return PathKind::regular;
    return PathKind::other;
}

} // namespace

bool resolve_in_target(const char *root, const char *path, bool make_dirs, TargetPath *out)
{
    std::memset(out, 0, sizeof *out);
    PathBuffer inside;
    // What is still to walk. A link's target goes in front of the rest, so
    // it is rebuilt in a second buffer and swapped in.
    char todo_a[TARGET_PATH_SIZE], todo_b[TARGET_PATH_SIZE];
    char *todo = todo_a, *spare = todo_b;
    if (std::strlen(path) >= sizeof todo_a)
        return false;
    std::strcpy(todo, path);
    std::string_view rest = todo;
    int links = 0;
    bool missing = false;
    PathKind kind = PathKind::directory;

    for (rest = skip_slashes(rest); !rest.empty(); rest = skip_slashes(rest)) {
        std::size_t cut = rest.find('/');
        std::string_view name = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
        if (name == ".")
            continue;
        if (name == "..") {
            // As the kernel does: no climbing out of what is missing or not
            // a directory, which would also skip looking at what follows.
            if (missing || kind != PathKind::directory)
                return false;
            inside.drop_last_component();
            kind = PathKind::directory;
            continue;
        }
        if (kind != PathKind::directory && !missing)
            return false; // a file cannot have children
        std::size_t before = inside.length;
        if (!inside.append("/") || !inside.append(name))
            return false;
        if (missing)
            continue; // nothing below a missing name exists, so nothing links

        char live[TARGET_PATH_SIZE];
        if (format_text(live, sizeof live, "%s%s", root, inside.text) >= sizeof live - 1)
            return false;
        struct stat st;
        if (lstat(live, &st) != 0) {
            if (errno != ENOENT)
                return false;
            if (!make_dirs) {
                missing = true;
                kind = PathKind::missing;
                continue;
            }
            // Below /dev, /proc, /sys or /run the chroot shows the live
            // system's own: nothing is made there, whatever root is.
            const char *live_dir = live_directory_of(inside.text);
            if (live_dir && std::strcmp(live_dir, inside.text) != 0)
                return false;
            // mkdir never follows a link, and one planted meanwhile shows at
            // the next look.
            if (mkdir(live, 0755) != 0 && errno != EEXIST)
                return false;
            if (lstat(live, &st) != 0)
                return false;
        }
        if (!S_ISLNK(st.st_mode)) {
            kind = kind_of(st);
            continue;
        }
        if (++links > MAX_LINKS)
            return false;
        char target[TARGET_PATH_SIZE];
        ssize_t n = readlink(live, target, sizeof target - 1);
        if (n <= 0)
            return false;
        target[n] = '\0';
        out->linked = true;
        // The link's own name is replaced by where it leads.
        inside.length = before;
        inside.text[before] = '\0';
        if (target[0] == '/') {
            inside.length = 0;
            inside.text[0] = '\0';
        }
        if (format_text(spare, TARGET_PATH_SIZE, "%s/%.*s", target, static_cast<int>(rest.size()),
                        rest.data()) >= TARGET_PATH_SIZE - 1)
            return false;
        std::swap(todo, spare);
        rest = todo;
        kind = PathKind::directory;
    }

    if (format_text(out->inside, sizeof out->inside, "%s", inside.length ? inside.text : "/") >=
            sizeof out->inside - 1 ||
        format_text(out->live, sizeof out->live, "%s%s", root, inside.text) >= sizeof out->live - 1)
        return false;
    out->kind = missing ? PathKind::missing : kind;
    return true;
}

const char *live_directory_of(const char *inside)
{
    std::string_view path = inside;
    for (const char *dir : LIVE_DIRECTORIES) {
        std::string_view d = dir;
        if (path.starts_with(d) && (path.size() == d.size() || path[d.size()] == '/'))
            return dir;
    }
    return nullptr;
}

bool mount_point_in_target(const char *relative, const char *own_live, const char *prefix,
                           TargetPath *out)
{
    // Where it leads is known before anything is made on the way there.
    if (!resolve_in_target(MOUNT_ROOT, relative, false, out)) {
        post_log("%sRefusing target /%s: its path does not resolve inside the target.", prefix,
                 relative);
        return false;
    }
    const char *live = live_directory_of(out->inside);
    if (live && !(own_live && std::strcmp(out->inside, own_live) == 0)) {
        post_log("%sRefusing target /%s: it leads to %s, which is the live system's %s inside "
                 "the chroot.",
                 prefix, relative, out->inside, live);
        return false;
    }
    if (out->kind == PathKind::missing && !resolve_in_target(MOUNT_ROOT, relative, true, out)) {
        post_log("%sRefusing target /%s: it leads to %s, which cannot be made.", prefix, relative,
                 out->inside);
        return false;
    }
    if (out->kind != PathKind::directory) {
        post_log("%sRefusing target /%s: it leads to %s, which is not a directory.", prefix,
                 relative, out->inside);
        return false;
    }
    return true;
}

bool listing_dir_in_target(const char *relative, char *out, std::size_t size)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, relative, false, &at) || live_directory_of(at.inside))
        return false;
    return format_text(out, size, "%s", at.live) < size - 1;
}

bool find_link_below(const char *dir, int depth, char *link, std::size_t link_size, char *target,
                     std::size_t target_size)
{
    if (depth < 0)
        return false;
    DIR *d = opendir(dir);
    if (!d)
        return false;
    bool found = false;
    while (dirent *entry = readdir(d)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        char path[TARGET_PATH_SIZE];
        if (format_text(path, sizeof path, "%s/%s", dir, entry->d_name) >= sizeof path - 1)
            continue;
        struct stat st;
        if (lstat(path, &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            format_text(link, link_size, "%s", path);
            ssize_t n = readlink(path, target, target_size - 1);
            target[n > 0 ? n : 0] = '\0';
            found = true;
            break;
        }
        if (S_ISDIR(st.st_mode) &&
            find_link_below(path, depth - 1, link, link_size, target, target_size)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}
