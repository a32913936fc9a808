// The log view and the posting path, on the real main window: what a line
// looks like once it is in the buffer, the order in which postings from other
// threads arrive, where the view scrolls, and floods through the real runner.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "app/state.h"
#include "exec/exec.h"
#include "loadmend.h"
#include "tests/support/support.h"

namespace {

int line_count()
{
    return gtk_text_buffer_get_line_count(app.log_buffer);
}

std::string line_text(int line)
{
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_line(app.log_buffer, &start, line);
    end = start;
    if (!gtk_text_iter_ends_line(&end))
        gtk_text_iter_forward_to_line_end(&end);
    gchar *text = gtk_text_buffer_get_text(app.log_buffer, &start, &end, TRUE);
    std::string out = text;
    g_free(text);
    return out;
}

// Until the posted work is applied and the view has laid out every line.
void settle()
{
    test::run_until([] { return pending_posts() == 0; }, 60000);
    test::drain_main_loop();
}

// Also past the view's last scroll, made once its layout has been still.
void settle_view()
{
    settle();
    test::run_until([] { return false; }, 400);
    test::drain_main_loop();
}

bool in_view(const GtkTextIter &at)
{
    GdkRectangle visible, where;
    gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(app.log_view), &visible);
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(app.log_view), &at, &where);
    return where.y >= visible.y && where.y + where.height <= visible.y + visible.height;
}

bool line_in_view(int line)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(app.log_buffer, &at, line);
    return in_view(at);
}

class LogView : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!test::have_display() || app.window)
            return;
        // The view scrolls smoothly over several frames; where it ends up
        // is what counts here.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        std::memset(&app, 0, sizeof app);
        build_main_window();
        test::run_until([] { return gtk_widget_get_mapped(app.window) != FALSE; });
        settle();
    }

    void SetUp() override
    {
        REQUIRE_DISPLAY();
        settle();
        gtk_text_buffer_set_text(app.log_buffer, "", 0);
        settle();
    }
};

// --- what a line becomes -------------------------------------------------------

struct LineCase {
    const char *name;
    std::string message;  // what is posted
    std::string expected; // the buffer afterwards
};

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

const std::string REPLACEMENT = "\xEF\xBF\xBD"; // U+FFFD

std::vector<LineCase> line_cases()
{
    return {
        {"plain", "$ true", "$ true\n"},
        {"empty message gives an empty line", "", "\n"},
        {"leading break gives an empty line first", "\n[1/10] Mounting", "\n[1/10] Mounting\n"},
        {"trailing break leaves an empty line after", "═════\n", "═════\n\n"},
        {"cut to the first 1023 bytes", repeat('a', 1500), repeat('a', 1023) + "\n"},
        {"exactly 1023 bytes kept whole", repeat('b', 1023), repeat('b', 1023) + "\n"},
        {"valid UTF-8 kept byte for byte", "  Grüße — ✓ ⟳ 日本", "  Grüße — ✓ ⟳ 日本\n"},
        {"invalid byte replaced, the rest kept", "  ok \xff end", "  ok " + REPLACEMENT + " end\n"},
        {"cut inside a two-byte character", repeat('c', 1022) + "é",
         repeat('c', 1022) + REPLACEMENT + "\n"},
        {"cut inside a three-byte character", repeat('d', 1021) + "—",
         repeat('d', 1021) + REPLACEMENT + REPLACEMENT + "\n"},
        {"carriage return stays", "  50%\r", "  50%\r\n"},
    };
}

TEST_F(LogView, PostedLineAsShown)
{
    for (const LineCase &c : line_cases()) {
        SCOPED_TRACE(c.name);
        gtk_text_buffer_set_text(app.log_buffer, "", 0);
        std::thread worker([&] { post_log("%s", c.message.c_str()); });
        worker.join();
        settle();
        EXPECT_EQ(test::log_buffer_text(), c.expected);
    }
}

