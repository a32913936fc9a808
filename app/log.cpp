#include "app/log.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "loadmend.h"

namespace {

// --- the queue ---------------------------------------------------------------
// Postings are packed back to back into chunks of their own pages: a queued
// 80-byte line costs 83 bytes instead of a heap block and a list node, and a
// drained chunk goes straight back to the system instead of staying in the
// allocator's free lists after a flood.
//
// A record is one kind byte, then for a log line a 2-byte length and the
// text (no terminator), for progress the 8-byte double, for idle nothing.
// Records never span chunks.

constexpr std::size_t CHUNK_SIZE = 128 * 1024;

struct Chunk {
    Chunk *next;      // guarded by queue_mutex
    std::size_t used; // bytes of complete records; guarded by queue_mutex
    std::size_t read; // UI thread only
    unsigned char data[CHUNK_SIZE - 3 * sizeof(std::size_t)];
};
static_assert(sizeof(Chunk) == CHUNK_SIZE);

constexpr std::size_t RECORD_MAX = 1 + 2 + (LOG_LINE_SIZE - 1);
static_assert(RECORD_MAX <= sizeof Chunk::data);

std::mutex queue_mutex;
Chunk *head = nullptr;              // oldest; guarded by queue_mutex
Chunk *tail = nullptr;              // newest, the one written; guarded by queue_mutex
bool drain_scheduled = false;       // guarded by queue_mutex
std::atomic<std::size_t> queued{0}; // postings not yet applied
std::atomic<PostSink> sink{nullptr};
std::atomic<std::size_t> chunks_mapped{0};

Chunk *new_chunk()
{
    void *mem =
        mmap(nullptr, CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    chunks_mapped.fetch_add(1, std::memory_order_relaxed);
    Chunk *c = static_cast<Chunk *>(mem); // mmap gives zeroed pages: next, used, read are 0
    return c;
}

void free_chunk(Chunk *c)
{
    munmap(c, CHUNK_SIZE);
    chunks_mapped.fetch_sub(1, std::memory_order_relaxed);
}

// Redraws (GDK_PRIORITY_REDRAW, 120), resizes and input all come first; the
// text view's background layout (125) waits until the queue is empty, so a
// flood costs the insertion only while it lasts.
constexpr int DRAIN_PRIORITY = GDK_PRIORITY_REDRAW + 1;
// Below that background layout: the drain then waits until it is done.
constexpr int LAYOUT_FIRST_PRIORITY = GDK_PRIORITY_REDRAW + 10;

gboolean on_idle_drain(gpointer);

// Writes one record at the end of the queue; false when no memory could be
// had, and then nothing is queued.
bool enqueue(unsigned char kind, const void *payload, std::size_t size, bool with_length)
{
    std::size_t need = 1 + (with_length ? 2 : 0) + size;
    Chunk *spare = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (!tail || tail->used + need > sizeof tail->data) {
                if (spare) {
                    if (tail)
                        tail->next = spare;
                    else
                        head = spare;
                    tail = spare;
                    spare = nullptr;
                }
            }
            if (tail && tail->used + need <= sizeof tail->data) {
                unsigned char *p = tail->data + tail->used;
                *p++ = kind;
                if (with_length) {
                    auto len = static_cast<std::uint16_t>(size);
                    std::memcpy(p, &len, 2);
                    p += 2;
                }
                if (size)
                    std::memcpy(p, payload, size);
                tail->used += need;
                queued.fetch_add(1, std::memory_order_relaxed);
                bool schedule = !drain_scheduled;
                drain_scheduled = true;
                if (schedule)
                    g_idle_add_full(DRAIN_PRIORITY, on_idle_drain, nullptr, nullptr);
                if (spare)
                    free_chunk(spare); // another thread made room first
                return true;
            }
        }
        // The system call stays outside the lock.
        spare = new_chunk();
        if (!spare)
            return false;
    }
    if (spare)
        free_chunk(spare);
    return false;
}

enum : unsigned char { REC_LOG = 1, REC_PROGRESS = 2, REC_IDLE = 3 };

// --- the UI side ---------------------------------------------------------------

// A flood must not starve redraws and input: each dispatch stops after this
// much work, and the main loop runs everything of higher priority first.
constexpr gint64 DRAIN_BUDGET_US = 8000;
// Lines are joined and inserted in one call of about this size: one insert
// of many lines costs the text buffer far less than one insert per line.
constexpr std::size_t BATCH_BYTES = 32 * 1024;

