// Fix Boot and Check: from the three selections to a running worker, and
// the close request that must wait for that worker.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/log_view.h"
#include "app/unlock_dialog.h"
#include "loadmend.h"
#include "repair/check.h"
#include "repair/repair.h"

namespace {

constexpr std::size_t CONFIRM_SIZE = 512;

ThreadStart thread_start = pthread_create;

// Modal, parented to the main window, no title of its own. The text is an
// argument, never the format: it may hold device paths.
GtkResponseType run_message(GtkMessageType type, GtkButtonsType buttons, const char *text)
{
    GtkWidget *dialog =
        gtk_message_dialog_new(GTK_WINDOW(app.window), GTK_DIALOG_MODAL, type, buttons, "%s", text);
    gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return static_cast<GtkResponseType>(answer);
}

// Set when the worker is started, cleared when its idle posting arrives: the
// close request may only go ahead once the worker has unmounted everything.
bool repair_running = false;
bool check_running = false;

// Neither may start beside the other.
void set_check_sensitive(bool sensitive)
{
    if (app.check_button)
        gtk_widget_set_sensitive(app.check_button, sensitive ? TRUE : FALSE);
}

void on_worker_idle()
{
    repair_running = false;
    set_check_sensitive(true);
}

void on_check_idle()
{
    check_running = false;
    set_check_sensitive(true);
    set_verdict_texts(nullptr, nullptr);
}

// The chosen partitions into rq; false, having said why, when they cannot
// be used.
bool read_request(RepairRequest *rq)
{
    if (!selected_device(app.root_combo, rq->root)) {
        run_message(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "Please select a root partition.");
        return false;
    }
    rq->has_boot = selected_device(app.boot_combo, rq->boot) ? 1 : 0;
    rq->has_efi = selected_device(app.efi_combo, rq->efi) ? 1 : 0;
    // An encrypted root or /boot: the worker asks for it before it mounts.
    rq->ask_passphrase = ask_passphrase_in_window;

    // Mounted on its own /boot, the root would take the kernels and GRUB's
    // files into its top directory, where nothing boots from them.
    if (rq->has_boot && std::strcmp(rq->root, rq->boot) == 0) {
        run_message(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                    "The same partition is chosen as root and as /boot.\n\n"
                    "Choose the separate /boot partition, or none when /boot is on the "
                    "root partition.");
        return false;
    }
    return true;
}

} // namespace

void set_thread_start(ThreadStart start)
{
    thread_start = start ? start : pthread_create;
}

bool selected_device(GtkWidget *selector, char *out)
{
    const gchar *id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(selector));
    if (!id || id[0] != '/')
        return false;
    format_text(out, DEVICE_PATH_SIZE, "%s", id);
    return true;
}

void on_fix_clicked(GtkButton *, gpointer)
{
    if (check_running)
        return; // its button is insensitive; a repair never starts beside a check
    auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
    if (!rq)
        return;

    if (!read_request(rq)) {
        std::free(rq);
        return;
    }

    char confirm[CONFIRM_SIZE];
    format_text(confirm, sizeof confirm,
                "Repair boot for:\n\n  Root : %s\n  Boot : %s\n  EFI  : %s\n\n"
                "This will mount partitions, rebuild initramfs,\nand reinstall GRUB. Proceed?",
                rq->root, rq->has_boot ? rq->boot : "(on root)", rq->has_efi ? rq->efi : "none");
    if (run_message(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, confirm) != GTK_RESPONSE_YES) {
        std::free(rq);
        return;
    }

    gtk_text_buffer_set_text(app.log_buffer, "", -1);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), 0.0);
    // The last repair's verdict is not this one's.
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(app.progress), FALSE);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(app.progress), nullptr);
    gtk_widget_set_sensitive(app.fix_button, FALSE);
    set_check_sensitive(false);
    gtk_spinner_start(GTK_SPINNER(app.spinner));

    pthread_t thread;
    if (thread_start(&thread, nullptr, repair_worker, rq) != 0) {
        gtk_widget_set_sensitive(app.fix_button, TRUE);
        set_check_sensitive(true);
        gtk_spinner_stop(GTK_SPINNER(app.spinner));
        std::free(rq);
        run_message(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                    "The repair could not be started: the system refused a new thread.\n\n"
                    "Nothing was mounted or changed.");
        return;
    }
    // From here the request is the worker's.
    pthread_detach(thread);
    repair_running = true;
    set_idle_listener(on_worker_idle);
}

void on_check_clicked(GtkButton *, gpointer)
{
    if (repair_running || check_running)
        return;
    auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
    if (!rq)
        return;
    // It writes nothing, so it asks nothing.
    if (!read_request(rq)) {
        std::free(rq);
        return;
    }

    gtk_text_buffer_set_text(app.log_buffer, "", -1);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), 0.0);
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(app.progress), "Checking (read only)…");
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(app.progress), TRUE);
    set_verdict_texts("Should boot as it is", "Needs repair");
    gtk_widget_set_sensitive(app.fix_button, FALSE);
    set_check_sensitive(false);
    gtk_spinner_start(GTK_SPINNER(app.spinner));

    pthread_t thread;
    if (thread_start(&thread, nullptr, check_worker, rq) != 0) {
        gtk_widget_set_sensitive(app.fix_button, TRUE);
        set_check_sensitive(true);
        gtk_spinner_stop(GTK_SPINNER(app.spinner));
        set_verdict_texts(nullptr, nullptr);
        gtk_progress_bar_set_text(GTK_PROGRESS_BAR(app.progress), "Ready");
        std::free(rq);
        run_message(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                    "The check could not be started: the system refused a new thread.\n\n"
                    "Nothing was mounted.");
        return;
    }
    pthread_detach(thread);
    check_running = true;
    set_idle_listener(on_check_idle);
}

gboolean on_main_window_delete(GtkWidget *, GdkEvent *, gpointer)
{
    if (check_running) {
        // Its mounts go with its thread; a command cut off midway would
        // leave them to the kernel.
        run_message(GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                    "A check is running and must finish first.\n\n"
                    "The window can be closed once the log shows \"Check complete\".");
        return TRUE;
    }
    if (!repair_running)
        return FALSE;
    // Ending now would kill grub-install or mkinitcpio halfway through a boot
    // sector or image, and leave the target mounted.
    run_message(GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                "A repair is running and must finish first.\n\n"
                "The window can be closed once the log shows \"Repair complete\".");
    return TRUE;
}
