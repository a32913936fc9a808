/*
 * Turns a scanned partition table into the entries of the root, boot and EFI selectors.
 * populate_selectors empties the lists, puts a placeholder without an id at index 0 of each, then
 * sorts the usable rows by file system, with the partition's name as the entry's id. It also
 * raises a fill counter kept on the root selector; find_systems_later copies that number, so it
 * has to run after the fill, or its result counts as outdated and is dropped.
 */
#include <algorithm>
#include <cstring>

#include "devices/devices.h"
#include "loadmend.h"

namespace {

bool is_excluded(const PartitionRecord &r)
{
    return r.is_whole_disk || r.fstype[0] == '\0' || std::strcmp(r.fstype, "swap") == 0 ||
           std::strcmp(r.fstype, "LVM2_member") == 0;
}

} // namespace

void format_partition_entry(const PartitionRecord &r, char *out, std::size_t size)
{
    if (r.label[0] != '\0')
        format_text(out, size, "%s  [%s]  %s  \"%s\"", r.name, r.size, r.fstype, r.label);
    else
        format_text(out, size, "%s  [%s]  %s", r.name, r.size, r.fstype);
}

void populate_selectors(const PartitionTable *table, GtkComboBoxText *root, GtkComboBoxText *boot,
                        GtkComboBoxText *efi)
{
    // Findings about the rows of an earlier fill no longer apply.
    gint fills = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(root), SELECTOR_FILLS_KEY));
    g_object_set_data(G_OBJECT(root), SELECTOR_FILLS_KEY, GINT_TO_POINTER(fills + 1));

    gtk_combo_box_text_remove_all(root);
    gtk_combo_box_text_remove_all(boot);
    gtk_combo_box_text_remove_all(efi);
    // Index 0 stands for no choice: show_installed_systems takes a higher active index as the
    // user's pick and then preselects nothing.
    gtk_combo_box_text_append(root, nullptr, "-- Select root partition --");
    gtk_combo_box_text_append(boot, nullptr, "-- None (root has /boot) --");
    gtk_combo_box_text_append(efi, nullptr, "-- None --");

    int count = std::clamp(table->count, 0, MAX_PARTITIONS);
    char entry[SELECTOR_ENTRY_SIZE];
    for (int i = 0; i < count; ++i) {
        const PartitionRecord &r = table->parts[i];
        if (is_excluded(r))
            continue;
        format_partition_entry(r, entry, sizeof entry);
        // The launch reads the id: the text is for the eye and may be cut.
        if (is_linux_fs(r.fstype)) {
            gtk_combo_box_text_append(root, r.name, entry);
            gtk_combo_box_text_append(boot, r.name, entry);
        } else if (std::strcmp(r.fstype, "crypto_LUKS") == 0) {
            // The repair unlocks it before it mounts it.
            gtk_combo_box_text_append(root, r.name, entry);
            gtk_combo_box_text_append(boot, r.name, entry);
        } else if (std::strcmp(r.fstype, "vfat") == 0) {
            // A vfat partition can hold /boot or be the EFI partition, so it goes into both lists,
            // but it is not offered as root.
            gtk_combo_box_text_append(boot, r.name, entry);
            gtk_combo_box_text_append(efi, r.name, entry);
        }
    }

    gtk_combo_box_set_active(GTK_COMBO_BOX(root), 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(boot), 0);
    gtk_combo_box_set_active(GTK_COMBO_BOX(efi), 0);
}
