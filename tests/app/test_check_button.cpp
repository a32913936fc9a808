// The Check button on the real window under X: no confirmation, its own
// texts on the progress bar, the window kept open while it runs, and never
// a check beside a repair or a repair beside a check. The workers are held
// by stand-ins in a mount namespace of this test program's own.
#include <unistd.h>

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

const std::string STUBS = "/tmp/stub";
const std::string RULE = "══════════════════════════════════════";

// Answers every message dialog with OK, and notes its text.
class Dialogs {
  public:
    Dialogs() : source_(g_timeout_add(20, tick, this)) {}
    ~Dialogs() { g_source_remove(source_); }
    Dialogs(const Dialogs &) = delete;
    Dialogs &operator=(const Dialogs &) = delete;
    const std::vector<std::string> &seen() const { return seen_; }

  private:
    static gboolean tick(gpointer self)
    {
        auto *d = static_cast<Dialogs *>(self);
        GList *tops = gtk_window_list_toplevels();
        for (GList *l = tops; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data)) ||
                g_object_get_data(G_OBJECT(l->data), "answered"))
                continue;
            gchar *text = nullptr;
            g_object_get(l->data, "text", &text, nullptr);
            d->seen_.emplace_back(text ? text : "");
            g_free(text);
            g_object_set_data(G_OBJECT(l->data), "answered", GINT_TO_POINTER(1));
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
            break;
        }
        g_list_free(tops);
        return G_SOURCE_CONTINUE;
    }
    std::vector<std::string> seen_;
    guint source_;
};

bool sensitive(GtkWidget *w)
{
    return gtk_widget_get_sensitive(w) != 0;
}
bool fix_sensitive()
{
    return sensitive(app.fix_button);
}
bool both_sensitive()
{
    return sensitive(app.fix_button) && sensitive(app.check_button);
}
std::string bar_text()
{
    const char *t = gtk_progress_bar_get_text(GTK_PROGRESS_BAR(app.progress));
    return t ? t : "";
}

const std::string LISTING =
    "NAME=\"/dev/sdz2\" SIZE=\"20G\" FSTYPE=\"ext4\" LABEL=\"arch\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n"
    "NAME=\"/dev/sdz1\" SIZE=\"512M\" FSTYPE=\"vfat\" LABEL=\"ESP\" MOUNTPOINT=\"\" "
    "TYPE=\"part\"\n";

std::string namespace_problem = "not entered";

class CheckButton : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool built = false;
        if (!test::have_display() || built)
            return;
        built = true;
        build_main_window();
        namespace_problem = test::enter_private_scratch("a private mount namespace");
        if (!namespace_problem.empty())
            return;
        test::holdable_repair_stand_ins(STUBS);
        // The header's probe of the chosen root holds a check, as the
        // listing of the mounted root holds a repair.
        test::write_stub(STUBS, "blkid",
                         "n=0\nwhile [ -f " + STUBS + "/hold ] && [ ! -f " + STUBS +
                             "/release ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done\n"
                             "exit 2\n");
    }
    void SetUp() override
    {
        REQUIRE_DISPLAY();
        SKIP_UNLESS_READY(namespace_problem);
        PartitionTable table = test::table_of(LISTING);
        populate_selectors(&table, GTK_COMBO_BOX_TEXT(app.root_combo),
                           GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
        gtk_combo_box_set_active(GTK_COMBO_BOX(app.root_combo), 1);
        test::write_file(STUBS + "/hold", "");
        unlink((STUBS + "/release").c_str());
    }
    void TearDown() override
    {
        if (!test::have_display() || !namespace_problem.empty())
            return;
        test::write_file(STUBS + "/release", "");
        test::run_until(both_sensitive, 30000);
        unlink((STUBS + "/hold").c_str());
        unlink((STUBS + "/release").c_str());
        test::drain_main_loop();
    }
};

TEST_F(CheckButton, RunsWithoutAskingAndFixBootWaitsForIt)
{
    ASSERT_NE(app.check_button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(app.check_button)), "Check");
    EXPECT_TRUE(both_sensitive());
    Dialogs dialogs;
    gtk_button_clicked(GTK_BUTTON(app.check_button));
    // Nothing asked; the check is running, and neither button can start another.
    EXPECT_TRUE(dialogs.seen().empty());
    EXPECT_FALSE(sensitive(app.check_button));
    EXPECT_FALSE(fix_sensitive());
    EXPECT_EQ(bar_text(), "Checking (read only)…");
    EXPECT_TRUE(gtk_progress_bar_get_show_text(GTK_PROGRESS_BAR(app.progress)));
    // A click on the insensitive Fix Boot's handler starts nothing either.
    gtk_button_clicked(GTK_BUTTON(app.fix_button));
    test::drain_main_loop();
    EXPECT_TRUE(dialogs.seen().empty());

    // The window stays open while it runs.
    gtk_window_close(GTK_WINDOW(app.window));
    ASSERT_TRUE(test::run_until([&] { return !dialogs.seen().empty(); }));
    EXPECT_EQ(dialogs.seen()[0], "A check is running and must finish first.\n\n"
                                 "The window can be closed once the log shows \"Check complete\".");
    EXPECT_TRUE(gtk_widget_get_visible(app.window));
    EXPECT_FALSE(fix_sensitive());

    test::write_file(STUBS + "/release", "");
    ASSERT_TRUE(test::run_until(both_sensitive, 30000)) << test::log_buffer_text();
    test::drain_main_loop();
    std::string log = test::log_buffer_text();
    EXPECT_EQ(log.rfind(RULE + "\n Loadmend — checking, read only: nothing is written\n", 0), 0u)
        << log;
    EXPECT_NE(log.find("\n[1/7] Mounting root partition: /dev/sdz2\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Check complete. Nothing was written to the installed system.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(bar_text(), "Needs repair");
    EXPECT_FALSE(on_main_window_delete(app.window, nullptr, nullptr));
}

TEST_F(CheckButton, IsInsensitiveWhileARepairRuns)
{
    {
        // Yes, through a response the confirmation knows.
        guint yes = g_timeout_add(
            20,
            [](gpointer) -> gboolean {
                GList *tops = gtk_window_list_toplevels();
                for (GList *l = tops; l; l = l->next)
                    if (GTK_IS_MESSAGE_DIALOG(l->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(l->data)))
                        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_YES);
                g_list_free(tops);
                return G_SOURCE_CONTINUE;
            },
            nullptr);
        gtk_button_clicked(GTK_BUTTON(app.fix_button));
        g_source_remove(yes);
    }
    ASSERT_FALSE(fix_sensitive()) << "the repair did not start";
    EXPECT_FALSE(sensitive(app.check_button));
    // Held in the header's probe: the repair is running.
    gtk_button_clicked(GTK_BUTTON(app.check_button));
    test::drain_main_loop();
    EXPECT_EQ(test::log_buffer_text().find("checking, read only"), std::string::npos);
    EXPECT_FALSE(sensitive(app.check_button));

    test::write_file(STUBS + "/release", "");
    ASSERT_TRUE(test::run_until(both_sensitive, 60000)) << test::log_buffer_text();
    test::drain_main_loop();
    // The repair's own verdict texts, not the check's.
    EXPECT_EQ(bar_text(), "Not repaired");
}

} // namespace
