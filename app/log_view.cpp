#include "app/log_view.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtk/gtk.h>

#include "app/state.h"
#include "log/queue.h"

namespace {

// Redraws (GDK_PRIORITY_REDRAW, 120), resizes and input all come first; the
// text view's background layout (125) waits until the queue is empty, so a
// flood costs the insertion only while it lasts.
constexpr int DRAIN_PRIORITY = GDK_PRIORITY_REDRAW + 1;
// Below that background layout: the drain then waits until it is done.
constexpr int LAYOUT_FIRST_PRIORITY = GDK_PRIORITY_REDRAW + 10;

// A flood must not starve redraws and input: each dispatch stops after this
// much work, and the main loop runs everything of higher priority first.
constexpr gint64 DRAIN_BUDGET_US = 8000;
// Lines are joined and inserted in one call of about this size: one insert
// of many lines costs the text buffer far less than one insert per line.
constexpr std::size_t BATCH_BYTES = 32 * 1024;

std::string batch; // UI thread only: joined lines not yet inserted
std::size_t batch_lines = 0;

// Lines inserted since the view was last seen to have laid out every line:
// an upper bound of its layout backlog (UI thread only).
std::size_t lines_since_laid_out = 0;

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
    ++batch_lines;
}

void flush_batch()
{
    if (batch.empty())
        return;
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(app.log_buffer, &end);
    gtk_text_buffer_insert(app.log_buffer, &end, batch.data(), static_cast<gint>(batch.size()));
    batch.clear();
    lines_since_laid_out += batch_lines;
    batch_lines = 0;
}

// The view follows the cursor at the end of the log until the user scrolls
// away from the end, and again once they scroll back, as terminals do: a
// resize or new lines must not pull them off what they are reading.
bool following = true;
bool moving_view = false; // the view is moved by the code below, not the user
double last_value = 0.0;  // where the view was when last seen
double follow_top = 0.0;  // while following: the lowest the view may go without leaving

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

// An estimate from the view's extent, as if each line were as high as the
// first, capped by the lines inserted since the layout was last complete:
// a first line that wraps must not keep the view from the end for good.
std::size_t layout_backlog()
{
    if (lines_since_laid_out == 0)
        return 0;
    GtkAdjustment *adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view));
    GtkTextIter first;
    gtk_text_buffer_get_start_iter(app.log_buffer, &first);
    gint y = 0, height = 0;
    gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(app.log_view), &first, &y, &height);
    if (!adj || height <= 0)
        return 0;
    auto laid_out = static_cast<long>(gtk_adjustment_get_upper(adj) / height);
    long lines = gtk_text_buffer_get_line_count(app.log_buffer);
    std::size_t estimate = lines > laid_out ? static_cast<std::size_t>(lines - laid_out) : 0;
    return std::min(estimate, lines_since_laid_out);
}

// The view lays lines out lazily, in the background, and counts the lines
// it has not reached yet as zero high, so a scroll made while a long fresh
// tail waits for layout lands short of its mark, or is left pending. Doing
// it again while the layout still grows lays out lines over and over (a
// 100k-line flood then took minutes to settle, with half-second stalls); so
// it is done once more when the layout has caught up. Below the view's
// layout and the drain, this runs only then: no timer, no estimate, and
// nothing left to wake the process once the log is still.
constexpr int LAID_OUT_PRIORITY = GDK_PRIORITY_REDRAW + 20;
guint rescroll_idle = 0;

gboolean on_laid_out(gpointer)
{
    rescroll_idle = 0;
    if (gtk_widget_get_mapped(app.log_view)) // else it may have laid out nothing
        lines_since_laid_out = 0;
    if (!following)
        restore_user_view(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view)));
    else
        scroll_to_cursor();
    return G_SOURCE_REMOVE;
}

