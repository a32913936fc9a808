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
