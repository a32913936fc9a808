// Process start, the main window and the repair launch.
#pragma once

#include <pthread.h>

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

// The main window's "delete-event": refuses, with a dialog, while a repair runs.
gboolean on_main_window_delete(GtkWidget *window, GdkEvent *event, gpointer user_data);

// How Fix Boot starts the worker thread; tests put a failing one in its place.
using ThreadStart = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
void set_thread_start(ThreadStart start); // nullptr restores pthread_create
