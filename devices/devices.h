// Block device scan into the table in app, and the three partition selectors.
#pragma once

#include <cstddef>

#include <gtk/gtk.h>

#include "devices/partitions.h"

// Rewrites app.table from the lsblk listing. Runs on the UI thread, or on a
// thread of its own while nothing else uses the table.
void scan_block_devices();

// Copies the quoted value of key="..." from a listing line into dest, cut at
// width - 1 bytes and terminated. Returns false, leaving dest as it was, when
// the key is missing or its value has no closing quote.
bool extract_field(const char *line, const char *key, char *dest, std::size_t width);

// Fills record from one listing line; false when the line names no device.
bool parse_lsblk_line(const char *line, PartitionRecord *record);

bool is_linux_fs(const char *fstype);
void populate_selectors();
void on_refresh_clicked(GtkButton *button, gpointer user_data);
