// The firmware's boot order: which listed entry the firmware tries, the
// efibootmgr commands that make ours active and first (a table over
// listings), and the run of them against a stand-in efibootmgr that records
// its arguments and lists what a real one would before and after, since
// this machine has no EFI variables.
#include <cstdio>
#include <string>
#include <vector>

#include "repair/efi/boot_order.h"
#include "repair/efi/firmware.h"
#include "tests/repair/live_firmware.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;

// The partition id that ties entries to our ESP: entry() puts it into each HD(...) path by
// default, and the blkid stub in run_case reports it as PARTUUID. If the two differed, no listed
// entry would match the loader's partition.
const std::string ESP_GUID = "6a1f0c2e-1d3b-4f5a-8c7d-9e0f1a2b3c4d";
const std::string OTHER_GUID = "00000000-1111-2222-3333-444444444444";
// The path without a partition. Entries are matched on it together with the GUID, since the same
// path can exist on another disk's ESP.
const char LOADER[] = "\\EFI\\manjaro\\grubx64.efi";

// Builds one line of an efibootmgr -v listing: a star after the number marks an active entry, two
// spaces an inactive one, and a tab parts the label from the device path. With number 0003 and
// active false it begins "Boot0003  manjaro". The closing newline lets entries be joined with + to
// form a listing.
std::string entry(const std::string &number, const std::string &label, const std::string &file,
                  bool active = true, const std::string &guid = ESP_GUID)
{
    return "Boot" + number + (active ? "* " : "  ") + label + "\tHD(1,GPT," + guid +
           ",0x800,0x100000)/File(" + file + ")\n";
}

// Calls entry(), whose default argument reads ESP_GUID, so this has to stay below that constant:
// constants in one file are initialized from top to bottom.
const std::string OURS = entry("0003", "manjaro", LOADER);
const std::string WINDOWS =
    entry("0000", "Windows Boot Manager", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
// An entry with neither an HD(...) nor a File(...) part, so the listings also hold a line that
// names no partition and no loader file.
const std::string SHELL = "Boot0001* UEFI Shell\tVenMedia(5023b95c)\n";

// Feeds a listing to parse_efibootmgr as if it were read from the command's output. A failed
// ASSERT here leaves only this function; the calling test goes on with whatever is in out.
void parse(const std::string &text, FirmwareEntries *out)
{
    // fmemopen takes a writable buffer, hence the copy, which has to outlive the stream. The
    // listing must not be empty, since fmemopen may refuse a size of 0.
    std::string copy = text;
    std::FILE *fp = fmemopen(copy.data(), copy.size(), "r");
    ASSERT_NE(fp, nullptr);
    parse_efibootmgr(fp, out);
    std::fclose(fp);
}

// --- which entry the firmware tries ---------------------------------------------

struct TriesCase {
    const char *name;
    std::string listing;
    int starting; // entry_starting's index, -1 for none
    // Not compared when starting is -1, as there is no entry to ask about then.
    bool tried;   // and whether the firmware tries that one
};

class FirmwareTries : public ::testing::TestWithParam<TriesCase> {};

// Two steps are checked in turn: entry_starting picks the entry by loader path and partition GUID,
// then firmware_tries judges that entry by its active mark and its place in BootOrder. Finding an
// entry is therefore not enough: an inactive one is still found, at index 0, but not tried.
TEST_P(FirmwareTries, OnlyAnActiveEntryInBootOrder)
{
    const TriesCase &c = GetParam();
    // One object serves every case run in this process, so each parse has to replace what the
    // previous case left. An order left over from an earlier listing would break no_order_at_all.
    static FirmwareEntries listed;
    parse(c.listing, &listed);
    int at = entry_starting(listed, LOADER, ESP_GUID.c_str());
    // Stops the case on a wrong index, so that the entry looked up below is the expected one.
    ASSERT_EQ(at, c.starting);
    if (at >= 0) {
        EXPECT_EQ(firmware_tries(listed, listed.entries[at]), c.tried);
    }
}

// The expected index counts entries as they are listed, not as BootOrder ranks them. With the
// order 0005,0004 and the entries listed as 0004, 0005, the one tried first is 0005, at index 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareTries,
    ::testing::Values(
        TriesCase{.name = "active_and_ordered",
                  .listing = "BootOrder: 0000,0003\n" + WINDOWS + OURS,
                  .starting = 1,
                  .tried = true},
        TriesCase{.name = "inactive",
                  .listing = "BootOrder: 0003\n" + entry("0003", "manjaro", LOADER, false),
                  .starting = 0,
                  .tried = false},
        TriesCase{.name = "not_in_the_order",
                  .listing = "BootOrder: 0000\n" + WINDOWS + OURS,
                  .starting = 1,
                  .tried = false},
        TriesCase{.name = "no_order_at_all", .listing = OURS, .starting = 0, .tried = false},
        TriesCase{.name = "order_in_lower_case",
                  .listing = "BootOrder: 000a\n" + entry("000A", "manjaro", LOADER),
                  .starting = 0,
                  .tried = true},
        // Of two entries for the same loader, the one the firmware tries first.
        TriesCase{.name = "of_two_the_tried_one",
                  .listing = "BootOrder: 0000,0005\n" + entry("0004", "manjaro", LOADER) +
                             entry("0005", "manjaro", LOADER),
                  .starting = 1,
                  .tried = true},
        TriesCase{.name = "of_two_the_earlier_in_order",
                  .listing = "BootOrder: 0005,0004\n" + entry("0004", "manjaro", LOADER) +
                             entry("0005", "manjaro", LOADER),
                  .starting = 1,
                  .tried = true},
        TriesCase{.name = "of_two_untried_the_active_one",
                  .listing = entry("0004", "manjaro", LOADER, false) +
                             entry("0005", "manjaro", LOADER),
                  .starting = 1,
                  .tried = false},
        TriesCase{.name = "another_disks_esp",
                  .listing = "BootOrder: 0003\n" +
                             entry("0003", "manjaro", LOADER, true, OTHER_GUID),
                  .starting = -1,
                  .tried = false}),
    test::by_name);

