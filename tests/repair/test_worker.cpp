// The repair worker's own paths, with stand-ins for mount, umount and ls that
// record their arguments and fail on demand, and harmless stand-ins for what
// the other stages run. Each case runs in a private mount namespace, so
// MOUNT_ROOT and the script paths in /tmp are real but the test's alone.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "repair/repair.h"
#include "tests/support/support.h"

namespace {

const std::string RULE = "══════════════════════════════════════";
const std::string STUBS = test::STAND_INS;
// Both the mount and umount stubs append to this one file, so it keeps their calls in the order
// they ran. It sits in the private /tmp, so each test case starts with no record.
const std::string CALLS = STUBS + "/calls";
const std::string MR = MOUNT_ROOT;

// Records "name [arg]..." and fails with 32 when that record holds a line of
// fail.name. mount also fails, as the real one does, when its mount point is
// no directory; a successful recursive umount empties the mount point, as
// the target's own directories vanish with the target.
std::string recording_body(const std::string &name, const std::string &then)
{
    // The generated script builds a line such as "mount [/dev/sdz2] [/mnt/x]" and writes it before
    // looking at the failure patterns, so calls that fail are recorded too. Quoting "$pat" inside
    // the case pattern makes its brackets literal text instead of a glob. The loop reads through a
    // redirection and not a pipe, so exit 32 ends the script itself and not just a subshell.
    return "line=" + name + "\n" +
           R"(for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> )" +
           CALLS + "\n" + "if [ -f " + STUBS + "/fail." + name + " ]; then\n" +
           R"(    while IFS= read -r pat; do
        case "$line" in *"$pat"*) echo ")" +
           name + R"(: stand-in failure"; exit 32 ;; esac
    done < )" +
           STUBS + "/fail." + name + "\nfi\n" + then;
}

// The empty loop over the positional parameters leaves the last argument, the mount point, in
// last. Nothing is really mounted: a directory that passes the check stays an ordinary directory,
// and what the worker creates below it lands in the private namespace. Messages go to standard
// output.
const char MOUNT_THEN[] = R"(for last; do :; done
[ -d "$last" ] || { echo "mount: $last: mount point does not exist"; exit 32; }
exit 0
)";

// -mindepth 1 spares the mount point itself, so removing that directory stays the worker's job,
// which the tests check by asking whether MOUNT_ROOT still exists. A plain umount, like the one
// for the boot chain check's temporary bind, deletes nothing.
const char UMOUNT_THEN[] = R"(for last; do :; done
case "$1" in -R|-Rl) find "$last" -mindepth 1 -delete ;; esac
exit 0
)";

// A pattern is a literal piece of the recorded line, so the brackets help to aim it. "[-R] ["
// fails the first, recursive umount but not the lazy retry, which is recorded with "[-Rl] [".
// "[proc]" hits the proc mount through its type argument.
struct Failures {
    std::vector<std::string> mount = {};  // patterns of "mount [arg]..." records that fail
    std::vector<std::string> umount = {}; // the same for umount
};

void write_lines(const std::string &path, const std::vector<std::string> &lines)
{
    // Each pattern needs its closing newline, because the shell's read reports failure on an
    // unterminated last line and the loop would skip it. An empty list gives an empty file, which
    // the stub reads without a single match, so nothing fails.
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    test::write_file(path, text);
}

// Inside the private namespace only: /tmp there is a fresh tmpfs.
void install_stand_ins(const Failures &fail)
{
    test::stand_ins_first();
    test::write_stub(STUBS, "mount", recording_body("mount", MOUNT_THEN));
    test::write_stub(STUBS, "umount", recording_body("umount", UMOUNT_THEN));
    // The other stages list files too; they get the real listing.
    test::write_stub(STUBS, "ls", recording_body("ls", "exec /bin/ls \"$@\"\n"));
    // The file names must match the "/fail." + name that recording_body builds into the scripts.
    // ls gets no such file, so its -f test is false and it goes on to the real listing.
    write_lines(STUBS + "/fail.mount", fail.mount);
    write_lines(STUBS + "/fail.umount", fail.umount);
    // Whatever the stages after the mounts run must not touch anything real.
    test::write_harmless_stubs(STUBS, {"chroot", "grub-install", "grub-mkconfig", "mkinitcpio",
                                       "pacman", "bsdtar", "udevadm"});
    test::write_stub(STUBS, "lsblk", "exit 0\n");
}

RepairRequest *new_request(const char *root, const char *boot, const char *efi)
{
    // calloc leaves has_boot and has_efi at 0, so a null boot or efi means that the partition was
    // not chosen. The memory pairs with std::free, which the layout test uses for the request it
    // keeps; a request given to run_worker is not touched again by the tests.
    auto *rq = static_cast<RepairRequest *>(std::calloc(1, sizeof(RepairRequest)));
    format_text(rq->root, sizeof rq->root, "%s", root);
    if (boot) {
        format_text(rq->boot, sizeof rq->boot, "%s", boot);
        rq->has_boot = 1;
    }
    if (efi) {
        format_text(rq->efi, sizeof rq->efi, "%s", efi);
        rq->has_efi = 1;
    }
    return rq;
}

// Runs the worker on its own thread, as the launch does, and waits for it.
void run_worker(RepairRequest *rq)
{
    // The lambda copies the pointer, and the join makes sure the record of calls is finished
    // before a test reads it.
    std::thread worker([rq] { repair_worker(rq); });
    worker.join();
}

std::vector<std::string> recorded_calls(const std::string &program)
{
    // Matching the prefix at position 0 keeps "umount [-R] ..." out of the mount list, although it
    // contains "mount ". The order within one program is kept, but the order between mount and
    // umount is lost once they are fetched separately.
    std::vector<std::string> out;
    std::istringstream in(test::read_file(CALLS));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(program + " ", 0) == 0)
            out.push_back(line);
    return out;
}

