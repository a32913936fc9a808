/*
 * Gathers what the last pacman transaction left, reinstalls the damaged packages and then restores
 * the kernels. Each step fills a static report that the next one reads, so the order matters. The
 * counts and texts are copied into run->packages, which decides at the end whether an ok from the
 * kernels is lowered to a warning.
 */
#include "repair/packages_stage.h"

#include <cstring>
#include <string_view>

#include "loadmend.h"
#include "repair/kernels/kernel_script.h"
#include "repair/kernels/kernels.h"
#include "repair/packages/integrity.h"
#include "repair/packages/pacman_log.h"
#include "repair/packages/reinstall.h"

namespace {

// Far too large for the worker's stack; one repair runs at a time.
LastTransaction transaction;
DamageReport damage;
ReinstallResult reinstalled;

} // namespace

void record_packages(RepairRun *run, const DamageReport &before, const DamageReport &after)
{
    auto &p = run->packages;
    // Zeroing first leaves names an empty string when nothing was damaged.
    std::memset(&p, 0, sizeof p);
    p.checked = before.database_read;
    p.damaged = before.count + before.more;
    p.still = after.count + after.more;
    std::size_t n = 0;
    // Stops once the text fills the buffer; the separator goes before each name but the first, so
    // two packages give "linux, demo".
    for (int i = 0; i < before.count && n < sizeof p.names - 1; ++i)
        n += format_text(p.names + n, sizeof p.names - n, "%s%s", i ? ", " : "",
                         before.damaged[i].name);
    format_damage_verdict(after, p.still_text, sizeof p.still_text);
}

Outcome restore_packages_and_kernels(RepairRun *run, const StageContext &at)
{
    remove_stale_lock(MOUNT_ROOT);
    read_last_transaction(MOUNT_ROOT, &transaction);
    log_transaction(transaction);
    CheckScope every{&transaction, nullptr, 0, false};
    check_packages(MOUNT_ROOT, every, &damage);
    log_damage(damage);
    reinstall_damaged(MOUNT_ROOT, transaction, damage, &reinstalled);
    record_packages(run, damage, reinstalled.after);

    // Ready for a cached kernel that the keyring cannot check; the script
    // uses it for that file alone.
    write_temporary_config(MOUNT_ROOT);
    Outcome out = restore_kernels(run, at);
    remove_temporary_config(MOUNT_ROOT);
    // Only an ok is lowered: a warning or fatal from the kernels keeps its own summary.
    if (out.verdict == Verdict::ok && run->packages.still > 0)
        return stage_outcome(Verdict::warning, "%s", run->packages.still_text);
    return out;
}
