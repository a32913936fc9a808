// What a boot repair mounts of an installed system, decided from its fstab,
// the chosen partitions and a btrfs listing: pure functions on text, each
// tried on a table of the layouts installers write.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "repair/target/layout.h"
#include "tests/support/support.h"

namespace {

// Runs tables of cases through the functions that parse an fstab, plan mounts, filter mount
// options, match device tags, read btrfs listings and choose a subvolume. Each group has a case
// struct, a PrintTo for it, a parameterised suite with one test body, and an instantiation that
// holds the table. Groups that need an fstab build it with fstab_of, which keeps the parsed
// entries beside the indexes found in them, and two of them turn those indexes back into text with
// source_of. Expected fields left out of a case keep their defaults and are still compared, except
// a listing's id and path when parsing should fail.
const std::string FIXTURES = std::string(LOADMEND_SOURCE_DIR) + "/tests/repair/target/layout/";

// Parsed entries together with what was found in them. The two must travel as one, because found
// holds indexes into entries and means nothing against another array.
struct Fstab {
    // Created at full size rather than grown, since parse_fstab writes through a raw pointer and
    // is told it may fill MAX_FSTAB_ENTRIES. Only the first count elements come from the text.
    std::vector<FstabEntry> entries = std::vector<FstabEntry>(MAX_FSTAB_ENTRIES);
    int count = 0;
    FstabMounts found{};
};

// Parses text as if it were the file /etc/fstab, then looks up the mounts in the result. The text
// is wrapped in a memory stream because parse_fstab reads from a FILE.
std::unique_ptr<Fstab> fstab_of(const std::string &text)
{
    auto f = std::make_unique<Fstab>();
    // The cast only satisfies fmemopen's signature: a stream opened with "r" does not write to the
    // buffer. The stream reads the string's own bytes, so text has to outlive it, which it does
    // until the fclose below.
    std::FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (!in)
        return f;
    f->count = parse_fstab(in, f->entries.data(), MAX_FSTAB_ENTRIES);
    std::fclose(in);
    // Has to follow the parse, as it searches only the count entries that parse_fstab reported.
    find_fstab_mounts(f->entries.data(), f->count, &f->found);
    return f;
}

// An entry as the expectations name it: its source as written, "" for none.
std::string source_of(const Fstab &f, int index)
{
    // A negative index is how the code under test says that no entry was found, so it must be
    // caught before indexing the vector.
    return index < 0 ? "" : f.entries[index].source.text;
}

// --- which entries a repair mounts ------------------------------------------

struct FoundCase {
    const char *name;
    // Used only when fixture is empty; a case that set both would have its text ignored. With
    // neither set, an empty fstab is parsed.
    std::string text = "";
    // A file name below FIXTURES, for an fstab whose tabs and odd spacing are clearer in a file
    // than in a string literal.
    std::string fixture = "";
    // The source expected at each point. One left as "" asserts that nothing was found there, so a
    // stray match fails the case even where the case does not mention that point.
    std::string root = "", boot = "", efi = "", boot_efi = "";
    std::vector<std::string> extras = {}; // "point source", in mount order
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as FoundCase. Without it a failure would show the parameter as raw bytes instead of the case's
// name.
void PrintTo(const FoundCase &c, std::ostream *os)
{
    *os << c.name;
}

class FstabMountsFound : public ::testing::TestWithParam<FoundCase> {};

TEST_P(FstabMountsFound, TakesWhatABootRepairNeeds)
{
    const FoundCase &c = GetParam();
    // The parsed result stays alive for the whole test, since each check below resolves an index
    // against its entries.
    std::unique_ptr<Fstab> f =
        fstab_of(c.fixture.empty() ? c.text : test::read_file(FIXTURES + c.fixture));
    EXPECT_EQ(source_of(*f, f->found.root), c.root);
    EXPECT_EQ(source_of(*f, f->found.boot), c.boot);
    EXPECT_EQ(source_of(*f, f->found.efi), c.efi);
    EXPECT_EQ(source_of(*f, f->found.boot_efi), c.boot_efi);
    std::vector<std::string> extras;
    // Walks extra[] in stored order, because the order is part of the result: mounting /var after
    // /var/cache would hide the cache mount beneath it.
    for (int k = 0; k < f->found.extra_count; ++k) {
        const FstabEntry &e = f->entries[f->found.extra[k]];
        // The mount point is joined to the source because several btrfs entries can share one
        // source and differ only in their subvolume; the source alone would not show which line
        // was taken.
        extras.push_back(std::string(e.mount_point) + " " + e.source.text);
    }
    EXPECT_EQ(test::shown(extras), test::shown(c.extras));
}

// One file system used by several entries, as when an installer gives each mount point its own
// subvolume of the same partition.
const std::string BTRFS = "UUID=3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11";

// In the ordering case the file lists pkg, cache, /var, pacman, and the result must be /var,
// /var/cache, /var/cache/pacman, /var/cache/pacman/pkg. In the case without disks, the mount
// points are ones a repair wants, but tmpfs, a bind, an overlay and swap must all be passed over,
// so the expectations stay empty. An entry for /boot/grub must not be taken for /boot: points are
// matched whole, not by prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FstabMountsFound,
    ::testing::Values(
        // Tabs, an escaped blank, swap by path and by tag, a bind by type and
        // by option, a tmpfs, noauto outside /boot, a later line for the same
        // point, a trailing slash, a /dev/disk/by-uuid path and a "none"
        // source.
        FoundCase{.name = "hand_edited",
                  .fixture = "fstab",
                  .root = BTRFS,
                  .boot = "PARTUUID=5e0f9a1c-01",
                  .efi = "/dev/disk/by-uuid/0F3E-11AA",
                  .boot_efi = "LABEL=EFI SYSTEM",
                  .extras = {"/usr /dev/sdb1", "/var/cache/pacman/pkg " + BTRFS}},
        FoundCase{.name = "ext4_with_boot_and_esp",
                  .text = "UUID=1111 / ext4 rw,relatime 0 1\n"
                          "UUID=2222 /boot ext4 rw,relatime 0 2\n"
                          "UUID=AB12-CD34 /boot/efi vfat rw,fmask=0022,dmask=0022 0 2\n",
                  .root = "UUID=1111",
                  .boot = "UUID=2222",
                  .boot_efi = "UUID=AB12-CD34"},
        FoundCase{.name = "cache_parents_first_whatever_the_order",
                  .text = BTRFS + " /var/cache/pacman/pkg btrfs subvol=@pkg 0 0\n" + BTRFS +
                          " /var/cache btrfs subvol=@cache 0 0\n"
                          "LABEL=var /var ext4 defaults 0 0\n"
                          "LABEL=pac /var/cache/pacman ext4 defaults 0 0\n",
                  .extras = {"/var LABEL=var", "/var/cache " + BTRFS, "/var/cache/pacman LABEL=pac",
                             "/var/cache/pacman/pkg " + BTRFS}},
        FoundCase{.name = "no_disk_behind_an_entry",
                  .text = "tmpfs /boot tmpfs defaults 0 0\n"
                          "/srv/boot /boot/efi none bind 0 0\n"
                          "overlay /usr overlay lowerdir=/a 0 0\n"
                          "UUID=9999 /efi swap defaults 0 0\n"},
        FoundCase{.name = "home_and_others_are_not_needed",
                  .text = "UUID=1 /home ext4 defaults 0 2\nUUID=2 /srv ext4 defaults 0 2\n"
                          "UUID=4 /boot/grub ext4 d 0 2\n"},
        // pacman.log and the repair's record live in a /var/log of its own
        // (a btrfs @log): it is mounted too.
        FoundCase{.name = "var_log_of_its_own",
                  .text = "UUID=1 /home ext4 defaults 0 2\nUUID=3 /var/log ext4 defaults 0 2\n",
                  .extras = {"/var/log UUID=3"}},
        FoundCase{.name = "empty"}),
    test::by_name);

// --- where /boot and the ESP come from --------------------------------------

struct PlanCase {
    const char *name;
    // The whole fstab as text, usually joined from the one-line constants below; "" stands for a
    // system without entries.
    std::string fstab = "";
    // Which partitions were picked besides the root. The default picks neither a boot nor an EFI
    // partition.
    ChosenParts chosen = {};
    BootFrom boot = BootFrom::none;
    // Expected even when a chosen partition supplies /boot: the plan still names fstab's line for
    // that point, whatever is mounted there.
    std::string boot_entry = ""; // source of fstab's /boot
    // at_boot means that the ESP is the file system already planned for /boot, so it needs no
    // mount of its own.
    EspFrom esp = EspFrom::none;
    // Written without a leading slash, such as "boot/efi", and "" when there is no ESP.
    std::string esp_point = "";
    // Stays "" when the ESP goes to a point that fstab has no line for, as when an EFI partition
    // is chosen and fstab is empty.
    std::string esp_entry = ""; // source of fstab's entry at the ESP's point
};

void PrintTo(const PlanCase &c, std::ostream *os)
{
    *os << c.name;
}

class Plan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan, BootAndEsp)
{
    const PlanCase &c = GetParam();
    std::unique_ptr<Fstab> f = fstab_of(c.fstab);
    MountPlan plan;
    // Takes the entries and found from the same Fstab, as found only holds positions in that
    // array. The indexes in plan refer to it too, which is why source_of below is given the same
    // object.
    plan_mounts(f->entries.data(), f->found, c.chosen, &plan);
    // The enums are compared as integers so that a failure prints plain numbers.
    EXPECT_EQ(static_cast<int>(plan.boot), static_cast<int>(c.boot));
    EXPECT_EQ(source_of(*f, plan.boot_entry), c.boot_entry);
    EXPECT_EQ(static_cast<int>(plan.esp), static_cast<int>(c.esp));
    EXPECT_EQ(plan.esp_point, c.esp_point);
    EXPECT_EQ(source_of(*f, plan.esp_entry), c.esp_entry);
}

