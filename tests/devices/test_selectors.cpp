// The three partition selectors filled from parsed listings, and in the real
// main window from a stand-in lsblk, through start-up and Refresh Drives.
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/app.h"
#include "devices/devices.h"
#include "devices/lsblk.h"
#include "loadmend.h"
#include "tests/devices/listing.h"
#include "tests/devices/selector_rows.h"
#include "tests/support/support.h"

namespace {

using test::Entries;
using test::entries_of;
using test::ids_of;

// Row 0 text of the three selectors. The expected lists below are built with one of these in front
// and compared as whole strings, so a change of wording in the selectors must be made here too.
const std::string ROOT_PLACEHOLDER = "-- Select root partition --";
const std::string BOOT_PLACEHOLDER = "-- None (root has /boot) --";
const std::string EFI_PLACEHOLDER = "-- None --";

// Takes the list by value, so the shared constants such as SATA_ROOT stay as they are. An empty
// rest gives a list of one, the placeholder alone.
Entries with(const std::string &placeholder, Entries rest)
{
    rest.insert(rest.begin(), placeholder);
    return rest;
}

// Depth-first search from the widget itself down, returning the first button whose label matches
// exactly, or null when there is none. A GtkButton is a container as well, so one with another
// label is still searched inside.
GtkWidget *find_button(GtkWidget *widget, const char *label)
{
    if (GTK_IS_BUTTON(widget)) {
        // The label is null for a button that was given no text, for instance one that holds only
        // an image, so it is tested before strcmp.
        const char *l = gtk_button_get_label(GTK_BUTTON(widget));
        if (l && std::strcmp(l, label) == 0)
            return widget;
    }
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    // The list belongs to the caller but the widgets in it do not: g_list_free drops the list
    // alone, and the pointer returned stays valid as long as the window keeps the button.
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget *found = nullptr;
    for (GList *c = children; c && !found; c = c->next)
        found = find_button(static_cast<GtkWidget *>(c->data), label);
    g_list_free(children);
    return found;
}

// Index 0 is the placeholder. GTK reports -1 when no row is active, so this also fails for a
// selector that was refilled and left without a choice.
void expect_placeholders_active()
{
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.root_combo)), 0);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.boot_combo)), 0);
    EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(app.efi_combo)), 0);
}

// Works on the global app, whose window, log and selectors carry over from one test to the next.
// The tests therefore compare the log with a copy taken beforehand, not with an empty one.
class Selectors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        REQUIRE_DISPLAY();
        // One window for the whole program, as the application has.
        if (!app.window) {
            // Reached on first use, and again after the Startup test has zeroed app. In both cases
            // the window pointer is null, which is what decides between building and reusing.
            std::memset(&app, 0, sizeof app);
            build_main_window();
        }
        test::drain_main_loop();
    }
};

// The rows expected from the sata_efi_ext4_swap listing. The ext4 partition is offered as root and
// as /boot, the vfat one as /boot and as EFI, so /dev/sda1 and /dev/sda2 share the boot list. A
// row without a label ends after the filesystem.
const Entries SATA_ROOT = {"/dev/sda2  [457.3G]  ext4  \"root\""};
const Entries SATA_BOOT = {"/dev/sda1  [512M]  vfat", "/dev/sda2  [457.3G]  ext4  \"root\""};
const Entries SATA_EFI = {"/dev/sda1  [512M]  vfat"};

// Serves for root and /boot alike, since these three filesystems fit both. None is vfat, so the
// EFI selector keeps its placeholder only.
const Entries LVM_LINUX = {"/dev/sdb1  [1G]  ext4  \"boot\"", "/dev/mapper/vg0-root  [50G]  xfs",
                           "/dev/mapper/vg0-home  [864.5G]  ext4  \"home\""};

