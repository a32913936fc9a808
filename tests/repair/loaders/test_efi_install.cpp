// Stage 7 for UEFI with stand-in lsblk, blkid, grub-install and efibootmgr
// on PATH, the ESP a plain directory wherever the target mounts it, and the
// live system's firmware mode made up in a private mount namespace: the
// firmware's entry is looked for, and the fallback path written when none
// starts GRUB, keeping another loader found there.
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "repair/loaders/grub.h"
#include "repair/repair.h"
#include "tests/repair/live_firmware.h"
#include "tests/support/support.h"

using test::PostCollector;
using test::TempDir;

namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>; // below the ESP: content

// The target system is mounted here as far as the stage is concerned. The test fills it with plain
// directories and files, and the command lines it expects carry this prefix, while the log lines
// about copies show paths as the target sees them, such as /boot/efi.
const std::string ROOT = MOUNT_ROOT;
// The three image texts differ so that a comparison of the ESP's contents shows which program
// ended up under which name. They begin with MZ as EFI programs do, these being PE files.
const std::string NEW_GRUB = "MZ grub as installed now";
// Cases put this both under an id's directory and at the fallback path to model a copy that an
// earlier run made. Such a fallback is expected to be replaced without a backup, whereas WINDOWS
// at the same place has to be kept under a backup name.
const std::string OLD_GRUB = "MZ grub as an earlier repair installed it";
const std::string WINDOWS = "MZ another vendor's boot manager";
// The blkid stub reports this as the PARTUUID of the ESP, and entry() writes it into the HD() part
// of the firmware entries. An entry counts as one for this ESP when the two agree, so changing one
// place without the other turns matching entries into foreign ones.
const std::string ESP_GUID = "6a1f0c2e-1d3b-4f5a-8c7d-9e0f1a2b3c4d";

// The two leading spaces belong to the log text and are compared like the rest of it.
const std::string NOT_UEFI = "  The live system was not started in UEFI mode: the firmware's boot "
                             "entries cannot be read or written from it.";
// This line follows whatever reason was logged for not relying on a firmware entry. It names the
// path in capitals even when the ESP spells it EFI/Boot/bootx64.efi; the line about the copy is
// the one that shows the ESP's spelling. It is expected as well when the fallback then turns out
// not to be writable.
const std::string FALLBACK_USED = "  The firmware boot entry could not be written: the fallback "
                                  "path EFI/BOOT/BOOTX64.EFI is used.";
// The command as logged, its redirection included. It is expected once after the grub-install
// lines when the live system is in UEFI mode, and a second time after the stage has changed an
// entry or the boot order.
const std::string LISTED = "$ efibootmgr -v 2>&1";
// The default reason for the id. Lines about copies or distributors that were passed over come
// before it, so cases that expect those list them first and then this one.
const std::string OWN_ID =
    "  GRUB is installed under the id Tessaline: the target keeps GRUB under "
    "no id of its own.";

// Takes the partition GUID as a parameter so that a case can build an entry with the right label
// and path but for a different partition. The result has no newline: cases add one for the
// listing, and put two spaces in front for the log line expected from it.
std::string entry_line(const std::string &guid)
{
    // Mirrors the line format of efibootmgr -v, with a real tab between the label and the device
    // path. Each doubled backslash is one backslash in the text.
    return "Boot0003* Tessaline\tHD(1,GPT," + guid +
           ",0x800,0x100000)/File(\\EFI\\Tessaline\\grubx64.efi)";
}

// Like entry_line, but with number, label, id and active flag free and the partition fixed to
// ESP_GUID. The label and the id are separate because the firmware's name for an entry need not
// match the directory its program is in. As an example, entry("0001", "GRUB", "GRUB") starts with
// "Boot0001* GRUB" and ends in File(\EFI\GRUB\grubx64.efi).
std::string entry(const std::string &number, const std::string &label, const std::string &id,
                  bool active = true)
{
    // efibootmgr marks an active entry with a star after the number and leaves a blank there
    // otherwise. Both forms are two characters wide, so nothing but that mark differs between an
    // active and an inactive entry.
    return "Boot" + number + (active ? "* " : "  ") + label + "\tHD(1,GPT," + ESP_GUID +
           ",0x800,0x100000)/File(\\EFI\\" + id + "\\grubx64.efi)";
}

// The reasons arrive in one string, already joined by commas, and their order matters because the
// log is compared literally: first the copy on the ESP, then the distributor setting, then the
// firmware entry.
std::string chosen(const std::string &id, const std::string &why)
{
    // With the id GRUB and the reason "EFI/GRUB/grubx64.efi is on the EFI partition" this gives "
    // GRUB is installed under the id GRUB: EFI/GRUB/grubx64.efi is on the EFI partition.", the
    // closing full stop being added here.
    return "  GRUB is installed under the id " + id + ": " + why + ".";
}

// The distributor is written with a capital, but the id expected from it is in lower case unless
// the ESP already holds that directory in another spelling, which then wins. The first line is
// another setting that has to be read past.
const std::string MANJARO_CFG = "GRUB_DEFAULT=saved\nGRUB_DISTRIBUTOR=\"Manjaro\"\n";
// What a signed generic image of another system reads beside it.
const std::string OTHER_CFG = "search.fs_uuid 0b1e2f3a-4c5d-4e6f-8a9b-0c1d2e3f4a5b root hd0,gpt5\n"
                              "set prefix=($root)'/boot/grub'\n";