// Where each expected line was found, in order; empty when one is missing.
std::vector<std::size_t> find_in_order(const std::vector<std::string> &lines,
                                       const std::vector<std::string> &expected)
{
    // One forward pass: other lines may lie between the expected ones, and a found line is used
    // up, so a line expected twice must occur twice. For lines A, B, A and expected A, A the
    // result is 0, 2. An empty expectation also returns an empty result, which the callers treat
    // as a failure, so a case that is not exact must list at least one line.
    std::vector<std::size_t> at;
    std::size_t i = 0;
    for (const std::string &e : expected) {
        while (i < lines.size() && lines[i] != e)
            ++i;
        if (i == lines.size())
            return {};
        at.push_back(i++);
    }
    return at;
}

std::vector<std::string> opening()
{
    return {RULE, " Loadmend — starting repair", RULE};
}

std::vector<std::string> closing()
{
    // These are four log entries, though the first begins and the last ends with a newline of its
    // own. The worker test compares them with the last four entries of the log, so a change in
    // their number must be made there too.
    return {"\n" + RULE, " Repair complete. Check the log above.",
            " If menu entries were found, reboot now.", RULE + "\n"};
}

// The record left in the target, its time of day blanked.
const std::string SAVED = "  Log saved in the installed system: /var/log/loadmend/repair-*.log";

std::string timeless(std::string line)
{
    const std::string at = "/var/log/loadmend/repair-";
    // The length test asks for 19 characters after the prefix: the 15 that are replaced and the
    // four of ".log". A line with a complete name thus becomes equal to SAVED, while a shorter one
    // stays as it is and shows up as a difference.
    std::size_t p = line.find(at);
    if (p != std::string::npos && line.size() >= p + at.size() + 19)
        line.replace(p + at.size(), 15, "*");
    return line;
}

// The facts above the first stage, and the installed system's name after
// it: they differ from machine to machine.
bool is_header(const std::string &line)
{
    // The two leading spaces matter: the banner " Loadmend — starting repair" has one, so it is
    // not taken for a header and stays in the compared log.
    for (const char *start : {"  Loadmend ", "  Live system: ", "  Root partition: ",
                              "  /boot partition: ", "  EFI partition: ", "  Installed system: "})
        if (line.starts_with(start))
            return true;
    return false;
}

// The line before the closing after a repair stopped early.
std::string stopped(const char *why)
{
    return std::string("\nThe installed system will probably NOT boot: ") + why +
           ". See the [FATAL] line above.";
}

// The fallback is part of one shell command, so the log shows this same line whether or not the
// lazy umount runs. The difference can be seen just in the recorded umount calls.
const std::string UMOUNT_LINE =
    "$ umount -R " + MR + " 2>/dev/null || umount -Rl " + MR + " 2>/dev/null";
const std::string CLEANUP = "\n Cleaning up mounts...";
const std::string SUMMARY = "  Some bind mounts failed — mkinitcpio may produce incomplete images.";

std::vector<std::string> stage1()
{
    return {"\n[1/11] Mounting root partition: /dev/sdz2", "$ mount /dev/sdz2 " + MR + " 2>&1",
            "  Contents of mounted root:", "$ ls " + MR + " 2>&1"};
}

std::vector<std::string> stage2_boot()
{
    return {"\n[2/11] Mounting /boot partition: /dev/sdz3",
            "$ mount /dev/sdz3 " + MR + "/boot 2>&1",
            "  Contents of /boot:", "$ ls " + MR + "/boot/ 2>&1"};
}

std::vector<std::string> chroot_commands()
{
    // The cases pick out element 4, the /run command, by its index, so a new line before it would
    // shift what they check. The two halves joined by && are one log line but two mount calls.
    return {"\n[4/11] Setting up chroot environment (proc/sys/dev/run)...",
            "$ mount -t proc proc " + MR + "/proc 2>&1",
            "$ mount --rbind /sys " + MR + "/sys 2>&1 && mount --make-rslave " + MR + "/sys 2>&1",
            "$ mount --rbind /dev " + MR + "/dev 2>&1 && mount --make-rslave " + MR + "/dev 2>&1",
            "$ mount --rbind /run " + MR + "/run 2>&1 && mount --make-rslave " + MR + "/run 2>&1"};
}

std::vector<std::string> stage10_on()
{
    return {"\n[11/11] Final /boot contents:", "$ ls -lh " + MR + "/boot/ 2>&1", CLEANUP,
            UMOUNT_LINE};
}

std::vector<std::string> bind_calls(const char *what)
{
    // For "sys" this gives the rbind from /sys and then the make-rslave on the target's sys. The
    // second runs only if the first succeeded, so cases with a failing bind list the rbind call by
    // itself instead of using this helper.
    return {std::string("mount [--rbind] [/") + what + "] [" + MR + "/" + what + "]",
            "mount [--make-rslave] [" + MR + "/" + what + "]"};
}

// Progress of a run that gets through the stages, which includes runs with failed proc, sys, dev
// or run mounts. A fatal stop keeps the values posted so far and jumps to 1.0: when the /boot
// mount fails, 0.02, 0.07, 1.0.
const std::vector<double> FULL_PROGRESS = {0.02, 0.07, 0.12, 0.16, 0.24, 0.36,
                                           0.68, 0.78, 0.90, 0.93, 0.96, 1.0};

