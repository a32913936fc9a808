// What the target's files say of the tools it boots with; each loader and
// generator looks for its own evidence with these.
#include "repair/target/evidence.h"

#include <cstdio>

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
