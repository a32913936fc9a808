// The unlock dialog and its hand-off between the worker and the UI thread.
#include "app/unlock_dialog.h"

#include <cstring>

#include "app/state.h"
#include "loadmend.h"

namespace {

constexpr std::size_t TEXT_SIZE = 512;

// One question from the worker, answered on the UI thread.
struct Question {
    // Borrowed from the waiting worker, as out is: both stay valid because
    // ask_passphrase_in_window does not return before done is set.
    const char *device;
    bool again;
    char *out;
    std::size_t size;
    bool given;
    // Guarded by lock. The worker waits for this flag, not for the signal alone, so a spurious
    // wake-up is not taken for an answer.
    bool done;
    GMutex lock;
    GCond answered;
};

// Idle callback, run once by the main loop. The dialog runs without the lock; only its result is
// published under it. Nothing may touch q after the unlock: it lives on the worker's stack, and
// the worker is then free to return.
gboolean ask_on_ui(gpointer data)
{
    auto *q = static_cast<Question *>(data);
    bool given = run_unlock_dialog(app.window ? GTK_WINDOW(app.window) : nullptr, q->device,
                                   q->again, q->out, q->size);
    g_mutex_lock(&q->lock);
    q->given = given;
    q->done = true;
    g_cond_signal(&q->answered);
    g_mutex_unlock(&q->lock);
    return G_SOURCE_REMOVE;
}

} // namespace

bool run_unlock_dialog(GtkWindow *parent, const char *device, bool again, char *out,
                       std::size_t size)
{
    // With no room even for the terminating zero, out is left untouched and no dialog appears.
    if (size == 0)
        return false;
    out[0] = '\0';
    char title[TEXT_SIZE], text[TEXT_SIZE];
    format_text(title, sizeof title, "Unlock %s", device);
    if (again)
        format_text(text, sizeof text,
                    "The passphrase was not accepted. Enter the passphrase of "
                    "%s again:",
                    device);
    else
        format_text(text, sizeof text, "%s is encrypted. Enter its passphrase:", device);
    GtkWidget *dialog = gtk_dialog_new_with_buttons(
        title, parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), "Cancel",
        GTK_RESPONSE_CANCEL, "Unlock", GTK_RESPONSE_OK, nullptr);
    // Works together with activates-default on the entry: Enter there triggers this response and
    // so counts as Unlock.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget *box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget *label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    GtkWidget *entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_widget_set_name(entry, "passphrase");
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_focus(entry);

    // Blocks in a nested main loop until there is a response. Closing the dialog gives a response
    // other than OK, so it counts as Cancel.
    bool given = gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK;
    if (given)
        format_text(out, size, "%s", gtk_entry_get_text(GTK_ENTRY(entry)));
    // The entry's buffer wipes what it held as the text goes.
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_widget_destroy(dialog);
    return given;
}

bool ask_passphrase_in_window(const char *device, int attempt, char *out, std::size_t size)
{
    // The UI thread must not queue the question and wait: the callback needs the loop that the
    // wait would block.
    if (g_main_context_is_owner(g_main_context_default()))
        return run_unlock_dialog(app.window ? GTK_WINDOW(app.window) : nullptr, device, attempt > 1,
                                 out, size);
    // Attempt 1 asks plainly; attempt 2 makes again true and selects the retry wording.
    Question q{device, attempt > 1, out, size, false, false, {}, {}};
    g_mutex_init(&q.lock);
    g_cond_init(&q.answered);
    gdk_threads_add_idle(ask_on_ui, &q);
    g_mutex_lock(&q.lock);
    // Testing done under the lock before waiting catches an answer that came before the wait
    // began.
    while (!q.done)
        g_cond_wait(&q.answered, &q.lock);
    g_mutex_unlock(&q.lock);
    g_cond_clear(&q.answered);
    g_mutex_clear(&q.lock);
    return q.given;
}
