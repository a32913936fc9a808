// The main window as start-up builds it, the privilege refusal as an
// unprivileged user sees it, and the look as the stock theme draws it.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "loadmend.h"
#include "tests/support/support.h"

namespace {

// Checks the program from outside and from inside. For the privilege refusal, copies of the
// programs run in a forked child that has given up root, and the parent judges the exit status
// plus what the child printed or what windows appeared. For the main window, a timer set before
// `app_main` waits until the window is mapped, runs the test's checks inside the live main loop
// and then destroys the window so that `app_main` can return. The colour checks take a picture of
// the window, reduce an area to its commonest colour and the colour that contrasts most with it,
// and compare those by distance or contrast ratio.
constexpr uid_t NOBODY = 65534;

// --- running something as an unprivileged user ----------------------------

struct Outcome {
    // Stays -1 when the pipe could not be made and also when the child was ended by a signal, so
    // -1 means there is no exit code to judge.
    int status = -1; // exit code, or -1
    std::map<std::string, std::string> seen;
};

// Runs `argv` with its standard output caught in a pipe and turns the `key=value` lines it prints
// into a map. `argv[0]` must be a path, as `execv` does not search PATH. Exit codes 90 and 91 are
// kept for the child's own failures: 90 when root could not be given up, 91 when the program could
// not be executed.
Outcome run_as_nobody(const std::vector<std::string> &argv)
{
    int fds[2];
    Outcome out;
    if (pipe(fds) != 0)
        return out;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The order matters: changing groups needs root, so `setuid` comes last. `NOBODY` serves
        // as both the user and the group id.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(90);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // `execv` finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when `execv` fails. `_exit` leaves without running the destructors of
        // static objects, which belong to the parent, among them the one holding the copied
        // programs' directory.
        _exit(91);
    }
    // The parent must drop its own write end, or the read below would not meet end of file after
    // the child exits.
    close(fds[1]);
    // Reading comes before waiting: a child that fills the pipe would block on its write, and a
    // parent already in `waitpid` would wait for it without end.
    std::string text = test::read_to_end(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A line starts a new key only if it has an '=' with no space before it. "title=A b" has '='
    // at 5 and its first space at 7, so it sets `title`; "  sudo loadmend" has no '=', so it is
    // added to `text` after a newline. Added lines go to `text` whatever key came last, so `text`
    // is the one value that may span lines. Lines before the first key are dropped.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
        std::size_t eq = line.find('=');
        // A value may run over several lines (the dialog text does).
        if (eq != std::string::npos && line.find(' ') > eq)
            out.seen[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!out.seen.empty())
            out.seen["text"] += "\n" + line;
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
    return out;
}

// Being a macro, it may name `nobody_copy_problem` before that is declared. The braced list is
// evaluated in full, so the copies are attempted even when root or the display is what is lacking.
#define REQUIRE_NOBODY_CAN_RUN()                                                                   \
    SKIP_UNLESS_READY(                                                                             \
        test::first_of({test::need_root(), test::need_display(), nobody_copy_problem()}))

// The build tree may lie in a home directory that only its owner can enter,
// so the unprivileged user runs copies of its programs from a directory of
// their own.
struct NobodyCopies {
    // Owns the directory, so the copies can be run for as long as this object lives.
    test::TempDir dir;
    std::string problem;
    NobodyCopies()
    {
        // Other users need read and search permission on the directory to reach the programs in
        // it.
        chmod(dir.path().c_str(), 0755);
        for (const char *program : {"loadmend", "tests/app/privilege_probe"}) {
            std::string from = std::string(LOADMEND_BINARY_DIR) + "/" + program;
            // Only the file name is kept, so "tests/app/privilege_probe" ends up as
            // "privilege_probe" directly in the directory, the name the tests ask for.
            std::string to = dir / std::filesystem::path(program).filename().string();
            std::error_code error;
            // With an `error_code` the copy reports failure instead of throwing, so a missing
            // program becomes a text in `problem`. If both copies fail, the later text stands.
            std::filesystem::copy_file(from, to, error);
            if (error || chmod(to.c_str(), 0755) != 0)
                problem = "cannot copy " + from + " where the unprivileged user can run it";
        }
    }
};

const NobodyCopies &nobody_copies()
{
    // Built at the first call and kept until the process ends, so the tests share one set of
    // copies and the returned reference stays valid.
    static const NobodyCopies copies;
    return copies;
}

std::string nobody_copy_problem()
{
    return nobody_copies().problem;
}

std::string nobody_program(const char *name)
{
    return nobody_copies().dir / name;
}

// The blank line in the middle also tests the parser: `run_as_nobody` meets it as an empty line
// without '=' and adds a bare newline to `text`, which rebuilds the double newline here.
const char PRIVILEGE_TEXT[] = "Loadmend must run as root.\n\nLaunch from the application menu, "
                              "or from a terminal:\n  sudo loadmend\n  pkexec loadmend";

class PrivilegeDialog : public ::testing::TestWithParam<const char *> {};

TEST_P(PrivilegeDialog, UnprivilegedUserGetsOnlyTheDialogAndStatusOne)
{
    REQUIRE_NOBODY_CAN_RUN();
    Outcome o = run_as_nobody({nobody_program("privilege_probe"), GetParam()});
    // Checked first and fatally, because a program that could not be executed printed nothing and
    // would only make the checks below fail confusingly.
    ASSERT_NE(o.status, 91) << "the unprivileged user cannot execute "
                            << nobody_copies().dir.path();
    EXPECT_EQ(o.status, 1);
    // Indexing the map gives an empty string for a key that was not printed, so a missing line
    // shows up here as an ordinary mismatch.
    EXPECT_EQ(o.seen["title"], "Loadmend — Permission Denied");
    EXPECT_EQ(o.seen["text"], PRIVILEGE_TEXT);
    EXPECT_EQ(o.seen["secondary"], "");
    EXPECT_EQ(o.seen["error"], "1");
    EXPECT_EQ(o.seen["modal"], "1");
    EXPECT_EQ(o.seen["parent"], "0");
    EXPECT_EQ(o.seen["visible_windows"], "1"); // no main window behind it
    EXPECT_EQ(o.seen["returned"], "1");
}

// Each value is handed to the probe as its argument and gives one run of the test. The prefix
// makes the suite "Answers/PrivilegeDialog", which keeps it apart from the plain `TEST` below that
// uses the bare suite name.
INSTANTIATE_TEST_SUITE_P(Answers, PrivilegeDialog, ::testing::Values("ok", "close"));

TEST(PrivilegeDialog, RealProgramAnsweredWithTheKeyboard)
{
    REQUIRE_NOBODY_CAN_RUN();
    SKIP_UNLESS_READY(test::need_program("xdotool", "xdotool"));
    std::string program = nobody_program("loadmend");
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            _exit(90);
        // Only in a UTF-8 locale does the toolkit give the window a WM_NAME
        // with the em dash, which xdotool searches.
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(program.c_str(), "loadmend", static_cast<char *>(nullptr));
        _exit(91);
    }
    // xdotool matches the em dash only in a UTF-8 locale too.
    std::string id =
        test::sh_output("LC_ALL=C.UTF-8 timeout 20 xdotool search --sync --onlyvisible --name "
                        "'^Loadmend — Permission Denied$' 2>/dev/null | head -1");
    // Taken before Return is sent, while the dialog is still up. The output has one window id per
    // line, so counting newlines counts the windows.
    std::string all = test::sh_output("xdotool search --onlyvisible --name Loadmend 2>/dev/null");
    if (!id.empty()) {
        // Drops the newline after the id, which would otherwise cut the next shell command in two.
        id.pop_back();
        test::sh_output("xdotool windowfocus --sync " + id + " key --window " + id +
                        " Return 2>/dev/null");
    }
    int status = 0;
    // Waits at most 200 times 50 ms, about 10 seconds. The loop ends early once `waitpid` returns
    // the child's id, and `status` is then filled in.
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        g_usleep(50000);
    // Zero means the child is still running. If the loop has already reaped it, this call returns
    // -1 and leaves `status` alone, so a finished process is not signalled. A killed child fails
    // the `WIFEXITED` check below.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // The fatal checks wait until the child is reaped, since returning earlier would leave it
    // running.
    ASSERT_FALSE(id.empty()) << "no dialog titled Loadmend — Permission Denied appeared";
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << "windows named Loadmend:\n" << all;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// --- the main window ------------------------------------------------------

std::string label_text(GtkWidget *w)
{
    if (GTK_IS_LABEL(w))
        return gtk_label_get_text(GTK_LABEL(w));
    if (GTK_IS_BUTTON(w))
        return gtk_button_get_label(GTK_BUTTON(w));
    return "";
}

// Looks at the classes set on the widget's own style context; it says nothing about whether a
// style rule matches them.
bool has_class(GtkWidget *w, const char *css_class)
{
    return gtk_style_context_has_class(gtk_widget_get_style_context(w), css_class);
}

// The list belongs to the caller and is freed here, but the widgets still belong to the container,
// so the result must not outlive it.
std::vector<GtkWidget *> children(GtkWidget *container)
{
    std::vector<GtkWidget *> out;
    GList *list = gtk_container_get_children(GTK_CONTAINER(container));
    for (GList *l = list; l; l = l->next)
        out.push_back(GTK_WIDGET(l->data));
    g_list_free(list);
    return out;
}

struct Packing {
    gboolean expand, fill;
    guint padding;
    GtkPackType pack;
};

Packing packing(GtkWidget *box, GtkWidget *child)
{
    Packing p{};
    gtk_box_query_child_packing(GTK_BOX(box), child, &p.expand, &p.fill, &p.padding, &p.pack);
    return p;
}

// Start-up, run for real up to its main loop; checks then close the window.
class StartedWindow : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {}

