// Floods the real main window through the real command runner and measures
// what a user would notice: how long the UI thread goes without a turn, how
// long until every line is in the log, how much memory the log keeps, and
// how long the process keeps a core busy once the last line is in, and how
// long the first frame takes. Each figure is stated against a floor
// measured in the same run. Every measurement runs in a fresh process.
//
//   loadmend-bench [--lines 1000,10000,100000,1000000] [--starts 7]
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "app/state.h"
#include "exec/exec.h"
#include "exec/pipe.h"
#include "log/record.h"
#include "tests/support/xvfb.h"

extern char **environ;

namespace {

// 78 bytes of output become an 80-byte log line once indented.
constexpr const char OUTPUT_LINE[] =
    "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 ab";
static_assert(sizeof OUTPUT_LINE - 1 == 78);

double now_ms()
{
    return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

std::string flood_command(long lines)
{
    return std::string("yes '") + OUTPUT_LINE + "' 2>/dev/null | head -n " + std::to_string(lines);
}

// --- child: the floor ---------------------------------------------------------
// The same output, read through the runner's own pipe in the runner's
// pieces, and thrown away.
int child_floor(long lines)
{
    std::string cmd = flood_command(lines);
    double t0 = now_ms();
    long got = 0;
    std::thread worker([&] {
        CommandPipe pipe(cmd.c_str());
        char piece[512];
        while (pipe.fp && std::fgets(piece, sizeof piece, pipe.fp))
            ++got;
        if (pipe.fp)
            pipe.close();
    });
    worker.join();
    std::printf("floor_ms=%.3f lines=%ld\n", now_ms() - t0, got);
    return got == lines ? 0 : 1;
}

// --- child: the flood ---------------------------------------------------------
struct Flood {
    long expect_lines = 0; // buffer lines once every line is in
    double start = 0, filled = 0, laid_out = 0;
    double last_tick = 0, worst_gap = 0, worst_gap_at = 0;
    long rss_peak = 0;
    std::size_t queue_peak = 0;
    std::atomic<bool> worker_done{false};
    GMainLoop *loop = nullptr;
    long record_lines = 0;
    // Written by the watcher before quiet.
    std::atomic<double> last_line{0};
    double settled = 0, busy_cpu = 0; // ms after the last line
    std::atomic<bool> quiet{false};
    std::atomic<bool> stop_watch{false};
};

double cpu_ms(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Idle: less CPU than one clock tick (what /proc/<pid>/stat counts in) over
// half a second, the watcher's own reads left out.
constexpr double QUIET_WINDOW_MS = 500.0;
constexpr double QUIET_CPU_MS = 10.0;

// Samples the process's CPU time from the last line on; settled is where
// the first quiet window begins.
void watch_cpu(Flood *f)
{
    struct Sample {
        double at, cpu;
    };
    std::deque<Sample> window;
    double cpu_at_last = -1;
    while (!f->stop_watch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        double last = f->last_line.load();
        if (last == 0)
            continue;
        Sample s{now_ms(), cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_ms(CLOCK_THREAD_CPUTIME_ID)};
        if (cpu_at_last < 0)
            cpu_at_last = s.cpu;
        window.push_back(s);
        while (window.size() > 1 && s.at - window[1].at >= QUIET_WINDOW_MS)
            window.pop_front();
        if (s.at - window.front().at >= QUIET_WINDOW_MS &&
            s.cpu - window.front().cpu < QUIET_CPU_MS) {
            f->settled = window.front().at - last;
            f->busy_cpu = window.front().cpu - cpu_at_last;
            f->quiet = true;
            g_main_context_wakeup(nullptr);
            return;
        }
    }
}

// Lines in the repair's record, as it would be saved.
long count_record_lines()
{
    std::FILE *tmp = std::tmpfile();
    if (!tmp)
        return -1;
    long lines = -1; // the extra line below is not the flood's
    if (write_log_record(fileno(tmp), "")) {
        std::rewind(tmp);
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
            lines += std::count(buf, buf + n, '\n');
    } else {
        lines = -2;
    }
    std::fclose(tmp);
    return lines;
}

gboolean on_tick(gpointer data)
{
    auto *f = static_cast<Flood *>(data);
    double t = now_ms();
    if (t - f->last_tick > f->worst_gap) {
        f->worst_gap = t - f->last_tick;
        f->worst_gap_at = f->last_tick - f->start;
    }
    f->last_tick = t;
    f->rss_peak = std::max(f->rss_peak, resident_bytes());
    f->queue_peak = std::max(f->queue_peak, pending_posts());
    return G_SOURCE_CONTINUE;
}

void on_buffer_changed(GtkTextBuffer *buffer, gpointer data)
{
    auto *f = static_cast<Flood *>(data);
    if (f->filled == 0 && gtk_text_buffer_get_line_count(buffer) >= f->expect_lines)
        f->filled = now_ms();
}

// Whether the newest line is in the visible part of the log.
bool end_in_view()
{
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(app.log_buffer, &end);
    GdkRectangle visible, at;
    gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(app.log_view), &visible);
    gtk_text_view_get_iter_location(GTK_TEXT_VIEW(app.log_view), &end, &at);
    return at.y >= visible.y && at.y + at.height <= visible.y + visible.height;
}

// Runs only when nothing of higher priority is ready: the queue is drained
// and the view has laid out every line.
gboolean on_laid_out(gpointer data)
{
    auto *f = static_cast<Flood *>(data);
    if (f->filled == 0 || !f->worker_done)
        return G_SOURCE_CONTINUE;
    f->laid_out = now_ms();
    g_main_loop_quit(f->loop);
    return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

void run_until_quiet(GMainLoop *loop)
{
    g_idle_add_full(G_PRIORITY_LOW, quit_loop, loop, nullptr);
    g_main_loop_run(loop);
}

int child_flood(long lines, int argc, char **argv)
{
    gtk_init(&argc, &argv);
    std::memset(&app, 0, sizeof app);
    build_main_window();
    append_log("Loadmend ready. Select your partitions and press \"Fix Boot\".");

    Flood f;
    f.loop = g_main_loop_new(nullptr, FALSE);
    // Mapped, drawn, and nothing left to do.
    while (!gtk_widget_get_mapped(app.window))
        g_main_context_iteration(nullptr, TRUE);
    g_timeout_add(100, quit_loop, f.loop);
    g_main_loop_run(f.loop);
    run_until_quiet(f.loop);

    // The ready line, the command line and the output, each ended by a
    // line break, and the empty line after the last one.
    f.expect_lines = lines + 3;
    g_signal_connect_after(app.log_buffer, "changed", G_CALLBACK(on_buffer_changed), &f);
    gtk_spinner_start(GTK_SPINNER(app.spinner)); // as during a repair

    long rss_base = resident_bytes();
    f.rss_peak = rss_base;
    std::string cmd = flood_command(lines);
    f.start = f.last_tick = now_ms();
    guint tick = g_timeout_add(10, on_tick, &f);
    std::thread watcher(watch_cpu, &f);
    // As a repair does it: the record kept while it runs, then the idle
    // posting that stops the spinner. The record is counted once quiet.
    start_log_record();
    std::thread worker([&] {
        run_command(cmd.c_str());
        f.last_line = now_ms();
        post_idle();
        f.worker_done = true;
    });
    g_idle_add_full(G_PRIORITY_LOW, on_laid_out, &f, nullptr);
    g_main_loop_run(f.loop);
    worker.join();
    on_tick(&f);
    g_source_remove(tick);

    // Until the process leaves the core alone, or gives up after five minutes.
    double give_up = now_ms() + 300000;
    while (!f.quiet && now_ms() < give_up)
        g_main_context_iteration(nullptr, TRUE);
    f.stop_watch = true;
    watcher.join();
    bool end_settled = end_in_view();
    f.record_lines = count_record_lines();
    stop_log_record();
    long rss_after = resident_bytes();
    struct mallinfo2 mi = mallinfo2();
    std::printf(
        "fill_ms=%.3f laid_out_ms=%.3f settled_ms=%.3f busy_cpu_ms=%.3f quiet=%d "
        "worst_gap_ms=%.3f gap_at_ms=%.3f rss_base=%ld rss_peak=%ld rss_after=%ld heap_free=%zu "
        "queue_peak=%zu lines=%d record_lines=%ld end_in_view=%d start_abs_ms=%.3f\n",
        f.filled - f.start, f.laid_out - f.start, f.settled, f.busy_cpu, f.quiet ? 1 : 0,
        f.worst_gap, f.worst_gap_at, rss_base, f.rss_peak, rss_after, mi.fordblks, f.queue_peak,
        gtk_text_buffer_get_line_count(app.log_buffer), f.record_lines, end_settled ? 1 : 0,
        f.start);
    return 0;
}

// --- child: the first frame ---------------------------------------------------
double process_t0 = 0;
bool drawn = false;

gboolean on_window_draw(GtkWidget *, cairo_t *, gpointer)
{
    drawn = true;
    return FALSE;
}

// The frame that drew the window is complete.
void on_after_paint(GdkFrameClock *, gpointer)
{
    if (!drawn)
        return;
    std::printf("frame_ms=%.3f\n", now_ms() - process_t0);
    std::fflush(stdout);
    _exit(0);
}

// Emission hooks see every realize, so the program's own start needs no change.
gboolean on_realize(GSignalInvocationHint *, guint, const GValue *params, gpointer)
{
    auto *widget = static_cast<GtkWidget *>(g_value_get_object(&params[0]));
    if (!GTK_IS_WINDOW(widget) || !gtk_widget_is_toplevel(widget))
        return TRUE;
    g_signal_connect(widget, "draw", G_CALLBACK(on_window_draw), nullptr);
    GdkFrameClock *clock = gdk_window_get_frame_clock(gtk_widget_get_window(widget));
    g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), nullptr);
    return FALSE;
}

void hook_first_frame()
{
    g_type_class_ref(GTK_TYPE_WIDGET);
    guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(realize, 0, on_realize, nullptr, nullptr);
}

// The program's style sheet is the one provider it adds for the screen;
// the link wraps the program's calls only, not the toolkit's own (see
// CMakeLists.txt), so the stock look is the window without it.
bool stock_look = false;

} // namespace