// append_log has no cut of its own; everything else is the same.
TEST_F(LogView, AppendedLineAsShown)
{
    for (const LineCase &c : line_cases()) {
        if (c.message.size() > 1023)
            continue;
        SCOPED_TRACE(c.name);
        gtk_text_buffer_set_text(app.log_buffer, "", 0);
        append_log(c.message.c_str());
        EXPECT_EQ(test::log_buffer_text(), c.expected);
    }
}

// --- order across threads ------------------------------------------------------

struct Observed {
    std::vector<double> fractions;
    std::vector<int> lines_at_progress; // buffer lines when each fraction showed
    int lines_at_idle = -1;
};

void on_fraction(GObject *bar, GParamSpec *, gpointer data)
{
    auto *seen = static_cast<Observed *>(data);
    seen->fractions.push_back(gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)));
    seen->lines_at_progress.push_back(line_count());
}

void on_sensitive(GObject *button, GParamSpec *, gpointer data)
{
    auto *seen = static_cast<Observed *>(data);
    if (gtk_widget_get_sensitive(GTK_WIDGET(button)) && seen->lines_at_idle < 0) {
        seen->lines_at_idle = line_count();
    }
}

struct FloodCase {
    const char *name;
    int threads;
    int lines_per_thread;
    int progress_every; // lines; 0 for none
};

class PostingOrder : public LogView, public ::testing::WithParamInterface<FloodCase> {};