// One scenario: the first fields describe the machine, the ESP and the target before the stage,
// the later ones what must be logged, run and left behind. The defaults describe a live system in
// BIOS mode, an empty ESP at boot/efi and a grub-install that succeeds, so a case names just what
// departs from that. Cases use designated initializers, which C++ requires in the order of
// declaration; moving a field here can break cases below.
struct EfiCase {
    // Becomes part of the test's name, so it has to be unique in the list and made of letters,
    // digits and underscores, as GoogleTest demands of parameter names.
    const char *name;
    // Relative to the target's root and without a leading slash: the code below puts ROOT and a
    // slash in front of it, and cp() a slash alone.
    std::string esp = "boot/efi";
    // When false, no efibootmgr line is expected in the log, and NOT_UEFI stands in its place.
    bool live_uefi = false;
    // Written as efibootmgr itself would print it, with a newline after each line. The expected
    // log then repeats these lines indented by two spaces.
    std::string efibootmgr_out = {}; // what the stand-in lists
    // Applies to the listing alone, since the stub answers a change with 0 whatever is set here.
    // The code separates two failures that are reported differently: 2 goes with a live system
    // without EFI variables, and 127 is what a shell returns for a program it cannot find.
    int efibootmgr_code = 0;
    // Needed by cases where the stage activates an entry or reorders BootOrder and then lists
    // again. If such a case left it empty, the second listing would be empty too and the
    // "BootOrder after" line would not come out as expected.
    std::string efibootmgr_after = {}; // what it lists after a change
    // False models a grub-install that stops before it writes its EFI program. Together with an
    // old program in before, it checks that the old one is back in place afterwards.
    bool writes_image = true; // grub-install writes NEW_GRUB
    // Read together with writes_image. Code 1 with a new image means that just the firmware entry
    // failed, so the stage goes on to the fallback path and the verdict stays ok. Code 1 without
    // an image, or code 2 even with one, ends in a warning and no fallback copy.
    int grub_install_code = 0;
    // It leads to a second, i386-pc installation when the live system runs in BIOS mode. With
    // live_uefi set as well, no such run is expected.
    bool bios_boot_partition = false;   // the disk's GPT has one
    // Keys are relative to the ESP. A key may also name a file where a directory belongs, as with
    // EFI/BOOT, to make the fallback path impossible to create.
    Files before = {};                  // on the ESP before the stage
    // Must not be combined with a before entry for the same path, because symlink() fails on a
    // name that exists.
    std::string fallback_link = {};     // EFI/BOOT/BOOTX64.EFI made a link to this
    // Each key needs at least one slash, since the part before the last one is created as the
    // directory.
    Files target = {};                  // below the target's root before the stage
    std::string default_grub_link = {}; // the target's /etc/default/grub made a link to this
    // Given as they appear on the logged command line, so an id the shell would interpret carries
    // its single quotes here. The first is the one the firmware is to start; each later one is
    // expected to be installed with --no-nvram.
    Lines ids = {"Tessaline"};          // grub-install is run with, in order
    // These lines stand between the target disk and the first grub-install line. They hold more
    // than the choice itself: copies left alone, settings passed over and a program put back after
    // an interrupted run are reported here too.
    Lines id_log = {OWN_ID};            // why, before the first grub-install line
    // Set when the stage must stop before it runs grub-install. Then neither id_log nor any
    // command line is expected, and log follows the target disk line directly.
    bool refused = false;               // grub-install is not run at all
    Lines log;                          // after "  Target disk: ..." and the grub-install line
    // Compared as a whole, so a leftover temporary file, a missing backup or an unexpected second
    // directory fails the case just as wrong contents do.
    Files after = {};                   // on the ESP after it (all of it)
    // Selects the one verdict accepted: warning if set, otherwise ok. A case that logs a [WARNING]
    // line needs it set as well.
    bool warning = false;
};

// The whole ESP below dir, as relative path: content, or "-> target" for
// a link.
Files files_below(const std::string &dir)
{
    // Links and regular files are collected in two passes, because a link must show up as a link
    // and not as the contents of what it names. Empty directories do not appear in the result.
    Files out;
    // find without -L does not count a symbolic link as type f, so links are left to the second
    // pass.
    std::string list = test::sh_output("cd '" + dir + "' && find . -type f | sort");
    // find prints paths as "./EFI/BOOT/BOOTX64.EFI", and substr(2) drops the "./" so that keys
    // match those written in the cases. Whole lines are used as names, which lets a directory such
    // as "x$(touch pwned)" keep its space.
    for (const std::string &line : test::split_lines(list))
        out[line.substr(2)] = test::read_file(dir + "/" + line.substr(2));
    // %P gives the path without the starting point, so nothing has to be cut off here, and %l
    // gives the text of the link without following it.
    list = test::sh_output("cd '" + dir + "' && find . -type l -printf '%P %l\\n'");
    // The first space separates name and target: "EFI/BOOT/BOOTX64.EFI /etc/passwd" becomes that
    // path with the value "-> /etc/passwd". A link whose own path held a space would be split at
    // the wrong place.
    for (const std::string &line : test::split_lines(list))
        out[line.substr(0, line.find(' '))] = "-> " + line.substr(line.find(' ') + 1);
    return out;
}