TEST_F(Selectors, StartupFillThenRefreshDrivesShowsTheNewListing)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");

    // As start-up does it: no log line of its own.
    std::string log_before = test::log_buffer_text();
    // The scan fills the table that populate_selectors reads, so the two calls must keep this
    // order.
    scan_block_devices(&app.table);
    populate_selectors(&app.table, GTK_COMBO_BOX_TEXT(app.root_combo),
                       GTK_COMBO_BOX_TEXT(app.boot_combo), GTK_COMBO_BOX_TEXT(app.efi_combo));
    EXPECT_EQ(entries_of(app.root_combo), with(ROOT_PLACEHOLDER, SATA_ROOT));
    EXPECT_EQ(entries_of(app.boot_combo), with(BOOT_PLACEHOLDER, SATA_BOOT));
    EXPECT_EQ(entries_of(app.efi_combo), with(EFI_PLACEHOLDER, SATA_EFI));
    expect_placeholders_active();
    EXPECT_EQ(test::log_buffer_text(), log_before);

    // The user has chosen; then a disk is plugged in and Refresh pressed.
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.root_combo), 1);
    // Row 2 is /dev/sda2, counted after the placeholder and /dev/sda1. Each selector is moved off
    // row 0 so that the later check proves the refill resets the choice.
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.boot_combo), 2);
    gtk_combo_box_set_active(GTK_COMBO_BOX(app.efi_combo), 1);
    lsblk.set_fixture("lvm.pairs");
    // Matched byte for byte, with the arrow and the two blanks after it.
    GtkWidget *refresh = find_button(app.window, "⟳  Refresh Drives");
    // Must be an ASSERT: the lines below use the pointer.
    ASSERT_NE(refresh, nullptr);
    EXPECT_TRUE(gtk_widget_is_sensitive(refresh));
    // Emits the button's clicked signal, so the handler is reached through the connection made in
    // the main window and not by a direct call.
    gtk_button_clicked(GTK_BUTTON(refresh));
    test::drain_main_loop();

    EXPECT_EQ(entries_of(app.root_combo), with(ROOT_PLACEHOLDER, LVM_LINUX));
    EXPECT_EQ(entries_of(app.boot_combo), with(BOOT_PLACEHOLDER, LVM_LINUX));
    EXPECT_EQ(entries_of(app.efi_combo), with(EFI_PLACEHOLDER, {}));
    expect_placeholders_active();
    EXPECT_EQ(test::log_buffer_text(), log_before + "Partition list refreshed.\n");
    const std::string call = "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n";
    // Two identical calls: one from the scan at the top of the test, one from the button. The
    // record goes on across set_fixture.
    EXPECT_EQ(lsblk.calls(), call + call);

    // A second press logs a second line, and only that.
    gtk_button_clicked(GTK_BUTTON(refresh));
    test::drain_main_loop();
    EXPECT_EQ(test::log_buffer_text(),
              log_before + "Partition list refreshed.\nPartition list refreshed.\n");
}

// Three selectors of their own, each holding an entry of an earlier fill.
class FreshSelectors : public ::testing::Test {
  protected:
    void SetUp() override
    {
        REQUIRE_DISPLAY();
        // Bound by reference, so that the new widget lands in combos_ and not in a loop copy.
        for (GtkWidget *&combo : combos_) {
            combo = gtk_combo_box_text_new();
            // A new widget has a floating reference. Sinking it makes the fixture the owner, as no
            // container adopts these selectors, and the unref in TearDown then releases them.
            g_object_ref_sink(combo);
            // A row that no listing here contains. If populate_selectors appended without clearing
            // first, it would show up in the compared lists.
            gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), "/dev/stale", "/dev/stale");
        }
    }
    void TearDown() override
    {
        // An entry is still null if SetUp ended before creating it, and g_object_unref must not be
        // given null.
        for (GtkWidget *combo : combos_)
            if (combo)
                g_object_unref(combo);
    }
    void fill(const std::string &listing)
    {
        // The table ends with this call, so what the tests read afterwards has to be held by the
        // selectors themselves.
        PartitionTable table = test::table_of(listing);
        populate_selectors(&table, GTK_COMBO_BOX_TEXT(root()), GTK_COMBO_BOX_TEXT(boot()),
                           GTK_COMBO_BOX_TEXT(efi()));
    }
    GtkWidget *root() const { return combos_[0]; }
    GtkWidget *boot() const { return combos_[1]; }
    GtkWidget *efi() const { return combos_[2]; }

  private:
    GtkWidget *combos_[3] = {};
};

// One listing and the rows it should give. The default values let a case leave fields out: a list
// not named is empty, which means that selector must show its placeholder alone.
struct FillCase {
    const char *name = "";
    std::string listing{};
    Entries root{}, boot{}, efi{}; // after the placeholders
};

// GoogleTest finds this by argument type and prints the case name in its messages. Without it the
// struct would be shown as raw bytes.
void PrintTo(const FillCase &c, std::ostream *os)
{
    *os << c.name;
}

class SelectorFill : public FreshSelectors, public ::testing::WithParamInterface<FillCase> {};

TEST_P(SelectorFill, OffersEachPartitionWhereItsFilesystemFits)
{
    const FillCase &c = GetParam();
    fill(c.listing);
    EXPECT_EQ(entries_of(root()), with(ROOT_PLACEHOLDER, c.root));
    EXPECT_EQ(entries_of(boot()), with(BOOT_PLACEHOLDER, c.boot));
    EXPECT_EQ(entries_of(efi()), with(EFI_PLACEHOLDER, c.efi));
    for (GtkWidget *combo : {root(), boot(), efi()})
        EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(combo)), 0);
}