// The cases name their members with designated initializers, which must follow the order of
// declaration here. A member left out takes its default, so the defaults describe a run without
// /boot or EFI partition that completes and removes MOUNT_ROOT.
struct PathCase {
    const char *name;
    bool has_boot = false;
    bool has_efi = false;
    Failures fail = {};
    // The log holds these lines in this order; the whole log when exact.
    std::vector<std::string> lines = {};
    // Exact cases compare the log after the header lines are dropped and the saved log's time is
    // blanked. It suits the fatal stops, whose short log can be written out in full.
    bool exact = false;
    std::vector<std::string> absent = {};         // no log line equals one of these
    std::vector<std::string> warnings = {};       // every "  [WARNING] /..." line, in order
    int summaries = 0;                            // "Some bind mounts failed" lines
    std::vector<double> progress = FULL_PROGRESS; // exactly what is posted
    // The mount calls come first and the umount calls after them, whatever their real order,
    // because the test joins the two lists that way.
    std::vector<std::string> mounts = {};         // exactly what mount and umount were asked
    bool root_left = false;                       // MOUNT_ROOT still there afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages;
// without it the struct would appear as raw bytes.
void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<PathCase> path_cases()
{
    const std::string root_call = "mount [/dev/sdz2] [" + MR + "]";
    const std::string boot_call = "mount [/dev/sdz3] [" + MR + "/boot]";
    const std::string efi_call = "mount [/dev/sdz1] [" + MR + "/boot/efi]";
    // proc is mounted fresh and not bound, so it is a single call with no make-rslave after it.
    const std::string proc_call = "mount [-t] [proc] [proc] [" + MR + "/proc]";
    const std::string umount_call = "umount [-R] [" + MR + "]";
    // Seven calls in the order the worker makes them: one for proc, then an rbind and a
    // make-rslave each for sys, dev and run.
    const std::vector<std::string> chroot_calls =
        test::lines({{proc_call}, bind_calls("sys"), bind_calls("dev"), bind_calls("run")});

    // The fatal cases differ in what is left to undo. With no root mounted there is no saved log
    // and no umount, and MOUNT_ROOT stays; once the root is mounted, a failure saves the log first
    // and then unmounts. Failed binds are not fatal: proc, sys and dev each give a warning and
    // together one summary, after the /run command, while a failed /run bind leaves just the
    // command's own output.
    return {
        {.name = "full_run_with_boot_and_efi",
         .has_boot = true,
         .has_efi = true,
         .lines = test::lines({opening(),
                               stage1(),
                               stage2_boot(),
                               {"\n[3/11] Mounting EFI partition: /dev/sdz1",
                                "$ mount /dev/sdz1 " + MR + "/boot/efi 2>&1"},
                               chroot_commands(),
                               stage10_on(),
                               closing()}),
         .absent = {SUMMARY, "\n[2/11] /boot is on root partition — no separate mount.",
                    "\n[3/11] No EFI partition selected — skipping."},
         // The boot chain check reads the root's own /boot through a
         // read-only bind of the root alone, and takes it down again.
         .mounts = test::lines({{root_call, boot_call, efi_call},
                                chroot_calls,
                                {"mount [-o] [bind] [" + MR + "] [/tmp/loadmend-root-*]",
                                 "mount [-o] [remount,bind,ro] [/tmp/loadmend-root-*]",
                                 "umount [/tmp/loadmend-root-*]", umount_call}})},
        {.name = "no_boot_no_efi",
         .lines = test::lines({opening(),
                               stage1(),
                               {"\n[2/11] /boot is on root partition — no separate mount.",
                                "  Contents of /boot:", "$ ls " + MR + "/boot/ 2>&1",
                                "\n[3/11] No EFI partition selected — skipping."},
                               chroot_commands(),
                               stage10_on(),
                               closing()}),
         .absent = {SUMMARY},
         .mounts = test::lines({{root_call}, chroot_calls, {umount_call}})},
        {.name = "root_mount_fails",
         .has_boot = true,
         .has_efi = true,
         .fail = {.mount = {"[/dev/sdz2]"}},
         .lines = test::lines(
             {opening(),
              {"\n[1/11] Mounting root partition: /dev/sdz2", "$ mount /dev/sdz2 " + MR + " 2>&1",
               "  mount: stand-in failure", "[FATAL] Could not mount root partition.",
               "  - Did you select a whole disk (e.g. /dev/sda) instead of a partition "
               "(/dev/sda2)?",
               "  - Is the filesystem corrupted?", CLEANUP,
               stopped("the root partition could not be mounted")},
              closing()}),
         .exact = true,
         .progress = {0.02, 1.0},
         .mounts = {root_call},
         .root_left = true},
        {.name = "boot_mount_fails",
         .has_boot = true,
         .has_efi = true,
         .fail = {.mount = {"[/dev/sdz3]"}},
         .lines =
             test::lines({opening(),
                          stage1(),
                          {"\n[2/11] Mounting /boot partition: /dev/sdz3",
                           "$ mount /dev/sdz3 " + MR + "/boot 2>&1", "  mount: stand-in failure",
                           "[FATAL] Could not mount /boot — aborting.", SAVED, CLEANUP, UMOUNT_LINE,
                           stopped("the /boot partition could not be mounted")},
                          closing()}),
         .exact = true,
         .progress = {0.02, 0.07, 1.0},
         .mounts = {root_call, boot_call, umount_call}},
        {.name = "efi_mount_fails_after_root_and_boot",
         .has_boot = true,
         .has_efi = true,
         .fail = {.mount = {"[/dev/sdz1]"}},
         .lines = test::lines(
             {opening(),
              stage1(),
              stage2_boot(),
              {"\n[3/11] Mounting EFI partition: /dev/sdz1",
               "$ mount /dev/sdz1 " + MR + "/boot/efi 2>&1", "  mount: stand-in failure",
               "[FATAL] Could not mount EFI partition — aborting.", SAVED, CLEANUP, UMOUNT_LINE,
               stopped("the EFI partition could not be mounted")},
              closing()}),
         .exact = true,
         .progress = {0.02, 0.07, 0.12, 1.0},
         .mounts = {root_call, boot_call, efi_call, umount_call}},
        {.name = "recursive_umount_fails_then_lazy",
         .fail = {.umount = {"[-R] ["}},
         .lines = test::lines({stage10_on(), closing()}),
         .mounts =
             test::lines({{root_call}, chroot_calls, {umount_call, "umount [-Rl] [" + MR + "]"}})},
        {.name = "sys_bind_fails_alone",
         .fail = {.mount = {"[--rbind] [/sys]"}},
         .lines = test::lines(
             {chroot_commands(), {SUMMARY, "\n[11/11] Final /boot contents:"}, closing()}),
         .warnings = {"  [WARNING] /sys bind failed"},
         .summaries = 1,
         .mounts = test::lines({{root_call, proc_call, "mount [--rbind] [/sys] [" + MR + "/sys]"},
                                bind_calls("dev"),
                                bind_calls("run"),
                                {umount_call}})},
        {.name = "proc_sys_dev_fail_one_summary_after_run",
         .fail = {.mount = {"[proc]", "[--rbind] [/sys]", "[--rbind] [/dev]"}},
         .lines = test::lines({{"$ mount -t proc proc " + MR + "/proc 2>&1",
                                "  mount: stand-in failure", "  [WARNING] /proc mount failed"},
                               {chroot_commands()[4], SUMMARY},
                               stage10_on(),
                               closing()}),
         .warnings = {"  [WARNING] /proc mount failed", "  [WARNING] /sys bind failed",
                      "  [WARNING] /dev bind failed"},
         .summaries = 1,
         .mounts = test::lines({{root_call, proc_call, "mount [--rbind] [/sys] [" + MR + "/sys]",
                                 "mount [--rbind] [/dev] [" + MR + "/dev]"},
                                bind_calls("run"),
                                {umount_call}})},
        {.name = "run_bind_fails_alone_silently",
         .fail = {.mount = {"[--rbind] [/run]"}},
         .lines = test::lines(
             {{chroot_commands()[4], "  mount: stand-in failure"}, stage10_on(), closing()}),
         .absent = {SUMMARY},
         .mounts = test::lines({{root_call, proc_call},
                                bind_calls("sys"),
                                bind_calls("dev"),
                                {"mount [--rbind] [/run] [" + MR + "/run]", umount_call}})},
    };
}

class WorkerPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(WorkerPath, LogProgressAndMounts)
{
    REQUIRE_ROOT();
    const PathCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        install_stand_ins(c.fail);
        // The collector exists before the worker starts, so the banner and the first progress
        // value are among what it holds.
        test::PostCollector posts;
        run_worker(new_request("/dev/sdz2", c.has_boot ? "/dev/sdz3" : nullptr,
                               c.has_efi ? "/dev/sdz1" : nullptr));