// Each of these lines ends in a newline, so that cases can add them together into a longer fstab.
const std::string ROOT = "UUID=1111 / ext4 rw 0 1\n";
const std::string EXT4_BOOT = "UUID=2222 /boot ext4 rw 0 2\n";
// This line and the two ESP lines below share one UUID. A case that combines them can therefore
// not tell them apart by source, and relies on esp_point to show which one the plan took.
const std::string FAT_BOOT = "UUID=AB12-CD34 /boot vfat rw,umask=0077 0 2\n";
const std::string ESP_BOOT_EFI = "UUID=AB12-CD34 /boot/efi vfat rw 0 2\n";
const std::string ESP_EFI = "UUID=AB12-CD34 /efi vfat rw 0 2\n";

constexpr ChosenParts ROOT_ONLY = {};
// boot_vfat is left unset, so this stands for a chosen boot partition that is not FAT and cannot
// serve as the ESP.
constexpr ChosenParts WITH_BOOT = {.has_boot = true};
constexpr ChosenParts WITH_EFI = {.has_efi = true};
constexpr ChosenParts BOOT_AND_EFI = {.has_boot = true, .has_efi = true};
constexpr ChosenParts FAT_BOOT_CHOSEN = {.has_boot = true, .boot_vfat = true};
// The same partition was picked for both roles. efi_is_boot says so, and the plan must then mount
// it once, at /boot, rather than a second time at /boot/efi.
constexpr ChosenParts ONE_FAT_AS_BOTH = {
    .has_boot = true, .boot_vfat = true, .has_efi = true, .efi_is_boot = true};