// --- the plan ---------------------------------------------------------------------

struct PlanCase {
    const char *name;
    std::string listing;
    // The number handed to plan_boot_order, which need not be spelled as in the listing, nor be a
    // number at all.
    std::string number = "0003";
    // Left out, this expects a plan without commands; with the defaults below, a case that gives
    // only a listing expects nothing to do.
    Lines commands = {};
    // to_front says that the entry is not first, not that a command will move it: with an
    // unreadable order both to_front and order_kept are set and no -o command is planned.
    bool listed = true, activate = false, to_front = false, order_kept = false;
};

class BootOrderPlanning : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BootOrderPlanning, ActiveAndFirstKeepingEveryOtherEntry)
{
    const PlanCase &c = GetParam();
    static FirmwareEntries listed;
    parse(c.listing, &listed);
    BootOrderPlan plan = plan_boot_order(listed, c.number.c_str());
    // Compares just the first count commands, so a missing, extra or misordered command shows as a
    // difference between the lists.
    EXPECT_EQ(Lines(plan.commands, plan.commands + plan.count), c.commands);
    EXPECT_EQ(plan.listed, c.listed);
    EXPECT_EQ(plan.activate, c.activate);
    EXPECT_EQ(plan.to_front, c.to_front);
    EXPECT_EQ(plan.order_kept, c.order_kept);
}