        std::vector<std::string> log;
        for (const std::string &line : posts.log_lines())
            if (!is_header(line))
                log.push_back(timeless(line));
        // The header, right below the opening banner: what a helper needs.
        std::vector<std::string> all_lines = posts.log_lines();
        // The opening banner takes entries 0 to 2 and the checked header lines are 3 to 5, so six
        // entries must exist before they are indexed. These checks use the unfiltered log, since
        // the filtered one has lost the header.
        ASSERT_GE(all_lines.size(), 6u);
        EXPECT_TRUE(all_lines[3].starts_with("  Loadmend ")) << all_lines[3];
        EXPECT_TRUE(all_lines[4].starts_with("  Live system: ") &&
                    all_lines[4].find(" firmware, kernel ") != std::string::npos)
            << all_lines[4];
        EXPECT_TRUE(all_lines[5].starts_with("  Root partition: /dev/sdz2 (")) << all_lines[5];
        EXPECT_EQ(std::count_if(all_lines.begin(), all_lines.end(),
                                [](const std::string &l) {
                                    return l.starts_with("  /boot partition: /dev/sdz3 (");
                                }),
                  c.has_boot ? 1 : 0);
        // Both sides of the exact comparison go through test::shown, as do the lists of warnings
        // and mounts below. Otherwise finding the lines in order is enough, and output that
        // depends on later stages does not matter.
        if (c.exact)
            EXPECT_EQ(test::shown(log), test::shown(c.lines));
        else
            EXPECT_FALSE(find_in_order(log, c.lines).empty()) << "expected, in order:\n"
                                                              << test::shown(c.lines) << "log:\n"
                                                              << test::shown(log);
        // A whole entry must be equal to count, so an absent line has to be written with its
        // leading newline or spaces; otherwise the check would pass without testing anything.
        for (const std::string &a : c.absent)
            EXPECT_EQ(std::count(log.begin(), log.end(), a), 0) << a;

        std::vector<std::string> warnings;
        // The slash in the prefix limits this to warnings that begin with a path, such as "/sys
        // bind failed". A warning that begins with a word, like the one about efivarfs, is not
        // counted here.
        for (const std::string &l : log)
            if (l.rfind("  [WARNING] /", 0) == 0)
                warnings.push_back(l);
        EXPECT_EQ(test::shown(warnings), test::shown(c.warnings));
        EXPECT_EQ(std::count(log.begin(), log.end(), SUMMARY), c.summaries);