// What was chosen goes before what fstab says, and fstab fills the gaps. With only an EFI
// partition chosen, it goes to fstab's /efi if there is one, to /boot if fstab has a FAT /boot,
// and to boot/efi if fstab says nothing. Whether a chosen /boot is also the ESP depends on the
// chosen partition's own type: an ext4 one stays a plain /boot although fstab describes a FAT one,
// and the ESP is then none unless an EFI partition was chosen too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plan,
    ::testing::Values(PlanCase{.name = "all_chosen_as_fstab_says",
                               .fstab = ROOT + EXT4_BOOT + ESP_BOOT_EFI,
                               .chosen = BOOT_AND_EFI,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=2222",
                               .esp = EspFrom::chosen,
                               .esp_point = "boot/efi",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "nothing_chosen_no_fstab", .chosen = ROOT_ONLY},
                      PlanCase{.name = "efi_chosen_no_fstab",
                               .chosen = WITH_EFI,
                               .esp = EspFrom::chosen,
                               .esp_point = "boot/efi"},
                      PlanCase{.name = "separate_boot_only_root_chosen",
                               .fstab = ROOT + EXT4_BOOT,
                               .boot = BootFrom::fstab,
                               .boot_entry = "UUID=2222"},
                      PlanCase{.name = "esp_from_fstab_when_none_chosen",
                               .fstab = ROOT + EXT4_BOOT + ESP_BOOT_EFI,
                               .chosen = WITH_BOOT,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=2222",
                               .esp = EspFrom::fstab,
                               .esp_point = "boot/efi",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "chosen_efi_goes_to_fstabs_efi",
                               .fstab = ROOT + ESP_EFI,
                               .chosen = WITH_EFI,
                               .esp = EspFrom::chosen,
                               .esp_point = "efi",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "chosen_efi_is_fstabs_fat_boot",
                               .fstab = ROOT + FAT_BOOT,
                               .chosen = WITH_EFI,
                               .boot = BootFrom::chosen_efi,
                               .boot_entry = "UUID=AB12-CD34",
                               .esp = EspFrom::at_boot,
                               .esp_point = "boot",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "fstabs_fat_boot_nothing_chosen",
                               .fstab = ROOT + FAT_BOOT,
                               .boot = BootFrom::fstab,
                               .boot_entry = "UUID=AB12-CD34",
                               .esp = EspFrom::at_boot,
                               .esp_point = "boot",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "chosen_fat_boot_is_the_esp",
                               .chosen = FAT_BOOT_CHOSEN,
                               .boot = BootFrom::chosen,
                               .esp = EspFrom::at_boot,
                               .esp_point = "boot"},
                      PlanCase{.name = "one_fat_as_boot_and_efi_mounted_once",
                               .fstab = ROOT + FAT_BOOT,
                               .chosen = ONE_FAT_AS_BOTH,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=AB12-CD34",
                               .esp = EspFrom::at_boot,
                               .esp_point = "boot",
                               .esp_entry = "UUID=AB12-CD34"},
                      // A FAT /boot beside an ESP at /efi is a boot partition, not the ESP.
                      PlanCase{.name = "chosen_fat_boot_beside_fstabs_efi",
                               .fstab = ROOT + FAT_BOOT + ESP_EFI,
                               .chosen = FAT_BOOT_CHOSEN,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=AB12-CD34",
                               .esp = EspFrom::fstab,
                               .esp_point = "efi",
                               .esp_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "ext4_boot_and_efi_chosen_fstab_has_fat_boot",
                               .fstab = ROOT + FAT_BOOT,
                               .chosen = BOOT_AND_EFI,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=AB12-CD34",
                               .esp = EspFrom::chosen,
                               .esp_point = "boot/efi"},
                      PlanCase{.name = "chosen_ext4_boot_with_fstabs_fat_boot_is_no_esp",
                               .fstab = ROOT + FAT_BOOT,
                               .chosen = WITH_BOOT,
                               .boot = BootFrom::chosen,
                               .boot_entry = "UUID=AB12-CD34"},
                      PlanCase{.name = "noauto_esp_still_mounted",
                               .fstab = ROOT +
                                        "UUID=AB12-CD34 /efi vfat noauto,x-systemd.automount 0 2\n",
                               .esp = EspFrom::fstab,
                               .esp_point = "efi",
                               .esp_entry = "UUID=AB12-CD34"}),
    test::by_name);