// Each worker posts its numbered lines with progress in between; one of them
// posts the idle signal after all workers are done, as the repair does last.
TEST_P(PostingOrder, ArriveCompleteAndInPostingOrder)
{
    const FloodCase &c = GetParam();
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), 0.0);
    gtk_widget_set_sensitive(app.fix_button, FALSE);
    gtk_spinner_start(GTK_SPINNER(app.spinner));
    settle();

    Observed seen;
    gulong h1 = g_signal_connect(app.progress, "notify::fraction", G_CALLBACK(on_fraction), &seen);
    gulong h2 =
        g_signal_connect(app.fix_button, "notify::sensitive", G_CALLBACK(on_sensitive), &seen);

    std::vector<std::thread> workers;
    for (int t = 0; t < c.threads; ++t)
        workers.emplace_back([t, &c] {
            for (int i = 0; i < c.lines_per_thread; ++i) {
                post_log("  worker %d line %06d", t, i);
                if (c.threads == 1 && c.progress_every && (i + 1) % c.progress_every == 0)
                    post_progress(double(i + 1) / c.lines_per_thread);
            }
        });
    for (std::thread &w : workers)
        w.join();
    std::thread last([] { post_idle(); });
    last.join();

    const int total = c.threads * c.lines_per_thread;
    EXPECT_TRUE(test::run_until([&] { return seen.lines_at_idle >= 0; }, 120000));
    g_signal_handler_disconnect(app.progress, h1);
    g_signal_handler_disconnect(app.fix_button, h2);

    // Everything posted before the idle signal was in the buffer when it came.
    EXPECT_EQ(seen.lines_at_idle, total + 1);
    gboolean spinning = TRUE;
    g_object_get(app.spinner, "active", &spinning, nullptr);
    EXPECT_FALSE(spinning);
    ASSERT_EQ(line_count(), total + 1);

    // Each worker's lines in its own order, none lost or doubled.
    std::vector<int> next(static_cast<std::size_t>(c.threads), 0);
    for (int line = 0; line < total; ++line) {
        int t = -1, i = -1;
        std::string text = line_text(line);
        ASSERT_EQ(std::sscanf(text.c_str(), "  worker %d line %d", &t, &i), 2) << text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, c.threads);
        ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "line " << line;
        ++next[static_cast<std::size_t>(t)];
    }

    // Each progress value showed exactly when the lines before it had.
    if (c.threads == 1 && c.progress_every) {
        std::size_t steps = static_cast<std::size_t>(c.lines_per_thread / c.progress_every);
        ASSERT_EQ(seen.fractions.size(), steps);
        for (std::size_t k = 0; k < steps; ++k) {
            int posted_before = int(k + 1) * c.progress_every;
            EXPECT_DOUBLE_EQ(seen.fractions[k], double(posted_before) / c.lines_per_thread);
            EXPECT_EQ(seen.lines_at_progress[k], posted_before + 1) << "progress " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, PostingOrder,
                         ::testing::Values(FloodCase{"progress_every_line", 1, 300, 1},
                                           FloodCase{"long_runs", 1, 20000, 1000},
                                           FloodCase{"four_threads", 4, 5000, 0}),
                         test::by_name);

TEST_F(LogView, IdleSignalRestoresFixBootAndStopsSpinner)
{
    gtk_widget_set_sensitive(app.fix_button, FALSE);
    gtk_spinner_start(GTK_SPINNER(app.spinner));
    gboolean active = FALSE;
    g_object_get(app.spinner, "active", &active, nullptr);
    ASSERT_TRUE(active);

    std::thread worker([] { post_idle(); });
    worker.join();
    settle();

    EXPECT_TRUE(gtk_widget_get_sensitive(app.fix_button));
    g_object_get(app.spinner, "active", &active, nullptr);
    EXPECT_FALSE(active);
}

// --- where the view goes --------------------------------------------------------

void post_numbered(int from, int count)
{
    std::thread worker([=] {
        for (int i = from; i < from + count; ++i)
            post_log("line %d", i);
    });
    worker.join();
}

TEST_F(LogView, ViewFollowsTheNewestLine)
{
    for (int round = 0; round < 3; ++round) {
        post_numbered(round * 3000, 3000);
        settle_view();
        int last = line_count() - 2; // the one before the empty last line
        EXPECT_EQ(line_text(last), "line " + std::to_string(round * 3000 + 2999));
        EXPECT_TRUE(line_in_view(last)) << "round " << round;
        EXPECT_FALSE(line_in_view(0));
    }
    append_log("ready");
    settle_view();
    EXPECT_TRUE(line_in_view(line_count() - 2));
}

TEST_F(LogView, PlacedCursorStaysInViewWhileLinesGoToTheEnd)
{
    post_numbered(0, 3000);
    settle_view();
    GtkTextIter middle;
    gtk_text_buffer_get_iter_at_line(app.log_buffer, &middle, 1500);
    gtk_text_buffer_place_cursor(app.log_buffer, &middle);

    post_numbered(3000, 3000);
    settle_view();
    append_log("direct");
    settle_view();

    ASSERT_EQ(line_count(), 6002);
    EXPECT_EQ(line_text(5999), "line 5999");
    EXPECT_EQ(line_text(6000), "direct");
    GtkTextIter cursor;
    gtk_text_buffer_get_iter_at_mark(app.log_buffer, &cursor,
                                     gtk_text_buffer_get_insert(app.log_buffer));
    EXPECT_EQ(gtk_text_iter_get_line(&cursor), 1500);
    EXPECT_TRUE(in_view(cursor));
    EXPECT_FALSE(line_in_view(6000));
}

// --- following the end ------------------------------------------------------------

GtkAdjustment *vadjustment()
{
    return gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(app.log_view));
}

double gap_to_end()
{
    GtkAdjustment *adj = vadjustment();
    return gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj) -
           gtk_adjustment_get_value(adj);
}

int top_line()
{
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(app.log_view), &visible);
    GtkTextIter at;
    gtk_text_view_get_line_at_y(GTK_TEXT_VIEW(app.log_view), &at, visible.y, nullptr);
    return gtk_text_iter_get_line(&at);
}

int line_y(int line)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_line(app.log_buffer, &at, line);
    gint y = 0, height = 0;
    gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(app.log_view), &at, &y, &height);
    return y;
}

int row_height()
{
    GtkTextIter at;
    gtk_text_buffer_get_end_iter(app.log_buffer, &at); // the empty line: one row
    gint y = 0, height = 0;
    gtk_text_view_get_line_yrange(GTK_TEXT_VIEW(app.log_view), &at, &y, &height);
    return height;
}