        // Every stage heading comes in its stage's order, whoever logs it.
        int last_stage = 0;
        // The scan starts one character in, past the newline that begins a heading. Numbers must
        // rise but may have gaps, so a run that stops after stage 1 passes, while a stage 3
        // heading logged twice fails on the second.
        for (const std::string &l : log) {
            int stage = 0;
            if (l.size() > 1 && l[0] == '\n' &&
                std::sscanf(l.c_str() + 1, "[%d/11]", &stage) == 1) {
                EXPECT_GT(stage, last_stage) << l;
                last_stage = stage;
            }
        }

        EXPECT_EQ(posts.progress(), c.progress);
        // The closing is the last thing logged, and idle the very last posting.
        std::vector<test::Post> all = posts.posts();
        ASSERT_GE(all.size(), 5u);
        EXPECT_EQ(all.back().kind, PostKind::idle);
        EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                [](const test::Post &p) { return p.kind == PostKind::idle; }),
                  1);
        std::vector<std::string> tail(log.end() - 4, log.end());
        EXPECT_EQ(tail, closing());
        // Before it, the verdict for the window and its line in the log.
        EXPECT_EQ(all[all.size() - 8].kind, PostKind::progress);
        EXPECT_EQ(all[all.size() - 8].fraction, 1.0);
        // Counted back from the end: idle is 1, the four closing lines are 2 to 5, the verdict is
        // 6, its log line is 7 and the final progress of 1.0 is 8. An extra closing line would
        // move these offsets, and the 4 and 5 used on the log as well.
        EXPECT_EQ(all[all.size() - 6].kind, PostKind::verdict);
        EXPECT_TRUE(log[log.size() - 5].starts_with("\nThe installed system "))
            << log[log.size() - 5];

        std::vector<std::string> mounts = recorded_calls("mount");
        std::vector<std::string> umounts = recorded_calls("umount");
        mounts.insert(mounts.end(), umounts.begin(), umounts.end());
        // The temporary directory's name ends in six characters that vary from run to run.
        // "/tmp/loadmend-root-" is 19 characters long, so the six after it are replaced, and
        // "[/tmp/loadmend-root-a1B2c3]" becomes "[/tmp/loadmend-root-*]" as the cases write it.
        for (std::string &m : mounts) {
            std::size_t at = m.find("/tmp/loadmend-root-");
            if (at != std::string::npos)
                m.replace(at + 19, 6, "*");
        }
        EXPECT_EQ(test::shown(mounts), test::shown(c.mounts));
        EXPECT_EQ(test::exists(MR), c.root_left);
    });
    // An ASSERT that fails inside the lambda returns from the lambda alone, so this check still
    // runs.
    EXPECT_EQ(rc, 0);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Paths, WorkerPath, ::testing::ValuesIn(path_cases()), test::by_name);

// A name from lsblk with shell bytes in it reaches mount as one argument and
// is never run; the headings still show it as it is.
TEST(Worker, OddDevicePathsAreOneWordAndNeverRun)
{
    REQUIRE_ROOT();
    int rc = test::in_private_mounts([] {
        install_stand_ins({});
        // The three names would each break out of an unquoted command in another way: by a quote
        // and a command substitution, by a semicolon, and by backticks and a pipe. ${IFS} stands
        // where a space would be, so a shell that expanded it would run touch on the planted path.
        // In the expected log the single quote inside the root's name appears as '\'' between
        // quoted pieces.
        const std::string root = "/dev/disk/by-label/a'b$(touch${IFS}/tmp/pwned-root)";
        const std::string boot = "/dev/x;touch${IFS}/tmp/pwned-boot";
        const std::string efi = "/dev/y`touch${IFS}/tmp/pwned-efi`|z";
        test::PostCollector posts;
        run_worker(new_request(root.c_str(), boot.c_str(), efi.c_str()));

        std::vector<std::string> log = posts.log_lines();
        std::vector<std::string> expected = {
            "\n[1/11] Mounting root partition: " + root,
            "$ mount '/dev/disk/by-label/a'\\''b$(touch${IFS}/tmp/pwned-root)' " + MR + " 2>&1",
            "\n[2/11] Mounting /boot partition: " + boot,
            "$ mount '" + boot + "' " + MR + "/boot 2>&1",
            "\n[3/11] Mounting EFI partition: " + efi,
            "$ mount '" + efi + "' " + MR + "/boot/efi 2>&1",
            "\n[4/11] Setting up chroot environment (proc/sys/dev/run)...",
        };
        EXPECT_FALSE(find_in_order(log, expected).empty()) << test::shown(log);
        // The log shows just the text of the command. The record shows what mount received: one
        // pair of brackets around the whole name, with ${IFS} and the quote still literal, proves
        // that the shell passed it as one argument.
        std::vector<std::string> mounts = recorded_calls("mount");
        ASSERT_GE(mounts.size(), 3u);
        EXPECT_EQ(mounts[0], "mount [" + root + "] [" + MR + "]");
        EXPECT_EQ(mounts[1], "mount [" + boot + "] [" + MR + "/boot]");
        EXPECT_EQ(mounts[2], "mount [" + efi + "] [" + MR + "/boot/efi]");
        for (const char *planted : {"/tmp/pwned-root", "/tmp/pwned-boot", "/tmp/pwned-efi"})
            EXPECT_FALSE(test::exists(planted)) << planted;
    });
    EXPECT_EQ(rc, 0);
}

// --- a target's own fstab ----------------------------------------------------
// The root's mount copies a small tree into MOUNT_ROOT, so that the stages
// find the target's fstab there; blkid answers from a table, and the devices
// it names are device nodes in the private /tmp, so that they are block
// devices that nothing can open.