extern "C" void __real_gtk_style_context_add_provider_for_screen(GdkScreen *screen,
                                                                 GtkStyleProvider *provider,
                                                                 guint priority);

extern "C" void __wrap_gtk_style_context_add_provider_for_screen(GdkScreen *screen,
                                                                 GtkStyleProvider *provider,
                                                                 guint priority)
{
    if (!stock_look)
        __real_gtk_style_context_add_provider_for_screen(screen, provider, priority);
}

namespace {

int child_frame(const char *which, int argc, char **argv)
{
    hook_first_frame();
    if (std::strcmp(which, "main") == 0)
        return app_main(argc, argv); // the program's own start, device scan included
    gtk_init(&argc, &argv);
    // References only: the main window's widgets in the stock look, without
    // its style sheet or scan, show what the toolkit itself costs for them.
    if (std::strcmp(which, "widgets") == 0) {
        std::memset(&app, 0, sizeof app);
        stock_look = true;
        build_main_window();
        append_log("Loadmend ready. Select your partitions and press \"Fix Boot\".");
        gtk_main();
        return 0;
    }
    // The first text shown loads the fonts.
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 620);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (std::strcmp(which, "label") == 0)
        gtk_container_add(GTK_CONTAINER(window), gtk_label_new("Loadmend"));
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// --- parent -------------------------------------------------------------------
std::string self_path;

// Runs this program again with args; returns its "key=value" output.
std::map<std::string, double> run_child(const std::vector<std::string> &args)
{
    int fds[2];
    std::map<std::string, double> out;
    if (pipe(fds) != 0)
        return out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char *> argv;
    argv.push_back(self_path.data());
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::string t0 = "LOADMEND_BENCH_T0=" + std::to_string(g_get_monotonic_time());
    std::vector<char *> env;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LOADMEND_BENCH_T0=", 18) != 0)
            env.push_back(*e);
    env.push_back(t0.data());
    env.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, self_path.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (rc != 0)
        return out;
    int status = 0;
    waitpid(pid, &status, 0);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of(" \n", pos);
        if (end == std::string::npos)
            end = text.size();
        std::string word = text.substr(pos, end - pos);
        std::size_t eq = word.find('=');
        if (eq != std::string::npos)
            out[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
        pos = end + 1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out["failed"] = 1;
    return out;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

pid_t xvfb_pid = -1;

bool ensure_display()
{
    const char *d = std::getenv("DISPLAY");
    if (d && *d)
        return true;
    xvfb_pid = test::start_xvfb();
    return xvfb_pid > 0;
}

const char *verdict(bool ok)
{
    return ok ? "ok" : "MISSED";
}

int parent(const std::vector<long> &sizes, int starts)
{
    if (!ensure_display()) {
        std::fprintf(stderr, "loadmend-bench: no DISPLAY and Xvfb could not be started\n");
        return 1;
    }
    std::printf("Log flood: %zu-byte lines through run_command into the main window\n",
                sizeof OUTPUT_LINE + 1);
    std::printf("%9s %9s %9s %7s %9s %8s %9s %9s %8s %8s %9s %9s %9s %9s\n", "lines", "floor ms",
                "fill ms", "ratio", "us/line", "gap ms", "layout ms", "settled s", "cpu s",
                "B/line", "peak MiB", "after MiB", "heapfree", "queue max");
    std::map<long, double> fill;
    bool ok = true;
    for (long n : sizes) {
        std::vector<double> floors;
        for (int i = 0; i < 3; ++i)
            floors.push_back(run_child({"--child-floor", std::to_string(n)})["floor_ms"]);
        double floor_ms = median(floors);
        auto r = run_child({"--child-flood", std::to_string(n)});
        if (r.count("failed") || r["lines"] != double(n + 3)) {
            std::printf("%9ld flood run failed (lines in buffer: %.0f)\n", n, r["lines"]);
            ok = false;
            continue;
        }
        fill[n] = r["fill_ms"];
        double per_line_b = (r["rss_after"] - r["rss_base"]) / double(n);
        std::printf("%9ld %9.1f %9.1f %7.1f %9.2f %8.1f %9.1f %9.2f %8.2f %8.0f %9.1f %9.1f %9.1f "
                    "%9.0f\n",
                    n, floor_ms, r["fill_ms"], r["fill_ms"] / floor_ms, 1000.0 * r["fill_ms"] / n,
                    r["worst_gap_ms"], r["laid_out_ms"], r["settled_ms"] / 1000.0,
                    r["busy_cpu_ms"] / 1000.0, per_line_b,
                    (r["rss_peak"] - r["rss_base"]) / 1048576.0,
                    (r["rss_after"] - r["rss_base"]) / 1048576.0, r["heap_free"] / 1048576.0,
                    r["queue_peak"]);
        bool gap_ok = r["worst_gap_ms"] <= 50.0;
        // The command line and every output line; the end in view once quiet.
        bool record_ok = r["record_lines"] == double(n + 1);
        bool end_ok = r["end_in_view"] == 1 && r["quiet"] == 1;
        ok = ok && gap_ok && record_ok && end_ok;
        std::printf("%9s worst UI gap %.1f ms (goal <= 50): %s; record %.0f lines: %s; "
                    "end in view: %s",
                    "", r["worst_gap_ms"], verdict(gap_ok), r["record_lines"], verdict(record_ok),
                    verdict(end_ok));
        double settled_goal = n == 100000 ? 4000.0 : n == 1000000 ? 35000.0 : 0.0;
        if (settled_goal > 0) {
            bool settled_ok = r["quiet"] == 1 && r["settled_ms"] <= settled_goal;
            ok = ok && settled_ok;
            std::printf("; settled %.1f s (goal <= %.0f): %s", r["settled_ms"] / 1000.0,
                        settled_goal / 1000.0, verdict(settled_ok));
        }
        if (n == 100000) {
            bool fill_ok = r["fill_ms"] <= 100.0 * floor_ms;
            ok = ok && fill_ok;
            std::printf("; fill %.1fx floor (goal <= 100x): %s", r["fill_ms"] / floor_ms,
                        verdict(fill_ok));
        }
        if (n == 1000000) {
            bool mem_ok = per_line_b <= 350.0;
            ok = ok && mem_ok;
            std::printf("; %.0f B/line kept (goal <= 350): %s", per_line_b, verdict(mem_ok));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    if (fill.count(10000) && fill.count(100000)) {
        double growth = fill[100000] / fill[10000];
        bool g_ok = growth <= 11.0;
        ok = ok && g_ok;
        std::printf("fill 100k / fill 10k = %.2f (goal <= 11): %s\n", growth, verdict(g_ok));
    }

    std::vector<double> main_ms, minimal_ms, label_ms, widgets_ms;
    for (int i = 0; i < starts; ++i) {
        minimal_ms.push_back(run_child({"--child-frame", "minimal"})["frame_ms"]);
        main_ms.push_back(run_child({"--child-frame", "main"})["frame_ms"]);
        label_ms.push_back(run_child({"--child-frame", "label"})["frame_ms"]);
        widgets_ms.push_back(run_child({"--child-frame", "widgets"})["frame_ms"]);
    }
    double mn = median(minimal_ms), mm = median(main_ms), ml = median(label_ms);
    double mw = median(widgets_ms);
    // A run that drew no frame gives no figure, and no pass.
    constexpr double FRAME_GOAL = 1.80;
    bool s_ok = mn > 0 && mm > 0 && mm <= FRAME_GOAL * mn;
    ok = ok && s_ok;
    std::printf("\nFirst frame from process start (median of %d fresh processes each)\n", starts);
    std::printf("  minimal GTK window  %7.1f ms\n", mn);
    std::printf("  main window + scan  %7.1f ms   ratio %.2f (goal <= %.2f): %s\n", mm,
                mn > 0 ? mm / mn : 0.0, FRAME_GOAL, verdict(s_ok));
    std::printf("  (reference: minimal window with one label %.1f ms, ratio %.2f)\n", ml, ml / mn);
    std::printf("  (reference: the same widgets, stock look, no scan %.1f ms, ratio %.2f)\n", mw,
                mw / mn);
    std::printf("\n%s\n", ok ? "all goals met" : "some goals missed");
    test::stop_xvfb(xvfb_pid);
    return ok ? 0 : 2;
}

std::vector<long> parse_sizes(const char *text)
{
    std::vector<long> out;
    for (const char *p = text; *p;) {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (v > 0)
            out.push_back(v);
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // The same display setup as the tests: X11, no accessibility bus.
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    if (const char *t0 = std::getenv("LOADMEND_BENCH_T0"))
        process_t0 = std::atof(t0) / 1000.0;

    if (argc >= 3 && std::strcmp(argv[1], "--child-floor") == 0)
        return child_floor(std::atol(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "--child-flood") == 0) {
        long n = std::atol(argv[2]);
        argv[2] = argv[0];
        return child_flood(n, argc - 2, argv + 2);
    }
    if (argc >= 3 && std::strcmp(argv[1], "--child-frame") == 0) {
        const char *which = argv[2];
        argv[2] = argv[0];
        return child_frame(which, argc - 2, argv + 2);
    }

    std::vector<long> sizes = {1000, 10000, 100000, 1000000};
    int starts = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc)
            sizes = parse_sizes(argv[++i]);
        else if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc)
            starts = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--lines N,N,...] [--starts N]\n", argv[0]);
            return 1;
        }
    }
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return 1;
    path[n] = '\0';
    self_path = path;
    return parent(sizes, starts);
}
