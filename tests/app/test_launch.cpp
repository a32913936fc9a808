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
#include "devices/devices.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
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

// What the selectors offer, filled by them from this listing: the root and
// /boot selectors get the Linux filesystems in this order, /boot and EFI the
// vfat one after them. A label may hold a path and a name blanks; lsblk
// escapes those, but only the ids keep the launch from reading the text.
const std::string LISTING =
    "NAME=\"/dev/sdz2\" SIZE=\"20G\" FSTYPE=\"ext4\" LABEL=\"arch\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/sdz3\" SIZE=\"1G\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" TYPE=\"part\"\n"
    "NAME=\"/dev/nvme9n1p5\" SIZE=\"30G\" FSTYPE=\"btrfs\" LABEL=\"\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/disk/by-label/x%sy%n\" SIZE=\"2G\" FSTYPE=\"ext4\" LABEL=\"\" "
    "MOUNTPOINT=\"\" TYPE=\"part\"\n"
    "NAME=\"/dev/mapper/vg0-my root\" SIZE=\"8G\" FSTYPE=\"xfs\" LABEL=\"/dev/sdz3 old\" "
    "MOUNTPOINT=\"\" TYPE=\"lvm\"\n"
    "NAME=\"/dev/sdz1\" SIZE=\"512M\" FSTYPE=\"vfat\" LABEL=\"ESP\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n";
constexpr int VFAT_IN_BOOT = 5; // the vfat partition's place in the /boot selector

struct Choice {
    int root = -1; // index among the Linux filesystems; -1 the placeholder
    int boot = -1; // the same, or VFAT_IN_BOOT
    int efi = -1;  // 0 the vfat partition
};

void reset_window(const Choice &c)
{
    PartitionTable table = test::table_of(LISTING);
    populate_selectors(&table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.root_combo), c.root + 1);
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.boot_combo), c.boot + 1);
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.efi_combo), c.efi + 1);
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
    namespace_problem = test::enter_private_scratch("a private mount namespace");
    if (!namespace_problem.empty())
        return;
    test::holdable_repair_stand_ins(STUBS);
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
    const char *name = "";
    Choice choice{};
    GtkResponseType answer = GTK_RESPONSE_NONE;
    std::string text{}; // of the one dialog shown
    GtkMessageType type = GTK_MESSAGE_OTHER;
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
    ::testing::Values(
        NoStartCase{.name = "root_placeholder",
                    .choice = {.boot = 1, .efi = 0},
                    .answer = GTK_RESPONSE_OK,
                    .text = "Please select a root partition.",
                    .type = GTK_MESSAGE_ERROR},
        NoStartCase{.name = "root_only_answered_no",
                    .choice = {.root = 0},
                    .answer = GTK_RESPONSE_NO,
                    .text = confirmation("/dev/sdz2", "(on root)", "none"),
                    .type = GTK_MESSAGE_QUESTION},
        NoStartCase{.name = "all_three_dialog_closed",
                    .choice = {.root = 2, .boot = 0, .efi = 0},
                    .answer = GTK_RESPONSE_DELETE_EVENT,
                    .text = confirmation("/dev/nvme9n1p5", "/dev/sdz2", "/dev/sdz1"),
                    .type = GTK_MESSAGE_QUESTION},
        NoStartCase{.name = "root_boot_efi_answered_no",
                    .choice = {.root = 0, .boot = 1, .efi = 0},
                    .answer = GTK_RESPONSE_NO,
                    .text = confirmation("/dev/sdz2", "/dev/sdz3", "/dev/sdz1"),
                    .type = GTK_MESSAGE_QUESTION},
        NoStartCase{.name = "vfat_as_boot",
                    .choice = {.root = 1, .boot = VFAT_IN_BOOT},
                    .answer = GTK_RESPONSE_NO,
                    .text = confirmation("/dev/sdz3", "/dev/sdz1", "none"),
                    .type = GTK_MESSAGE_QUESTION},
        NoStartCase{.name = "percent_in_path_is_shown_as_it_is",
                    .choice = {.root = 3},
                    .answer = GTK_RESPONSE_NO,
                    .text = confirmation("/dev/disk/by-label/x%sy%n", "(on root)", "none"),
                    .type = GTK_MESSAGE_QUESTION},
        // Cut at its first blank, the text would name /dev/mapper/vg0-my.
        NoStartCase{.name = "blank_in_path_and_path_in_label",
                    .choice = {.root = 4, .boot = 1},
                    .answer = GTK_RESPONSE_NO,
                    .text = confirmation("/dev/mapper/vg0-my root", "/dev/sdz3", "none"),
                    .type = GTK_MESSAGE_QUESTION},
        NoStartCase{.name = "same_partition_as_root_and_boot",
                    .choice = {.root = 1, .boot = 1},
                    .answer = GTK_RESPONSE_OK,
                    .text = SAME_TEXT,
                    .type = GTK_MESSAGE_ERROR}),
    test::by_name);