const std::string long_name = "/dev/mapper/" + std::string(115, 'v'); // 127 bytes
// Name, size and filesystem up to the opening quote take 127 + 15 = 142 bytes, and the whole row
// would be 270. Cut at 255 it keeps 113 of the 127 letters and loses the closing quote. It is
// built from long_name, which must stay defined above it.
const std::string long_entry =
    (long_name + "  [1T]  ext4  \"" + std::string(127, 'L') + "\"").substr(0, 255);

// In the expected rows a doubled backslash is one real backslash, so My\x20System is shown with
// its escape and not with a blank. The "empty" case has no listing at all and must still replace
// the stale row by the three placeholders.
INSTANTIATE_TEST_SUITE_P(
    Listings, SelectorFill,
    ::testing::Values(
        FillCase{.name = "nvme_btrfs",
                 .listing = test::fixture_text("nvme_btrfs.pairs"),
                 .root = {"/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\""},
                 .boot = {"/dev/nvme0n1p1  [1G]  vfat  \"EFI\"",
                          "/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\""},
                 .efi = {"/dev/nvme0n1p1  [1G]  vfat  \"EFI\""}},
        FillCase{
            .name = "luks",
            .listing = test::fixture_text("luks.pairs"),
            // The locked partition too: the repair unlocks it first.
            .root = {"/dev/sdc2  [232.6G]  crypto_LUKS", "/dev/mapper/cryptroot  [232.6G]  ext4"},
            .boot = {"/dev/sdc1  [300M]  vfat  \"SYSTEM\"", "/dev/sdc2  [232.6G]  crypto_LUKS",
                     "/dev/mapper/cryptroot  [232.6G]  ext4"},
            .efi = {"/dev/sdc1  [300M]  vfat  \"SYSTEM\""}},
        FillCase{.name = "live_loop_rom",
                 .listing = test::fixture_text("live_loop_rom.pairs"),
                 .root = {"/dev/loop1p2  [1.8G]  ext4"},
                 .boot = {"/dev/loop1p1  [200M]  vfat  \"ESP\"", "/dev/loop1p2  [1.8G]  ext4"},
                 .efi = {"/dev/loop1p1  [200M]  vfat  \"ESP\""}},
        // A whole disk with vfat on it, a partition without a filesystem
        // and an ntfs one are offered nowhere.
        FillCase{
            .name = "odd_labels",
            .listing = test::fixture_text("odd_labels.pairs"),
            .root = {"/dev/sde3  [600G]  ext4  \"caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback\"",
                     "/dev/sde4  [12G]  f2fs  \"tab\\x09here\""},
            .boot = {"/dev/sde3  [600G]  ext4  \"caf\\xc3\\xa9\\x20\\x22quoted\\x22\\x5cback\"",
                     "/dev/sde4  [12G]  f2fs  \"tab\\x09here\""}},
        FillCase{.name = "whole_disk_with_ext4",
                 .listing = "NAME=\"/dev/sdg\" SIZE=\"2T\" FSTYPE=\"ext4\" LABEL=\"\" "
                            "MOUNTPOINT=\"\" TYPE=\"disk\"\n"},
        FillCase{.name = "empty"},
        FillCase{.name = "entry_cut_at_255_bytes",
                 .listing = "NAME=\"" + long_name + "\" SIZE=\"1T\" FSTYPE=\"ext4\" LABEL=\"" +
                            std::string(127, 'L') + "\" MOUNTPOINT=\"\" TYPE=\"lvm\"\n",
                 .root = {long_entry},
                 .boot = {long_entry}}),
    test::by_name);

// The launch reads an entry's id, never its text: the id is the whole device
// path even where the text holds blanks, starts with a path of its own in
// the label, or is cut short. Placeholders carry no id.
struct IdCase {
    const char *name = "";
    std::string listing{};
    Entries root{}, boot{}, efi{}; // ids after the placeholder's
};

void PrintTo(const IdCase &c, std::ostream *os)
{
    *os << c.name;
}

class SelectorIds : public FreshSelectors, public ::testing::WithParamInterface<IdCase> {};

TEST_P(SelectorIds, EachEntryCarriesItsDevicePath)
{
    const IdCase &c = GetParam();
    fill(c.listing);
    // "(none)" is how ids_of reports a row without an id, here the placeholder.
    EXPECT_EQ(ids_of(root()), with("(none)", c.root));
    EXPECT_EQ(ids_of(boot()), with("(none)", c.boot));
    EXPECT_EQ(ids_of(efi()), with("(none)", c.efi));
}

