// The block device scan and the three partition selectors. The caller owns
// the table and the widgets; nothing here reaches into the window.
#pragma once

#include <gtk/gtk.h>

#include "devices/partitions.h"

// Rewrites *table from the lsblk listing; an empty table when lsblk cannot
// be run. Needs no toolkit, so it may run on a thread of its own while
// nothing else uses the table.
void scan_block_devices(PartitionTable *table);

bool is_linux_fs(const char *fstype);

// UI thread. Refills the three selectors from table, each entry's id its
// device path, and makes each one's placeholder (which has no id) active.
void populate_selectors(const PartitionTable *table, GtkComboBoxText *root, GtkComboBoxText *boot,
                        GtkComboBoxText *efi);