// The new order is our number followed by the old order with ours taken out: 0000,0003,0001
// becomes 0003,0000,0001. Activation comes before the move when both are needed. A number given as
// 000a matches the listed 000A and is written as listed, while "0000;reboot" matches nothing and
// so reaches no command.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootOrderPlanning,
    ::testing::Values(
        PlanCase{.name = "first_already", .listing = "BootOrder: 0003,0000\n" + WINDOWS + OURS},
        // A Windows update put its manager first.
        PlanCase{.name = "windows_first",
                 .listing = "BootOrder: 0000,0003,0001\n" + WINDOWS + SHELL + OURS,
                 .commands = {"efibootmgr -o 0003,0000,0001 2>&1"},
                 .to_front = true},
        PlanCase{.name = "last_of_many",
                 .listing = "BootOrder: 0001,0000,0007,0003\n" + WINDOWS + SHELL + OURS,
                 .commands = {"efibootmgr -o 0003,0001,0000,0007 2>&1"},
                 .to_front = true},
        PlanCase{.name = "missing_from_the_order",
                 .listing = "BootOrder: 0000,0001\n" + WINDOWS + SHELL + OURS,
                 .commands = {"efibootmgr -o 0003,0000,0001 2>&1"},
                 .to_front = true},
        PlanCase{.name = "no_order_at_all",
                 .listing = OURS,
                 .commands = {"efibootmgr -o 0003 2>&1"},
                 .to_front = true},
        PlanCase{.name = "inactive_but_first",
                 .listing = "BootOrder: 0003,0000\n" + WINDOWS +
                            entry("0003", "manjaro", LOADER, false),
                 .commands = {"efibootmgr -b 0003 -a 2>&1"},
                 .activate = true},
        PlanCase{.name = "inactive_and_behind",
                 .listing = "BootOrder: 0000,0003\n" + WINDOWS +
                            entry("0003", "manjaro", LOADER, false),
                 .commands = {"efibootmgr -b 0003 -a 2>&1", "efibootmgr -o 0003,0000 2>&1"},
                 .activate = true,
                 .to_front = true},
        // Every other entry keeps its place, a stale one too; ours appears once.
        PlanCase{.name = "duplicates_and_stale_numbers",
                 .listing = "BootOrder: 0000,0003,0009,0003\n" + WINDOWS + OURS,
                 .commands = {"efibootmgr -o 0003,0000,0009 2>&1"},
                 .to_front = true},
        PlanCase{.name = "number_in_other_case",
                 .listing = "BootOrder: 0000,000A\n" + WINDOWS + entry("000A", "manjaro", LOADER),
                 .number = "000a",
                 .commands = {"efibootmgr -o 000A,0000 2>&1"},
                 .to_front = true},
        // What cannot be read whole is never written back.
        PlanCase{.name = "order_unreadable",
                 .listing = "BootOrder: 0000,00zz,0003\n" + WINDOWS + OURS,
                 .to_front = true,
                 .order_kept = true},
        PlanCase{.name = "order_unreadable_still_activates",
                 .listing = "BootOrder: 0000,00zz\n" + WINDOWS +
                            entry("0003", "manjaro", LOADER, false),
                 .commands = {"efibootmgr -b 0003 -a 2>&1"},
                 .activate = true,
                 .to_front = true,
                 .order_kept = true},
        PlanCase{.name = "not_listed", .listing = "BootOrder: 0000\n" + WINDOWS, .listed = false},
        PlanCase{.name = "not_a_number",
                 .listing = "BootOrder: 0000\n" + WINDOWS,
                 .number = "0000;reboot",
                 .listed = false}),
    test::by_name);

// Our entry is left out of a full order, so the plan has to write one number more than the order
// held. With MAX_BOOT_ORDER at 128, which the last number checked below implies, that is 129
// numbers of four digits and 128 commas, a command of 663 characters.
TEST(BootOrderPlanning, TheLongestOrderFitsOneCommand)
{
    std::string listing = "BootOrder: ";
    char number[16];
    // Numbering from 0x100 keeps 0003 out of the order, so it is added rather than moved. The last
    // number is 0x100 + 127 = 017F.
    for (int i = 0; i < MAX_BOOT_ORDER; ++i) {
        std::snprintf(number, sizeof number, "%s%04X", i ? "," : "", i + 0x100);
        listing += number;
    }
    listing += "\n" + OURS;
    static FirmwareEntries listed;
    parse(listing, &listed);
    // An order of exactly the maximum length must still count as read whole; otherwise it would be
    // kept and no command planned.
    ASSERT_FALSE(listed.order_unreadable);
    BootOrderPlan plan = plan_boot_order(listed, "0003");
    // OURS is active, so the move is the only command. Checked before commands[0] is read.
    ASSERT_EQ(plan.count, 1);
    std::string command = plan.commands[0];
    EXPECT_TRUE(command.starts_with("efibootmgr -o 0003,0100,0101,")) << command;
    // The end is where a buffer too short would show: both the last number and the redirection
    // have to be there. The literal 017F follows from MAX_BOOT_ORDER and changes with it.
    EXPECT_TRUE(command.ends_with(",017F 2>&1")) << command;
}

