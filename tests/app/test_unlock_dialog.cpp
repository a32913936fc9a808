// The unlock dialog as the user meets it: its title, a passphrase entry
// that never shows what is typed, Enter unlocks, Cancel gives nothing, and
// the hand-off that lets the worker thread ask through it.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "app/state.h"
#include "app/unlock_dialog.h"
#include "tests/support/support.h"

namespace {

struct Seen {
    std::string title, text, ok_label, cancel_label;
    bool modal = false, visible_text = true, shown = false;
};

// Answers the first unlock dialog that shows: types into its entry and
// presses Enter, or presses Cancel when typed is null.
struct Answer {
    const char *typed;
    Seen seen;
};

GtkWidget *child_of_type(GtkWidget *box, GType type)
{
    GList *children = gtk_container_get_children(GTK_CONTAINER(box));
    GtkWidget *found = nullptr;
    for (GList *c = children; c && !found; c = c->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(c->data, type))
            found = GTK_WIDGET(c->data);
    g_list_free(children);
    return found;
}

gboolean answer(gpointer data)
{
    auto *a = static_cast<Answer *>(data);
    GList *tops = gtk_window_list_toplevels();
    for (GList *l = tops; l; l = l->next) {
        if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)) ||
            g_object_get_data(G_OBJECT(l->data), "answered"))
            continue;
        GtkDialog *dialog = GTK_DIALOG(l->data);
        g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
        Seen &s = a->seen;
        s.shown = true;
        s.title = gtk_window_get_title(GTK_WINDOW(dialog));
        s.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
        GtkWidget *box = gtk_dialog_get_content_area(dialog);
        GtkWidget *label = child_of_type(box, GTK_TYPE_LABEL);
        GtkWidget *entry = child_of_type(box, GTK_TYPE_ENTRY);
        s.text = label ? gtk_label_get_text(GTK_LABEL(label)) : "";
        s.visible_text = !entry || gtk_entry_get_visibility(GTK_ENTRY(entry));
        s.ok_label = gtk_button_get_label(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK)));
        s.cancel_label = gtk_button_get_label(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL)));
        if (a->typed && entry) {
            gtk_entry_set_text(GTK_ENTRY(entry), a->typed);
            gtk_widget_activate(entry); // Enter
        } else {
            gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
        }
        g_list_free(tops);
        return G_SOURCE_REMOVE;
    }
    g_list_free(tops);
    return G_SOURCE_CONTINUE;
}

class UnlockDialog : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_DISPLAY(); }
};

TEST_F(UnlockDialog, EnterUnlocksWithWhatWasTypedAndNothingShows)
{
    Answer a{"secret \xc3\xb6 'x' $y", {}};
    guint source = g_timeout_add(20, answer, &a);
    char out[128] = "stale";
    EXPECT_TRUE(run_unlock_dialog(nullptr, "/dev/nvme0n1p2", false, out, sizeof out));
    g_source_remove(source);
    EXPECT_STREQ(out, "secret \xc3\xb6 'x' $y");
    EXPECT_EQ(a.seen.title, "Unlock /dev/nvme0n1p2");
    EXPECT_TRUE(a.seen.modal);
    EXPECT_FALSE(a.seen.visible_text);
    EXPECT_EQ(a.seen.ok_label, "Unlock");
    EXPECT_EQ(a.seen.cancel_label, "Cancel");
}

TEST_F(UnlockDialog, CancelGivesNothing)
{
    Answer a{nullptr, {}};
    guint source = g_timeout_add(20, answer, &a);
    char out[128] = "stale";
    EXPECT_FALSE(run_unlock_dialog(nullptr, "/dev/sda2", false, out, sizeof out));
    g_source_remove(source);
    EXPECT_TRUE(a.seen.shown);
    EXPECT_STREQ(out, "");
}

// The worker asks from its own thread; the dialog runs on the UI thread,
// and a second try says the last one was not accepted.
TEST_F(UnlockDialog, TheWorkerAsksThroughTheUiThread)
{
    Answer a{"again", {}};
    guint source = g_timeout_add(20, answer, &a);
    char out[64] = "";
    std::atomic<bool> done{false};
    bool given = false;
    std::thread worker([&] {
        given = ask_passphrase_in_window("/dev/vdb2", 2, out, sizeof out);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    worker.join();
    g_source_remove(source);
    EXPECT_TRUE(given);
    EXPECT_STREQ(out, "again");
    EXPECT_EQ(a.seen.title, "Unlock /dev/vdb2");
    EXPECT_NE(a.seen.text.find("not accepted"), std::string::npos) << a.seen.text;
}

} // namespace
