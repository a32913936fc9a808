/*
 * Builds the main window and runs the program from toolkit start to the end of the main loop.
 * Startup scans the block devices on a second thread while the widgets are created, joins it, and
 * only then fills the partition selectors from the table. Widgets that other code needs later are
 * stored in the shared app record; the rest belong to their containers alone. Button clicks go to
 * handlers, of which the refresh handler here repeats the scan and the filling on the UI thread.
 */
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "app/app.h"
#include "app/log.h"
#include "devices/devices.h"
#include "loadmend.h"

namespace {

// The first rules are the intended look. On the stock theme they fall short:
// its background images cover the buttons' colours, the global label colour
// beats the buttons' own, the log is drawn by the view's inner "text" node,
// the progress text sits on the dark window, and dialogs (node
// "messagedialog", not "window") stay light under pale labels. The rules
// after the marker make the intended look show.
const char STYLE_SHEET[] =
    "window { background-color: #1e1e2e; }\n"
    "label { color: #cdd6f4; font-size: 13px; }\n"
    ".title-label { font-size: 22px; font-weight: bold; color: #89b4fa; }\n"
    ".section-label { font-size: 11px; color: #a6adc8; margin-top: 6px; }\n"
    "combobox { background-color: #313244; color: #cdd6f4; border-radius: 6px; }\n"
    "button.fix { background-color: #89b4fa; color: #1e1e2e; font-weight: bold;"
    " border-radius: 8px; padding: 10px 24px; font-size: 14px; }\n"
    "button.fix:hover { background-color: #b4befe; }\n"
    "button.fix:disabled { background-color: #45475a; color: #6c7086; }\n"
    "button.refresh { background-color: #313244; color: #a6adc8; border-radius: 6px;"
    " padding: 6px 14px; }\n"
    "button.check { background-color: #313244; color: #cdd6f4; border-radius: 8px;"
    " padding: 10px 18px; font-size: 14px; }\n"
    "textview { background-color: #181825; color: #a6e3a1; font-family: monospace;"
    " font-size: 12px; }\n"
    "progressbar trough { background-color: #313244; border-radius: 4px; min-height: 18px; }\n"
    "progressbar progress { background-color: #89b4fa; border-radius: 4px; }\n"
    // stock theme
    "button.fix, button.refresh, button.check, combobox button, messagedialog button"
    " { background-image: none; box-shadow: none; text-shadow: none; }\n"
    "button.fix label { color: #1e1e2e; }\n"
    "button.fix:disabled label { color: #6c7086; }\n"
    "button.refresh label { color: #a6adc8; }\n"
    "button.check label { color: #cdd6f4; }\n"
    "button.check:disabled label { color: #6c7086; }\n"
    "combobox button { background-color: #313244; color: #cdd6f4; }\n"
    "textview text { background-color: #181825; color: #a6e3a1; }\n"
    "progressbar text { color: #cdd6f4; }\n"
    "messagedialog { background-color: #1e1e2e; }\n"
    "messagedialog button { background-color: #313244; }\n"
    // The theme's dark spinner would vanish on the dark window. A stopped
    // spinner is fully transparent there; without an icon it costs no SVG
    // renderer before the first frame. The icon loads when it turns.
    "spinner { color: #cdd6f4; }\n"
    "spinner:not(:checked) { -gtk-icon-source: none; }\n";

// GTK centres a label's text by default; xalign 0 moves it to the left edge.
GtkWidget *new_left_label(const char *text)
{
    GtkWidget *label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

// The class name has to match a selector in STYLE_SHEET: "fix" on a button, for instance, picks up
// the "button.fix" rules.
void add_class(GtkWidget *widget, const char *css_class)
{
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), css_class);
}

// Installs the rules for the whole screen rather than for one window, so the program's dialogs get
// them too. User priority ranks above the theme, which the overrides of the stock look depend on.
void load_style_sheet()
{
    GtkCssProvider *provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, STYLE_SHEET, -1, nullptr);
    gtk_style_context_add_provider_for_screen(
        gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_USER);
    // The screen holds its own reference to the provider, so the one from its creation is dropped
    // here.
    g_object_unref(provider);
}