// As a window manager does: the window gets its new size, the view lays
// its lines out again at the new width.
void resize_window(int width, int height)
{
    gtk_window_resize(GTK_WINDOW(app.window), width, height);
    EXPECT_TRUE(test::run_until([&] {
        GtkAllocation a;
        gtk_widget_get_allocation(app.window, &a);
        return a.width == width && a.height == height;
    })) << width
        << "x" << height;
    settle_view();
}

// Wide enough to wrap in the narrow window, not in the wide one.
void post_long_lines(int from, int count)
{
    std::thread worker([=] {
        for (int i = from; i < from + count; ++i)
            post_log("line %d: mkinitcpio -p linux, building image from preset "
                     "/etc/mkinitcpio.d/linux.preset",
                     i);
    });
    worker.join();
}

struct PlaceCase {
    const char *name;
    int top_line;      // the line the user scrolls to the top of the view, or -1 for the end
    double rows_above; // with -1: how far above the end, in rows of text
    bool follows;
};

class ScrolledAway : public LogView, public ::testing::WithParamInterface<PlaceCase> {};

// 300 lines, the user scrolls, then the window is resized both ways and more
// lines arrive: a view left away from the end keeps its first line, one at
// the end (or within a row of it) stays at the end.
TEST_P(ScrolledAway, ResizeAndNewLinesMoveTheViewOnlyWhileItFollows)
{
    const PlaceCase &c = GetParam();
    GtkAllocation start;
    gtk_widget_get_allocation(app.window, &start);
    post_long_lines(0, 300);
    settle_view();
    ASSERT_LT(gap_to_end(), 1.0);

    GtkAdjustment *adj = vadjustment();
    double upper = gtk_adjustment_get_upper(adj), page = gtk_adjustment_get_page_size(adj);
    if (c.top_line >= 0)
        gtk_adjustment_set_value(adj, line_y(c.top_line));
    else
        gtk_adjustment_set_value(adj, upper - page - c.rows_above * row_height());
    settle_view();
    const double placed = gtk_adjustment_get_value(adj);
    const int first = top_line();

    double narrow_upper = 0;
    struct Step {
        const char *what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"narrower and shorter",
         [&] {
             // As narrow as the button row lets the window be, at most 200
             // pixels less.
             gint min_width = 0, natural = 0;
             gtk_widget_get_preferred_width(app.window, &min_width, &natural);
             resize_window(std::max(start.width - 200, min_width), start.height - 100);
             narrow_upper = gtk_adjustment_get_upper(adj);
         }},
        {"lines posted", [] { post_long_lines(300, 300); }},
        {"wider and taller", [&] { resize_window(start.width + 300, start.height + 200); }},
        {"line appended", [] { append_log("ready"); }},
        {"back to the first size", [&] { resize_window(start.width, start.height); }},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        settle_view();
        if (c.follows) {
            // A loaded machine lays out late; the view must get there.
            EXPECT_TRUE(test::run_until([] { return gap_to_end() < 1.0; }, 5000))
                << "gap " << gap_to_end();
            EXPECT_TRUE(line_in_view(line_count() - 2));
        } else {
            EXPECT_EQ(top_line(), first);
            if (c.top_line == 0) {
                EXPECT_EQ(gtk_adjustment_get_value(adj), placed);
            }
        }
    }
    // The narrow window did wrap the lines: every height above the view changed.
    EXPECT_GT(narrow_upper, upper * 1.5);
    EXPECT_EQ(line_count(), 602);
}

INSTANTIATE_TEST_SUITE_P(Places, ScrolledAway,
                         ::testing::Values(PlaceCase{"top", 0, 0, false},
                                           PlaceCase{"middle", 150, 0, false},
                                           PlaceCase{"three_rows_above_the_end", -1, 3, false},
                                           PlaceCase{"end", -1, 0, true},
                                           PlaceCase{"half_a_row_above_the_end", -1, 0.5, true}),
                         test::by_name);

