// Which firmware entry the firmware tries, and putting the one that starts
// the installed loader first: active, and at the front of BootOrder with
// every other entry kept in its order.
#pragma once

#include <cstddef>

#include "loadmend.h"
#include "repair/efi/firmware.h"

// Where number stands in BootOrder (0 first); -1 when it is not there.
int boot_order_position(const FirmwareEntries &listed, const char *number);

// Whether the firmware tries entry when it boots: only an active entry that
// BootOrder names is ever started (BootNext aside).
bool firmware_tries(const FirmwareEntries &listed, const FirmwareEntry &entry);

// The entry that starts loader on the partition partuuid (as
// firmware_entry_starts matches them). Of several, the one the firmware
// tries first, else an active one, else the first listed. -1 for none.
int entry_starting(const FirmwareEntries &listed, const char *loader, const char *partuuid);

inline constexpr int MAX_ORDER_COMMANDS = 2;

// What it takes to make entry number active and first in BootOrder.
struct BootOrderPlan {
    bool listed;     // the listing has that entry
    bool activate;   // it is inactive
    bool to_front;   // it is not first in BootOrder (or there is none)
    bool order_kept; // it should move, but BootOrder cannot be read whole
    char commands[MAX_ORDER_COMMANDS][COMMAND_SIZE];
    int count;
};

// Pure: the efibootmgr commands, activation first. The new order is number
// followed by every other number of BootOrder in its order.
BootOrderPlan plan_boot_order(const FirmwareEntries &listed, const char *number);

// `efibootmgr -v 2>&1` into out (cleared first), each line logged when log
// is set. Returns its exit code; 127 or -1 when it could not be run.
int read_firmware_entries(FirmwareEntries *out, bool log);

enum class BootOrderResult {
    first_already, // nothing to change
    repaired,      // active and first now
    failed,        // still not, or BootOrder could not be written back whole
    no_entry,      // no entry starts the loader
    unreadable,    // no listing
    not_uefi,      // the live system has no firmware entries to change
};

// On a UEFI live system: reads the entries (quietly), finds the one that
// starts loader ("\EFI\manjaro\grubx64.efi") on esp_device (may be empty),
// runs the plan and lists them again (logged), with BootOrder before and
// after; nothing is logged when nothing changes.
// Logs nothing on a live system started in BIOS mode.
BootOrderResult put_loader_first(const char *loader, const char *esp_device);