const std::string DEVS = STUBS + "/dev";
const std::string ESP = DEVS + "/esp";   // a FAT partition, UUID AB12-CD34
const std::string ESP2 = DEVS + "/esp2"; // another, UUID 5E5E-0002
const std::string BOOT = DEVS + "/boot"; // an ext4 /boot, UUID 2222-boot

// This part has no exit, so the script runs on into MOUNT_THEN, which checks the mount point. The
// tree is copied when the last argument is the mount root itself, so mounting /boot or the EFI
// partition adds nothing. The paths are spelled out here and must stay equal to MOUNT_ROOT and
// STUBS; otherwise the copy would be skipped silently and the target would have no fstab.
const char TREE_THEN[] = R"(for last; do :; done
[ "$last" = /mnt/loadmend_root ] && [ -d /tmp/stub/tree ] && cp -a /tmp/stub/tree/. "$last"/
)";

// blkid -c /dev/null -t TOKEN -o device | blkid -c /dev/null -o export DEV
const char BLKID[] = R"(table=/tmp/stub/blkid.table
case "$3" in
-t) while read -r dev rest; do for kv in $rest; do [ "$kv" = "$4" ] && echo "$dev"; done; done < $table ;;
-o) while read -r dev rest; do [ "$dev" = "$5" ] && for kv in $rest; do echo "$kv"; done; done < $table ;;
esac
exit 0
)";

void install_layout_stand_ins(const std::string &fstab)
{
    // This must come first, because it writes the plain mount stub that the next line replaces
    // with the one that copies the tree. Its empty failure files stay in use.
    install_stand_ins({});
    test::write_stub(STUBS, "mount", recording_body("mount", std::string(TREE_THEN) + MOUNT_THEN));
    // The script tells its two forms apart by the third argument. With -t, the token is the
    // fourth, and UUID=AB12-CD34 prints the path of ESP; with -o, the device is the fifth and its
    // KEY=value pairs come out one to a line. A token that is in no row prints nothing, which is
    // how a missing partition is played.
    test::write_stub(STUBS, "blkid", BLKID);
    test::write_file(STUBS + "/blkid.table", ESP + " TYPE=vfat UUID=AB12-CD34 PARTLABEL=EFI\n" +
                                                 ESP2 + " TYPE=vfat UUID=5E5E-0002\n" + BOOT +
                                                 " TYPE=ext4 UUID=2222-boot\n");
    test::mkdirs(DEVS);
    // The nodes get minors 240, 241 and 242, so ESP, ESP2 and BOOT are different devices and not
    // three names for one.
    int minor = 240;
    for (const std::string &node : {ESP, ESP2, BOOT})
        test::sh_output("mknod " + node + " b 7 " + std::to_string(minor++));
    // The fstab goes into the tree and not into MOUNT_ROOT, so the worker can see it only after it
    // has mounted the root, as with a real target.
    test::mkdirs(STUBS + "/tree/etc");
    test::write_file(STUBS + "/tree/etc/fstab", fstab);
}

// An empty boot or efi becomes a null pointer in the request, meaning not chosen. The expected esp
// is a path inside the target without a leading slash, such as "boot/efi".
struct LayoutCase {
    const char *name;
    std::string fstab;
    std::string boot = ""; // chosen, or none
    std::string efi = "";
    std::vector<std::string> lines = {};  // in this order in the log
    std::vector<std::string> mounts = {}; // exactly what mount was asked before the chroot's
    bool fatal = false;                   // stops before the chroot
    // What the mount stages leave for the boot loader.
    std::string esp = "";
    std::string esp_device = "";
    // True also when the partition on /boot is the EFI partition itself, as in the cases whose esp
    // is "boot".
    bool boot_separate = false;
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class WorkerLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(WorkerLayout, MountsWhereTheTargetDoes)
{
    REQUIRE_ROOT();
    const LayoutCase &c = GetParam();
    // Each call builds a new request, because the test needs two: one goes to the worker and the
    // other to mount_target_alone.
    auto request = [&] {
        return new_request("/dev/sdz2", c.boot.empty() ? nullptr : c.boot.c_str(),
                           c.efi.empty() ? nullptr : c.efi.c_str());
    };
    int rc = test::in_private_mounts([&] {
        install_layout_stand_ins(c.fstab);
        test::PostCollector posts;
        run_worker(request());
        std::vector<std::string> log = posts.log_lines();
        EXPECT_FALSE(find_in_order(log, c.lines).empty()) << "expected, in order:\n"
                                                          << test::shown(c.lines) << "log:\n"
                                                          << test::shown(log);
        std::vector<std::string> mounts;
        // Records from the proc mount on belong to the chroot and are left out. A fatal case has
        // no proc mount, so its whole record is compared; it must therefore be read before
        // mount_target_alone below adds calls of its own.
        for (const std::string &m : recorded_calls("mount"))
            if (m.find("[-t] [proc]") != std::string::npos)
                break;
            else
                mounts.push_back(m);
        EXPECT_EQ(test::shown(mounts), test::shown(c.mounts));
        EXPECT_EQ(std::count(log.begin(), log.end(),
                             "\n[4/11] Setting up chroot environment (proc/sys/dev/run)..."),
                  c.fatal ? 0 : 1);
        // Stopped before writing: not even the log went into the target.
        if (c.fatal) {
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [](const std::string &l) {
                                        return l.starts_with("  Log saved in the installed");
                                    }),
                      0);
            // Checked before the second mounting, which uses MOUNT_ROOT again.
            EXPECT_FALSE(test::exists(MR));
        }

        // The same choices are mounted once more without the rest of the repair, because the
        // layout cannot be read from the worker's log. The request is ours this time, and
        // std::free matches the calloc in new_request. The layout is compared only where mounting
        // is expected to succeed.
        std::unique_ptr<RepairRequest, decltype(&std::free)> rq(request(), &std::free);
        TargetLayout layout{};
        EXPECT_EQ(mount_target_alone(rq.get(), &layout), !c.fatal);
        if (!c.fatal) {
            EXPECT_EQ(std::string(layout.esp), c.esp);
            EXPECT_EQ(std::string(layout.esp_device), c.esp_device);
            EXPECT_EQ(layout.boot_separate, c.boot_separate);
        }
    });
    EXPECT_EQ(rc, 0);
}

