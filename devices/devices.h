// Block device scan into the table in app, and the three partition selectors.
#pragma once

#include <cstddef>

#include <gtk/gtk.h>

#include "devices/partitions.h"

void scan_block_devices();
bool extract_field(const char *line, const char *key, char *dest, std::size_t width);

bool is_linux_fs(const char *fstype);
void populate_selectors();
void on_refresh_clicked(GtkButton *button, gpointer user_data);