// The path is the active entry's id, whatever its text says.
TEST(SelectedDevice, TheActiveIdWhenItIsAPath)
{
    REQUIRE_DISPLAY();
    struct Row {
        const char *id = nullptr;   // nullptr: an entry without one
        const char *text = nullptr; // nullptr: no entry at all
        bool chosen = false;
        std::string path = "untouched";
    };
    const std::string long_path = "/dev/" + std::string(140, 'x');
    const Row rows[] = {
        {.id = "/dev/sda2", .text = "/dev/sda2  [20G]  ext4", .chosen = true, .path = "/dev/sda2"},
        {.id = "/dev/mapper/vg0-my root",
         .text = "/dev/mapper/vg0-my root  [8G]  xfs",
         .chosen = true,
         .path = "/dev/mapper/vg0-my root"},
        {.id = "/dev/sdb1", .text = "/dev/sda1  [1G]  ext4", .chosen = true, .path = "/dev/sdb1"},
        {.id = "/dev/sdb1", .text = "", .chosen = true, .path = "/dev/sdb1"},
        {.text = "-- Select root partition --"},
        {.text = "/dev/sda2  [20G]  ext4"},
        {.id = "", .text = "/dev/sda2  [20G]  ext4"},
        {.id = "sdc", .text = "sdc  [1G]  ext4"},
        {},
        {.id = long_path.c_str(),
         .text = long_path.c_str(),
         .chosen = true,
         .path = long_path.substr(0, DEVICE_PATH_SIZE - 1)},
    };
    GtkWidget *box = gtk_combo_box_text_new();
    g_object_ref_sink(box);
    for (const Row &r : rows) {
        std::string what =
            std::string(r.id ? r.id : "(no id)") + " | " + (r.text ? r.text : "(no entry)");
        gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(box));
        if (r.text) {
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(box), r.id, r.text);
            gtk_combo_box_set_active(GTK_COMBO_BOX(box), 0);
        }
        char out[DEVICE_PATH_SIZE];
        format_text(out, sizeof out, "untouched");
        EXPECT_EQ(selected_device(box, out), r.chosen) << what;
        EXPECT_EQ(std::string(out), r.path) << what;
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
    reset_window({.root = 0});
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
    // No worker runs, so nothing holds the window open.
    EXPECT_FALSE(on_main_window_delete(app.window, nullptr, nullptr));
    EXPECT_EQ(answers.seen().size(), 2u);
}

// Only a started worker holds the window open, not how Fix Boot looks.
TEST_F(Launch, CloseGoesAheadWhileFixBootIsOnlyInsensitive)
{
    reset_window({});
    gtk_widget_set_sensitive(app.fix_button, FALSE);
    DialogAnswerer answers({GTK_RESPONSE_OK});
    EXPECT_FALSE(on_main_window_delete(app.window, nullptr, nullptr));
    EXPECT_TRUE(answers.seen().empty());
    gtk_widget_set_sensitive(app.fix_button, TRUE);
}

TEST_F(Launch, YesClearsTheLogAndRunsTheWorkerToTheEnd)
{
    REQUIRE_PRIVATE_MOUNTS();
    reset_window({.root = 0, .boot = 1, .efi = 0});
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
    EXPECT_NE(log.find("\n[1/11] Mounting root partition: /dev/sdz2\n"), std::string::npos);
    EXPECT_NE(log.find("\n[2/11] Mounting /boot partition: /dev/sdz3\n"), std::string::npos);
    EXPECT_NE(log.find("\n[3/11] Mounting EFI partition: /dev/sdz1\n"), std::string::npos);
    const std::string end = "\n" + RULE + "\n Repair complete. Check the log above.\n" +
                            " If menu entries were found, reboot now.\n" + RULE + "\n\n";
    ASSERT_GE(log.size(), end.size());
    EXPECT_EQ(log.substr(log.size() - end.size()), end);
    EXPECT_FALSE(spinning());
    EXPECT_EQ(progress(), 1.0);
    // Nothing real was installed by the stand-ins: the verdict says so, in
    // the log and on the bar.
    EXPECT_NE(log.find("\nThe installed system will probably NOT boot: "), std::string::npos);
    GtkProgressBar *bar = GTK_PROGRESS_BAR(app.progress);
    EXPECT_TRUE(gtk_progress_bar_get_show_text(bar));
    EXPECT_STREQ(gtk_progress_bar_get_text(bar), "Not repaired");

    // The next repair starts without the last one's verdict.
    test::write_file(STUBS + "/hold", "");
    unlink((STUBS + "/release").c_str());
    {
        DialogAnswerer answers({GTK_RESPONSE_YES});
        click_fix();
    }
    EXPECT_FALSE(gtk_progress_bar_get_show_text(bar));
    EXPECT_EQ(gtk_progress_bar_get_text(bar), nullptr);
    test::write_file(STUBS + "/release", "");
    ASSERT_TRUE(test::run_until(fix_sensitive, 60000));
    unlink((STUBS + "/hold").c_str());
    unlink((STUBS + "/release").c_str());
    test::drain_main_loop();
}

TEST_F(Launch, CloseIsRefusedWhileARepairRuns)
{
    REQUIRE_PRIVATE_MOUNTS();
    reset_window({.root = 0});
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
