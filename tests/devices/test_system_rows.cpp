// The installed systems in the selectors, from recorded listings: the rows
// that say what a partition holds, the encrypted ones as what they are,
// and what is chosen for the user.
#include <cstring>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "devices/devices.h"
#include "devices/systems.h"
#include "tests/devices/listing.h"
#include "tests/devices/selector_rows.h"
#include "tests/support/support.h"

namespace {

using test::Entries;

const std::string ARCH = "NAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n";

struct Selectors {
    GtkWidget *root = ref(gtk_combo_box_text_new());
    GtkWidget *boot = ref(gtk_combo_box_text_new());
    GtkWidget *efi = ref(gtk_combo_box_text_new());
    Selectors() = default;
    Selectors(const Selectors &) = delete;
    Selectors &operator=(const Selectors &) = delete;
    ~Selectors()
    {
        for (GtkWidget *w : {root, boot, efi}) {
            gtk_widget_destroy(w);
            g_object_unref(w);
        }
    }
    static GtkWidget *ref(GtkWidget *w) { return GTK_WIDGET(g_object_ref_sink(w)); }
    void fill(const PartitionTable &table)
    {
        populate_selectors(&table, GTK_COMBO_BOX_TEXT(root), GTK_COMBO_BOX_TEXT(boot),
                           GTK_COMBO_BOX_TEXT(efi));
    }
    void show(const PartitionTable &table, const SystemScan &scan)
    {
        show_installed_systems(&table, &scan, GTK_COMBO_BOX_TEXT(root), GTK_COMBO_BOX_TEXT(boot),
                               GTK_COMBO_BOX_TEXT(efi));
    }
};

// A recorded machine: its listing, blkid's names, and the systems its
// partitions' files show.
struct Recorded {
    PartitionTable table{};
    std::unique_ptr<SystemScan> scan = std::make_unique<SystemScan>();
    Recorded(const std::string &listing, const std::string &blkid)
    {
        table = test::table_of(listing);
        test::ListingStream in(blkid);
        read_blkid_export(in.get(), &table, scan->ids);
        scan->count = 0;
    }
    void add(int part, const std::string &os_release, const std::string &fstab,
             const char *subvolume = "", long id = 5)
    {
        FoundSystem s;
        ASSERT_TRUE(system_of_files(os_release.c_str(), fstab.c_str(), fstab.size(), part,
                                    subvolume, id, &table, scan->ids, &s));
        scan->systems[scan->count++] = s;
    }
};

// Whether the row can be chosen in the popup: what the combo's own cell
// area makes of it, as its menu does for each item.
bool choosable(GtkWidget *combo, int row)
{
    GtkTreeModel *model = gtk_combo_box_get_model(GTK_COMBO_BOX(combo));
    GtkTreeIter iter;
    if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, row))
        return false;
    GtkCellArea *area = gtk_cell_layout_get_area(GTK_CELL_LAYOUT(combo));
    gtk_cell_area_apply_attributes(area, model, &iter, FALSE, FALSE);
    bool all = true;
    GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
    for (GList *c = cells; c; c = c->next) {
        gboolean sensitive = TRUE;
        g_object_get(c->data, "sensitive", &sensitive, nullptr);
        all = all && sensitive;
    }
    g_list_free(cells);
    return all;
}

class SystemRows : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_DISPLAY(); }
};

// An encrypted root, opened by hand before the repair tool was started:
// the opened device holds the system and is chosen with the ESP its fstab
// names; the LUKS partition is told as what it is and can be chosen too,
// as root or /boot, for the repair to unlock.
TEST_F(SystemRows, RecordedEncryptedMachineTellsTheLockedPartitionAndChoosesTheOpenedSystem)
{
    Recorded m(test::fixture_text("luks.pairs"), test::fixture_text("luks.blkid"));
    m.add(3, ARCH,
          "/dev/mapper/cryptroot / ext4 rw,relatime 0 1\n"
          "UUID=3A1F-0C22 /boot vfat rw,fmask=0077,dmask=0077 0 2\n");
    Selectors s;
    s.fill(m.table);
    s.show(m.table, *m.scan);

    EXPECT_EQ(test::entries_of(s.root),
              (Entries{"-- Select root partition --",
                       "/dev/sdc2  [232.6G]  crypto_LUKS  — encrypted (LUKS2, "
                       "UUID=9d3f6c1a-5e2b-4c7d-8a90-3b1e2f4c5d6e)",
                       "/dev/mapper/cryptroot  [232.6G]  ext4  — Arch Linux"}));
    EXPECT_EQ(test::ids_of(s.root), (Entries{"(none)", "/dev/sdc2", "/dev/mapper/cryptroot"}));
    for (int row = 0; row < 3; ++row)
        EXPECT_TRUE(choosable(s.root, row)) << row;
    // The boot list is as the fill left it.
    EXPECT_EQ(
        test::entries_of(s.boot),
        (Entries{"-- None (root has /boot) --", "/dev/sdc1  [300M]  vfat  \"SYSTEM\"",
                 "/dev/sdc2  [232.6G]  crypto_LUKS", "/dev/mapper/cryptroot  [232.6G]  ext4"}));
    // The ESP at /boot is both.
    EXPECT_EQ(test::active_id(s.root), "/dev/mapper/cryptroot");
    EXPECT_EQ(test::active_id(s.boot), "/dev/sdc1");
    EXPECT_EQ(test::active_id(s.efi), "/dev/sdc1");

    // A refill forgets the findings; the encrypted row stays, untold.
    s.fill(m.table);
    EXPECT_EQ(test::entries_of(s.root),
              (Entries{"-- Select root partition --", "/dev/sdc2  [232.6G]  crypto_LUKS",
                       "/dev/mapper/cryptroot  [232.6G]  ext4"}));
    EXPECT_EQ(test::active_id(s.root), "(none)");
}