// --- the run against a stand-in efibootmgr ---------------------------------------

struct RunCase {
    const char *name;
    bool live_uefi = true;
    std::string before;        // what -v lists before a change
    // Shown only once a change has succeeded, so cases that ask for none, or whose changes fail,
    // leave it empty.
    std::string after = {};    // and after one
    int list_code = 0;         // -v's exit code
    // A refused change is still recorded in calls, because the stub writes its arguments down
    // before it fails.
    bool changes_fail = false; // -a and -o exit 1 and change nothing
    Lines log;                 // all it logs
    Lines calls = {};          // the changes asked for
    BootOrderResult result;
};

// The log expected from a listing run: the command behind "$ ", then each line of its output
// indented by two spaces.
Lines listed_lines(const std::string &listing)
{
    Lines out{"$ efibootmgr -v 2>&1"};
    for (const std::string &line : test::split_lines(listing))
        out.push_back("  " + line);
    return out;
}

// Runs put_loader_first with stubs for blkid and efibootmgr, then compares the log, the changes
// asked for and the result. The file "state" holds the name of the listing that -v prints; a
// successful change switches it from "before" to "after".
void run_case(const RunCase &c)
{
    ASSERT_TRUE(test::pretend_live_firmware(c.live_uefi));
    TempDir bin;
    test::write_file(bin / "before", c.before);
    test::write_file(bin / "after", c.after);
    test::write_file(bin / "state", "before");
    // Answers with ESP_GUID whatever device is asked about, so /dev/vdz1 need not exist.
    test::write_stub(bin.path(), "blkid", "echo PARTUUID=" + ESP_GUID + "\n");
    // The script enters its own directory first because it uses relative file names. Only a lone
    // -v lists; any other arguments are taken as a change. In activated_and_moved both changes
    // write "after", and the one listing that follows shows them together.
    test::write_stub(
        bin.path(), "efibootmgr",
        "cd '" + bin.path() +
            "'\n"
            "if [ \"$*\" = -v ]; then cat \"$(cat state)\"; exit " +
            std::to_string(c.list_code) +
            "; fi\n"
            "echo \"$*\" >> calls\n" +
            (c.changes_fail ? "echo 'Could not set BootOrder'; exit 1\n" : "echo after > state\n"));
    test::PathPrefix path(bin.path());
    PostCollector posts;
    BootOrderResult result = put_loader_first(LOADER, "/dev/vdz1");
    // The loader stage has listed the entries just before: only what changes
    // is logged, with the listing after it.
    Lines expected = c.log;
    EXPECT_EQ(test::shown(posts.log_lines()), test::shown(expected));
    // The shell consumes 2>&1, so the recorded arguments lack it. When no change is asked for, the
    // stub never creates "calls", and the comparison relies on read_file giving an empty text for
    // it.
    EXPECT_EQ(test::split_lines(test::read_file(bin / "calls")), c.calls);
    EXPECT_EQ(result, c.result);
}

class PutLoaderFirst : public ::testing::TestWithParam<RunCase> {};

// The whole case runs inside in_private_mounts, and this test sees its outcome through the
// returned value, which must be 0.
TEST_P(PutLoaderFirst, RunsThePlanAndLogsTheOrderBeforeAndAfter)
{
    SKIP_UNLESS_READY(test::need_root());
    EXPECT_EQ(test::in_private_mounts([&] { run_case(GetParam()); }), 0);
}

const std::string WINDOWS_FIRST =
    "BootCurrent: 0000\nBootOrder: 0000,0003,0001\n" + WINDOWS + SHELL + OURS;
// The same entries as WINDOWS_FIRST with only BootOrder changed, as "-o 0003,0000,0001" would
// leave them. BootCurrent stays 0000, since a new order does not alter which entry was booted.
const std::string OURS_FIRST =
    "BootCurrent: 0000\nBootOrder: 0003,0000,0001\n" + WINDOWS + SHELL + OURS;

