// The block device scan and the three partition selectors. The caller owns
// the table and the widgets; nothing here reaches into the window.
#pragma once

#include <cstddef>

#include <gtk/gtk.h>

#include "devices/lsblk.h"
#include "devices/partitions.h"

// Rewrites *table from the lsblk listing; an empty table when lsblk cannot
// be run. Needs no toolkit, so it may run on a thread of its own while
// nothing else uses the table.
void scan_block_devices(PartitionTable *table);

// UI thread. Refills the three selectors from table, each entry's id its
// device path, and makes each one's placeholder (which has no id) active.
void populate_selectors(const PartitionTable *table, GtkComboBoxText *root, GtkComboBoxText *boot,
                        GtkComboBoxText *efi);

// UI thread. Finds the installed systems of table off the UI thread, once
// the root selector's window has been drawn, and then shows them as
// show_installed_systems does, unless the selectors were filled anew
// meanwhile. table is copied.
void find_systems_later(const PartitionTable *table, GtkComboBoxText *root, GtkComboBoxText *boot,
                        GtkComboBoxText *efi);

// UI thread. Searches started and not yet shown or dropped: while one
// runs, it may hold a partition open read-only for a moment.
int searches_pending();

struct SystemScan;

// UI thread. Tells in the root selector's rows what each partition holds
// (" — Arch Linux (@)", " — encrypted (LUKS2, UUID=…)"), and, when the user has chosen nothing yet and exactly
// one installed system was found, chooses its root, /boot and ESP.
void show_installed_systems(const PartitionTable *table, const SystemScan *scan,
                            GtkComboBoxText *root, GtkComboBoxText *boot, GtkComboBoxText *efi);

// --- shared by the selectors' files ---------------------------------------------

inline constexpr std::size_t SELECTOR_ENTRY_SIZE = 256;
// The root selector's count of fills, as object data.
inline constexpr char SELECTOR_FILLS_KEY[] = "loadmend-fills";

// A record's entry: "name  [size]  fstype", then two blanks and the label in
// double quotes when it has one; cut to fit.
void format_partition_entry(const PartitionRecord &r, char *out, std::size_t size);