// Puts the values in as they are, so a blank passes through unescaped and a double quote in a name
// or label would end the value early.
std::string pair_line(const std::string &name, const std::string &fstype, const std::string &label)
{
    return "NAME=\"" + name + "\" SIZE=\"1G\" FSTYPE=\"" + fstype + "\" LABEL=\"" + label +
           "\" MOUNTPOINT=\"\" TYPE=\"part\"\n";
}

// In label_that_looks_like_a_path the row text also contains /dev/sda1, yet the id must be
// /dev/sdh2. In text_cut_id_whole the row is the one cut at 255 bytes above, while the id keeps
// its full 127 bytes.
INSTANTIATE_TEST_SUITE_P(
    Listings, SelectorIds,
    ::testing::Values(
        IdCase{.name = "sata_efi_ext4_swap",
               .listing = test::fixture_text("sata_efi_ext4_swap.pairs"),
               .root = {"/dev/sda2"},
               .boot = {"/dev/sda1", "/dev/sda2"},
               .efi = {"/dev/sda1"}},
        IdCase{.name = "blanks_in_name_and_label",
               .listing = pair_line("/dev/mapper/vg0-my root", "ext4", "my root disk") +
                          pair_line("/dev/disk/by-label/EFI SYSTEM", "vfat", "EFI SYSTEM"),
               .root = {"/dev/mapper/vg0-my root"},
               .boot = {"/dev/mapper/vg0-my root", "/dev/disk/by-label/EFI SYSTEM"},
               .efi = {"/dev/disk/by-label/EFI SYSTEM"}},
        IdCase{.name = "label_that_looks_like_a_path",
               .listing = pair_line("/dev/sdh2", "ext4", "/dev/sda1  [1G]  ext4"),
               .root = {"/dev/sdh2"},
               .boot = {"/dev/sdh2"}},
        IdCase{.name = "text_cut_id_whole",
               .listing = "NAME=\"" + long_name + "\" SIZE=\"1T\" FSTYPE=\"ext4\" LABEL=\"" +
                          std::string(127, 'L') + "\" MOUNTPOINT=\"\" TYPE=\"lvm\"\n",
               .root = {long_name},
               .boot = {long_name}}),
    test::by_name);

// Without any lsblk the selectors still offer their placeholders, and the
// refresh says so in the log like any other.
TEST_F(Selectors, MissingListingCommandLeavesOnlyThePlaceholders)
{
    test::StandInLsblk lsblk;
    lsblk.set_fixture("sata_efi_ext4_swap.pairs");
    on_refresh_clicked(nullptr, nullptr);
    // Two rows, the placeholder and /dev/sda1. This proves there was something to clear before the
    // failing refresh; without it the checks below could pass on selectors that were never filled.
    ASSERT_EQ(entries_of(app.efi_combo).size(), 2u);

    const char *old = std::getenv("PATH");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    std::string saved = old ? old : "";
    setenv("PATH", "/nonexistent", 1);
    std::string log_before = test::log_buffer_text();
    on_refresh_clicked(nullptr, nullptr);
    // Put back straight after the one call that needs it changed, since the environment is shared
    // by the whole process.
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

    // Filled inside the main loop and checked after it, because the widgets and the log are gone
    // once the window is destroyed. The -1 makes the test fail if the callback never runs.
    struct Seen {
        Entries root, boot, efi;
        int root_active = -1;
        std::string log;
    } seen;
    // Queued before app_main and dispatched when the main loop turns, so it sees what start-up
    // left behind. The pointer to seen stays good because app_main returns before this test
    // function does.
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
    // A writable array, since argv holds plain char pointers, with the closing null that a C
    // argument list has.
    char arg0[] = "loadmend";
    char *argv[] = {arg0, nullptr};
    // Does not return until the callback above destroys the window.
    int status = app_main(1, argv);
    // The window is gone; the next test builds its own.
    std::memset(&app, 0, sizeof app);

    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen.root, with(ROOT_PLACEHOLDER, SATA_ROOT));
    EXPECT_EQ(seen.boot, with(BOOT_PLACEHOLDER, SATA_BOOT));
    EXPECT_EQ(seen.efi, with(EFI_PLACEHOLDER, SATA_EFI));
    EXPECT_EQ(seen.root_active, 0);
    // Compared whole, so a refresh line during start-up would fail here.
    EXPECT_EQ(seen.log, "Loadmend ready. Select your partitions and press \"Fix Boot\".\n");
    // One call only: start-up reads the listing once.
    EXPECT_EQ(lsblk.calls(), "--pairs -o NAME,SIZE,FSTYPE,LABEL,MOUNTPOINT,TYPE -pn\n");
}

} // namespace
