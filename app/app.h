// Process start, the main window and the repair launch.
#pragma once

#include <gtk/gtk.h>

int app_main(int argc, char **argv);

// Modal "must run as root" dialog; returns once it is answered or closed.
void run_privilege_dialog();

// Builds the main window into app, styles the process and shows it all.
void build_main_window();

GtkWidget *new_left_label(const char *text);

extern const char STYLE_SHEET[];

// Fix Boot.
bool selected_device(GtkWidget *selector, char *out);
void on_fix_clicked(GtkButton *button, gpointer user_data);
