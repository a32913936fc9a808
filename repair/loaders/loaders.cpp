// The table of boot loaders, the walk that picks the target's, and the boot
// chain check that every loader's part plugs into.
#include "repair/loaders/loader.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/verify/encryption.h"
#include "repair/verify/programs.h"

namespace {

constexpr const LoaderDriver *LOADERS[] = {&GRUB_DRIVER, &SYSTEMD_BOOT_DRIVER, &LIMINE_DRIVER};
constexpr int LOADER_COUNT = static_cast<int>(sizeof LOADERS / sizeof LOADERS[0]);

// The next name of a path, either slash, empty ones skipped.
std::string_view next_name(std::string_view *rest)
{
    std::size_t start = rest->find_first_not_of("\\/");
    if (start == std::string_view::npos) {
        *rest = {};
        return {};
    }
    rest->remove_prefix(start);
    std::size_t end = rest->find_first_of("\\/");
    std::string_view name = rest->substr(0, end);
    rest->remove_prefix(end == std::string_view::npos ? rest->size() : end);
    return name;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// FAT ignores case, and a firmware entry may spell either slash. A bare
// file name matches the listed program's last name; a path, the whole path.
bool firmware_starts(const ToolEvidence &found, const LoaderDriver &d)
{
    if (!d.efi_program || !found.firmware_first[0])
        return false;
    std::string_view listed = found.firmware_first, own = d.efi_program;
    if (own.find('/') == std::string_view::npos) {
        std::string_view name, last;
        while (!(name = next_name(&listed)).empty())
            last = name;
        return !last.empty() && same_name(last, own);
    }
    for (;;) {
        std::string_view a = next_name(&listed), b = next_name(&own);
        if (a.empty() || b.empty())
            return a.empty() && b.empty();
        if (!same_name(a, b))
            return false;
    }
}

constexpr int MAX_ROWS = 8;

struct Rows {
    Stage rows[MAX_ROWS];
    int count;
};

constexpr Stage CHECK_ROW = {.heading = "Verifying the boot chain (read only)...",
                             .run = verify_boot_chain,
                             .progress = 0.93};

Rows rows_of(const LoaderDriver &d)
{
    Rows t{};
    const Stage *own = nullptr;
    int count = d.rows(&own);
    for (int i = 0; i < count && i < MAX_ROWS - 1; ++i)
        t.rows[t.count++] = own[i];
    t.rows[t.count++] = CHECK_ROW;
    return t;
}

} // namespace

int loader_drivers(const LoaderDriver *const **table)
{
    *table = LOADERS;
    return LOADER_COUNT;
}

const LoaderDriver &loader_driver(Loader id)
{
    for (const LoaderDriver *d : LOADERS)
        if (d->id == id)
            return *d;
    return *LOADERS[0];
}

int loader_stages(const TargetTools &tools, const Stage **rows)
{
    static Rows table[LOADER_COUNT] = {};
    static bool made = false; // the worker is the only caller
    if (!made) {
        for (int i = 0; i < LOADER_COUNT; ++i)
            table[i] = rows_of(*LOADERS[i]);
        made = true;
    }
    for (int i = 0; i < LOADER_COUNT; ++i)
        if (LOADERS[i]->id == tools.loader) {
            *rows = table[i].rows;
            return table[i].count;
        }
    *rows = table[0].rows;
    return table[0].count;
}

void probe_loaders(const TargetLayout &layout, ToolEvidence *found)
{
    for (const LoaderDriver *d : LOADERS)
        d->probe(layout, found);
}

LoaderChoice choose_loader(const ToolEvidence &found)
{
    LoaderChoice c{};
    c.loader = LOADERS[0]->id;
    Claim claims[LOADER_COUNT];
    for (int i = 0; i < LOADER_COUNT; ++i)
        claims[i] = LOADERS[i]->judge(found);
    Walked w = walk_claims(claims, LOADER_COUNT);
    if (w.blocker >= 0) {
        c.fallback = true;
        format_text(c.why, sizeof c.why, "%s", claims[w.blocker].why);
        return c;
    }
    if (w.best == Standing::none) {
        c.fallback = true;
        format_text(c.why, sizeof c.why, "no boot loader found in the target's files");
        return c;
    }
    if (w.top_count == 1) {
        c.loader = LOADERS[w.tops[0]]->id;
        format_text(c.why, sizeof c.why, "%s", claims[w.tops[0]].why);
        return c;
    }
    const LoaderDriver &a = *LOADERS[w.tops[0]], &b = *LOADERS[w.tops[1]];
    if (w.best == Standing::configured) {
        c.fallback = true;
        format_text(c.why, sizeof c.why, "both are set up: %s (%s) and %s (%s)", a.name,
                    claims[w.tops[0]].why, b.name, claims[w.tops[1]].why);
        return c;
    }
    // Neither has a menu or entries to settle it: the firmware starts one of
    // them, and that is the one the system boots with.
    for (int i = 0; i < LOADER_COUNT; ++i)
        if (claims[i].usable && claims[i].standing == w.best && firmware_starts(found, *LOADERS[i])) {
            c.loader = LOADERS[i]->id;
            format_text(c.why, sizeof c.why, "%s, the firmware's first boot entry", claims[i].why);
            return c;
        }
    c.fallback = true;
    format_text(c.why, sizeof c.why,
                "both have files here and neither has a menu or entries: %s (%s) and %s (%s)",
                a.name, claims[w.tops[0]].why, b.name, claims[w.tops[1]].why);
    return c;
}

Outcome verify_boot_chain(RepairRun *run, const StageContext &)
{
    static Findings f; // the worker is the only caller
    std::memset(&f, 0, sizeof f);
    static Places at;
    find_places(run, &at);
    open_root_view(run, &at);
    loader_driver(run->tools.loader).check(&f, run, at);
    close_root_view(run, &at);
    check_fstab(&f, at);
    check_encryption(&f, run, at);
    // What the kernel hands over to, and what the earlier stages left.
    check_init(&f);
    check_damaged_packages(&f, run);
    check_space_left(&f, run);

    run->boot.checked = true;
    run->boot.problems = f.problems;
    format_text(run->boot.first, sizeof run->boot.first, "%s", f.first);
    if (f.problems == 0)
        return stage_ok();
    return stage_outcome(Verdict::warning, "%s", f.first);
}
