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

// Turns facts read from the target into a choice of tools and a log of the reasons.
// detect_target_tools has probe_target_tools gather the facts into one ToolEvidence and passes it
// to choose_tools, which picks the loader and the generator separately and then asks boots_ukis.
// That call has to come last, because the facts that count for unified images depend on both
// picks. Log lines and changes to the run come from detect_target_tools alone.
bool boots_ukis(const ToolEvidence &found, const TargetTools &tools, char *why, std::size_t size)
{
    Said said{};
    bool made = false;
    switch (tools.generator) {
    case Generator::mkinitcpio:
        made = found.uki_presets;
        said.add(made, "a mkinitcpio preset sets *_uki=");
        break;
    case Generator::kernel_install:
        made = found.uki_layout;
        said.add(made, "layout=uki in kernel-install's install.conf");
        break;
    case Generator::dracut:
        made = found.dracut_uefi;
        said.add(made, "uefi=yes in dracut's configuration");
        break;
    }
    // Images already there and no entries beside them: what systemd-boot
    // boots, whatever made them.
    const bool only_images =
        tools.loader == Loader::systemd_boot && found.ukis && !found.loader_entries;
    // Image files alone are no reason: with GRUB, mkinitcpio and no *_uki= preset, files in
    // EFI/Linux leave made and only_images false, so the answer is false and no reason is added.
    said.add(found.ukis && (made || only_images), "EFI/Linux/*.efi on the ESP or /boot");
    format_text(why, size, "%s", said.text);
    return made || only_images;
}

ToolChoice choose_tools(const ToolEvidence &found)
{
    ToolChoice c{};
    LoaderChoice l = choose_loader(found);
    GeneratorChoice g = choose_generator(found);
    // Set before boots_ukis runs, which switches on the generator and compares the loader.
    c.tools = TargetTools{l.loader, g.generator};
    c.tools.uki = boots_ukis(found, c.tools, c.uki_why, sizeof c.uki_why);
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
    // Without UEFI there are no firmware entries to ask for, so firmware_first stays the empty
    // string f{} gave it.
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
    if (c.tools.uki)
        post_log("  Unified kernel images: the system boots them (%s).", c.uki_why);
}