// --- mount's options -----------------------------------------------------------

struct OptionsCase {
    const char *name;
    std::string options;
    // Capacity of the output buffer, with the terminating NUL counted in. The default leaves room
    // for the longest expected result; the cases about cutting set a small one.
    std::size_t size = 128;
    std::string want;
};

void PrintTo(const OptionsCase &c, std::ostream *os)
{
    *os << c.name;
}

class RepairOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(RepairOptions, OnlyWhatChoosesTheFileSystem)
{
    const OptionsCase &c = GetParam();
    // Filled with 'x' instead of zeros, so that the function has to write the terminator itself.
    // In a zeroed buffer, the cases that want "" would pass even if nothing were written.
    std::vector<char> out(c.size, 'x');
    repair_mount_options(c.options.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.want);
}

// Kept options stay in their original order, and only subvol= and subvolid= with a value survive:
// "subvolume=x" and a bare "subvolid" are dropped. For the cut, "subvol=/@home" takes 13
// characters and a NUL, which fits in 20; adding ",subvolid=257" would need 27, so the second
// option goes entirely. With a size of 8 not even the first fits, and the result is an empty
// string, not a shortened name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RepairOptions,
    ::testing::Values(
        OptionsCase{.name = "btrfs_genfstab",
                    .options = "rw,noatime,compress=zstd:3,ssd,space_cache=v2,subvolid=256,"
                               "subvol=/@",
                    .want = "subvolid=256,subvol=/@"},
        OptionsCase{.name = "defaults", .options = "defaults", .want = ""},
        OptionsCase{.name = "systemd_and_noauto_and_ro",
                    .options = "ro,noauto,x-systemd.automount,x-systemd.idle-timeout=1min",
                    .want = ""},
        OptionsCase{.name = "a_prefix_is_no_option",
                    .options = "subvolume=x,subvolid,subvol=@",
                    .want = "subvol=@"},
        // Half an option would be another subvolume: a cut drops it whole.
        OptionsCase{.name = "cut_at_a_whole_option",
                    .options = "subvol=/@home,subvolid=257",
                    .size = 20,
                    .want = "subvol=/@home"},
        OptionsCase{.name = "nothing_fits", .options = "subvol=/@home", .size = 8, .want = ""}),
    test::by_name);