GtkWidget *build_grid()
{
    GtkWidget *grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);

    const char *captions[] = {"Root Partition  ( / )", "Boot Partition  ( /boot )",
                              "EFI Partition   ( /boot/efi )"};
    // Addresses of the app fields, in the same order as captions, so the loop can store each new
    // combo box in its field. Row 1, for example, pairs "Boot Partition" with app.boot_combo.
    // Another partition needs an entry in both arrays, a higher loop bound and a lower place for
    // the refresh button.
    GtkWidget **selectors[] = {&app.root_combo, &app.boot_combo, &app.efi_combo};
    for (int row = 0; row < 3; ++row) {
        gtk_grid_attach(GTK_GRID(grid), new_left_label(captions[row]), 0, row, 1, 1);
        *selectors[row] = gtk_combo_box_text_new();
        // Spare width goes to the selectors' column; the captions keep their natural width.
        gtk_widget_set_hexpand(*selectors[row], TRUE);
        gtk_grid_attach(GTK_GRID(grid), *selectors[row], 1, row, 1, 1);
    }
    GtkWidget *refresh = gtk_button_new_with_label("⟳  Refresh Drives");
    add_class(refresh, "refresh");
    g_signal_connect(refresh, "clicked", G_CALLBACK(on_refresh_clicked), nullptr);
    // Row 3 is the first one free below the selectors in rows 0 to 2; column 1 lines the button up
    // with them.
    gtk_grid_attach(GTK_GRID(grid), refresh, 1, 3, 1, 1);
    return grid;
}

