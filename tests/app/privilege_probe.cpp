// Runs the program's own start-up as whatever user starts it, and answers
// the first dialog it shows. Prints what it saw, one "key=value" per line,
// and exits with the status start-up returned.
//   privilege_probe ok|close
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtk/gtk.h>

#include "app/app.h"

namespace {

const char *answer = "ok";

gboolean inspect(gpointer)
{
    GList *windows = gtk_window_list_toplevels();
    int visible = 0;
    GtkWidget *dialog = nullptr;
    for (GList *l = windows; l; l = l->next) {
        GtkWidget *w = GTK_WIDGET(l->data);
        if (!gtk_widget_get_visible(w))
            continue;
        ++visible;
        if (GTK_IS_MESSAGE_DIALOG(w))
            dialog = w;
    }
    g_list_free(windows);
    if (!dialog)
        return G_SOURCE_CONTINUE;

    gchar *text = nullptr, *secondary = nullptr;
    GtkMessageType type;
    g_object_get(dialog, "text", &text, "secondary-text", &secondary, "message-type", &type,
                 nullptr);
    std::printf("title=%s\n", gtk_window_get_title(GTK_WINDOW(dialog)));
    std::printf("text=%s\n", text);
    std::printf("secondary=%s\n", secondary ? secondary : "");
    std::printf("error=%d\n", type == GTK_MESSAGE_ERROR);
    std::printf("modal=%d\n", gtk_window_get_modal(GTK_WINDOW(dialog)));
    std::printf("parent=%d\n", gtk_window_get_transient_for(GTK_WINDOW(dialog)) != nullptr);
    std::printf("visible_windows=%d\n", visible);
    std::fflush(stdout);
    g_free(text);
    g_free(secondary);
    if (std::strcmp(answer, "close") == 0)
        gtk_window_close(GTK_WINDOW(dialog));
    else
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        answer = argv[1];
    // The dialog runs its own loop on the default context, so this fires
    // while start-up waits for the answer.
    g_timeout_add(50, inspect, nullptr);
    // Never hang a test run: a probe that shows no dialog gives up.
    g_timeout_add_seconds(
        20,
        [](gpointer) -> gboolean {
            std::printf("timeout=1\n");
            std::fflush(stdout);
            std::_Exit(2);
        },
        nullptr);
    char *args[] = {argv[0], nullptr};
    int n = 1;
    char **a = args;
    int rc = app_main(n, a);
    std::printf("returned=%d\n", rc);
    return rc;
}
