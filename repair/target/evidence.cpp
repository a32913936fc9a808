// What the target's files say of the tools it boots with; each loader and
// generator looks for its own evidence with these.
#include "repair/target/evidence.h"

#include <cstdio>
#include <cstring>

#include "loadmend.h"

bool target_has(const char *relative, PathKind kind)
{
    TargetPath at;
    return resolve_in_target(MOUNT_ROOT, relative, false, &at) && at.kind == kind &&
           !live_directory_of(at.inside);
}

// The ESP's path as the target names it, with what follows.
void on_esp(const TargetLayout &layout, const char *rest, char *out, std::size_t size)
{
    format_text(out, size, "%s/%s", layout.esp, rest);
}

Walked walk_claims(const Claim *claims, int count)
{
    Walked w{.best = Standing::none, .tops = {-1, -1}, .top_count = 0, .blocker = -1};
    Standing blocked = Standing::none;
    for (int i = 0; i < count; ++i) {
        if (claims[i].usable && claims[i].standing > w.best)
            w.best = claims[i].standing;
        if (!claims[i].usable && claims[i].standing > blocked) {
            blocked = claims[i].standing;
            w.blocker = i;
        }
    }
    if (blocked <= w.best)
        w.blocker = -1;
    if (w.best == Standing::none)
        return w;
    for (int i = 0; i < count; ++i)
        if (claims[i].usable && claims[i].standing == w.best) {
            if (w.top_count < 2)
                w.tops[w.top_count] = i;
            ++w.top_count;
        }
    return w;
}

bool each_line(const char *relative, const std::function<void(std::string_view line)> &each)
{
    TargetPath at;
    if (!resolve_in_target(MOUNT_ROOT, relative, false, &at) || at.kind != PathKind::regular ||
        live_directory_of(at.inside))
        return false;
    std::FILE *fp = std::fopen(at.live, "re");
    if (!fp)
        return false;
    // Settings files are small; anything larger is not read to its end.
    constexpr std::size_t LIMIT = 64 * 1024;
    std::size_t read = 0;
    char line[1024];
    while (read < LIMIT && std::fgets(line, sizeof line, fp)) {
        std::size_t n = std::strlen(line);
        read += n;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
        each(std::string_view(line, n));
    }
    std::fclose(fp);
    return true;
}

bool setting_of(std::string_view line, std::string_view key, std::string_view *value)
{
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=')
        return false;
    line.remove_prefix(key.size() + 1);
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) {
        std::size_t close = line.find(line.front(), 1);
        *value = line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1);
        return true;
    }
    *value = line.substr(0, line.find_first_of(" \t#"));
    return true;
}
