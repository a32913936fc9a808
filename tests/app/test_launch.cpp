// Fix Boot on the real window under X: the dialogs as the user sees them,
// answered from a timer the way a user would click, and a real worker run
// against stand-ins in a mount namespace of this test program's own.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "app/log.h"
#include "loadmend.h"
#include "tests/support/support.h"

namespace {

const std::string RULE = "══════════════════════════════════════";
const std::string STUBS = "/tmp/stub";
const char OLD_LOG[] = "line of an earlier run";
const char RUNNING_TEXT[] = "A repair is running and must finish first.\n\n"
                            "The window can be closed once the log shows \"Repair complete\".";

// --- dialogs ----------------------------------------------------------------

struct Seen {
    std::string text;
    GtkMessageType type;
    bool modal;
    bool parented; // transient for the main window
    bool titled;
};

// A message dialog starts with an empty title of its own.
bool has_title(GtkWindow *dialog)
{
    const char *title = gtk_window_get_title(dialog);
    return title && *title;
}

// Answers each message dialog that appears with the next response of its
// list, and notes what the dialog showed.
class DialogAnswerer {
  public:
    explicit DialogAnswerer(std::deque<GtkResponseType> responses)
        : responses_(std::move(responses)), source_(g_timeout_add(20, tick, this))
    {
    }
    ~DialogAnswerer() { g_source_remove(source_); }
    DialogAnswerer(const DialogAnswerer &) = delete;
    DialogAnswerer &operator=(const DialogAnswerer &) = delete;
    const std::vector<Seen> &seen() const { return seen_; }

  private:
    static gboolean tick(gpointer self)
    {
        auto *a = static_cast<DialogAnswerer *>(self);
        GList *tops = gtk_window_list_toplevels();
        for (GList *l = tops; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)) ||
                g_object_get_data(G_OBJECT(l->data), "answered"))
                continue;
            GtkWindow *dialog = GTK_WINDOW(l->data);
            gchar *text = nullptr;
            GtkMessageType type = GTK_MESSAGE_OTHER;
            g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
            a->seen_.push_back(Seen{text ? text : "", type, gtk_window_get_modal(dialog) != 0,
                                    gtk_window_get_transient_for(dialog) == GTK_WINDOW(app.window),
                                    has_title(dialog)});
            g_free(text);
            g_object_set_data(G_OBJECT(dialog), "answered", GINT_TO_POINTER(1));
            GtkResponseType response = GTK_RESPONSE_NONE;
            if (!a->responses_.empty()) {
                response = a->responses_.front();
                a->responses_.pop_front();
            }
            gtk_dialog_response(GTK_DIALOG(dialog), response);
            break;
        }
        g_list_free(tops);
        return G_SOURCE_CONTINUE;
    }

    std::deque<GtkResponseType> responses_;
    std::vector<Seen> seen_;
    guint source_;
};

// --- the window ---------------------------------------------------------------

bool window_destroyed = false;

void on_destroyed(GtkWidget *, gpointer)
{
    window_destroyed = true;
}

bool spinning()
{
    gboolean active = FALSE;
    g_object_get(app.spinner, "active", &active, nullptr);
    return active != 0;
}

double progress()
{
    return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(app.progress));
}

bool fix_sensitive()
{
    return gtk_widget_get_sensitive(app.fix_button) != 0;
}

// Entries as the selectors hold them: the path, two blanks, size and type.
// Index 0 is the placeholder; choose -1 leaves it active.
void fill(GtkWidget *selector, const char *placeholder, const std::vector<std::string> &entries,
          int choose)
{
    GtkComboBoxText *box = GTK_COMBO_BOX_TEXT(selector);
    gtk_combo_box_text_remove_all(box);
    gtk_combo_box_text_append_text(box, placeholder);
    for (const std::string &e : entries)
        gtk_combo_box_text_append_text(box, e.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(selector), choose + 1);
}

const std::vector<std::string> LINUX = {"/dev/sdz2  [20G]  ext4  \"arch\"", "/dev/sdz3  [1G]  ext4",
                                        "/dev/nvme9n1p5  [30G]  btrfs",
                                        "/dev/disk/by-label/x%sy%n  [2G]  ext4"};
