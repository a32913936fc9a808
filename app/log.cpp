#include "app/log.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "loadmend.h"

namespace {

struct Posting {
    PostKind kind;
    double fraction; // progress only
    char *text;      // log only; owned by the queue until applied
};

std::mutex queue_mutex;
std::deque<Posting> queue;        // guarded by queue_mutex
bool drain_scheduled = false;     // guarded by queue_mutex
PostSink sink = nullptr;          // set by tests before any thread posts

// A flood of output must not starve redraws and input: the drain stops after
// this much work and lets the main loop run its other sources first.
constexpr gint64 DRAIN_BUDGET_US = 8000;

// The text buffer refuses invalid UTF-8 whole; keep the line with the bad
// bytes replaced instead of losing it.
void insert_at_end(const char *text)
{
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(app.log_buffer, &end);
    if (g_utf8_validate(text, -1, nullptr)) {
        gtk_text_buffer_insert(app.log_buffer, &end, text, -1);
    } else {
        gchar *valid = g_utf8_make_valid(text, -1);
        gtk_text_buffer_insert(app.log_buffer, &end, valid, -1);
        g_free(valid);
    }
    gtk_text_buffer_insert(app.log_buffer, &end, "\n", 1);
}

void scroll_to_cursor()
{
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(app.log_view),
                                 gtk_text_buffer_get_insert(app.log_buffer), 0.0, FALSE, 0.0,
                                 0.0);
}

void on_idle_log(char *copy)
{
    insert_at_end(copy);
    std::free(copy);
}

void on_idle_progress(double fraction)
{
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), fraction);
}

void on_idle_busy(int flag)
{
    gtk_widget_set_sensitive(app.fix_button, flag != 0);
    if (flag)
        gtk_spinner_stop(GTK_SPINNER(app.spinner));
    else
        gtk_spinner_start(GTK_SPINNER(app.spinner));
}

gboolean on_idle_drain(gpointer)
{
    gint64 start = g_get_monotonic_time();
    bool logged = false;
    for (;;) {
        Posting p;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (queue.empty()) {
                drain_scheduled = false;
                break;
            }
            p = queue.front();
            queue.pop_front();
        }
        switch (p.kind) {
        case PostKind::log:
            on_idle_log(p.text);
            logged = true;
            break;
        case PostKind::progress:
            on_idle_progress(p.fraction);
            break;
        case PostKind::idle:
            on_idle_busy(1);
            break;
        }
        if (g_get_monotonic_time() - start >= DRAIN_BUDGET_US) {
            if (logged)
                scroll_to_cursor();
            return G_SOURCE_CONTINUE;
        }
    }
    if (logged)
        scroll_to_cursor();
    return G_SOURCE_REMOVE;
}

void enqueue(const Posting &p)
{
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(p);
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add(on_idle_drain, nullptr);
    }
}

} // namespace

void append_log(const char *text)
{
    insert_at_end(text);
    scroll_to_cursor();
}

void post_log(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::size_t n = vformat_text(line, sizeof line, format, args);
    va_end(args);

    if (sink) {
        sink(PostKind::log, line, 0.0);
        return;
    }
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (!copy)
        return; // nothing is queued without its value
    std::memcpy(copy, line, n + 1);
    enqueue(Posting{PostKind::log, 0.0, copy});
}

void post_progress(double fraction)
{
    if (sink) {
        sink(PostKind::progress, nullptr, fraction);
        return;
    }
    enqueue(Posting{PostKind::progress, fraction, nullptr});
}

void post_idle()
{
    if (sink) {
        sink(PostKind::idle, nullptr, 0.0);
        return;
    }
    enqueue(Posting{PostKind::idle, 0.0, nullptr});
}

void set_post_sink(PostSink new_sink)
{
    sink = new_sink;
}

std::size_t pending_posts()
{
    std::lock_guard<std::mutex> lock(queue_mutex);
    return queue.size();
}