// Modal "must run as root" dialog; returns once it is answered or closed.
void run_privilege_dialog()
{
    // There is no parent to give: this runs before the main window is built.
    GtkWidget *dialog = gtk_message_dialog_new(
        nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
        "Loadmend must run as root.\n\nLaunch from the application menu, or from a terminal:\n"
        "  sudo loadmend\n  pkexec loadmend");
    gtk_window_set_title(GTK_WINDOW(dialog), "Loadmend — Permission Denied");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

// Needs a finished scan and existing combo boxes. The entries are put in first; the search for
// installed systems then gets the same table and selectors to work on.
void fill_selectors()
{
    populate_selectors(&app.table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
    find_systems_later(&app.table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
}

} // namespace

// The scan runs to its end on the UI thread before the selectors are refilled, so they show the
// new table and the log line comes last.
void on_refresh_clicked(GtkButton *, gpointer)
{
    scan_block_devices(&app.table);
    fill_selectors();
    append_log("Partition list refreshed.");
}

// Called once, after GTK is initialised and app has been cleared. It must not touch app.table,
// which the scan thread may be writing meanwhile.
void build_main_window()
{
    app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(app.window), "Loadmend — System Boot Repair");
    gtk_window_set_default_size(GTK_WINDOW(app.window), 800, 620);
    gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
    // Destroying the window ends gtk_main, which lets app_main return.
    g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Comes before "destroy" when the user closes the window; the handler's return value decides
    // whether the closing goes on (FALSE) or is stopped (TRUE).
    g_signal_connect(app.window, "delete-event", G_CALLBACK(on_main_window_delete), nullptr);

    load_style_sheet();

    GtkWidget *vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(vbox), 18);
    gtk_container_add(GTK_CONTAINER(app.window), vbox);

    GtkWidget *title = gtk_label_new("Loadmend");
    add_class(title, "title-label");
    gtk_box_pack_start(GTK_BOX(vbox), title, FALSE, FALSE, 0);

    GtkWidget *subtitle = gtk_label_new("Live environment boot repair tool");
    add_class(subtitle, "section-label");
    gtk_box_pack_start(GTK_BOX(vbox), subtitle, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(vbox), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                       4);
    gtk_box_pack_start(GTK_BOX(vbox), build_grid(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE,
                       4);

    app.progress = gtk_progress_bar_new();
    // Without this the bar would not draw its text, neither "Ready" nor a later verdict.
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(app.progress), TRUE);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(app.progress), "Ready");
    gtk_box_pack_start(GTK_BOX(vbox), app.progress, FALSE, FALSE, 0);

    GtkWidget *actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    app.fix_button = gtk_button_new_with_label("  Fix Boot  ");
    add_class(app.fix_button, "fix");
    g_signal_connect(app.fix_button, "clicked", G_CALLBACK(on_fix_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(actions), app.fix_button, FALSE, FALSE, 0);
    app.check_button = gtk_button_new_with_label("Check");
    add_class(app.check_button, "check");
    g_signal_connect(app.check_button, "clicked", G_CALLBACK(on_check_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(actions), app.check_button, FALSE, FALSE, 0);
    GtkWidget *save = gtk_button_new_with_label("Save Log…");
    // Shares the refresh button's class, and with it the same subdued look.
    add_class(save, "refresh");
    g_signal_connect(save, "clicked", G_CALLBACK(on_save_log_clicked), nullptr);
    gtk_box_pack_start(GTK_BOX(actions), save, FALSE, FALSE, 0);
    app.spinner = gtk_spinner_new();
    gtk_box_pack_start(GTK_BOX(actions), app.spinner, FALSE, FALSE, 0);
    GtkWidget *note = new_left_label("Requires root — run as root or via sudo");
    add_class(note, "section-label");
    // Packed from the end, so the note sits at the right edge while the buttons and the spinner
    // gather at the left.
    gtk_box_pack_end(GTK_BOX(actions), note, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), actions, FALSE, FALSE, 0);

    gtk_box_pack_start(GTK_BOX(vbox), new_left_label("Output Log:"), FALSE, FALSE, 0);

    GtkWidget *scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_AUTOMATIC,
                                   GTK_POLICY_AUTOMATIC);
    // Together with the expanding pack below, this gives the log the window's spare height; the
    // other rows are packed without expanding.
    gtk_widget_set_vexpand(scroll, TRUE);
    app.log_view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(app.log_view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(app.log_view), FALSE);
    // Breaks between words where possible and inside a word too long for a line, so long paths do
    // not widen the view.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(app.log_view), GTK_WRAP_WORD_CHAR);
    // Borrowed: the view owns its buffer, so the pointer is good only as long as the view lives.
    app.log_buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(app.log_view));
    // Comes after log_view and log_buffer are set, because queued postings may be taken from here
    // on.
    start_log_view();
    gtk_container_add(GTK_CONTAINER(scroll), app.log_view);
    gtk_box_pack_start(GTK_BOX(vbox), scroll, TRUE, TRUE, 0);

    gtk_widget_show_all(app.window);
    // The spinner keeps its place in the row but stays unchecked, the state in which the style
    // sheet gives it no icon.
    gtk_spinner_stop(GTK_SPINNER(app.spinner));
}

// Returns 1 without a display or without root, and 0 once the main window has closed. GTK is
// initialised before the root check because the refusal is itself a dialog.
int app_main(int argc, char **argv)
{
    // A root program often cannot reach the user's display; say so instead
    // of the toolkit's abort.
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("loadmend: cannot open a display (is DISPLAY set and may root use it?)\n",
                   stderr);
        return 1;
    }
    // Clears the record bytewise, which is valid only while AppState and PartitionTable stay plain
    // data; a member with a constructor, such as std::string, would be corrupted. It has to
    // precede the scan thread, which fills app.table.
    std::memset(&app, 0, sizeof app);
    if (geteuid() != 0) {
        run_privilege_dialog();
        return 1;
    }
    // lsblk runs while the window is built; nothing reads the table before
    // the join.
    std::thread scan;
    try {
        // On failure the constructor throws before the assignment, so scan stays unjoinable, and
        // that is what the test after the build looks at.
        scan = std::thread(scan_block_devices, &app.table);
    } catch (const std::system_error &) {
        // Without a thread the scan runs after the build instead.
    }
    build_main_window();
    // The join also makes the thread's writes to the table visible here. Either branch leaves a
    // complete table for fill_selectors.
    if (scan.joinable())
        scan.join();
    else
        scan_block_devices(&app.table);
    fill_selectors();
    // Needs the log view, so it cannot move ahead of build_main_window.
    append_log("Loadmend ready. Select your partitions and press \"Fix Boot\".");
    gtk_main();
    return 0;
}