// Builds the scene, runs install_grub once and compares the log, the programs' arguments, the ESP
// and the verdict. It must run inside the private mount namespace set up by the test below, as it
// fakes the firmware mode and writes to fixed paths such as ROOT and /tmp. It returns void because
// ASSERT_ macros leave the function with a plain return.
void run_efi_case(const EfiCase &c)
{
    // Done before the stage runs, as the mode decides whether efibootmgr is asked and whether BIOS
    // boot code is installed too. If it fails, the remaining checks would say nothing, so the case
    // ends here.
    ASSERT_TRUE(test::pretend_live_firmware(c.live_uefi));
    // With esp set to "boot" this is the same directory as the /boot made next, and both
    // grub-install options then name it.
    const std::string esp_dir = ROOT + "/" + c.esp;
    test::mkdirs(ROOT + "/boot");
    test::mkdirs(esp_dir);
    for (const auto &[rel, content] : c.before)
        test::write_file(esp_dir + "/" + rel, content);
    // The live file announces a distributor of its own, so if the link were followed outside the
    // target, the id and its reason in the log would differ from the expected ones.
    if (!c.default_grub_link.empty()) {
        // What the link names on the live system, never to be read.
        test::write_file("/tmp/live-grub", "GRUB_DISTRIBUTOR=\"LiveSystem\"\n");
        test::mkdirs(ROOT + "/etc/default");
        // The link text is used as given. An absolute one such as /etc/grub-defaults is meant to
        // be resolved from the target's root, and the file it names may be created after it, since
        // symlink() does not look at its target.
        ASSERT_EQ(symlink(c.default_grub_link.c_str(), (ROOT + "/etc/default/grub").c_str()), 0);
    }
    // For etc/default/grub.d/50-eos.cfg the directory made is etc/default/grub.d. Without a slash
    // in the key, rfind would return npos and the whole name would become a directory.
    for (const auto &[rel, content] : c.target) {
        test::mkdirs(ROOT + "/" + rel.substr(0, rel.rfind('/')));
        test::write_file(ROOT + "/" + rel, content);
    }
    // Comes after the files in before, and creates EFI/BOOT itself because a case with a link may
    // have nothing else on the ESP.
    if (!c.fallback_link.empty()) {
        test::mkdirs(esp_dir + "/EFI/BOOT");
        ASSERT_EQ(symlink(c.fallback_link.c_str(), (esp_dir + "/EFI/BOOT/BOOTX64.EFI").c_str()), 0);
    }

    // Holds the stubs, their data, the record of calls and the disk image. The checks at the end
    // still read the record, so it has to live as long as the function.
    TempDir bin;
    // Prints nothing, so the target disk expected in the log has to be derived without its answer,
    // from the name of the root partition.
    test::write_stub(bin.path(), "lsblk", "");
    // Gives the same answer whatever device it is asked about, which is why the ESP device set
    // below need not exist.
    test::write_stub(bin.path(), "blkid", "echo PARTUUID=" + ESP_GUID + "\n");
    // The image text is kept in a file that the stub copies with cat, so its contents need no
    // quoting inside the script.
    test::write_file(bin / "image", NEW_GRUB);
    // Each call appends its arguments as one line to calls, then the loop picks the ESP directory
    // and the id out of them; ${a#*=} removes everything up to the first equals sign, leaving GRUB
    // of --bootloader-id=GRUB. The i386-pc call has no --efi-directory, so efi stays empty and no
    // image is written for it. The configured exit code applies to each call, whichever target or
    // id it is for.
    test::write_stub(bin.path(), "grub-install",
                     "echo \"$*\" >> '" + bin / "calls" +
                         "'\n"
                         "for a; do case $a in --efi-directory=*) efi=${a#*=};;\n"
                         "  --bootloader-id=*) id=${a#*=};; esac; done\n" +
                         (c.writes_image ? "[ -n \"$efi\" ] && mkdir -p \"$efi/EFI/$id\" && "
                                           "cat '" +
                                               bin / "image" + "' > \"$efi/EFI/$id/grubx64.efi\"\n"
                                         : "") +
                         "exit " + std::to_string(c.grub_install_code) + "\n");
    // The listing is a file and not part of the script because a change has to replace it between
    // two calls of the stub.
    test::write_file(bin / "efibootmgr.out", c.efibootmgr_out);
    test::write_file(bin / "efibootmgr.after", c.efibootmgr_after);
    // Only -v lists; a change (-a, -o) makes the listing what it lists after.
    test::write_stub(bin.path(), "efibootmgr",
                     "if [ \"$*\" != -v ]; then cp '" + bin / "efibootmgr.after" + "' '" +
                         bin / "efibootmgr.out" + "'; exit 0; fi\ncat '" + bin / "efibootmgr.out" +
                         "'\nexit " + std::to_string(c.efibootmgr_code) + "\n");
    // Must be in force while install_grub runs, so that its shell finds the stubs first. Being
    // declared after bin, it is destroyed before it.
    test::PathPrefix path(bin.path());

    // The disk is an image file named as the root's parent would be.
    std::string disk = bin / "disk";
    // The file is sparse, 4 MiB in size without taking that space. The echo after && turns success
    // into output, so a failing command shows up as a mismatch.
    ASSERT_EQ(test::sh_output("truncate -s 4M '" + disk + "' && echo ok"), "ok\n");
    if (c.bios_boot_partition) {
        // The type is the GUID that GPT assigns to a BIOS boot partition. sfdisk runs with -q so
        // that its own messages do not get in front of the expected "ok".
        ASSERT_EQ(test::sh_output("printf 'label: gpt\\nsize=1M, "
                                  "type=21686148-6449-6E6F-744E-656564454649\\n' | sfdisk -q '" +
                                  disk + "' && echo ok"),
                  "ok\n");
    }
    // Zero-initialized, so the fields that are not set below hold zero values.
    RepairRequest rq{};
    // The format is %s followed by the digit 2: the image .../disk gives the root .../disk2, from
    // which .../disk is expected back as the target disk.
    format_text(rq.root, sizeof rq.root, "%s2", disk.c_str());
    static RepairRun run;
    // The object is static and would keep its state if the function were called again in the same
    // process, so it is reset before use.
    run = RepairRun{};
    // The run stores a pointer and does not own the request, so rq has to stay alive until
    // install_grub has returned.
    run.request = &rq;
    format_text(run.layout.esp, sizeof run.layout.esp, "%s", c.esp.c_str());
    // Just a name to hand to blkid, whose stub does not look at it.
    format_text(run.layout.esp_device, sizeof run.layout.esp_device, "/dev/vdz1");

    // Has to exist before the stage starts, since the log compared below is read from it
    // afterwards.
    PostCollector posts;
    Outcome out = install_grub(&run, StageContext{7, 11});

    Lines log = posts.log_lines();
    std::string efi_word = c.esp == "boot" ? ROOT + "/boot" : ROOT + "/" + c.esp;
    // Builds one command line per id, used twice: in the expected log and, without quotes, as the
    // expected calls. For the ids manjaro and GRUB the first line ends in "--bootloader-id=manjaro
    // --recheck" and the second in "--bootloader-id=GRUB --no-nvram --recheck", because a second
    // firmware entry would compete with the first.
    Lines uefi_args;
    for (std::size_t i = 0; i < c.ids.size(); ++i)
        uefi_args.push_back("--target=x86_64-efi --efi-directory=" + efi_word +
                            " --boot-directory=" + ROOT + "/boot --bootloader-id=" + c.ids[i] +
                            (i > 0 ? " --no-nvram" : "") + " --recheck");
    // From here the expected log is put together in the order the stage must produce it: disk,
    // note about BIOS, reasons for the ids, EFI installations, the case's own lines and last the
    // BIOS installation.
    Lines expected{"  Target disk: " + disk};
    // Both conditions are needed. A live system in UEFI mode shows that the machine boots that
    // way, and without the partition a GPT disk has no place for GRUB's BIOS code.
    if (c.bios_boot_partition && !c.live_uefi)
        expected.push_back("  The live system was started in BIOS mode and " + disk +
                           " has a BIOS boot partition: GRUB is installed for both UEFI and BIOS.");
    if (!c.refused) {
        expected.insert(expected.end(), c.id_log.begin(), c.id_log.end());
        // All EFI command lines come before anything in c.log, so with several ids each copy is
        // installed before the firmware entries or the fallback path are dealt with.
        for (const std::string &args : uefi_args)
            expected.push_back("$ grub-install " + args + " 2>&1");
    }
    expected.insert(expected.end(), c.log.begin(), c.log.end());
    // Comes after the fallback lines and names the disk itself, not a partition, with neither an
    // ESP directory nor an id.
    if (c.bios_boot_partition && !c.live_uefi)
        expected.push_back("$ grub-install --target=i386-pc --boot-directory=" + ROOT +
                           "/boot --recheck " + disk + " 2>&1");
    EXPECT_EQ(test::shown(log), test::shown(expected));

    // Checks what was really run and not just what was logged. Without this, a command that was
    // logged but skipped, or run with other words, would go unnoticed.
    Lines calls;
    if (!c.refused)
        calls = uefi_args;
    // As the program gets them, its shell's quotes gone.
    for (std::string &call : calls)
        std::erase(call, '\'');
    if (c.bios_boot_partition && !c.live_uefi)
        calls.push_back("--target=i386-pc --boot-directory=" + ROOT + "/boot --recheck " + disk);
    // The order counts as well: the id the firmware is to start first, the other ids after it and
    // the BIOS run last.
    EXPECT_EQ(test::split_lines(test::read_file(bin / "calls")), calls);
    // Also shows that the stage cleaned up after itself, since names ending in .loadmend-new or
    // .loadmend-old are in no case's expected result.
    EXPECT_EQ(files_below(esp_dir), c.after);
    EXPECT_EQ(out.verdict, c.warning ? Verdict::warning : Verdict::ok) << out.summary;
    // The next three checks look for traces that must not exist. They run for each case, though
    // just a few cases plant a link or a command that could leave one.
    EXPECT_FALSE(test::exists(ROOT + "/etc/passwd")) << "a link on the ESP was followed";
    EXPECT_FALSE(test::exists("/tmp/pwned")) << "a value of the target was run";
    // The directory name planted on the ESP contains "touch pwned" with a relative path, so
    // running it would create the file in the current directory; the directory of the stubs is
    // looked at too.
    EXPECT_FALSE(test::exists(bin / "pwned") || test::exists("pwned")) << "a name was run";
}

