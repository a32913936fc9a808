// What a selector offers: each entry's text and id, in order.
#pragma once

#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace test {

using Entries = std::vector<std::string>;

inline Entries entries_of(GtkWidget *combo)
{
    Entries out;
    GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar *text = nullptr;
        gtk_tree_model_get(model, &iter, 0, &text, -1);
        out.emplace_back(text ? text : "(null)");
        g_free(text);
    }
    return out;
}

// Each entry's id, "(none)" for an entry without one.
inline Entries ids_of(GtkWidget *combo)
{
    Entries out;
    GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    int column = gtk_combo_box_get_id_column(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar *id = nullptr;
        gtk_tree_model_get(model, &iter, column, &id, -1);
        out.emplace_back(id ? id : "(none)");
        g_free(id);
    }
    return out;
}

// The active entry's id, "(none)" for the placeholder.
inline std::string active_id(GtkWidget *combo)
{
    const gchar *id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(combo));
    return id ? id : "(none)";
}

} // namespace test