const std::vector<std::string> VFAT = {"/dev/sdz1  [512M]  vfat  \"ESP\""};

struct Choice {
    int root = -1; // index into LINUX
    int boot = -1; // index into LINUX, or LINUX.size() + i for VFAT[i]
    int efi = -1;  // index into VFAT
};

void reset_window(const Choice &c)
{
    std::vector<std::string> boot_entries = LINUX;
    boot_entries.insert(boot_entries.end(), VFAT.begin(), VFAT.end());
    fill(app.root_combo, "-- Select root partition --", LINUX, c.root);
    fill(app.boot_combo, "-- None (root has /boot) --", boot_entries, c.boot);
    fill(app.efi_combo, "-- None --", VFAT, c.efi);
    gtk_text_buffer_set_text(app.log_buffer, OLD_LOG, -1);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(app.progress), 0.5);
    gtk_widget_set_sensitive(app.fix_button, TRUE);
    gtk_spinner_stop(GTK_SPINNER(app.spinner));
    set_thread_start(nullptr);
}

// --- a harmless repair --------------------------------------------------------

std::string namespace_problem;

// From here on this thread, the worker threads it starts and every command
// they run see a private /tmp and /mnt; the display connection is already
// open. Threads started earlier keep the old view, and need none other.
void enter_private_mounts()
{
    if (geteuid() != 0) {
        namespace_problem = "needs root for a private mount namespace";
        return;
    }
    if (!test::private_scratch_mounts()) {
        namespace_problem = std::string("private mount namespace: ") + std::strerror(errno);
        return;
    }
    test::mkdirs(STUBS);
    // The listing of the mounted root waits while a test holds it.
    test::write_stub(STUBS, "ls",
                     "if [ \"$1\" = " + std::string(MOUNT_ROOT) + " ] && [ -f " + STUBS +
                         "/hold ]; then\n"
                         "    n=0\n"
                         "    while [ ! -f " +
                         STUBS +
                         "/release ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                         "fi\nexec /bin/ls \"$@\"\n");
    for (const char *name : {"mount", "umount", "chroot", "grub-install", "grub-mkconfig",
                             "mkinitcpio", "pacman", "bsdtar", "udevadm", "lsblk"})
        test::write_stub(STUBS, name, "exit 0\n");
    setenv("PATH", (STUBS + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
}

#define REQUIRE_PRIVATE_MOUNTS() SKIP_UNLESS_READY(namespace_problem)

class Launch : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool built = false;
        if (!test::have_display() || built)
            return;
        built = true;
        build_main_window();
        g_signal_connect(app.window, "destroy", G_CALLBACK(on_destroyed), nullptr);
        enter_private_mounts();
    }
    void SetUp() override { REQUIRE_DISPLAY(); }
    // A test that stopped halfway must not leave its repair to the next one.
    void TearDown() override
    {
        if (!test::have_display() || !namespace_problem.empty())
            return;
        test::write_file(STUBS + "/release", "");
        test::run_until(fix_sensitive, 30000);
        unlink((STUBS + "/hold").c_str());
        unlink((STUBS + "/release").c_str());
        test::drain_main_loop();
    }
};

// Runs the click (and the dialogs it opens) and returns once the handler has.
void click_fix()
{
    gtk_button_clicked(GTK_BUTTON(app.fix_button));
}

std::string confirmation(const std::string &root, const std::string &boot, const std::string &efi)
{
    return "Repair boot for:\n\n  Root : " + root + "\n  Boot : " + boot + "\n  EFI  : " + efi +
           "\n\nThis will mount partitions, rebuild initramfs,\nand reinstall GRUB. Proceed?";
}

// --- refusals and answers that start nothing ----------------------------------

struct NoStartCase {
    const char *name;
    Choice choice;
    GtkResponseType answer;
    std::string text; // of the one dialog shown
    GtkMessageType type;
};

void PrintTo(const NoStartCase &c, std::ostream *os)
{
    *os << c.name;
}

class LaunchNoStart : public Launch, public ::testing::WithParamInterface<NoStartCase> {};