// The view's extent changes as lines are laid out, not when the user scrolls.
void on_log_extent_changed(GtkAdjustment *adj, gpointer)
{
    // The layout sets the value in the same step, and "changed" comes first
    // (gtk_adjustment_configure): the "value-changed" after it is no scroll.
    last_value = gtk_adjustment_get_value(adj);
    follow_top = last_value;
    // A log that fits the view leaves nothing to scroll away from, as after
    // it is cleared for a new repair.
    if (gtk_adjustment_get_upper(adj) <= gtk_adjustment_get_page_size(adj))
        following = true;
    if (!rescroll_idle)
        rescroll_idle = g_idle_add_full(LAID_OUT_PRIORITY, on_laid_out, nullptr, nullptr);
}

// The view's own moves toward the cursor may finish in later frames (a
// pending or animated scroll), so only a move up leaves the end; reaching it
// in any way follows again. Keeping its first paragraph in place, the layout
// puts the view back on a whole pixel, up to one above where a smooth scroll
// had taken it: that is no move up.
void on_log_scrolled(GtkAdjustment *adj, gpointer)
{
    double before = last_value;
    last_value = gtk_adjustment_get_value(adj);
    if (moving_view || last_value == before) {
        follow_top = last_value;
        return;
    }
    if (at_end(adj)) {
        if (!following)
            follow_top = last_value;
        following = true;
    } else if (following && last_value <= follow_top - 1.0) {
        following = false;
    }
    if (following)
        follow_top = std::max(follow_top, last_value);
    else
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

void show_progress(double fraction)
{
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), fraction);
}

const char *good_verdict = nullptr, *bad_verdict = nullptr; // nullptr: a repair's

// The bar's text says at a glance what the log's last lines say.
void show_verdict(bool should_boot)
{
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(app.progress),
                              should_boot ? (good_verdict ? good_verdict : "Repaired")
                                          : (bad_verdict ? bad_verdict : "Not repaired"));
    gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(app.progress), TRUE);
}

void (*idle_listener)() = nullptr;

// The worker is done: Fix Boot may start another repair.
void show_idle()
{
    gtk_widget_set_sensitive(app.fix_button, TRUE);
    gtk_spinner_stop(GTK_SPINNER(app.spinner));
    if (idle_listener)
        idle_listener();
}

// One turn of the drain: how much it may still do.
struct DrainTurn {
    gint64 deadline;
    std::size_t lines_left;
    bool logged;
};

bool take_post(const TakenPost &post, void *context)
{
    auto *turn = static_cast<DrainTurn *>(context);
    switch (post.kind) {
    case PostKind::log:
        add_line(post.text, post.length);
        turn->logged = true;
        --turn->lines_left;
        if (batch.size() >= BATCH_BYTES)
            flush_batch();
        break;
    case PostKind::progress:
        flush_batch(); // everything posted before it shows first
        show_progress(post.fraction);
        break;
    case PostKind::idle:
        flush_batch();
        show_idle();
        break;
    case PostKind::verdict:
        flush_batch();
        show_verdict(post.fraction > 0.5);
        break;
    }
    if (turn->lines_left == 0)
        return false;
    return !batch.empty() || g_get_monotonic_time() < turn->deadline;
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
    DrainPlan plan = plan_drain();
    g_source_set_priority(g_main_current_source(), plan.priority);
    DrainTurn turn{g_get_monotonic_time() + DRAIN_BUDGET_US, plan.lines, false};
    bool more = take_posts(take_post, &turn);
    flush_batch();
    if (turn.logged && plan.follow)
        scroll_to_cursor();
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Posting threads: g_idle_add is safe from any thread and wakes the main loop.
void wake_drain()
{
    g_idle_add_full(DRAIN_PRIORITY, on_idle_drain, nullptr, nullptr);
}

} // namespace

void start_log_view()
{
    set_post_wakeup(wake_drain);
}

void append_log(const char *text)
{
    add_line(text, std::strlen(text));
    flush_batch();
    log_vadjustment(); // from here on, the user's scrolls are seen
    scroll_to_cursor();
}

void set_idle_listener(void (*listener)())
{
    idle_listener = listener;
}

void set_verdict_texts(const char *good, const char *bad)
{
    good_verdict = good;
    bad_verdict = bad;
}