// Carries no state of its own: what differs between tests comes from GetParam().
class EfiInstall : public ::testing::TestWithParam<EfiCase> {};

TEST_P(EfiInstall, FindsTheFirmwareEntryOrWritesTheFallback)
{
    // Root is needed for the mounts. sfdisk is asked for just where a case partitions the disk
    // image, so a machine without it still runs the others.
    SKIP_UNLESS_READY(test::first_of({test::need_root(), GetParam().bios_boot_partition
                                                             ? test::need_program("sfdisk", "fdisk")
                                                             : std::string()}));
    // The scene is built and checked inside the namespace, so the faked firmware mode is not seen
    // by the rest of the system. The outcome comes back as a number, and anything but 0 fails the
    // test here.
    int code = test::in_private_mounts([&] { run_efi_case(GetParam()); });
    EXPECT_EQ(code, 0);
}

// The line expected when the fallback copy is written. The parameter to is relative to the ESP and
// takes the spelling found there, and id is the one the firmware is to start, which is the first
// in ids.
std::string cp(const std::string &esp, const std::string &to = "EFI/BOOT/BOOTX64.EFI",
               const std::string &id = "Tessaline")
{
    // cp("efi") gives "  Copied /efi/EFI/Tessaline/grubx64.efi to /efi/EFI/BOOT/BOOTX64.EFI.", the
    // paths being those of the target without ROOT in front.
    return "  Copied /" + esp + "/EFI/" + id + "/grubx64.efi to /" + esp + "/" + to + ".";
}

