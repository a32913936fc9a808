// The target's boot loader and initramfs generator, from its own files: a
// walk over the loaders' table and one over the generators'.
#include "repair/detect.h"

#include <cstdio>
#include <cstring>

#include "log/post.h"
#include "repair/efi/firmware.h"
#include "repair/initramfs/generator.h"
#include "repair/loaders/loader.h"
#include "repair/target/disk.h"

ToolChoice choose_tools(const ToolEvidence &found)
{
    ToolChoice c{};
    LoaderChoice l = choose_loader(found);
    GeneratorChoice g = choose_generator(found);
    c.tools = TargetTools{l.loader, g.generator};
    c.loader_fallback = l.fallback;
    c.generator_fallback = g.fallback;
    format_text(c.loader_why, sizeof c.loader_why, "%s", l.why);
    format_text(c.generator_why, sizeof c.generator_why, "%s", g.why);
    return c;
}

ToolEvidence probe_target_tools(const TargetLayout &layout)
{
    ToolEvidence f{};
    f.esp = layout.esp[0] != '\0';
    probe_loaders(layout, &f);
    probe_generators(layout, &f);
    if (live_system_is_uefi())
        first_firmware_program(f.firmware_first, sizeof f.firmware_first);
    return f;
}

void detect_target_tools(RepairRun *run)
{
    ToolChoice c = choose_tools(probe_target_tools(run->layout));
    run->tools = c.tools;
    if (c.loader_fallback)
        post_log("  Boot loader: %s, by default — %s.", loader_driver(c.tools.loader).name,
                 c.loader_why);
    else
        post_log("  Boot loader: %s (%s)", loader_driver(c.tools.loader).name, c.loader_why);
    if (c.generator_fallback)
        post_log("  Initramfs generator: %s, by default — %s.",
                 generator_driver(c.tools.generator).name, c.generator_why);
    else
        post_log("  Initramfs generator: %s (%s)", generator_driver(c.tools.generator).name,
                 c.generator_why);
}
