// The installed systems in the selectors: found on a thread of their own
// after the first frame, shown on the UI thread.
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "devices/devices.h"
#include "devices/systems.h"
#include "loadmend.h"

namespace {

constexpr std::size_t NOTE_SIZE = 256;
constexpr std::size_t ROW_SIZE = SELECTOR_ENTRY_SIZE + NOTE_SIZE + 8;
constexpr char DRAWN_KEY[] = "loadmend-drawn";

// UI thread only.
int pending = 0;

void row_text(const PartitionRecord &r, const char *note, char *out, std::size_t size)
{
    char entry[SELECTOR_ENTRY_SIZE];
    format_partition_entry(r, entry, sizeof entry);
    char joined[ROW_SIZE];
    std::size_t n = format_text(joined, sizeof joined, "%s  — %s", entry, note);
    fit_for_display(joined, n, out, size);
}

int row_of_name(const PartitionTable *table, const char *name)
{
    for (int i = 0; i < table->count && i < MAX_PARTITIONS; ++i)
        if (std::strcmp(table->parts[i].name, name) == 0)
            return i;
    return -1;
}

// --- the search off the UI thread ---------------------------------------------------

struct Search {
    PartitionTable table;
    SystemScan scan;
    GtkComboBoxText *root, *boot, *efi; // referenced while the search lives
    gint fills;                         // the root selector's fill it belongs to
    bool started;
    // Set before the result is posted. The idle queue orders the two as
    // well, but out of sight of the thread checker.
    std::atomic<bool> done;
};

void free_search(Search *s)
{
    --pending;
    g_object_unref(s->root);
    g_object_unref(s->boot);
    g_object_unref(s->efi);
    delete s;
}

gboolean on_systems_found(gpointer data)
{
    auto *s = static_cast<Search *>(data);
    if (!s->done.load(std::memory_order_acquire))
        return G_SOURCE_CONTINUE;
    gint fills = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(s->root), SELECTOR_FILLS_KEY));
    if (fills == s->fills && gtk_combo_box_get_model(GTK_COMBO_BOX(s->root)) &&
        gtk_combo_box_get_model(GTK_COMBO_BOX(s->boot)) &&
        gtk_combo_box_get_model(GTK_COMBO_BOX(s->efi)))
        show_installed_systems(&s->table, &s->scan, s->root, s->boot, s->efi);
    free_search(s);
    return G_SOURCE_REMOVE;
}

void start_search(Search *s)
{
    s->started = true;
    try {
        std::thread([s] {
            detect_installed_systems(&s->table, &s->scan);
            s->done.store(true, std::memory_order_release);
            g_idle_add(on_systems_found, s);
        }).detach();
    } catch (const std::system_error &) {
        // Without a thread the selectors stay as they are.
        free_search(s);
    }
}

gboolean on_frame_done(gpointer data)
{
    start_search(static_cast<Search *>(data));
    return G_SOURCE_REMOVE;
}

// The mounts and reads must not hold up the first frame, nor blkid's fork
// the rest of it: the search starts once the frame is out.
gboolean on_first_draw(GtkWidget *window, cairo_t *, gpointer data)
{
    auto *s = static_cast<Search *>(data);
    g_object_set_data(G_OBJECT(window), DRAWN_KEY, GINT_TO_POINTER(1));
    s->started = true;
    g_signal_handlers_disconnect_by_data(window, s);
    g_idle_add_full(G_PRIORITY_LOW, on_frame_done, s, nullptr);
    return FALSE;
}

// A search whose window went before it was drawn.
void drop_unstarted(gpointer data, GClosure *)
{
    auto *s = static_cast<Search *>(data);
    if (!s->started)
        free_search(s);
}

} // namespace

int searches_pending()
{
    return pending;
}

void show_installed_systems(const PartitionTable *table, const SystemScan *scan,
                            GtkComboBoxText *root, GtkComboBoxText *boot, GtkComboBoxText *efi)
{
    GtkComboBox *root_box = GTK_COMBO_BOX(root);
    GtkListStore *store = GTK_LIST_STORE(gtk_combo_box_get_model(root_box));
    int text_column = gtk_combo_box_get_entry_text_column(root_box);
    int id_column = gtk_combo_box_get_id_column(root_box);
    char note[NOTE_SIZE], row[ROW_SIZE];
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &iter); ok;
         ok = gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &iter)) {
        gchar *id = nullptr;
        gtk_tree_model_get(GTK_TREE_MODEL(store), &iter, id_column, &id, -1);
        int part = id ? row_of_name(table, id) : -1;
        g_free(id);
        if (part < 0)
            continue;
        partition_note(table, scan, part, note, sizeof note);
        if (note[0] == '\0')
            continue;
        row_text(table->parts[part], note, row, sizeof row);
        gtk_list_store_set(store, &iter, text_column, row, -1);
    }

    // What the user chose stays.
    if (gtk_combo_box_get_active(root_box) > 0 ||
        gtk_combo_box_get_active(GTK_COMBO_BOX(boot)) > 0 ||
        gtk_combo_box_get_active(GTK_COMBO_BOX(efi)) > 0)
        return;
    Preselection pick = choose_preselection(table, scan);
    if (pick.root < 0)
        return;
    gtk_combo_box_set_active_id(root_box, table->parts[pick.root].name);
    if (pick.boot >= 0)
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(boot), table->parts[pick.boot].name);
    if (pick.esp >= 0)
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(efi), table->parts[pick.esp].name);
}

void find_systems_later(const PartitionTable *table, GtkComboBoxText *root, GtkComboBoxText *boot,
                        GtkComboBoxText *efi)
{
    ++pending;
    auto *s = new Search;
    s->table = *table;
    s->scan.count = 0;
    s->root = GTK_COMBO_BOX_TEXT(g_object_ref(root));
    s->boot = GTK_COMBO_BOX_TEXT(g_object_ref(boot));
    s->efi = GTK_COMBO_BOX_TEXT(g_object_ref(efi));
    s->fills = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(root), SELECTOR_FILLS_KEY));
    s->started = false;
    s->done.store(false, std::memory_order_relaxed);

    GtkWidget *window = gtk_widget_get_toplevel(GTK_WIDGET(root));
    if (g_object_get_data(G_OBJECT(window), DRAWN_KEY)) {
        start_search(s);
        return;
    }
    g_signal_connect_data(window, "draw", G_CALLBACK(on_first_draw), s, drop_unstarted,
                          G_CONNECT_AFTER);
}
