// The firmware's boot order: which entry it tries, and the efibootmgr
// commands that put ours first.
#include "repair/efi/boot_order.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "exec/exec.h"
#include "exec/pipe.h"
#include "log/post.h"
#include "repair/target/partition_info.h"

namespace {

// Makes the firmware entry that starts a given loader active and first in BootOrder.
// put_loader_first reads the listing, picks an entry with entry_starting, gets the commands from
// plan_boot_order, runs them and reads the listing again, so success is judged by what the
// firmware then reports. Entry numbers are hex text and are compared without regard to case. Both
// readings go into the same static listing, so whatever must outlive the second one is copied out
// first.
bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four hex digits: all a command may be given, as listed.
bool is_boot_number(const char *s)
{
    // The length is tested first, so the four index reads stay inside the string. A number that
    // passes has no character special to a shell, and the listed entry that matches it has the
    // same digits.
    return std::strlen(s) == 4 && is_hex(s[0]) && is_hex(s[1]) && is_hex(s[2]) && is_hex(s[3]);
}

const FirmwareEntry *entry_numbered(const FirmwareEntries &listed, const char *number)
{
    for (int i = 0; i < listed.count; ++i)
        if (strcasecmp(listed.entries[i].number, number) == 0)
            return &listed.entries[i];
    return nullptr;
}

const char *order_text(const FirmwareEntries &listed)
{
    // Keeps a missing BootOrder apart from one that exists but names nothing.
    if (!listed.has_boot_order)
        return "(none)";
    return listed.boot_order[0] ? listed.boot_order : "(empty)";
}

} // namespace

int boot_order_position(const FirmwareEntries &listed, const char *number)
{
    for (int i = 0; i < listed.order_count; ++i)
        if (strcasecmp(listed.order[i], number) == 0)
            return i;
    return -1;
}

bool firmware_tries(const FirmwareEntries &listed, const FirmwareEntry &entry)
{
    return entry.active && boot_order_position(listed, entry.number) >= 0;
}

int entry_starting(const FirmwareEntries &listed, const char *loader, const char *partuuid)
{
    int best = -1, best_rank = 0;
    for (int i = 0; i < listed.count; ++i) {
        const FirmwareEntry &e = listed.entries[i];
        if (!firmware_entry_starts(e, loader, partuuid))
            continue;
        // Tried entries by their place in the order, then active ones.
        int position = boot_order_position(listed, e.number);
        // Writing M for MAX_BOOT_ORDER, position 0 ranks 3M and position 5 ranks 3M - 5; positions
        // below M stay above 2M. An active entry outside the order ranks M, and an inactive one
        // ranks 1 even if the order names it.
        int rank = firmware_tries(listed, e) ? 3 * MAX_BOOT_ORDER - position
                   : e.active                ? MAX_BOOT_ORDER
                                             : 1;
        // Strictly greater, so the first listed wins a tie; starting from 0 lets even an inactive
        // entry be chosen when nothing better matches.
        if (rank > best_rank) {
            best = i;
            best_rank = rank;
        }
    }
    return best;
}

BootOrderPlan plan_boot_order(const FirmwareEntries &listed, const char *number)
{
    BootOrderPlan plan{};
    const FirmwareEntry *e = is_boot_number(number) ? entry_numbered(listed, number) : nullptr;
    if (!e)
        return plan;
    plan.listed = true;
    plan.activate = !e->active;
    // An entry missing from the order has position -1, so it counts as needing the move just like
    // one further back.
    plan.to_front = boot_order_position(listed, number) != 0;
    if (plan.activate)
        format_text(plan.commands[plan.count++], COMMAND_SIZE, "efibootmgr -b %s -a 2>&1",
                    e->number);
    if (plan.to_front && listed.order_unreadable) {
        // Written back, the part that could not be read would be lost.
        plan.order_kept = true;
    } else if (plan.to_front) {
        char *command = plan.commands[plan.count++];
        // With order 0003,0001,0002 and number 0001 this builds "efibootmgr -o 0001,0003,0002
        // 2>&1". The loop skips every occurrence of number, so a duplicate further back is dropped
        // too.
        std::size_t used = format_text(command, COMMAND_SIZE, "efibootmgr -o %s", e->number);
        for (int i = 0; i < listed.order_count; ++i)
            if (strcasecmp(listed.order[i], number) != 0)
                used += format_text(command + used, COMMAND_SIZE - used, ",%s", listed.order[i]);
        format_text(command + used, COMMAND_SIZE - used, " 2>&1");
    }
    return plan;
}

