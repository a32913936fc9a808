// Process start, the main window and the repair launch.
#pragma once

#include <pthread.h>

#include <gtk/gtk.h>

#include "app/state.h"

int app_main(int argc, char **argv);

// Builds the main window into app, styles the process and shows it all.
void build_main_window();

// Refresh Drives: scans into app.table, refills the selectors, says so.
void on_refresh_clicked(GtkButton *button, gpointer user_data);

// Fix Boot. selected_device copies the active entry's device path (its id)
// into out, of DEVICE_PATH_SIZE bytes; false for a placeholder or nothing.
bool selected_device(GtkWidget *selector, char *out);
void on_fix_clicked(GtkButton *button, gpointer user_data);

// Check: the same choice looked at read only, without a confirmation.
void on_check_clicked(GtkButton *button, gpointer user_data);

// Save Log…: asks where, then writes the log as it is shown right then, as
// a file of the user who started the program (app/save_log.h).
void on_save_log_clicked(GtkButton *button, gpointer user_data);

// The main window's "delete-event": refuses, with a dialog, while a repair
// or a check runs.
gboolean on_main_window_delete(GtkWidget *window, GdkEvent *event, gpointer user_data);

// How Fix Boot starts the worker thread; tests put a failing one in its place.
using ThreadStart = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
void set_thread_start(ThreadStart start); // nullptr restores pthread_create