TEST_P(LaunchNoStart, OneDialogAndNothingChanges)
{
    const NoStartCase &c = GetParam();
    reset_window(c.choice);
    {
        DialogAnswerer answers({c.answer});
        click_fix();
        ASSERT_EQ(answers.seen().size(), 1u);
        const Seen &d = answers.seen()[0];
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.type, c.type);
        EXPECT_TRUE(d.modal);
        EXPECT_TRUE(d.parented);
        EXPECT_FALSE(d.titled);
    }
    test::drain_main_loop();
    EXPECT_EQ(test::log_buffer_text(), OLD_LOG);
    EXPECT_EQ(progress(), 0.5);
    EXPECT_TRUE(fix_sensitive());
    EXPECT_FALSE(spinning());
    EXPECT_EQ(pending_posts(), 0u);
}

const std::string SAME_TEXT = "The same partition is chosen as root and as /boot.\n\n"
                              "Choose the separate /boot partition, or none when /boot is on the "
                              "root partition.";

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchNoStart,
    ::testing::Values(NoStartCase{"root_placeholder",
                                  {-1, 1, 0},
                                  GTK_RESPONSE_OK,
                                  "Please select a root partition.",
                                  GTK_MESSAGE_ERROR},
                      NoStartCase{"root_only_answered_no",
                                  {0, -1, -1},
                                  GTK_RESPONSE_NO,
                                  confirmation("/dev/sdz2", "(on root)", "none"),
                                  GTK_MESSAGE_QUESTION},
                      NoStartCase{"all_three_dialog_closed",
                                  {2, 0, 0},
                                  GTK_RESPONSE_DELETE_EVENT,
                                  confirmation("/dev/nvme9n1p5", "/dev/sdz2", "/dev/sdz1"),
                                  GTK_MESSAGE_QUESTION},
                      NoStartCase{"root_boot_efi_answered_no",
                                  {0, 1, 0},
                                  GTK_RESPONSE_NO,
                                  confirmation("/dev/sdz2", "/dev/sdz3", "/dev/sdz1"),
                                  GTK_MESSAGE_QUESTION},
                      NoStartCase{"percent_in_path_is_shown_as_it_is",
                                  {3, -1, -1},
                                  GTK_RESPONSE_NO,
                                  confirmation("/dev/disk/by-label/x%sy%n", "(on root)", "none"),
                                  GTK_MESSAGE_QUESTION},
                      NoStartCase{"same_partition_as_root_and_boot",
                                  {1, 1, -1},
                                  GTK_RESPONSE_OK,
                                  SAME_TEXT,
                                  GTK_MESSAGE_ERROR}),
    [](const ::testing::TestParamInfo<NoStartCase> &param) {
        return std::string(param.param.name);
    });

TEST(SelectedDevice, PathUpToTheFirstBlankOrNothing)
{
    REQUIRE_DISPLAY();
    struct Row {
        const char *entry; // nullptr: no active entry
        bool chosen;
        std::string path;
    };
    const std::string long_path = "/dev/" + std::string(140, 'x');
    const Row rows[] = {
        {"/dev/sda2  [20G]  ext4", true, "/dev/sda2"},
        {"/dev/sda2", true, "/dev/sda2"},
        {"-- Select root partition --", false, "untouched"},
        {"", false, "untouched"},
        {nullptr, false, "untouched"},
        {long_path.c_str(), true, long_path.substr(0, DEVICE_PATH_SIZE - 1)},
    };
    GtkWidget *box = gtk_combo_box_text_new();
    g_object_ref_sink(box);
    for (const Row &r : rows) {
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(box));
        if (r.entry) {
            gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(box), r.entry);
            gtk_combo_box_set_active(GTK_COMBO_BOX(box), 0);
        }
        char out[DEVICE_PATH_SIZE];
        format_text(out, sizeof out, "untouched");
        EXPECT_EQ(selected_device(box, out), r.chosen) << (r.entry ? r.entry : "(none)");
        EXPECT_EQ(std::string(out), r.path) << (r.entry ? r.entry : "(none)");
    }
    g_object_unref(box);
}

// --- a repair that starts ---------------------------------------------------------

int refuse_thread(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}

