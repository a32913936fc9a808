// The table of initramfs generators, the walk that picks the target's, and
// the rebuild stage that runs it.
#include "repair/initramfs/generator.h"

#include "loadmend.h"

namespace {

constexpr const GeneratorDriver *GENERATORS[] = {&MKINITCPIO_DRIVER, &DRACUT_DRIVER,
                                                 &KERNEL_INSTALL_DRIVER};
constexpr int GENERATOR_COUNT = static_cast<int>(sizeof GENERATORS / sizeof GENERATORS[0]);

} // namespace

int generator_drivers(const GeneratorDriver *const **table)
{
    *table = GENERATORS;
    return GENERATOR_COUNT;
}

const GeneratorDriver &generator_driver(Generator id)
{
    for (const GeneratorDriver *d : GENERATORS)
        if (d->id == id)
            return *d;
    return *GENERATORS[0];
}

void probe_generators(const TargetLayout &layout, ToolEvidence *found)
{
    for (const GeneratorDriver *d : GENERATORS)
        d->probe(layout, found);
}

GeneratorChoice choose_generator(const ToolEvidence &found)
{
    GeneratorChoice c{};
    c.generator = GENERATORS[0]->id;
    Claim claims[GENERATOR_COUNT];
    for (int i = 0; i < GENERATOR_COUNT; ++i)
        claims[i] = GENERATORS[i]->judge(found);
    Walked w = walk_claims(claims, GENERATOR_COUNT);
    // Set up but without its program: the images cannot be made its way,
    // and another generator's would not be the ones the system boots.
    if (w.blocker >= 0) {
        c.fallback = true;
        format_text(c.why, sizeof c.why, "%s", claims[w.blocker].why);
        return c;
    }
    if (w.best == Standing::none) {
        c.fallback = true;
        format_text(c.why, sizeof c.why, "no initramfs generator found in the target's files");
        return c;
    }
    if (w.top_count == 1) {
        c.generator = GENERATORS[w.tops[0]]->id;
        format_text(c.why, sizeof c.why, "%s", claims[w.tops[0]].why);
        return c;
    }
    c.fallback = true;
    format_text(c.why, sizeof c.why, "both are set up: %s (%s) and %s (%s)",
                GENERATORS[w.tops[0]]->name, claims[w.tops[0]].why, GENERATORS[w.tops[1]]->name,
                claims[w.tops[1]].why);
    return c;
}

Outcome rebuild_initramfs(RepairRun *run, const StageContext &)
{
    return generator_driver(run->tools.generator).rebuild(run);
}

Outcome rebuild_initramfs_headed(RepairRun *run, const StageContext &at)
{
    stage_heading(at, "%s", generator_driver(run->tools.generator).heading);
    return rebuild_initramfs(run, at);
}