    // Blocks until the window has been destroyed and `app_main` has returned, so `checks` and
    // whatever it refers to stay alive throughout. A failed `ASSERT_` inside `checks` returns from
    // that function only; the window is still destroyed afterwards.
    void start(const std::function<void()> &checks)
    {
        test::TempDir stubs;
        // An empty device list: the selectors keep their placeholders.
        test::write_stub(stubs.path(), "lsblk", "exit 0\n");
        // Declared after `stubs`, so it is destroyed first, while the stub directory still exists.
        test::PathPrefix path(stubs.path());
        // GLib takes a plain function pointer, which a lambda with captures cannot become. A
        // static needs no capture, so the checks reach the callback this way.
        static const std::function<void()> *pending;
        pending = &checks;
        // Must be set before `app_main`, which does not return until the window is gone. It looks
        // every 20 ms until the window is mapped. GLib does not dispatch a source again while its
        // callback runs, so the nested `run_until` calls cannot start the checks twice.
        g_timeout_add(
            20,
            [](gpointer) -> gboolean {
                if (!app.window || !gtk_widget_get_mapped(app.window))
                    return G_SOURCE_CONTINUE;
                // Let the first frame be drawn before looking at it.
                test::run_until([] { return false; }, 300);
                (*pending)();
                gtk_widget_destroy(app.window);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        char name[] = "loadmend";
        char *args[] = {name, nullptr};
        EXPECT_EQ(app_main(1, args), 0);
    }
};

TEST_F(StartedWindow, TitleSizePlacementAndTheReadyLine)
{
    REQUIRE_ROOT();
    REQUIRE_DISPLAY();
    start([] {
        GtkWindow *w = GTK_WINDOW(app.window);
        EXPECT_STREQ(gtk_window_get_title(w), "Loadmend — System Boot Repair");
        int dw = 0, dh = 0;
        gtk_window_get_default_size(w, &dw, &dh);
        EXPECT_EQ(dw, 800);
        EXPECT_EQ(dh, 620);
        GtkWindowPosition pos;
        g_object_get(w, "window-position", &pos, nullptr);
        EXPECT_EQ(pos, GTK_WIN_POS_CENTER);
        int x, y, width, height;
        gtk_window_get_position(w, &x, &y);
        // The real size is checked as well as the default one, because contents that need more
        // room would make the window larger than asked.
        gtk_window_get_size(w, &width, &height);
        EXPECT_EQ(width, 800);
        EXPECT_EQ(height, 620);
        GdkRectangle screen;
        gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()),
                                 &screen);
        // On a 1280 by 1024 monitor this expects 240 and 202. One pixel of slack covers rounding
        // when the difference is odd. The monitor's own offset is not added, so it has to sit at
        // the origin.
        EXPECT_NEAR(x, (screen.width - 800) / 2, 1);
        EXPECT_NEAR(y, (screen.height - 620) / 2, 1);

        EXPECT_EQ(test::log_buffer_text(),
                  "Loadmend ready. Select your partitions and press \"Fix Boot\".\n");
        EXPECT_STREQ(gtk_progress_bar_get_text(GTK_PROGRESS_BAR(app.progress)), "Ready");
        EXPECT_TRUE(gtk_progress_bar_get_show_text(GTK_PROGRESS_BAR(app.progress)));
        // Starts opposite to the expected value, so the check passes only if the property was
        // really read.
        gboolean spinning = TRUE;
        g_object_get(app.spinner, "active", &spinning, nullptr);
        EXPECT_FALSE(spinning);
        EXPECT_TRUE(gtk_widget_get_sensitive(app.fix_button));
    });
}