// --- names of devices ----------------------------------------------------------

struct TagCase {
    const char *name;
    // The first field of an fstab line as it would be written: a tag with its value, perhaps
    // quoted, or a path.
    std::string source;
    bool want;
};

void PrintTo(const TagCase &c, std::ostream *os)
{
    *os << c.name;
}

class TagNames : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagNames, AgainstAProbe)
{
    const TagCase &c = GetParam();
    // Zeroed first, so that fields not filled below, such as the PARTLABEL, read as absent.
    FsIdentity id{};
    // The same path as in the a_path_is_for_the_caller case. That case is therefore false because
    // tag_names does not judge paths, and not because the device differs.
    format_text(id.device, sizeof id.device, "/dev/sda2");
    format_text(id.uuid, sizeof id.uuid, "3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11");
    format_text(id.partuuid, sizeof id.partuuid, "5e0f9a1c-02");
    format_text(id.label, sizeof id.label, "Arch Root");
    DeviceName name;
    // The source has to be classified first: tag_names compares an already split name with the
    // probe and never sees the raw text.
    classify_device_name(c.source.c_str(), c.source.size(), &name);
    EXPECT_EQ(tag_names(name, id), c.want);
}

// UUIDs match whatever their case, while labels must match exactly, since two file systems may
// have labels that differ only in capitals. Quotes around a value are not part of it. The wrong
// UUID differs only in its last digit, so a comparison that stops early would be caught.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagNames,
    ::testing::Values(TagCase{"uuid", "UUID=3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11", true},
                      TagCase{"uuid_in_capitals", "UUID=3C5A7F2E-90B1-4D6E-A1F4-2B8E6D0C9F11",
                              true},
                      TagCase{"uuid_quoted", "UUID=\"3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f11\"", true},
                      TagCase{"another_uuid", "UUID=3c5a7f2e-90b1-4d6e-a1f4-2b8e6d0c9f12", false},
                      TagCase{"partuuid", "PARTUUID=5e0f9a1c-02", true},
                      TagCase{"label", "LABEL=Arch Root", true},
                      TagCase{"label_is_exact", "LABEL=arch root", false},
                      // The probe found no PARTLABEL: an empty one names nothing.
                      TagCase{"partlabel_absent", "PARTLABEL=", false},
                      TagCase{"a_path_is_for_the_caller", "/dev/sda2", false}),
    test::by_name);

// --- btrfs listings -------------------------------------------------------------

struct ListingCase {
    const char *name;
    std::string line;
    bool ok;
    // This and path are compared only when ok is true, so cases that expect a refusal leave them
    // out.
    long id = 0;
    std::string path = "";
};

void PrintTo(const ListingCase &c, std::ostream *os)
{
    *os << c.name;
}

class SubvolumeLine : public ::testing::TestWithParam<ListingCase> {};

TEST_P(SubvolumeLine, IdAndPath)
{
    const ListingCase &c = GetParam();
    // Neither this value nor the text in path below is expected by any case, so a parser that
    // reports success without filling its outputs fails.
    long id = -7;
    // The size matters to the path_too_long case: its 64 letters need 65 bytes with the NUL, one
    // more than there is. A shortened path would name another subvolume, so the line must be
    // refused.
    char path[64] = "untouched";
    EXPECT_EQ(parse_subvolume_line(c.line.c_str(), &id, path, sizeof path), c.ok);
    // After a refusal the outputs are not examined, so the test does not settle whether the parser
    // leaves them alone.
    if (c.ok) {
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(path, c.path);
    }
}