TEST_F(Launch, ThreadThatCannotStartUndoesTheLaunch)
{
    reset_window({0, -1, -1});
    set_thread_start(refuse_thread);
    DialogAnswerer answers({GTK_RESPONSE_YES, GTK_RESPONSE_OK});
    click_fix();
    set_thread_start(nullptr);
    ASSERT_EQ(answers.seen().size(), 2u);
    EXPECT_EQ(answers.seen()[1].type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(answers.seen()[1].text,
              "The repair could not be started: the system refused a new thread.\n\n"
              "Nothing was mounted or changed.");
    EXPECT_TRUE(answers.seen()[1].parented);
    EXPECT_TRUE(fix_sensitive());
    EXPECT_FALSE(spinning());
    test::drain_main_loop();
    EXPECT_EQ(pending_posts(), 0u);
}

TEST_F(Launch, YesClearsTheLogAndRunsTheWorkerToTheEnd)
{
    REQUIRE_PRIVATE_MOUNTS();
    reset_window({0, 1, 0});
    {
        DialogAnswerer answers({GTK_RESPONSE_YES});
        click_fix();
        ASSERT_EQ(answers.seen().size(), 1u);
    }
    // The handler has returned; nothing of the worker has been applied yet.
    EXPECT_EQ(test::log_buffer_text(), "");
    EXPECT_EQ(progress(), 0.0);
    EXPECT_FALSE(fix_sensitive());
    EXPECT_TRUE(spinning());

    ASSERT_TRUE(test::run_until(fix_sensitive, 60000)) << test::log_buffer_text();
    test::drain_main_loop();
    std::string log = test::log_buffer_text();
    EXPECT_EQ(log.rfind(RULE + "\n Loadmend — starting repair\n" + RULE + "\n", 0), 0u) << log;
    EXPECT_EQ(log.find(OLD_LOG), std::string::npos);
    EXPECT_NE(log.find("\n[1/10] Mounting root partition: /dev/sdz2\n"), std::string::npos);
    EXPECT_NE(log.find("\n[2/10] Mounting /boot partition: /dev/sdz3\n"), std::string::npos);
    EXPECT_NE(log.find("\n[3/10] Mounting EFI partition: /dev/sdz1\n"), std::string::npos);
    const std::string end = "\n" + RULE + "\n Repair complete. Check the log above.\n" +
                            " If menu entries were found, reboot now.\n" + RULE + "\n\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
    EXPECT_FALSE(spinning());
    EXPECT_EQ(progress(), 1.0);
}

TEST_F(Launch, CloseIsRefusedWhileARepairRuns)
{
    REQUIRE_PRIVATE_MOUNTS();
    reset_window({0, -1, -1});
    test::write_file(STUBS + "/hold", "");
    unlink((STUBS + "/release").c_str());
    {
        DialogAnswerer answers({GTK_RESPONSE_YES});
        click_fix();
    }
    // Held in the listing of stage 1: the repair is running.
    ASSERT_TRUE(test::run_until([] {
        return test::log_buffer_text().find("  Contents of mounted root:") != std::string::npos;
    })) << test::log_buffer_text();
    EXPECT_FALSE(fix_sensitive());
    {
        DialogAnswerer answers({GTK_RESPONSE_OK});
        gtk_window_close(GTK_WINDOW(app.window));
        ASSERT_TRUE(test::run_until([&] { return !answers.seen().empty(); }));
        test::drain_main_loop();
        EXPECT_EQ(answers.seen()[0].text, RUNNING_TEXT);
        EXPECT_TRUE(answers.seen()[0].parented);
        EXPECT_TRUE(answers.seen()[0].modal);
    }
    EXPECT_FALSE(window_destroyed);
    EXPECT_TRUE(gtk_widget_get_visible(app.window));
    EXPECT_FALSE(fix_sensitive());

    test::write_file(STUBS + "/release", "");
    ASSERT_TRUE(test::run_until(fix_sensitive, 60000)) << test::log_buffer_text();
    unlink((STUBS + "/hold").c_str());
    test::drain_main_loop();

    // Once idle again, closing goes ahead without a word.
    DialogAnswerer answers({});
    EXPECT_FALSE(on_main_window_delete(app.window, nullptr, nullptr));
    EXPECT_TRUE(answers.seen().empty());
}

} // namespace