std::vector<LayoutCase> layout_cases()
{
    const std::string root_call = "mount [/dev/sdz2] [" + MR + "]";
    // The blkid table turns this UUID into ESP with type vfat, so the entry puts the EFI partition
    // on /boot and stage 3 has nothing left to mount.
    const std::string fat_boot = "UUID=AB12-CD34 /boot vfat rw,fmask=0077,dmask=0077 0 2\n";
    // A choice wins over the fstab: when they name different EFI partitions, the chosen one is
    // mounted and a warning names the other. Without a choice the fstab entry is followed, even
    // one marked noauto. An entry whose partition cannot be found is fatal, and a /boot mounted
    // before that is unmounted again.
    return {
        // systemd-boot's layout: the ESP is /boot, and nothing was chosen.
        {.name = "esp_at_boot_from_fstab",
         .fstab = "/dev/sdz2 / ext4 rw 0 1\n" + fat_boot,
         .lines = {"\n[2/11] Mounting /boot partition from the installed system's fstab: " + ESP,
                   "  /boot from fstab: UUID=AB12-CD34 (" + ESP + ", vfat)",
                   "$ mount " + ESP + " " + MR + "/boot 2>&1", "  Contents of /boot:",
                   "\n[3/11] EFI partition on /boot: " + ESP +
                       " — mounted there already, not twice."},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/boot]"},
         .esp = "boot",
         .esp_device = ESP,
         .boot_separate = true},
        {.name = "chosen_efi_where_fstab_mounts_its_esp_at_boot",
         .fstab = fat_boot,
         .efi = ESP,
         .lines = {"\n[2/11] Mounting EFI partition on /boot, where the installed system mounts "
                   "its EFI partition: " +
                       ESP,
                   "\n[3/11] EFI partition on /boot: " + ESP +
                       " — mounted there already, not twice."},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/boot]"},
         .esp = "boot",
         .esp_device = ESP,
         .boot_separate = true},
        {.name = "one_fat_partition_as_boot_and_efi_mounted_once",
         .fstab = "",
         .boot = ESP,
         .efi = ESP,
         .lines = {"\n[2/11] Mounting /boot partition: " + ESP,
                   "\n[3/11] EFI partition on /boot: " + ESP +
                       " — mounted there already, not twice."},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/boot]"},
         .esp = "boot",
         .esp_device = ESP,
         .boot_separate = true},
        {.name = "chosen_fat_boot_alone_is_the_esp",
         .fstab = "",
         .boot = ESP,
         .lines = {"\n[3/11] EFI partition on /boot: " + ESP +
                   " — mounted there already, not twice."},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/boot]"},
         .esp = "boot",
         .esp_device = ESP,
         .boot_separate = true},
        {.name = "esp_at_efi_from_fstab",
         .fstab = "PARTLABEL=EFI /efi vfat noauto,x-systemd.automount 0 2\n",
         .lines = {"\n[2/11] /boot is on root partition — no separate mount.",
                   "\n[3/11] Mounting EFI partition from the installed system's fstab: " + ESP,
                   "  /efi from fstab: PARTLABEL=EFI (" + ESP + ", vfat)",
                   "$ mount " + ESP + " " + MR + "/efi 2>&1"},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/efi]"},
         .esp = "efi",
         .esp_device = ESP},
        {.name = "chosen_efi_goes_where_fstab_mounts_the_esp",
         .fstab = "UUID=AB12-CD34 /efi vfat rw 0 2\n",
         .efi = ESP,
         .lines = {"\n[3/11] Mounting EFI partition on /efi, where the installed system mounts "
                   "it: " +
                   ESP},
         .mounts = {root_call, "mount [" + ESP + "] [" + MR + "/efi]"},
         .esp = "efi",
         .esp_device = ESP},
        {.name = "chosen_efi_disagrees_with_fstab",
         .fstab = "UUID=2222-boot /boot ext4 rw 0 2\nUUID=AB12-CD34 /boot/efi vfat rw 0 2\n",
         .boot = BOOT,
         .efi = ESP2,
         .lines = {"\n[2/11] Mounting /boot partition: " + BOOT,
                   "\n[3/11] Mounting EFI partition: " + ESP2,
                   "  [WARNING] /boot/efi: you chose " + ESP2 +
                       ", but the installed system's fstab mounts UUID=AB12-CD34 (" + ESP +
                       ") there. Using your choice.",
                   "$ mount " + ESP2 + " " + MR + "/boot/efi 2>&1"},
         .mounts = {root_call, "mount [" + BOOT + "] [" + MR + "/boot]",
                    "mount [" + ESP2 + "] [" + MR + "/boot/efi]"},
         .esp = "boot/efi",
         .esp_device = ESP2,
         .boot_separate = true},
        {.name = "esp_entry_that_cannot_be_found",
         .fstab = "UUID=2222-boot /boot ext4 rw 0 2\nUUID=0000-GONE /boot/efi vfat rw 0 2\n",
         .lines = {"\n[2/11] Mounting /boot partition from the installed system's fstab: " + BOOT,
                   "\n[3/11] Mounting EFI partition from the installed system's fstab: "
                   "UUID=0000-GONE",
                   "[FATAL] The installed system's fstab mounts /boot/efi from UUID=0000-GONE, "
                   "and no such partition can be found — aborting.",
                   "  Choose it as the EFI partition, or attach the disk that holds it; nothing "
                   "was written.",
                   CLEANUP, UMOUNT_LINE,
                   stopped("a partition the installed system's fstab mounts cannot be found")},
         .mounts = {root_call, "mount [" + BOOT + "] [" + MR + "/boot]"},
         .fatal = true},
        // A path must be a block device: a file of the same name is none.
        {.name = "boot_entry_naming_no_block_device",
         .fstab = "/etc/fstab /boot ext4 rw 0 2\n",
         .lines = {"[FATAL] The installed system's fstab mounts /boot from /etc/fstab, and no "
                   "such partition can be found — aborting."},
         .mounts = {root_call},
         .fatal = true},
    };
}