std::string batch; // UI thread only: joined lines not yet inserted

// The text buffer refuses invalid UTF-8 whole; keep the line with the bad
// bytes replaced instead of losing it.
void add_line(const char *text, std::size_t len)
{
    if (g_utf8_validate(text, static_cast<gssize>(len), nullptr)) {
        batch.append(text, len);
    } else {
        gchar *valid = g_utf8_make_valid(text, static_cast<gssize>(len));
        batch.append(valid);
        g_free(valid);
    }
    batch.push_back('\n');
}

void flush_batch()
{
    if (batch.empty())
        return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(app.log_buffer, &end);
    gtk_text_buffer_insert(app.log_buffer, &end, batch.data(), static_cast<gint>(batch.size()));
    batch.clear();
}

// The view follows the cursor at the end of the log until the user scrolls
// away from the end, and again once they scroll back, as terminals do: a
// resize or new lines must not pull them off what they are reading.
bool following = true;
bool moving_view = false; // the view is moved by the code below, not the user
double last_value = 0.0;  // where the view was when last seen

double line_height()
{
    PangoFontMetrics *metrics =
        pango_context_get_metrics(gtk_widget_get_pango_context(app.log_view), nullptr, nullptr);
    double height = PANGO_PIXELS(pango_font_metrics_get_ascent(metrics) +
                                 pango_font_metrics_get_descent(metrics));
    pango_font_metrics_unref(metrics);
    return height;
}

bool at_end(GtkAdjustment *adj)
{
    double gap = gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj) -
                 gtk_adjustment_get_value(adj);
    return gap <= line_height();
}

// Where the user left the view: the first character it shows, and how far
// the view's top is below the top of that character's row.
constexpr const char *USER_TOP = "loadmend-user-top";
int user_top_offset = 0;

void remember_user_view()
{
    GtkTextView *view = GTK_TEXT_VIEW(app.log_view);
    GdkRectangle visible, row;
    gtk_text_view_get_visible_rect(view, &visible);
    GtkTextIter top;
    gtk_text_view_get_iter_at_location(view, &top, visible.x, visible.y);
    gtk_text_view_get_iter_location(view, &top, &row);
    user_top_offset = visible.y - row.y;
    if (GtkTextMark *mark = gtk_text_buffer_get_mark(app.log_buffer, USER_TOP))
        gtk_text_buffer_move_mark(app.log_buffer, mark, &top);
    else
        gtk_text_buffer_create_mark(app.log_buffer, USER_TOP, &top, TRUE);
}

// The view keeps its first paragraph in place while it lays lines out again,
// but not always the row: after a resize rewraps the lines near the end, the
// top drifted by dozens of lines. Put it back once the layout is done.
void restore_user_view(GtkAdjustment *adj)
{
    GtkTextMark *mark = gtk_text_buffer_get_mark(app.log_buffer, USER_TOP);
    if (!mark)
        return;
    GtkTextView *view = GTK_TEXT_VIEW(app.log_view);
    GtkTextIter top;
    gtk_text_buffer_get_iter_at_mark(app.log_buffer, &top, mark);
    GdkRectangle visible, row;
    gtk_text_view_get_visible_rect(view, &visible);
    gtk_text_view_get_iter_location(view, &top, &row);
    double shift = row.y + user_top_offset - visible.y;
    if (shift == 0)
        return;
    moving_view = true;
    gtk_adjustment_set_value(adj, gtk_adjustment_get_value(adj) + shift);
    moving_view = false;
}

// Moves the view only as far as it must to show the cursor; the text view
// lays out the lines around the mark before it draws them.
void scroll_to_cursor()
{
    if (!following)
        return;
    moving_view = true;
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(app.log_view),
                                 gtk_text_buffer_get_insert(app.log_buffer), 0.0, FALSE, 0.0, 0.0);
    moving_view = false;
}

// Lines of the view's background layout backlog above which it does not
// follow the cursor (see plan_drain).
constexpr std::size_t FOLLOW_LINES = 120;