// The usual result when no firmware entry starts GRUB: the program under the default id and an
// identical copy at the fallback path, with nothing else on the ESP.
const Files INSTALLED{{"EFI/Tessaline/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}};
// The result without a fallback copy, either because a firmware entry already starts GRUB, or
// because grub-install failed in a way that makes the stage stop before the fallback.
const Files ENTRY_ONLY{{"EFI/Tessaline/grubx64.efi", NEW_GRUB}};

// Cases that differ in one respect are best read in pairs. A usable entry leaves the fallback path
// unwritten, yet if a copy of ours is already there it is refreshed so that both stay the same
// version. An entry that is inactive or outside BootOrder leads to the fallback copy first and the
// repair of the entry after it. An unattributed GRUB copy is taken over when it is alone on the
// ESP and left alone when another system's GRUB is beside it. A new case needs its full log, since
// lines are compared exactly and in order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EfiInstall,
    ::testing::Values(
        EfiCase{.name = "esp_at_boot_efi",
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        // The ESP is /boot itself: one directory for both options.
        EfiCase{.name = "esp_at_boot",
                .esp = "boot",
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot")},
                .after = INSTALLED},
        EfiCase{.name = "esp_at_efi",
                .esp = "efi",
                .log = {NOT_UEFI, FALLBACK_USED, cp("efi")},
                .after = INSTALLED},
        EfiCase{.name = "firmware_entry_found",
                .live_uefi = true,
                .efibootmgr_out = "BootOrder: 0003\n" + entry_line(ESP_GUID) + "\n",
                .log = {LISTED, "  BootOrder: 0003", "  " + entry_line(ESP_GUID),
                        "  Firmware boot entry Boot0003 (Tessaline) starts "
                        "\\EFI\\Tessaline\\grubx64.efi."},
                .after = ENTRY_ONLY},
        // An entry of the same name for another disk's ESP boots that disk.
        EfiCase{.name = "entry_for_another_partition",
                .live_uefi = true,
                .efibootmgr_out = entry_line("00000000-1111-2222-3333-444444444444") + "\n",
                .log = {LISTED, "  " + entry_line("00000000-1111-2222-3333-444444444444"),
                        "  No firmware boot entry starts \\EFI\\Tessaline\\grubx64.efi.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "firmware_lost_its_entries",
                .live_uefi = true,
                .efibootmgr_out = "BootCurrent: 0000\nTimeout: 0 seconds\n",
                .log = {LISTED, "  BootCurrent: 0000", "  Timeout: 0 seconds",
                        "  The firmware lists no boot entries.", FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "no_efi_variables",
                .live_uefi = true,
                .efibootmgr_out = "EFI variables are not supported on this system.\n",
                .efibootmgr_code = 2,
                .log = {LISTED, "  EFI variables are not supported on this system.",
                        "  The firmware's boot entries cannot be read: the live system offers no "
                        "EFI variables.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "no_efibootmgr_on_the_live_system",
                .live_uefi = true,
                .efibootmgr_out = "sh: 1: efibootmgr: not found\n",
                .efibootmgr_code = 127,
                .log = {LISTED, "  sh: 1: efibootmgr: not found",
                        "  The firmware's boot entries cannot be read: efibootmgr could not be run "
                        "on the live system.",
                        FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "other_loader_kept",
                .before = {{"EFI/BOOT/BOOTX64.EFI", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/BOOT/BOOTX64.EFI as "
                        "/boot/efi/EFI/BOOT/BOOTX64.EFI.bak-loadmend.",
                        cp("boot/efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS}}},
        // An earlier repair's copy: GRUB was updated since, the copy is ours.
        EfiCase{
            .name = "own_older_copy_replaced",
            .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}, {"EFI/BOOT/BOOTX64.EFI", OLD_GRUB}},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
            .after = INSTALLED},
        EfiCase{
            .name = "own_copy_with_entry_kept_in_step",
            .live_uefi = true,
            .efibootmgr_out = "BootOrder: 0003\n" + entry_line(ESP_GUID) + "\n",
            .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}, {"EFI/BOOT/BOOTX64.EFI", OLD_GRUB}},
            .log = {LISTED, "  BootOrder: 0003", "  " + entry_line(ESP_GUID),
                    "  Firmware boot entry Boot0003 (Tessaline) starts "
                    "\\EFI\\Tessaline\\grubx64.efi.",
                    cp("boot/efi")},
            .after = INSTALLED},
        // FAT ignores case: the ESP's own spelling is used, no second directory.
        EfiCase{.name = "fallback_spelled_in_other_case",
                .before = {{"EFI/Boot/bootx64.efi", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/Boot/bootx64.efi as "
                        "/boot/efi/EFI/Boot/BOOTX64.EFI.bak-loadmend.",
                        cp("boot/efi", "EFI/Boot/bootx64.efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/Boot/bootx64.efi", NEW_GRUB},
                          {"EFI/Boot/BOOTX64.EFI.bak-loadmend", WINDOWS}}},
        // A backup of an earlier repair is never overwritten.
        EfiCase{.name = "backup_name_taken",
                .before = {{"EFI/BOOT/BOOTX64.EFI", WINDOWS + " 2"},
                           {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  Kept the other loader that was at /boot/efi/EFI/BOOT/BOOTX64.EFI as "
                        "/boot/efi/EFI/BOOT/BOOTX64.EFI.bak-loadmend.2.",
                        cp("boot/efi")},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend", WINDOWS},
                          {"EFI/BOOT/BOOTX64.EFI.bak-loadmend.2", WINDOWS + " 2"}}},
        // A copy that a repair cut short left under the temporary name.
        EfiCase{.name = "temporary_name_is_a_stale_copy",
                .before = {{"EFI/BOOT/BOOTX64.EFI.loadmend-new", "MZ half a copy"}},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        // Outside input: grub-install and the copy would follow a link on
        // the ESP on the live system.
        EfiCase{.name = "fallback_is_a_link",
                .fallback_link = "/etc/passwd",
                .refused = true,
                .log = {"  [WARNING] Refusing target /boot/efi: /boot/efi/EFI/BOOT/BOOTX64.EFI is "
                        "a symbolic link to /etc/passwd, which GRUB's installer would follow on "
                        "the live system.",
                        "[WARNING] grub-install had errors — see above. Continuing."},
                .after = {{"EFI/BOOT/BOOTX64.EFI", "-> /etc/passwd"}},
                .warning = true},
        EfiCase{.name = "fallback_directory_is_a_file",
                .before = {{"EFI/BOOT", "junk"}},
                .log = {NOT_UEFI, FALLBACK_USED,
                        "  [WARNING] EFI/BOOT/BOOTX64.EFI cannot be written on the EFI partition: "
                        "no fallback loader was written."},
                .after = {{"EFI/Tessaline/grubx64.efi", NEW_GRUB}, {"EFI/BOOT", "junk"}},
                .warning = true},
        // The EFI program was written, only the firmware's entry failed.
        EfiCase{.name = "entry_failed_after_the_image",
                .grub_install_code = 1,
                .log = {"  grub-install wrote EFI/Tessaline/grubx64.efi but could not register "
                        "its firmware boot entry.",
                        NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "failed_before_the_image",
                .writes_image = false,
                .grub_install_code = 1,
                .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}},
                .log = {"  grub-install wrote no new /boot/efi/EFI/Tessaline/grubx64.efi: the one "
                        "that was there is put back.",
                        "[WARNING] grub-install had errors — see above. Continuing."},
                .after = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}},
                .warning = true},
        // A repair killed between moving the program aside and writing the
        // new one left only the old one beside it.
        EfiCase{.name = "program_put_back_after_a_killed_repair",
                .before = {{"EFI/Tessaline/grubx64.efi.loadmend-old", OLD_GRUB}},
                .id_log = {OWN_ID,
                           "  /boot/efi/EFI/Tessaline/grubx64.efi was put back from "
                           "/boot/efi/EFI/Tessaline/grubx64.efi.loadmend-old, where an earlier "
                           "repair that was cut short kept it."},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{.name = "other_failure_after_the_image",
                .grub_install_code = 2,
                .log = {"[WARNING] grub-install had errors — see above. Continuing."},
                .after = ENTRY_ONLY,
                .warning = true},
        // Started in UEFI mode, the machine boots UEFI: no BIOS boot code.
        EfiCase{.name = "live_uefi_with_bios_boot_partition",
                .live_uefi = true,
                .efibootmgr_out = "BootOrder: 0003\n" + entry_line(ESP_GUID) + "\n",
                .bios_boot_partition = true,
                .log = {LISTED, "  BootOrder: 0003", "  " + entry_line(ESP_GUID),
                        "  Firmware boot entry Boot0003 (Tessaline) starts "
                        "\\EFI\\Tessaline\\grubx64.efi."},
                .after = ENTRY_ONLY},
        // The firmware passes over an entry that is inactive or that
        // BootOrder does not name, so the fallback path is still written.
        EfiCase{.name = "inactive_entry_does_not_count",
                .live_uefi = true,
                .efibootmgr_out = "BootOrder: 0003\n" +
                                  entry("0003", "Tessaline", "Tessaline", false) + "\n",
                .efibootmgr_after = "BootOrder: 0003\n" + entry("0003", "Tessaline", "Tessaline") +
                                    "\n",
                .log = {LISTED, "  BootOrder: 0003",
                        "  " + entry("0003", "Tessaline", "Tessaline", false),
                        "  Firmware boot entry Boot0003 (Tessaline) points at "
                        "\\EFI\\Tessaline\\grubx64.efi but is inactive: the firmware skips it.",
                        FALLBACK_USED, cp("boot/efi"),
                        // Then the entry is made active, and listed again.
                        "  BootOrder before: 0003",
                        "  Firmware boot entry Boot0003 (Tessaline) is inactive: activating it.",
                        "$ efibootmgr -b 0003 -a 2>&1", LISTED, "  BootOrder: 0003",
                        "  " + entry("0003", "Tessaline", "Tessaline"), "  BootOrder after: 0003"},
                .after = INSTALLED},
        EfiCase{.name = "entry_not_in_boot_order",
                .live_uefi = true,
                .efibootmgr_out = "BootOrder: 0000\n" + entry("0003", "Tessaline", "Tessaline") +
                                  "\n",
                .efibootmgr_after = "BootOrder: 0003,0000\n" +
                                    entry("0003", "Tessaline", "Tessaline") + "\n",
                .log = {LISTED, "  BootOrder: 0000", "  " + entry("0003", "Tessaline", "Tessaline"),
                        "  Firmware boot entry Boot0003 (Tessaline) points at "
                        "\\EFI\\Tessaline\\grubx64.efi but is not in BootOrder: the firmware "
                        "does not try it.",
                        FALLBACK_USED, cp("boot/efi"),
                        // Then it goes to the front, every other entry kept.
                        "  BootOrder before: 0000",
                        "  Firmware boot entry Boot0003 (Tessaline) is not first in BootOrder: "
                        "moving it to the front.",
                        "$ efibootmgr -o 0003,0000 2>&1", LISTED, "  BootOrder: 0003,0000",
                        "  " + entry("0003", "Tessaline", "Tessaline"),
                        "  BootOrder after: 0003,0000"},
                .after = INSTALLED},
        EfiCase{.name = "no_boot_order_at_all",
                .live_uefi = true,
                .efibootmgr_out = entry("0003", "Tessaline", "Tessaline") + "\n",
                .efibootmgr_after = "BootOrder: 0003\n" + entry("0003", "Tessaline", "Tessaline") +
                                    "\n",
                .log = {LISTED, "  " + entry("0003", "Tessaline", "Tessaline"),
                        "  Firmware boot entry Boot0003 (Tessaline) points at "
                        "\\EFI\\Tessaline\\grubx64.efi but is not in BootOrder: the firmware "
                        "does not try it.",
                        FALLBACK_USED, cp("boot/efi"), "  BootOrder before: (none)",
                        "  Firmware boot entry Boot0003 (Tessaline) is not first in BootOrder: "
                        "moving it to the front.",
                        "$ efibootmgr -o 0003 2>&1", LISTED, "  BootOrder: 0003",
                        "  " + entry("0003", "Tessaline", "Tessaline"), "  BootOrder after: 0003"},
                .after = INSTALLED},
        // The system's own copy is updated, and no second one is made.
        EfiCase{
            .name = "system_id_kept",
            .before = {{"EFI/manjaro/grubx64.efi", OLD_GRUB}},
            .target = {{"etc/default/grub", MANJARO_CFG}},
            .ids = {"manjaro"},
            .id_log = {chosen("manjaro", "EFI/manjaro/grubx64.efi is on the EFI partition, "
                                         "GRUB_DISTRIBUTOR in /etc/default/grub gives it")},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "manjaro")},
            .after = {{"EFI/manjaro/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // FAT ignores case: the ESP's spelling, so no second directory.
        EfiCase{
            .name = "system_id_as_the_esp_spells_it",
            .before = {{"EFI/Manjaro/grubx64.efi", OLD_GRUB}},
            .target = {{"etc/default/grub", MANJARO_CFG}},
            .ids = {"Manjaro"},
            .id_log = {chosen("Manjaro", "EFI/Manjaro/grubx64.efi is on the EFI partition, "
                                         "GRUB_DISTRIBUTOR in /etc/default/grub gives it")},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "Manjaro")},
            .after = {{"EFI/Manjaro/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // The ESP lost its copy: the id the system's grub-install would use,
        // the last of the files grub-install reads winning.
        EfiCase{
            .name = "distributor_without_a_copy",
            .target = {{"etc/default/grub", MANJARO_CFG},
                       {"etc/default/grub.d/50-eos.cfg",
                        "export GRUB_DISTRIBUTOR='EndeavourOS Linux' # their name\n"}},
            .ids = {"endeavouros"},
            .id_log = {chosen("endeavouros",
                              "GRUB_DISTRIBUTOR in /etc/default/grub.d/50-eos.cfg gives it")},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "endeavouros")},
            .after = {{"EFI/endeavouros/grubx64.efi", NEW_GRUB},
                      {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        EfiCase{
            .name = "distributor_that_climbs_out",
            .target = {{"etc/default/grub", "GRUB_DISTRIBUTOR=\"../../etc\"\n"}},
            .id_log = {"  GRUB_DISTRIBUTOR in /etc/default/grub gives no usable id: passed over.",
                       OWN_ID},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
            .after = INSTALLED},
        EfiCase{
            .name = "distributor_the_shell_would_compute",
            .target = {{"etc/default/grub", "GRUB_DISTRIBUTOR=\"$(touch /tmp/pwned)Manjaro\"\n"}},
            .id_log = {"  GRUB_DISTRIBUTOR in /etc/default/grub is computed by the shell: "
                       "passed over.",
                       OWN_ID},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
            .after = INSTALLED},
        // The target's files are read inside it, links too.
        EfiCase{.name = "default_grub_links_to_the_live_system",
                .default_grub_link = "/tmp/live-grub",
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED},
        EfiCase{
            .name = "default_grub_links_inside_the_target",
            .target = {{"etc/grub-defaults", MANJARO_CFG}},
            .default_grub_link = "/etc/grub-defaults",
            .ids = {"manjaro"},
            .id_log = {chosen("manjaro", "GRUB_DISTRIBUTOR in /etc/default/grub gives it")},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "manjaro")},
            .after = {{"EFI/manjaro/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // Another system's GRUB on a shared ESP is never overwritten.
        EfiCase{
            .name = "other_system_left_alone",
            .before = {{"EFI/ubuntu/grubx64.efi", "MZ signed shim-loaded grub"},
                       {"EFI/ubuntu/grub.cfg", OTHER_CFG}},
            .id_log = {"  EFI/ubuntu/grubx64.efi belongs to another system: left alone.", OWN_ID},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
            .after = {{"EFI/ubuntu/grubx64.efi", "MZ signed shim-loaded grub"},
                      {"EFI/ubuntu/grub.cfg", OTHER_CFG},
                      {"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                      {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        EfiCase{.name = "unknown_copy_on_a_shared_esp_left_alone",
                .before = {{"EFI/GRUB/grubx64.efi", OLD_GRUB},
                           {"EFI/ubuntu/grubx64.efi", "MZ search.fs_uuid 0b1e2f3a-4c5d root"}},
                .id_log = {"  EFI/GRUB/grubx64.efi does not say which system it belongs to, and "
                           "another system's GRUB shares the EFI partition: left alone.",
                           "  EFI/ubuntu/grubx64.efi belongs to another system: left alone.",
                           OWN_ID},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = {{"EFI/GRUB/grubx64.efi", OLD_GRUB},
                          {"EFI/ubuntu/grubx64.efi", "MZ search.fs_uuid 0b1e2f3a-4c5d root"},
                          {"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // The wiki's id, with no distributor to say otherwise.
        EfiCase{.name = "unknown_copy_taken_when_alone",
                .before = {{"EFI/GRUB/grubx64.efi", OLD_GRUB}},
                .ids = {"GRUB"},
                .id_log = {chosen("GRUB", "EFI/GRUB/grubx64.efi is on the EFI partition")},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "GRUB")},
                .after = {{"EFI/GRUB/grubx64.efi", NEW_GRUB}, {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // A name from the ESP is one quoted word, never code.
        EfiCase{.name = "copy_named_like_code",
                .before = {{"EFI/x$(touch pwned)/grubx64.efi", OLD_GRUB}},
                .ids = {"'x$(touch pwned)'"},
                .id_log = {chosen("x$(touch pwned)",
                                  "EFI/x$(touch pwned)/grubx64.efi is on the EFI partition")},
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "x$(touch pwned)")},
                .after = {{"EFI/x$(touch pwned)/grubx64.efi", NEW_GRUB},
                          {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // Each copy in use is refreshed; only the first gets the firmware's
        // entry and the fallback copy.
        EfiCase{
            .name = "two_copies_distributor_first",
            .before = {{"EFI/GRUB/grubx64.efi", OLD_GRUB}, {"EFI/manjaro/grubx64.efi", OLD_GRUB}},
            .target = {{"etc/default/grub", MANJARO_CFG}},
            .ids = {"manjaro", "GRUB"},
            .id_log = {chosen("manjaro", "EFI/manjaro/grubx64.efi is on the EFI partition, "
                                         "GRUB_DISTRIBUTOR in /etc/default/grub gives it"),
                       chosen("GRUB", "EFI/GRUB/grubx64.efi is on the EFI partition"),
                       "  The firmware is to start manjaro; the other copies are refreshed in "
                       "place."},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "manjaro")},
            .after = {{"EFI/GRUB/grubx64.efi", NEW_GRUB},
                      {"EFI/manjaro/grubx64.efi", NEW_GRUB},
                      {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        // What the firmware starts first now stays first.
        EfiCase{
            .name = "two_copies_firmware_first",
            .live_uefi = true,
            .efibootmgr_out = "BootOrder: 0001,0002\n" + entry("0001", "GRUB", "GRUB") + "\n" +
                              entry("0002", "manjaro", "manjaro") + "\n",
            .before = {{"EFI/GRUB/grubx64.efi", OLD_GRUB}, {"EFI/manjaro/grubx64.efi", OLD_GRUB}},
            .target = {{"etc/default/grub", MANJARO_CFG}},
            .ids = {"GRUB", "manjaro"},
            .id_log = {chosen("GRUB", "EFI/GRUB/grubx64.efi is on the EFI partition, firmware "
                                      "boot entry Boot0001 starts it"),
                       chosen("manjaro", "EFI/manjaro/grubx64.efi is on the EFI partition, "
                                         "GRUB_DISTRIBUTOR in /etc/default/grub gives it, "
                                         "firmware boot entry Boot0002 starts it"),
                       "  The firmware is to start GRUB; the other copies are refreshed in "
                       "place."},
            .log = {LISTED, "  BootOrder: 0001,0002", "  " + entry("0001", "GRUB", "GRUB"),
                    "  " + entry("0002", "manjaro", "manjaro"),
                    "  Firmware boot entry Boot0001 (GRUB) starts \\EFI\\GRUB\\grubx64.efi."},
            .after = {{"EFI/GRUB/grubx64.efi", NEW_GRUB}, {"EFI/manjaro/grubx64.efi", NEW_GRUB}}},
        // An earlier repair's copy is kept in step, but the system's id is
        // the one the firmware is to start; its fallback copy was ours.
        EfiCase{
            .name = "earlier_repair_copy_refreshed_behind",
            .before = {{"EFI/Tessaline/grubx64.efi", OLD_GRUB}, {"EFI/BOOT/BOOTX64.EFI", OLD_GRUB}},
            .target = {{"etc/default/grub", MANJARO_CFG}},
            .ids = {"manjaro", "Tessaline"},
            .id_log = {chosen("manjaro", "GRUB_DISTRIBUTOR in /etc/default/grub gives it"),
                       chosen("Tessaline", "EFI/Tessaline/grubx64.efi is on the EFI partition"),
                       "  The firmware is to start manjaro; the other copies are refreshed in "
                       "place."},
            .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi", "EFI/BOOT/BOOTX64.EFI", "manjaro")},
            .after = {{"EFI/manjaro/grubx64.efi", NEW_GRUB},
                      {"EFI/Tessaline/grubx64.efi", NEW_GRUB},
                      {"EFI/BOOT/BOOTX64.EFI", NEW_GRUB}}},
        EfiCase{.name = "live_bios_with_bios_boot_partition",
                .bios_boot_partition = true,
                .log = {NOT_UEFI, FALLBACK_USED, cp("boot/efi")},
                .after = INSTALLED}),
    test::by_name);

} // namespace