TEST_F(StartedWindow, WidgetTreeTextsPackingAndClasses)
{
    REQUIRE_ROOT();
    REQUIRE_DISPLAY();
    start([] {
        auto top = children(app.window);
        ASSERT_EQ(top.size(), 1u);
        GtkWidget *vbox = top[0];
        ASSERT_TRUE(GTK_IS_BOX(vbox));
        EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(vbox)), GTK_ORIENTATION_VERTICAL);
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(vbox)), 12);
        EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(vbox)), 18u);

        auto rows = children(vbox);
        // Fatal, since the fixed indexes below rely on exactly nine rows.
        ASSERT_EQ(rows.size(), 9u);
        EXPECT_EQ(label_text(rows[0]), "Loadmend");
        EXPECT_TRUE(has_class(rows[0], "title-label"));
        EXPECT_EQ(label_text(rows[1]), "Live environment boot repair tool");
        EXPECT_TRUE(has_class(rows[1], "section-label"));
        // Title and subtitle keep the default centred text.
        EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(rows[0])), 0.5f);
        EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(rows[1])), 0.5f);
        EXPECT_TRUE(GTK_IS_SEPARATOR(rows[2]));
        EXPECT_TRUE(GTK_IS_GRID(rows[3]));
        EXPECT_TRUE(GTK_IS_SEPARATOR(rows[4]));
        EXPECT_EQ(rows[5], app.progress);
        EXPECT_TRUE(GTK_IS_BOX(rows[6]));
        EXPECT_EQ(label_text(rows[7]), "Output Log:");
        EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(rows[7])), 0.0f);
        ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(rows[8]));

        for (std::size_t i = 0; i < rows.size(); ++i) {
            Packing p = packing(vbox, rows[i]);
            // Only the log area takes up spare height; the other rows keep their natural size. The
            // separators at 2 and 4 alone have padding.
            bool last = i == 8;
            EXPECT_EQ(p.expand, last) << i;
            EXPECT_EQ(p.fill, last) << i;
            EXPECT_EQ(p.padding, (i == 2 || i == 4) ? 4u : 0u) << i;
            EXPECT_EQ(p.pack, GTK_PACK_START) << i;
        }

        GtkGrid *grid = GTK_GRID(rows[3]);
        EXPECT_EQ(gtk_grid_get_row_spacing(grid), 8u);
        EXPECT_EQ(gtk_grid_get_column_spacing(grid), 12u);
        const char *captions[] = {"Root Partition  ( / )", "Boot Partition  ( /boot )",
                                  "EFI Partition   ( /boot/efi )"};
        GtkWidget *selectors[] = {app.root_combo, app.boot_combo, app.efi_combo};
        for (int r = 0; r < 3; ++r) {
            GtkWidget *caption = gtk_grid_get_child_at(grid, 0, r);
            EXPECT_EQ(label_text(caption), captions[r]);
            EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(caption)), 0.0f);
            EXPECT_FALSE(gtk_widget_get_hexpand(caption));
            EXPECT_EQ(gtk_grid_get_child_at(grid, 1, r), selectors[r]);
            EXPECT_TRUE(GTK_IS_COMBO_BOX_TEXT(selectors[r]));
            EXPECT_TRUE(gtk_widget_get_hexpand(selectors[r]));
        }
        EXPECT_EQ(gtk_grid_get_child_at(grid, 0, 3), nullptr);
        GtkWidget *refresh = gtk_grid_get_child_at(grid, 1, 3);
        EXPECT_EQ(label_text(refresh), "⟳  Refresh Drives");
        EXPECT_TRUE(has_class(refresh, "refresh"));
        // Three captions, three selectors and the refresh button, so nothing else has been put in
        // the grid.
        EXPECT_EQ(children(rows[3]).size(), 7u);

        GtkWidget *actions = rows[6];
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(actions)), 12);
        auto acts = children(actions);
        ASSERT_EQ(acts.size(), 5u);
        EXPECT_EQ(acts[0], app.fix_button);
        EXPECT_EQ(label_text(app.fix_button), "  Fix Boot  ");
        EXPECT_TRUE(has_class(app.fix_button, "fix"));
        EXPECT_EQ(packing(actions, acts[0]).pack, GTK_PACK_START);
        // Check right after Fix Boot, then Save Log… in the look of Refresh Drives.
        EXPECT_EQ(acts[1], app.check_button);
        EXPECT_EQ(label_text(acts[1]), "Check");
        EXPECT_TRUE(has_class(acts[1], "check"));
        EXPECT_EQ(packing(actions, acts[1]).pack, GTK_PACK_START);
        EXPECT_TRUE(gtk_widget_get_visible(acts[1]));
        EXPECT_TRUE(gtk_widget_get_sensitive(acts[1]));
        ASSERT_TRUE(GTK_IS_BUTTON(acts[2]));
        EXPECT_EQ(label_text(acts[2]), "Save Log\u2026");
        EXPECT_TRUE(has_class(acts[2], "refresh"));
        EXPECT_FALSE(has_class(acts[2], "fix"));
        EXPECT_EQ(packing(actions, acts[2]).pack, GTK_PACK_START);
        EXPECT_TRUE(gtk_widget_get_visible(acts[2]));
        EXPECT_TRUE(gtk_widget_get_sensitive(acts[2]));
        EXPECT_EQ(acts[3], app.spinner);
        EXPECT_EQ(packing(actions, acts[3]).pack, GTK_PACK_START);
        EXPECT_EQ(label_text(acts[4]), "Requires root — run as root or via sudo");
        EXPECT_TRUE(has_class(acts[4], "section-label"));
        EXPECT_EQ(packing(actions, acts[4]).pack, GTK_PACK_END);
        EXPECT_TRUE(gtk_widget_get_visible(acts[4]));

        GtkPolicyType hp, vp;
        gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(rows[8]), &hp, &vp);
        EXPECT_EQ(hp, GTK_POLICY_AUTOMATIC);
        EXPECT_EQ(vp, GTK_POLICY_AUTOMATIC);
        EXPECT_TRUE(gtk_widget_get_vexpand(rows[8]));
        // A text view scrolls by itself, so it is the direct child, with no viewport in between.
        EXPECT_EQ(gtk_bin_get_child(GTK_BIN(rows[8])), app.log_view);
        GtkTextView *view = GTK_TEXT_VIEW(app.log_view);
        EXPECT_FALSE(gtk_text_view_get_editable(view));
        EXPECT_FALSE(gtk_text_view_get_cursor_visible(view));
        EXPECT_EQ(gtk_text_view_get_wrap_mode(view), GTK_WRAP_WORD_CHAR);
        EXPECT_EQ(gtk_text_view_get_buffer(view), app.log_buffer);
    });
}