std::size_t layout_backlog()
{
    GtkAdjustment *adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view));
    GtkTextIter first;
    gtk_text_buffer_get_start_iter(app.log_buffer, &first);
    gint y = 0, height = 0;
    gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(app.log_view), &first, &y, &height);
    if (!adj || height <= 0)
        return 0;
    // Lines laid out so far, as if each were as high as the first.
    auto laid_out = static_cast<long>(gtk_adjustment_get_upper(adj) / height);
    long lines = gtk_text_buffer_get_line_count(app.log_buffer);
    return lines > laid_out ? static_cast<std::size_t>(lines - laid_out) : 0;
}

// The view lays lines out lazily, in the background, and counts the lines
// it has not reached yet as zero high, so a scroll made while a long fresh
// tail waits for layout lands short of its mark, or is left pending. Doing
// it again while the layout still grows lays out lines over and over (a
// 100k-line flood then took minutes to settle, with half-second stalls);
// so it is done once more only after the view's extent has been still for
// a moment, when the layout has caught up.
constexpr gint64 SETTLED_US = 150000;
gint64 last_extent_change = 0;
guint rescroll_timer = 0;

gboolean on_rescroll_timer(gpointer)
{
    gint64 quiet = g_get_monotonic_time() - last_extent_change;
    if (quiet < SETTLED_US) {
        rescroll_timer = g_timeout_add(static_cast<guint>((SETTLED_US - quiet) / 1000) + 1,
                                       on_rescroll_timer, nullptr);
        return G_SOURCE_REMOVE;
    }
    rescroll_timer = 0;
    if (!following)
        restore_user_view(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view)));
    else if (layout_backlog() <= FOLLOW_LINES)
        scroll_to_cursor(); // else the layout's next growth asks again
    return G_SOURCE_REMOVE;
}

// The view's extent changes as lines are laid out, not when the user scrolls.
void on_log_extent_changed(GtkAdjustment *adj, gpointer)
{
    // The layout sets the value in the same step, and "changed" comes first
    // (gtk_adjustment_configure): the "value-changed" after it is no scroll.
    last_value = gtk_adjustment_get_value(adj);
    // A log that fits the view leaves nothing to scroll away from, as after
    // it is cleared for a new repair.
    if (gtk_adjustment_get_upper(adj) <= gtk_adjustment_get_page_size(adj))
        following = true;
    last_extent_change = g_get_monotonic_time();
    if (!rescroll_timer)
        rescroll_timer = g_timeout_add(SETTLED_US / 1000, on_rescroll_timer, nullptr);
}

// The view's own moves toward the cursor may finish in later frames (a
// pending or animated scroll), so only a move up leaves the end; reaching it
// in any way follows again.
void on_log_scrolled(GtkAdjustment *adj, gpointer)
{
    double before = last_value;
    last_value = gtk_adjustment_get_value(adj);
    if (moving_view || last_value == before)
        return;
    if (at_end(adj))
        following = true;
    else if (last_value < before)
        following = false;
    if (!following)
        remember_user_view();
}

GtkAdjustment *log_vadjustment()
{
    GtkAdjustment *adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view));
    static GtkAdjustment *watched = nullptr;
    if (adj && adj != watched) {
        watched = adj;
        last_value = gtk_adjustment_get_value(adj);
        g_signal_connect(adj, "changed", G_CALLBACK(on_log_extent_changed), nullptr);
        g_signal_connect(adj, "value-changed", G_CALLBACK(on_log_scrolled), nullptr);
    }
    return adj;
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

// Applies the records of c from c->read up to end; stops early, at a record
// boundary, when the time budget is spent. Returns the records applied.
std::size_t apply_records(Chunk *c, std::size_t end, gint64 deadline, std::size_t &lines_left,
                          bool &logged)
{
    std::size_t applied = 0;
    while (c->read < end && lines_left > 0) {
        const unsigned char *p = c->data + c->read;
        unsigned char kind = *p++;
        if (kind == REC_LOG) {
            std::uint16_t len;
            std::memcpy(&len, p, 2);
            p += 2;
            add_line(reinterpret_cast<const char *>(p), len);
            c->read += 3 + len;
            logged = true;
            --lines_left;
            if (batch.size() >= BATCH_BYTES)
                flush_batch();
        } else if (kind == REC_PROGRESS) {
            double fraction;
            std::memcpy(&fraction, p, sizeof fraction);
            c->read += 1 + sizeof fraction;
            flush_batch(); // everything posted before it shows first
            on_idle_progress(fraction);
        } else {
            c->read += 1;
            flush_batch();
            on_idle_busy(1);
        }
        ++applied;
        if (batch.empty() && g_get_monotonic_time() >= deadline)
            break;
    }
    return applied;
}

