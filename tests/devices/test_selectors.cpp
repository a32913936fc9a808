// The three partition selectors of the real main window, filled from
// listings served by a stand-in lsblk, and the Refresh Drives button.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "devices/devices.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/support/support.h"

namespace {

using Entries = std::vector<std::string>;

const std::string ROOT_PLACEHOLDER = "-- Select root partition --";
const std::string BOOT_PLACEHOLDER = "-- None (root has /boot) --";
const std::string EFI_PLACEHOLDER = "-- None --";

Entries entries_of(GtkWidget *combo)
{
    Entries out;
    GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    for (gboolean ok = gtk_tree_model_get_iter_first(model, &iter); ok;
         ok = gtk_tree_model_iter_next(model, &iter)) {
        gchar *text = nullptr;
        gtk_tree_model_get(model, &iter, 0, &text, -1);
        out.emplace_back(text ? text : "(null)");
        g_free(text);
    }
    return out;
}

Entries with(const std::string &placeholder, Entries rest)
{
    rest.insert(rest.begin(), placeholder);
    return rest;
}

GtkWidget *find_button(GtkWidget *widget, const char *label)
{
    if (GTK_IS_BUTTON(widget)) {
        const char *l = gtk_button_get_label(GTK_BUTTON(widget));
        if (l && std::strcmp(l, label) == 0)
            return widget;
    }
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget *found = nullptr;
    for (GList *c = children; c && !found; c = c->next)
        found = find_button(static_cast<GtkWidget *>(c->data), label);
    g_list_free(children);
    return found;
}

void expect_placeholders_active()
{
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.root_combo)), 0);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.boot_combo)), 0);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.efi_combo)), 0);
}

class Selectors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        REQUIRE_DISPLAY();
        // One window for the whole program, as the application has.
        if (!app.window) {
            std::memset(&app, 0, sizeof app);
            build_main_window();
        }
        test::drain_main_loop();
    }
};

const Entries SATA_ROOT = {"/dev/sda2  [457.3G]  ext4  \"root\""};
const Entries SATA_BOOT = {"/dev/sda1  [512M]  vfat", "/dev/sda2  [457.3G]  ext4  \"root\""};
const Entries SATA_EFI = {"/dev/sda1  [512M]  vfat"};

const Entries LVM_LINUX = {"/dev/sdb1  [1G]  ext4  \"boot\"", "/dev/mapper/vg0-root  [50G]  xfs",
                           "/dev/mapper/vg0-home  [864.5G]  ext4  \"home\""};

TEST_F(Selectors, StartupFillThenRefreshDrivesShowsTheNewListing)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");

    // As start-up does it: no log line of its own.
    std::string log_before = test::log_buffer_text();
    scan_block_devices();
    populate_selectors();
    EXPECT_EQ(entries_of(app.root_combo), with(ROOT_PLACEHOLDER, SATA_ROOT));
    EXPECT_EQ(entries_of(app.boot_combo), with(BOOT_PLACEHOLDER, SATA_BOOT));
    EXPECT_EQ(entries_of(app.efi_combo), with(EFI_PLACEHOLDER, SATA_EFI));
    expect_placeholders_active();
    EXPECT_EQ(test::log_buffer_text(), log_before);

    // The user has chosen; then a disk is plugged in and Refresh pressed.
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.root_combo), 1);
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.boot_combo), 2);
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.efi_combo), 1);
    lsblk.set_fixture("lvm.pairs");
    GtkWidget *refresh = find_button(app.window, "⟳  Refresh Drives");
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(refresh));
    gtk_button_clicked(GTK_BUTTON(refresh));
    test::drain_main_loop();

    EXPECT_EQ(entries_of(app.root_combo), with(ROOT_PLACEHOLDER, LVM_LINUX));
    EXPECT_EQ(entries_of(app.boot_combo), with(BOOT_PLACEHOLDER, LVM_LINUX));
    EXPECT_EQ(entries_of(app.efi_combo), with(EFI_PLACEHOLDER, {}));
    expect_placeholders_active();
    EXPECT_EQ(test::log_buffer_text(), log_before + "Partition list refreshed.\n");
    const std::string call = "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n";
    EXPECT_EQ(lsblk.calls(), call + call);

    // A second press logs a second line, and only that.
    gtk_button_clicked(GTK_BUTTON(refresh));
    test::drain_main_loop();
    EXPECT_EQ(test::log_buffer_text(),
              log_before + "Partition list refreshed.\nPartition list refreshed.\n");
}

struct FillCase {
    const char *name;
    std::string listing;
    Entries root, boot, efi; // after the placeholders
};

class SelectorFill : public Selectors, public ::testing::WithParamInterface<FillCase> {};

TEST_P(SelectorFill, OffersEachPartitionWhereItsFilesystemFits)
{
    const FillCase &c = GetParam();
    test::StandInLsblk lsblk;
    lsblk.set_listing(c.listing);
    on_refresh_clicked(nullptr, nullptr);
    EXPECT_EQ(entries_of(app.root_combo), with(ROOT_PLACEHOLDER, c.root));
    EXPECT_EQ(entries_of(app.boot_combo), with(BOOT_PLACEHOLDER, c.boot));
    EXPECT_EQ(entries_of(app.efi_combo), with(EFI_PLACEHOLDER, c.efi));
    expect_placeholders_active();
}