// Takes a by value and appends to that copy, so calls can be nested to put a listing between the
// lines logged before and after it.
std::vector<std::string> with(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cases with nothing to change, or no way to tell, expect an empty log and differ only in the
// result. An unreadable order asks for no change, yet still logs a warning and a second listing
// and ends as failed, like a change the firmware refuses. In live_bios the listing would call for
// a move, so the missing calls show that the firmware type decides first.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutLoaderFirst,
    ::testing::Values(
        RunCase{
            .name = "first_already",
            .before = OURS_FIRST,
            .log = {},
            .result = BootOrderResult::first_already},
        RunCase{.name = "moved_to_the_front",
                .before = WINDOWS_FIRST,
                .after = OURS_FIRST,
                .log = with({"  BootOrder before: 0000,0003,0001",
                             "  Firmware boot entry Boot0003 (manjaro) is not first in BootOrder: "
                             "moving it to the front.",
                             "$ efibootmgr -o 0003,0000,0001 2>&1"},
                            with(listed_lines(OURS_FIRST), {"  BootOrder after: 0003,0000,0001"})),
                .calls = {"-o 0003,0000,0001"},
                .result = BootOrderResult::repaired},
        RunCase{.name = "activated_and_moved",
                .before = "BootOrder: 0000,0003\n" + WINDOWS +
                          entry("0003", "manjaro", LOADER, false),
                .after = "BootOrder: 0003,0000\n" + WINDOWS + OURS,
                .log = with({"  BootOrder before: 0000,0003",
                             "  Firmware boot entry Boot0003 (manjaro) is inactive: activating it.",
                             "  Firmware boot entry Boot0003 (manjaro) is not first in BootOrder: "
                             "moving it to the front.",
                             "$ efibootmgr -b 0003 -a 2>&1", "$ efibootmgr -o 0003,0000 2>&1"},
                            with(listed_lines("BootOrder: 0003,0000\n" + WINDOWS + OURS),
                                 {"  BootOrder after: 0003,0000"})),
                .calls = {"-b 0003 -a", "-o 0003,0000"},
                .result = BootOrderResult::repaired},
        RunCase{.name = "firmware_refuses",
                .before = WINDOWS_FIRST,
                .changes_fail = true,
                .log = with({"  BootOrder before: 0000,0003,0001",
                             "  Firmware boot entry Boot0003 (manjaro) is not first in BootOrder: "
                             "moving it to the front.",
                             "$ efibootmgr -o 0003,0000,0001 2>&1", "  Could not set BootOrder"},
                            with(listed_lines(WINDOWS_FIRST),
                                 {"  BootOrder after: 0000,0003,0001",
                                  "  [WARNING] Firmware boot entry Boot0003 (manjaro) is still not "
                                  "active and first in BootOrder: the firmware may start another "
                                  "loader."})),
                .calls = {"-o 0003,0000,0001"},
                .result = BootOrderResult::failed},
        RunCase{.name = "order_unreadable_is_kept",
                .before = "BootOrder: 0000,junk,0003\n" + WINDOWS + OURS,
                .log = with({"  BootOrder before: 0000,junk,0003",
                             "  [WARNING] BootOrder cannot be read whole, so it is left as it is: "
                             "Boot0003 (manjaro) is not moved to its front."},
                            with(listed_lines("BootOrder: 0000,junk,0003\n" + WINDOWS + OURS),
                                 {"  BootOrder after: 0000,junk,0003"})),
                .result = BootOrderResult::failed},
        RunCase{.name = "no_entry_starts_it",
                .before = "BootOrder: 0000\n" + WINDOWS,
                .log = {},
                .result = BootOrderResult::no_entry},
        RunCase{
            .name = "no_variables",
            .before = "EFI variables are not supported on this system.\n",
            .list_code = 2,
            .log = {},
            .result = BootOrderResult::unreadable},
        RunCase{.name = "live_bios",
                .live_uefi = false,
                .before = WINDOWS_FIRST,
                .log = {},
                .result = BootOrderResult::not_uefi}),
    test::by_name);

} // namespace