// --- the look ---------------------------------------------------------------

struct Rgb {
    int r, g, b;
};

// Turns an 8-bit sRGB value into linear light from 0 to 1. Dark values take the straight part: 10
// gives 0.0392 and then about 0.0030, while 11 gives 0.0431 and takes the power curve.
double channel(int c)
{
    double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white gives 1.
double luminance(Rgb c)
{
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The order of the arguments does not matter. Equal colours give 1, and black against white gives
// 1.05 / 0.05 = 21. The added 0.05 keeps the divisor above zero.
double contrast(Rgb a, Rgb b)
{
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Splits 0xRRGGBB; 0x89b4fa becomes 137, 180, 250.
Rgb hex(unsigned v)
{
    return Rgb{int(v >> 16 & 0xff), int(v >> 8 & 0xff), int(v & 0xff)};
}

// Sums the differences of the three channels, from 0 to 765. A limit of 12 therefore allows 4 in
// each channel, or 12 in a single one.
int distance(Rgb a, Rgb b)
{
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

struct Region {
    Rgb background; // the commonest colour
    Rgb ink;        // the colour farthest from it in contrast
};

// A picture of what the X server shows for a toplevel.
class Shot {
  public:
    // The picture is taken once, here; later drawing does not change it, so a new state needs a
    // new `Shot`. Check `ok()` before reading any colour, as the other methods use the picture
    // without testing it.
    explicit Shot(GtkWidget *toplevel) : top_(toplevel)
    {
        GdkWindow *w = gtk_widget_get_window(toplevel);
        pix_ =
            gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    }
    ~Shot()
    {
        if (pix_)
            g_object_unref(pix_);
    }
    // The destructor gives up one reference, so a copy would release the same picture twice.
    Shot(const Shot &) = delete;
    Shot &operator=(const Shot &) = delete;
    bool ok() const { return pix_ != nullptr; }

    // The point must lie inside the picture, as there is no bounds check. Rows may be padded, so
    // they are stepped by the rowstride and not by width times channels.
    Rgb at(int x, int y) const
    {
        int n = gdk_pixbuf_get_n_channels(pix_);
        const guchar *p = gdk_pixbuf_get_pixels(pix_) + y * gdk_pixbuf_get_rowstride(pix_) + x * n;
        return Rgb{p[0], p[1], p[2]};
    }

    // Measures a widget inside the pictured toplevel. `inset` is cut from all four sides to keep
    // borders out: a 100 by 30 button with inset 3 is read as 94 by 24.
    Region of(GtkWidget *widget, int inset = 0) const
    {
        int x = 0, y = 0;
        gtk_widget_translate_coordinates(widget, top_, 0, 0, &x, &y);
        int w = gtk_widget_get_allocated_width(widget);
        int h = gtk_widget_get_allocated_height(widget);
        return rect(x + inset, y + inset, w - 2 * inset, h - 2 * inset);
    }

    // The background wins by pixel count, a tie going to the lower packed value. Ink is the
    // extreme of contrast, so the blended edge pixels of letters lose to their full colour. An
    // area of one colour gives ink equal to background, and an empty area gives black for both;
    // the contrast is then 1 and any minimum above that fails.
    Region rect(int x, int y, int w, int h) const
    {
        std::map<unsigned, int> counts;
        std::vector<Rgb> all;
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i) {
                Rgb c = at(i, j);
                all.push_back(c);
                ++counts[unsigned(c.r) << 16 | unsigned(c.g) << 8 | unsigned(c.b)];
            }
        unsigned best = 0;
        int most = -1;
        for (auto [k, v] : counts)
            if (v > most) {
                most = v;
                best = k;
            }
        Region r{hex(best), hex(best)};
        for (Rgb c : all)
            if (contrast(c, r.background) > contrast(r.ink, r.background))
                r.ink = c;
        return r;
    }

  private:
    GtkWidget *top_;
    GdkPixbuf *pix_ = nullptr;
};

// Searches depth first and returns the first label met, or null; a button's text is found this way
// below the button.
GtkWidget *find_label(GtkWidget *root)
{
    if (GTK_IS_LABEL(root))
        return root;
    if (!GTK_IS_CONTAINER(root))
        return nullptr;
    for (GtkWidget *c : children(root))
        if (GtkWidget *l = find_label(c))
            return l;
    return nullptr;
}

void save(const Shot &, GtkWidget *toplevel, const char *name)
{
    // Kept in the build tree for a person to look at when a check fails.
    GdkWindow *w = gtk_widget_get_window(toplevel);
    GdkPixbuf *p =
        gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (p) {
        std::string path = std::string(LOADMEND_BINARY_DIR "/tests/app/") + name;
        gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
        g_object_unref(p);
    }
}

TEST_F(StartedWindow, IntendedColoursShowOnTheStockTheme)
{
    REQUIRE_ROOT();
    REQUIRE_DISPLAY();
    start([] {
        Shot shot(app.window);
        ASSERT_TRUE(shot.ok());
        save(shot, app.window, "window.png");

        // This point lies within the window's 18-pixel border, where no widget draws.
        EXPECT_LE(distance(shot.at(5, 5), hex(0x1e1e2e)), 6) << "window background";

        // The inset leaves the button's edge out, so a border colour cannot be taken for the ink.
        Region fix = shot.of(app.fix_button, 3);
        EXPECT_LE(distance(fix.background, hex(0x89b4fa)), 12) << "Fix Boot background";
        EXPECT_GE(contrast(fix.ink, fix.background), 4.5) << "Fix Boot label";

        GtkWidget *grid = gtk_widget_get_parent(app.root_combo);
        GtkWidget *refresh = gtk_grid_get_child_at(GTK_GRID(grid), 1, 3);
        Region ref = shot.of(refresh, 3);
        EXPECT_LE(distance(ref.background, hex(0x313244)), 12) << "Refresh background";
        EXPECT_GE(contrast(ref.ink, ref.background), 4.5) << "Refresh label";

        Region log = shot.of(app.log_view);
        EXPECT_LE(distance(log.background, hex(0x181825)), 6) << "log background";
        EXPECT_GE(contrast(log.ink, log.background), 4.5) << "log text";
        EXPECT_GT(log.ink.g, log.ink.r) << "log text is green";

        // The theme draws the text above the trough: look at that band only.
        int px = 0, py = 0;
        gtk_widget_translate_coordinates(app.progress, app.window, 0, 0, &px, &py);
        int pw = gtk_widget_get_allocated_width(app.progress);
        int ph = gtk_widget_get_allocated_height(app.progress);
        // Guarantees that the band measured next, `ph - 20` high, has at least 3 rows. With a
        // height of 26 it has 6 rows, in an 80-pixel strip around the middle, where the text is.
        ASSERT_GT(ph, 22);
        Region bar = shot.rect(px + pw / 2 - 40, py, 80, ph - 20);
        EXPECT_GE(contrast(bar.ink, bar.background), 4.5) << "progress text";

        // The selectors show their placeholder text on their own colour.
        for (GtkWidget *combo : {app.root_combo, app.boot_combo, app.efi_combo}) {
            // The string is a new copy, or null when nothing is chosen, so `shown` is worked out
            // before it is freed. A selector without text has nothing to measure and is passed
            // over.
            gchar *active = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(combo));
            bool shown = active && *active;
            g_free(active);
            if (!shown)
                continue;
            Region c = shot.of(combo, 4);
            EXPECT_LE(distance(c.background, hex(0x313244)), 12) << "selector background";
            EXPECT_GE(contrast(c.ink, c.background), 4.5) << "selector text";
        }
    });
}

// The stopped spinner's icon is left out of the first frame; once started
// it must still be seen.
TEST_F(StartedWindow, SpinnerIsSeenOnlyWhileTurning)
{
    REQUIRE_ROOT();
    REQUIRE_DISPLAY();
    start([] {
        Shot stopped(app.window);
        ASSERT_TRUE(stopped.ok());
        Region still = stopped.of(app.spinner);
        // Ink is the pixel that contrasts most with the rest, so if even that one is close to the
        // window colour, nothing visible was drawn.
        EXPECT_LE(distance(still.ink, hex(0x1e1e2e)), 6) << "a stopped spinner draws nothing";

        gtk_spinner_start(GTK_SPINNER(app.spinner));
        // Lets the main loop run so that the spinner is drawn before the next picture.
        test::run_until([] { return false; }, 300);
        Shot turning(app.window);
        ASSERT_TRUE(turning.ok());
        save(turning, app.window, "spinner.png");
        Region spin = turning.of(app.spinner);
        EXPECT_GE(contrast(spin.ink, spin.background), 3.0) << "a turning spinner is seen";
        gtk_spinner_stop(GTK_SPINNER(app.spinner));
    });
}

TEST_F(StartedWindow, DialogTextStaysReadable)
{
    REQUIRE_ROOT();
    REQUIRE_DISPLAY();
    start([] {
        // The same kind of dialog the launch asks its question with.
        GtkWidget *dialog = gtk_message_dialog_new(
            GTK_WINDOW(app.window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
            "%s", "Repair boot for:\n\n  Root : /dev/sda2\n\nProceed?");
        // Shown without `gtk_dialog_run`, which would block here until somebody answered.
        gtk_widget_show_all(dialog);
        test::run_until([&] { return gtk_widget_get_mapped(dialog); });
        // Mapped does not yet mean drawn, hence the extra time before the picture.
        test::run_until([] { return false; }, 300);
        Shot shot(dialog);
        ASSERT_TRUE(shot.ok());
        save(shot, dialog, "dialog.png");
        GtkWidget *area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
        GtkWidget *text = find_label(area);
        ASSERT_NE(text, nullptr);
        Region r = shot.of(text);
        EXPECT_GE(contrast(r.ink, r.background), 4.5) << "dialog text";
        for (GtkResponseType id : {GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
            GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), id);
            GtkWidget *label = find_label(button);
            ASSERT_NE(label, nullptr);
            // Only the label's own area is measured, so the button's border cannot pass for
            // readable text.
            Region b = shot.of(label);
            EXPECT_GE(contrast(b.ink, b.background), 4.5) << "dialog button " << id;
        }
        gtk_widget_destroy(dialog);
    });
}

} // namespace