// The view lays lines out about twenty times slower than they are inserted,
// in the background, and counts the lines it has not reached as zero high.
// When the part of the view a frame draws reaches the end of what is laid
// out, that frame lays out every line from there to the end of the buffer:
// a 100k-line backlog stalls the window for seconds. So:
// - while the backlog is short, the drain follows the cursor in steps small
//   enough that such a frame stays cheap;
// - while it is long, the view stays clear of the end of the laid-out part
//   and does not follow; the rescroll above brings it to the cursor once
//   the layout has caught up;
// - while the log is too short to stay clear of that end, the drain waits
//   for the layout after each step.
struct DrainPlan {
    std::size_t lines; // at most this many lines this turn
    bool follow;       // scroll to the cursor afterwards
    int priority;
};

DrainPlan plan_drain()
{
    GtkAdjustment *adj = log_vadjustment();
    if (!adj || layout_backlog() <= FOLLOW_LINES)
        return {FOLLOW_LINES, true, DRAIN_PRIORITY};
    double page = gtk_adjustment_get_page_size(adj);
    double upper = gtk_adjustment_get_upper(adj);
    double clear = page + 128; // beyond the view, frames draw some margin too
    if (upper < page + clear)
        return {FOLLOW_LINES, false, LAYOUT_FIRST_PRIORITY};
    if (following && gtk_adjustment_get_value(adj) > upper - page - clear) {
        moving_view = true;
        gtk_adjustment_set_value(adj, upper - page - clear);
        moving_view = false;
    }
    return {SIZE_MAX, false, DRAIN_PRIORITY};
}

gboolean on_idle_drain(gpointer)
{
    gint64 deadline = g_get_monotonic_time() + DRAIN_BUDGET_US;
    bool logged = false;
    bool more = true;
    DrainPlan plan = plan_drain();
    g_source_set_priority(g_main_current_source(), plan.priority);
    std::size_t lines_left = plan.lines;
    while (more && lines_left > 0 && g_get_monotonic_time() < deadline) {
        Chunk *c;
        Chunk *done = nullptr;
        std::size_t end = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            c = head;
            if (c && c->read == c->used && c != tail) {
                // Fully applied and no longer written: give it back.
                done = c;
                head = c = c->next;
            }
            if (!c || c->read == c->used) {
                if (c) // the one chunk left is empty: start it over
                    c->used = c->read = 0;
                drain_scheduled = false;
                more = false;
            } else {
                end = c->used;
            }
        }
        if (done)
            free_chunk(done); // the system call stays outside the lock
        if (!more)
            break;
        // Records below end are complete and nobody writes them any more.
        std::size_t n = apply_records(c, end, deadline, lines_left, logged);
        queued.fetch_sub(n, std::memory_order_relaxed);
    }
    flush_batch();
    if (logged && plan.follow)
        scroll_to_cursor();
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void post_text(const char *line, std::size_t n)
{
    if (PostSink s = sink.load()) {
        s(PostKind::log, line, 0.0);
        return;
    }
    enqueue(REC_LOG, line, n, true);
}

} // namespace

void append_log(const char *text)
{
    add_line(text, std::strlen(text));
    flush_batch();
    log_vadjustment(); // from here on, the user's scrolls are seen
    scroll_to_cursor();
}

void post_log(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    std::size_t n = vformat_text(line, sizeof line, format, args);
    va_end(args);
    post_text(line, n);
}

void post_progress(double fraction)
{
    if (PostSink s = sink.load()) {
        s(PostKind::progress, nullptr, fraction);
        return;
    }
    enqueue(REC_PROGRESS, &fraction, sizeof fraction, false);
}

void post_idle()
{
    if (PostSink s = sink.load()) {
        s(PostKind::idle, nullptr, 0.0);
        return;
    }
    enqueue(REC_IDLE, nullptr, 0, false);
}

void set_post_sink(PostSink new_sink)
{
    sink.store(new_sink);
}

std::size_t pending_posts()
{
    return queued.load(std::memory_order_relaxed);
}

std::size_t post_queue_bytes()
{
    return chunks_mapped.load(std::memory_order_relaxed) * CHUNK_SIZE;
}
