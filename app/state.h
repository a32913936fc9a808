// The UI thread's record of the window's widgets and the device table.
#pragma once

#include <gtk/gtk.h>

#include "devices/partitions.h"

struct AppState {
    GtkWidget *window;
    GtkWidget *root_combo;
    GtkWidget *boot_combo;
    GtkWidget *efi_combo;
    GtkWidget *fix_button;
    GtkWidget *progress;
    GtkWidget *log_view;
    GtkTextBuffer *log_buffer;
    GtkWidget *spinner;
    PartitionTable table;
    GtkWidget *check_button;
};

// Owned by the UI thread: no other thread reads or writes it.
extern AppState app;