int read_firmware_entries(FirmwareEntries *out, bool log)
{
    *out = FirmwareEntries{};
    constexpr const char LIST[] = "efibootmgr -v 2>&1";
    if (log)
        post_log("$ %s", LIST);
    CommandPipe pipe(LIST);
    char line[4096];
    bool line_start = true;
    while (pipe.fp && std::fgets(line, sizeof line, pipe.fp)) {
        // Looked up before the newline is cut off below. A line longer than the buffer comes in
        // several pieces, and line_start lets only the first reach the parser.
        bool whole = std::strchr(line, '\n') != nullptr;
        // The rest of a longer line is logged, never read as an entry.
        if (line_start) {
            add_efibootmgr_line(line, out);
            // A BootOrder line that was cut has lost entries, so it is flagged here and
            // plan_boot_order then issues no -o command.
            if (!whole && std::strncmp(line, "BootOrder:", 10) == 0)
                out->order_unreadable = true;
        }
        line_start = whole;
        line[std::strcspn(line, "\n")] = '\0';
        if (log)
            post_log("  %s", line);
    }
    return pipe.fp ? pipe.close() : -1;
}

BootOrderResult put_loader_first(const char *loader, const char *esp_device)
{
    if (access("/sys/firmware/efi", F_OK) != 0)
        return BootOrderResult::not_uefi;
    static FirmwareEntries listed; // the worker is the only caller
    // The loader stage has just listed and logged them: read again quietly,
    // and say only what changes.
    int rc = read_firmware_entries(&listed, false);
    // A non-zero exit is tolerated as long as some entries were parsed; 127 and -1 mean the
    // command did not run.
    if (rc == 127 || rc == -1 || (rc != 0 && listed.count == 0))
        return BootOrderResult::unreadable;
    FsIdentity id{};
    if (esp_device[0])
        identify_file_system(esp_device, &id);
    int at = entry_starting(listed, loader, id.partuuid);
    if (at < 0)
        return BootOrderResult::no_entry;
    // Copies, because the second read_firmware_entries clears and refills listed, after which the
    // index at may point to another entry.
    char number[BOOT_NUMBER_SIZE], label[FIRMWARE_LABEL_SIZE];
    format_text(number, sizeof number, "%s", listed.entries[at].number);
    format_text(label, sizeof label, "%s", listed.entries[at].label);
    BootOrderPlan plan = plan_boot_order(listed, number);
    if (!plan.activate && !plan.to_front)
        return BootOrderResult::first_already;
    post_log("  BootOrder before: %s", order_text(listed));
    if (plan.activate)
        post_log("  Firmware boot entry Boot%s (%s) is inactive: activating it.", number, label);
    if (plan.order_kept)
        post_log("  [WARNING] BootOrder cannot be read whole, so it is left as it is: Boot%s (%s) "
                 "is not moved to its front.",
                 number, label);
    else if (plan.to_front)
        post_log("  Firmware boot entry Boot%s (%s) is not first in BootOrder: moving it to the "
                 "front.",
                 number, label);
    // Exit codes are not looked at here; the fresh listing below decides the result.
    for (int i = 0; i < plan.count; ++i)
        run_command(plan.commands[i]);

    read_firmware_entries(&listed, true);
    post_log("  BootOrder after: %s", order_text(listed));
    const FirmwareEntry *now = entry_numbered(listed, number);
    // Both conditions must hold, so an entry that was activated while an unreadable order was kept
    // still ends as failed, without a second warning.
    if (now && now->active && boot_order_position(listed, number) == 0)
        return BootOrderResult::repaired;
    if (!plan.order_kept)
        post_log("  [WARNING] Firmware boot entry Boot%s (%s) is still not active and first in "
                 "BootOrder: the firmware may start another loader.",
                 number, label);
    return BootOrderResult::failed;
}