TEST_F(SystemRows, SeveralSystemsAreAllToldAndNoneIsChosen)
{
    Recorded m(test::fixture_text("nvme_btrfs.pairs") +
                   "NAME=\"/dev/sda\" SIZE=\"1.8T\" FSTYPE=\"\" LABEL=\"\" MOUNTPOINT=\"\" "
                   "TYPE=\"disk\"\n"
                   "NAME=\"/dev/sda1\" SIZE=\"1.8T\" FSTYPE=\"ext4\" LABEL=\"\" MOUNTPOINT=\"\" "
                   "TYPE=\"part\"\n",
               "DEVNAME=/dev/nvme0n1p1\nUUID=1A2B-3C4D\n");
    std::string fstab = "/dev/nvme0n1p2 / btrfs subvol=@ 0 0\nUUID=1A2B-3C4D /efi vfat rw 0 2\n";
    m.add(2, ARCH, fstab, "@", 256);
    m.add(2, ARCH, fstab, "@old", 270); // a copy: told, never counted
    m.add(4, "PRETTY_NAME=\"Manjaro Linux\"\n", "/dev/sda1 / ext4 rw 0 1\n");
    Selectors s;
    s.fill(m.table);
    s.show(m.table, *m.scan);
    EXPECT_EQ(test::entries_of(s.root),
              (Entries{"-- Select root partition --",
                       "/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\"  — Arch Linux (@), "
                       "Arch Linux (@old)",
                       "/dev/sda1  [1.8T]  ext4  — Manjaro Linux"}));
    EXPECT_EQ(test::active_id(s.root), "(none)");
    EXPECT_EQ(test::active_id(s.boot), "(none)");
    EXPECT_EQ(test::active_id(s.efi), "(none)");
}

// Whatever the user chose before the findings came stays, and nothing
// else is chosen for them.
TEST_F(SystemRows, AChoiceMadeBeforeTheFindingsStays)
{
    Recorded m(test::fixture_text("nvme_btrfs.pairs"), "DEVNAME=/dev/nvme0n1p1\nUUID=1A2B-3C4D\n");
    m.add(2, ARCH, "/dev/nvme0n1p2 / btrfs subvol=@ 0 0\nUUID=1A2B-3C4D /efi vfat rw 0 2\n", "@",
          256);
    for (GtkWidget *Selectors::*chosen : {&Selectors::root, &Selectors::boot, &Selectors::efi}) {
        Selectors s;
        s.fill(m.table);
        gtk_combo_box_set_active(GTK_COMBO_BOX(s.*chosen), 1);
        std::string root = test::active_id(s.root), boot = test::active_id(s.boot),
                    efi = test::active_id(s.efi);
        s.show(m.table, *m.scan);
        EXPECT_EQ(test::active_id(s.root), root);
        EXPECT_EQ(test::active_id(s.boot), boot);
        EXPECT_EQ(test::active_id(s.efi), efi);
        EXPECT_EQ(test::entries_of(s.root)[1],
                  "/dev/nvme0n1p2  [952.9G]  btrfs  \"My\\x20System\"  — Arch Linux (@)");
    }
}

// A long label and a long name: the name is cut, never inside a character.
TEST_F(SystemRows, LongRowIsCutOnAWholeCharacter)
{
    std::string label(200, 'L');
    Recorded m("NAME=\"/dev/sda1\" SIZE=\"1T\" FSTYPE=\"ext4\" LABEL=\"" + label +
                   "\" MOUNTPOINT=\"\" TYPE=\"part\"\n",
               "");
    std::string name;
    for (int i = 0; i < 60; ++i) // past what a name keeps
        name += "Ω";
    m.add(0, "PRETTY_NAME=\"" + name + "\"\n", "");
    Selectors s;
    s.fill(m.table);
    s.show(m.table, *m.scan);
    std::string row = test::entries_of(s.root)[1];
    EXPECT_TRUE(g_utf8_validate(row.c_str(), -1, nullptr)) << row;
    EXPECT_LT(row.size(), 512u);
    EXPECT_EQ(row.find("/dev/sda1  [1T]  ext4  \"" + label.substr(0, 127) + "\"  — ΩΩ"), 0u);
}

} // namespace
