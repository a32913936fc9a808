// kernel-install: every installed kernel added again, which copies the
// kernel, makes its initrd with the target's plugins and writes its entry.
#include "repair/initramfs/generator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "exec/exec.h"
#include "repair/efi/esp.h"
#include "repair/target/evidence.h"
#include "repair/target/system.h"
#include "repair/target/target_path.h"

namespace {


// kernel-install finds the ESP with the same checks as bootctl, relaxed
// for the same reason.
Outcome rebuild_with_kernel_install()
{
    post_log("  Initramfs generator: kernel-install — every installed kernel added again.");
    InstalledKernel kernels[MAX_KERNELS];
    int count = list_installed_kernels(kernels, MAX_KERNELS);
    if (count == 0)
        post_log("  No installed kernel in /usr/lib/modules.");
    Counts counts{};
    for (int i = 0; i < count; ++i) {
        const InstalledKernel &k = kernels[i];
        post_log("  >>> Kernel %s", k.version);
        char kver[4 * MODULES_NAME_SIZE + 3];
        if (!k.vmlinuz || !shell_word(k.version, kver, sizeof kver)) {
            post_log("    SKIP: /usr/lib/modules/%s/vmlinuz is missing — not adding %s", k.version,
                     k.version);
            ++counts.skipped;
            continue;
        }
        counts.add(run_formatted("%s chroot %s kernel-install add %s /usr/lib/modules/%s/vmlinuz "
                                 "2>&1",
                                 RELAXED_CHECKS, MOUNT_ROOT, kver, kver));
    }
    post_log("  === kernel-install done: %d built, %d failed, %d skipped ===", counts.built,
             counts.failed, counts.skipped);
    if (counts.built > 0)
        return stage_ok();
    post_log("[WARNING] kernel-install had errors or added no kernel — check log above.");
    return stage_outcome(Verdict::warning, "kernel-install had errors or added no kernel.");
}

// layout=uki in install.conf, the target's own or else its distribution's:
// kernel-install then makes a unified kernel image and writes no entry.
bool makes_ukis()
{
    for (const char *conf : {"etc/kernel/install.conf", "usr/lib/kernel/install.conf"}) {
        std::string layout;
        if (!each_line(conf, [&](std::string_view line) {
                std::string_view value;
                if (setting_of(line, "layout", &value))
                    layout = value;
            }))
            continue;
        return layout == "uki";
    }
    return false;
}

void probe_kernel_install(const TargetLayout &layout, ToolEvidence *found)
{
    found->install_conf = target_has("etc/kernel/install.conf", PathKind::regular);
    found->uki_layout = makes_ukis();
    found->kernel_install = target_has("usr/bin/kernel-install", PathKind::regular);
    char machine_id[40] = {};
    bool have_id = read_machine_id(machine_id, sizeof machine_id);
    if (!have_id)
        return;
    auto id_entry = [&](std::string_view n) {
        return n.starts_with(machine_id) && n.ends_with(".conf");
    };
    // Entries sit on the ESP, or on /boot as an extended boot partition.
    const char *places[] = {layout.esp[0] ? layout.esp : nullptr, "boot"};
    for (const char *place : places) {
        if (!place)
            continue;
        char path[TARGET_PATH_SIZE];
        format_text(path, sizeof path, "%s/loader/entries", place);
        found->machine_id_dirs = found->machine_id_dirs || dir_holds(path, id_entry);
        format_text(path, sizeof path, "%s/%s", place, machine_id);
        found->machine_id_dirs = found->machine_id_dirs || target_has(path, PathKind::directory);
    }
}

Claim judge_kernel_install(const ToolEvidence &f)
{
    Said said{};
    said.add(f.install_conf, "/etc/kernel/install.conf");
    said.add(f.machine_id_dirs, "entries named by the machine-id");
    Claim c{};
    if (!f.install_conf && !f.machine_id_dirs)
        return c;
    c.standing = Standing::configured;
    if (!f.kernel_install) {
        format_text(c.why, sizeof c.why,
                    "kernel-install is set up (%s), but the target has no /usr/bin/kernel-install",
                    said.text);
        return c;
    }
    said.add(true, "/usr/bin/kernel-install");
    c.usable = true;
    format_text(c.why, sizeof c.why, "%s", said.text);
    return c;
}

Outcome rebuild_kernel_install(RepairRun *)
{
    return rebuild_with_kernel_install();
}

} // namespace

const GeneratorDriver KERNEL_INSTALL_DRIVER = {
    .id = Generator::kernel_install,
    .name = "kernel-install",
    .heading = "Rebuilding initramfs and boot entries with kernel-install (per installed "
               "kernel)...",
    .probe = probe_kernel_install,
    .judge = judge_kernel_install,
    .rebuild = rebuild_kernel_install,
};