TEST_F(LogView, FollowsAgainOnceScrolledBackToTheEnd)
{
    post_long_lines(0, 300);
    settle_view();
    GtkAdjustment *adj = vadjustment();
    gtk_adjustment_set_value(adj, 0);
    post_long_lines(300, 100);
    settle_view();
    ASSERT_EQ(gtk_adjustment_get_value(adj), 0);

    gtk_adjustment_set_value(adj,
                             gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
    post_long_lines(400, 100);
    settle_view();
    EXPECT_LT(gap_to_end(), 1.0);
    EXPECT_TRUE(line_in_view(line_count() - 2));
    EXPECT_EQ(line_text(line_count() - 2).rfind("line 499:", 0), 0u);
}

// A flood ends with its newest line in view however the log's first line is
// laid out (one row, or wrapped over several, which throws a guess of the
// layout's progress from that line's height far off) and whether the view
// scrolls smoothly, as it does outside the tests.
struct EndCase {
    const char *name;
    bool wrapped_first_line;
    bool animations;
    int lines;
};

// The scrolled window takes the setting when it is realized.
void set_smooth_scrolling(bool on)
{
    g_object_set(gtk_settings_get_default(), "gtk-enable-animations", on, nullptr);
    GtkWidget *scroll = gtk_widget_get_parent(app.log_view);
    gtk_widget_hide(scroll);
    gtk_widget_unrealize(scroll);
    gtk_widget_show(scroll);
    EXPECT_TRUE(test::run_until([&] { return gtk_widget_get_mapped(app.log_view) != FALSE; }));
}

class FloodEnd : public LogView, public ::testing::WithParamInterface<EndCase> {
  protected:
    void SetUp() override
    {
        LogView::SetUp();
        if (GetParam().animations)
            set_smooth_scrolling(true);
    }
    void TearDown() override
    {
        if (GetParam().animations)
            set_smooth_scrolling(false);
    }
};

TEST_P(FloodEnd, ViewEndsAtTheNewestLine)
{
    const EndCase &c = GetParam();
    if (c.wrapped_first_line)
        append_log(std::string(300, 'x').c_str());
    else
        append_log("ready");
    const std::string out =
        "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ab";
    const std::string cmd = "yes '" + out + "' 2>/dev/null | head -n " + std::to_string(c.lines);
    std::thread worker([&] { run_command(cmd.c_str()); });
    worker.join();
    settle_view();
    int last = line_count() - 2;
    ASSERT_EQ(last, c.lines + 1);
    EXPECT_EQ(line_text(last), "  " + out);
    EXPECT_TRUE(line_in_view(last));
    EXPECT_LT(gap_to_end(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodEnd,
                         ::testing::Values(EndCase{"plain", false, false, 5000},
                                           EndCase{"wrapped_first_line", true, false, 5000},
                                           EndCase{"smooth_scrolling", false, true, 1000},
                                           EndCase{"smooth_scrolling_long", false, true, 5000},
                                           EndCase{"wrapped_and_smooth", true, true, 5000}),
                         test::by_name);

// --- floods through the real runner ---------------------------------------------

TEST_F(LogView, HundredThousandLinesArriveWholeAndTheQueueIsGivenBack)
{
    constexpr int N = 100000;
    const std::string out =
        "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789";
    const std::string cmd = "yes '" + out + "' 2>/dev/null | head -n " + std::to_string(N);
    std::atomic<int> rc{-2};
    std::thread worker([&] { rc = run_command(cmd.c_str()); });
    EXPECT_TRUE(test::run_until([] { return line_count() >= N + 2; }, 240000));
    worker.join();
    settle();

    EXPECT_EQ(rc.load(), 0);
    ASSERT_EQ(line_count(), N + 2);
    EXPECT_EQ(line_text(0), "$ " + cmd);
    std::string text = test::log_buffer_text();
    std::string expected = "$ " + cmd + "\n";
    expected.reserve(expected.size() + N * (out.size() + 3));
    for (int i = 0; i < N; ++i)
        expected += "  " + out + "\n";
    EXPECT_TRUE(text == expected) << "buffer differs from the command's output";
    EXPECT_EQ(pending_posts(), 0u);
    EXPECT_LE(post_queue_bytes(), 128u * 1024) << "drained queue memory kept";
}

} // namespace