const std::string long_name = "/dev/mapper/" + std::string(115, 'v'); // 127 bytes

INSTANTIATE_TEST_SUITE_P(
    Listings, SelectorFill,
    ::testing::Values(
        FillCase{"nvme_btrfs",
                 test::fixture_text("nvme_btrfs.pairs"),
                 {"/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\""},
                 {"/dev/nvme0n1p1  [1G]  vfat  \"EFI\"",
                  "/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\""},
                 {"/dev/nvme0n1p1  [1G]  vfat  \"EFI\""}},
        FillCase{"luks",
                 test::fixture_text("luks.pairs"),
                 {"/dev/mapper/cryptroot  [232.6G]  ext4"},
                 {"/dev/sdc1  [300M]  vfat  \"SYSTEM\"", "/dev/mapper/cryptroot  [232.6G]  ext4"},
                 {"/dev/sdc1  [300M]  vfat  \"SYSTEM\""}},
        FillCase{"live_loop_rom",
                 test::fixture_text("live_loop_rom.pairs"),
                 {"/dev/loop1p2  [1.8G]  ext4"},
                 {"/dev/loop1p1  [200M]  vfat  \"ESP\"", "/dev/loop1p2  [1.8G]  ext4"},
                 {"/dev/loop1p1  [200M]  vfat  \"ESP\""}},
        // A whole disk with vfat on it, a partition without a filesystem
        // and an ntfs one are offered nowhere.
        FillCase{"odd_labels",
                 test::fixture_text("odd_labels.pairs"),
                 {"/dev/sde3  [600G]  ext4  \"caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback\"",
                  "/dev/sde4  [12G]  f2fs  \"tab\\x09here\""},
                 {"/dev/sde3  [600G]  ext4  \"caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback\"",
                  "/dev/sde4  [12G]  f2fs  \"tab\\x09here\""},
                 {}},
        FillCase{"whole_disk_with_ext4",
                 "NAME=\"/dev/sdg\" SIZE=\"2T\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" "
                 "TYPE=\"disk\"\n",
                 {},
                 {},
                 {}},
        FillCase{"empty", "", {}, {}, {}},
        FillCase{"entry_cut_at_255_bytes",
                 "NAME=\"" + long_name + "\" SIZE=\"1T\" FSTYPE=\"ext4\" LABEL=\"" +
                     std::string(127, 'L') + "\" MOUNTPOINT=\"\" TYPE=\"lvm\"\n",
                 {(long_name + "  [1T]  ext4  \"" + std::string(127, 'L') + "\"").substr(0, 255)},
                 {(long_name + "  [1T]  ext4  \"" + std::string(127, 'L') + "\"").substr(0, 255)},
                 {}}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Without any lsblk the selectors still offer their placeholders, and the
// refresh says so in the log like any other.
TEST_F(Selectors, MissingListingCommandLeavesOnlyThePlaceholders)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");
    on_refresh_clicked(nullptr, nullptr);
    ASSERT_EQ(entries_of(app.efi_combo).size(), 2u);

    const char *old = std::getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    std::string log_before = test::log_buffer_text();
    on_refresh_clicked(nullptr, nullptr);
    setenv("PATH", saved.c_str(), 1);

    EXPECT_EQ(entries_of(app.root_combo), Entries{ROOT_PLACEHOLDER});
    EXPECT_EQ(entries_of(app.boot_combo), Entries{BOOT_PLACEHOLDER});
    EXPECT_EQ(entries_of(app.efi_combo), Entries{EFI_PLACEHOLDER});
    expect_placeholders_active();
    EXPECT_EQ(test::log_buffer_text(), log_before + "Partition list refreshed.\n");
}

// The program's own start: the listing is read and the selectors filled
// before the main loop runs, and only the ready line is logged.
TEST(Startup, FillsTheSelectorsBeforeTheMainLoopWithoutARefreshLine)
{
    REQUIRE_DISPLAY();
    REQUIRE_ROOT(); // else start-up stops at the privilege dialog
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");

    struct Seen {
        Entries root, boot, efi;
        int root_active = -1;
        std::string log;
    } seen;
    g_idle_add(
        [](gpointer data) -> gboolean {
            Seen &s = *static_cast<Seen *>(data);
            s.root = entries_of(app.root_combo);
            s.boot = entries_of(app.boot_combo);
            s.efi = entries_of(app.efi_combo);
            s.root_active = gtk_combo_box_get_active(GTK_COMBO_BOX(app.root_combo));
            s.log = test::log_buffer_text();
            gtk_widget_destroy(app.window); // quits the main loop
            return G_SOURCE_REMOVE;
        },
        &seen);
    char arg0[] = "loadmend";
    char *argv[] = {arg0, nullptr};
    int status = app_main(1, argv);
    // The window is gone; the next test builds its own.
    std::memset(&app, 0, sizeof app);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen.root, with(ROOT_PLACEHOLDER, SATA_ROOT));
    EXPECT_EQ(seen.boot, with(BOOT_PLACEHOLDER, SATA_BOOT));
    EXPECT_EQ(seen.efi, with(EFI_PLACEHOLDER, SATA_EFI));
    EXPECT_EQ(seen.root_active, 0);
    EXPECT_EQ(seen.log, "Loadmend ready. Select your partitions and press \"Fix Boot\".\n");
    EXPECT_EQ(lsblk.calls(), "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n");
}

} // namespace