// The path is everything after the word "path", so blanks inside a name are kept, while a final
// newline and the "<FS_TREE>/" prefix are removed. The id comes from the start of the line and
// must not be confused with the "top level" number: the snapshot line gives 260, not 259. Error
// text, an id of 0 and a line without a path are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubvolumeLine,
    ::testing::Values(ListingCase{"plain", "ID 256 gen 8 top level 5 path @\n", true, 256, "@"},
                      ListingCase{
                          "snapshots_listing",
                          "ID 260 gen 7 cgen 7 top level 259 otime 2026-12-18 18:59:22 path "
                          "@snapshots/1/snapshot",
                          true, 260, "@snapshots/1/snapshot"},
                      ListingCase{"all_listing", "ID 257 gen 9 top level 5 path <FS_TREE>/@home",
                                  true, 257, "@home"},
                      ListingCase{"blank_in_the_name", "ID 300 gen 1 top level 5 path my root",
                                  true, 300, "my root"},
                      ListingCase{"not_a_listing", "ERROR: not a btrfs filesystem: /mnt", false},
                      ListingCase{"id_zero", "ID 0 gen 1 top level 5 path @", false},
                      ListingCase{"no_path", "ID 256 gen 8 top level 5", false},
                      ListingCase{"path_too_long",
                                  "ID 256 gen 8 top level 5 path " + std::string(64, 'p'), false}),
    test::by_name);

// --- the system subvolume -------------------------------------------------------

struct Sub {
    long id;
    std::string path;
    // Whether the subvolume is a snapshot. This rules it out as the default or by its usual name,
    // but not when its own fstab mounts it at /.
    bool snapshot = false;
    bool names_itself = false; // its own fstab mounts it at /
};

struct ChoiceCase {
    const char *name;
    std::vector<Sub> list;
    // 5 is the id of btrfs's top level, which is the default until another is set. No list here
    // contains it, so a case that leaves this alone has no default subvolume to choose.
    long default_id = 5;
    std::string want = ""; // the chosen path, "" for none
    // Checked as well as the path, because the right subvolume can be reached for the wrong
    // reason: "@" may win by its fstab or by its name.
    SubvolumeReason reason = SubvolumeReason::none;
};

void PrintTo(const ChoiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class SystemSubvolume : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SystemSubvolume, Chosen)
{
    const ChoiceCase &c = GetParam();
    // The table's short records are copied into the structs the function takes, in the same order,
    // so that the returned index applies to both.
    std::vector<Subvolume> list(c.list.size());
    for (std::size_t i = 0; i < c.list.size(); ++i) {
        list[i].id = c.list[i].id;
        // The name goes in through "%s", so that a percent sign in it would be copied and not read
        // as a format directive.
        format_text(list[i].path, sizeof list[i].path, "%s", c.list[i].path.c_str());
        list[i].snapshot = c.list[i].snapshot;
        list[i].names_itself_root = c.list[i].names_itself;
    }
    SubvolumeChoice choice =
        choose_system_subvolume(list.data(), static_cast<int>(list.size()), c.default_id);
    // The index is negative when nothing was chosen, and must be tested before it is used; with an
    // empty list there is no element to read.
    EXPECT_EQ(choice.index < 0 ? "" : std::string(list[choice.index].path), c.want);
    EXPECT_EQ(static_cast<int>(choice.reason), static_cast<int>(c.reason));
}

// The values are id, path, snapshot and names_itself. Only "@" is named as / by its own fstab, and
// only the last entry is a snapshot.
const std::vector<Sub> ARCHINSTALL = {
    {256, "@", false, true}, {257, "@home"},      {258, "@log"},
    {259, "@pkg"},           {260, "@snapshots"}, {261, "@snapshots/1/snapshot", true}};