INSTANTIATE_TEST_SUITE_P(Layouts, WorkerLayout, ::testing::ValuesIn(layout_cases()), test::by_name);

// --- efivarfs in the chroot ---------------------------------------------------
// A live system started by UEFI firmware has /sys/firmware/efi; the private
// namespace shows one on a tmpfs. The /sys bind of the stand-in brings the
// efivars directory, as the real bind brings the live /sys's.

struct EfivarsCase {
    const char *name;
    bool uefi;                // the live system has /sys/firmware/efi
    bool mount_fails = false; // efivarfs cannot be mounted
    // True as well when the mount then fails, since the stub records a call before it decides to
    // fail.
    bool mounted = false;     // mount was asked for efivarfs
    std::string warning = ""; // the one line about it, or none
};

void PrintTo(const EfivarsCase &c, std::ostream *os)
{
    *os << c.name;
}

class Efivars : public ::testing::TestWithParam<EfivarsCase> {};

TEST_P(Efivars, MountedAfterTheSysBind)
{
    REQUIRE_ROOT();
    const EfivarsCase &c = GetParam();
    int rc = test::in_private_mounts([&] {
        // The pattern matches the type argument of the efivarfs call, so the proc, sys, dev and
        // run mounts still succeed.
        install_stand_ins({.mount = c.mount_fails ? std::vector<std::string>{"[efivarfs]"}
                                                  : std::vector<std::string>{}});
        // Replaces the mount stub just installed but still reads the same failure file. The
        // efivars directory appears only with the rbind of /sys, so an efivarfs mount tried
        // earlier would fail for want of a mount point. It appears in the BIOS case too, so there
        // the missing mount must come from the live system's lack of /sys/firmware/efi, not from a
        // missing directory.
        test::write_stub(
            STUBS, "mount",
            recording_body(
                "mount",
                R"([ "$1" = --rbind ] && [ "$2" = /sys ] && mkdir -p "$3/firmware/efi/efivars"
)" + std::string(MOUNT_THEN)));
        if (c.uefi)
            ASSERT_EQ(test::sh_output("/bin/mount -t tmpfs lm-firmware /sys/firmware && mkdir -p "
                                      "/sys/firmware/efi && echo ok"),
                      "ok\n");
        else
            ASSERT_EQ(test::sh_output("/bin/mount -t tmpfs lm-firmware /sys/firmware && echo ok"),
                      "ok\n");
        test::PostCollector posts;
        run_worker(new_request("/dev/sdz2", nullptr, nullptr));
        std::vector<std::string> log = posts.log_lines();

        const std::string efivars = MR + "/sys/firmware/efi/efivars";
        std::vector<std::string> mounts = recorded_calls("mount");
        // Gives the position of a call in the record, or the record's size when the call is not
        // there.
        auto at = [&](const std::string &call) {
            return std::find(mounts.begin(), mounts.end(), call) - mounts.begin();
        };
        const std::string call = "mount [-t] [efivarfs] [efivarfs] [" + efivars + "]";
        if (c.mounted) {
            // A call that is missing would get the largest position and pass this comparison,
            // which is why the next line also requires it to lie inside the record.
            EXPECT_GT(at(call), at("mount [--make-rslave] [" + MR + "/sys]"));
            EXPECT_LT(at(call), static_cast<long>(mounts.size()));
        } else {
            EXPECT_EQ(std::count(mounts.begin(), mounts.end(), call), 0);
        }
        std::vector<std::string> efi_lines;
        // The command's own log line also contains the word and begins with "$ ", so it is left
        // out. What remains is the worker's message about efivarfs, at most one line in these
        // cases.
        for (const std::string &l : log)
            if (l.find("efivarfs") != std::string::npos && !l.starts_with("$ "))
                efi_lines.push_back(l);
        EXPECT_EQ(test::shown(efi_lines),
                  test::shown(c.warning.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.warning}));
        // A warning, never the end of the repair.
        EXPECT_EQ(std::count(log.begin(), log.end(), "\n[11/11] Final /boot contents:"), 1);
        // A failed efivarfs mount does not count as a failed bind mount, so the summary about
        // incomplete images must not appear.
        EXPECT_EQ(std::count(log.begin(), log.end(), SUMMARY), 0);
    });
    EXPECT_EQ(rc, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Efivars,
    ::testing::Values(EfivarsCase{.name = "bios_live_system", .uefi = false},
                      EfivarsCase{.name = "uefi_live_system", .uefi = true, .mounted = true},
                      EfivarsCase{.name = "uefi_without_efivarfs",
                                  .uefi = true,
                                  .mount_fails = true,
                                  .mounted = true,
                                  .warning = "  [WARNING] efivarfs could not be mounted on "
                                             "/sys/firmware/efi/efivars: the firmware's boot "
                                             "entries can be neither read nor written."}),
    test::by_name);

} // namespace