// The order of preference is a subvolume whose own fstab mounts it at /, then the default
// subvolume, then a usual name. With default 256 "old" and 300 "@" naming itself, 300 wins. If the
// default is a snapshot, the choice falls through to the usual name. Among names, "@" wins even
// when listed after "root" and "@root". Paths under .snapshots or timeshift-btrfs are passed over
// although they name themselves, because a snapshot carries a copy of the system's fstab. "data/@"
// is no usual name, as only a whole path counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemSubvolume,
    ::testing::Values(ChoiceCase{.name = "archinstall",
                                 .list = ARCHINSTALL,
                                 .want = "@",
                                 .reason = SubvolumeReason::fstab},
                      ChoiceCase{.name = "fstab_beats_the_usual_name",
                                 .list = {{256, "@"}, {300, "arch", false, true}},
                                 .want = "arch",
                                 .reason = SubvolumeReason::fstab},
                      ChoiceCase{.name = "fstab_beats_the_default",
                                 .list = {{256, "old"}, {300, "@", false, true}},
                                 .default_id = 256,
                                 .want = "@",
                                 .reason = SubvolumeReason::fstab},
                      // A system restored from a snapshot is one, and its fstab says so.
                      ChoiceCase{.name = "restored_snapshot_naming_itself",
                                 .list = {{256, "@home"}, {270, "@", true, true}},
                                 .want = "@",
                                 .reason = SubvolumeReason::fstab},
                      ChoiceCase{
                          .name = "never_where_snapshots_are_kept",
                          .list = {{261, ".snapshots/1/snapshot", false, true},
                                   {262, "timeshift-btrfs/snapshots/2026-01-01/@", false, true},
                                   {263, "@root"}},
                          .want = "@root",
                          .reason = SubvolumeReason::usual_name},
                      ChoiceCase{.name = "default_subvolume",
                                 .list = {{256, "@home"}, {300, "system"}},
                                 .default_id = 300,
                                 .want = "system",
                                 .reason = SubvolumeReason::default_subvolume},
                      ChoiceCase{.name = "default_that_is_a_snapshot",
                                 .list = {{256, "@"}, {300, "snap", true}},
                                 .default_id = 300,
                                 .want = "@",
                                 .reason = SubvolumeReason::usual_name},
                      ChoiceCase{.name = "usual_names_in_order",
                                 .list = {{256, "root"}, {257, "@root"}, {258, "@"}},
                                 .want = "@",
                                 .reason = SubvolumeReason::usual_name},
                      ChoiceCase{.name = "usual_name_that_is_a_snapshot",
                                 .list = {{256, "@", true}, {257, "root"}},
                                 .want = "root",
                                 .reason = SubvolumeReason::usual_name},
                      ChoiceCase{.name = "usual_name_only_at_the_top",
                                 .list = {{256, "@snapshots/@"}, {257, "data/@"}}},
                      ChoiceCase{.name = "none", .list = {{256, "@home"}, {257, "@log"}}},
                      ChoiceCase{.name = "empty", .list = {}}),
    test::by_name);

// --- fstab's / and a subvolume ----------------------------------------------------

struct RootEntryCase {
    const char *name;
    // Placed in the fourth field of an fstab line, so it must not contain blanks.
    std::string options;
    bool want;
};

void PrintTo(const RootEntryCase &c, std::ostream *os)
{
    *os << c.name;
}

class RootEntry : public ::testing::TestWithParam<RootEntryCase> {};

TEST_P(RootEntry, MountsSubvolumeAt)
{
    const RootEntryCase &c = GetParam();
    std::unique_ptr<Fstab> f = fstab_of(BTRFS + " / btrfs " + c.options + " 0 0\n");
    // An ASSERT and not an EXPECT: if the line did not parse, entries[0] would be an unfilled
    // element and the check below would mean nothing.
    ASSERT_EQ(f->count, 1);
    Subvolume sv{};
    // The id and path describe the same subvolume, so an entry may name it either way, and each
    // case shows that one of the two is enough.
    sv.id = 256;
    format_text(sv.path, sizeof sv.path, "@");
    EXPECT_EQ(entry_mounts_subvolume(f->entries[0], sv), c.want);
}

// Slashes at either end of the name do not count, so "/@", "@" and "/@/" are the same. The rest
// must match in full: "/@home" and "/@@" begin like "@" but name others. An entry with no
// subvolume option is false, because what it mounts then depends on the file system's default and
// not on the entry.
INSTANTIATE_TEST_SUITE_P(Cases, RootEntry,
                         ::testing::Values(RootEntryCase{"leading_slash", "rw,subvol=/@", true},
                                           RootEntryCase{"bare", "subvol=@", true},
                                           RootEntryCase{"trailing_slash", "subvol=/@/", true},
                                           RootEntryCase{"by_id", "rw,subvolid=256", true},
                                           RootEntryCase{"another_id", "subvolid=257", false},
                                           RootEntryCase{"another_name", "subvol=/@home", false},
                                           RootEntryCase{"a_longer_name", "subvol=/@@", false},
                                           RootEntryCase{"none_named", "rw,noatime", false}),
                         test::by_name);

} // namespace
