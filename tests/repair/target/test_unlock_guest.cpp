// Encrypted targets opened by the repair on real device-mapper, in the
// guest that plays the live system: the passphrase handed in as the dialog
// hands it, wrong ones asked again, a volume group inside, the root's
// logical volume found by its own fstab, a mapping opened by hand left as
// it is, and after the teardown nothing of the repair's still open. The
// host part builds each target in the guest and runs this same program
// there, where the InGuest test does the repair's part.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/post.h"
#include "repair/repair.h"
#include "repair/target/luks_header.h"
#include "repair/target/mount.h"
#include "repair/target/record.h"
#include "repair/target/unlock.h"
#include "tests/guest/guest.h"
#include "tests/support/support.h"

namespace {

const std::string PASS = "correct horse \xc3\xa9 'battery' $x";
const std::string FORMAT_COSTS = "--pbkdf-memory 32768 --iter-time 100";

// --- in the guest ---------------------------------------------------------------

std::string log_text;
std::vector<std::string> handed; // handed in one per question
int asked = 0;

void collect(PostKind kind, const char *text, double)
{
    if (kind == PostKind::log)
        log_text += std::string(text) + "\n";
}

bool hand_in(const char *, int attempt, char *out, std::size_t size)
{
    EXPECT_EQ(attempt, asked + 1);
    if (asked >= static_cast<int>(handed.size()))
        return false; // the user cancels
    format_text(out, size, "%s", handed[asked++].c_str());
    return true;
}

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// LOADMEND_UNLOCK_DEVICE: the LUKS partition; LOADMEND_UNLOCK_ANSWERS: the
// passphrases handed in, separated by newlines; LOADMEND_UNLOCK_EXPECT:
// "mounted <device>" or "fatal". Prints the log and what was mounted.
TEST(InGuest, OpensMountsAndTearsDown)
{
    const std::string device = env("LOADMEND_UNLOCK_DEVICE");
    if (device.empty())
        GTEST_SKIP() << "run by the Unlock tests inside the guest";
    for (const std::string &a : test::split_lines(env("LOADMEND_UNLOCK_ANSWERS")))
        handed.push_back(a == "-" ? "" : a);
    set_post_sink(collect);

    RepairRequest rq{};
    format_text(rq.root, sizeof rq.root, "%s", device.c_str());
    rq.ask_passphrase = hand_in;
    auto *run = static_cast<RepairRun *>(std::calloc(1, sizeof(RepairRun)));
    run->request = &rq;
    Outcome opened = open_encrypted_parts(run, &rq);
    std::string mounted, boot;
    if (opened.verdict != Verdict::fatal) {
        Outcome out = mount_root(run, StageContext{1, 2});
        EXPECT_NE(out.verdict, Verdict::fatal) << log_text;
        mounted = test::trimmed(test::sh_output(std::string("findmnt -n -o SOURCE ") + MOUNT_ROOT));
        // A fatal stop unwinds the record itself, the mapping with it.
        boot = mount_boot(run, StageContext{2, 2}).verdict == Verdict::fatal ? "fatal" : "ok";
        if (boot == "ok")
            tear_down_target(run);
    }
    EXPECT_EQ(run->record.count, 0);
    set_post_sink(nullptr);
    std::printf("verdict: %s\nsummary: %s\nasked: %d\nmounted: %s\nboot: %s\nroot now: %s\n"
                "--- log\n%s",
                opened.verdict == Verdict::fatal ? "fatal" : "ok", opened.summary, asked,
                mounted.c_str(), boot.c_str(), rq.root, log_text.c_str());
    // Never on a command line, never in the log.
    EXPECT_EQ(log_text.find(PASS), std::string::npos);
    std::free(run);
}

// --- on the host ------------------------------------------------------------------

std::string must(guest::Guest &g, const std::string &command, const std::string &input = "")
{
    guest::Result r = g.run(command, input);
    EXPECT_EQ(r.status, 0) << command << "\n"
                           << r.problem << "\nout: " << r.out << "\nerr: " << r.err;
    return r.out;
}

std::string sh_quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string self_path()
{
    return test::trimmed(test::sh_output("readlink -f /proc/" + std::to_string(getpid()) + "/exe"));
}

struct Report {
    int status;
    std::string out;
    std::string value(const std::string &name) const
    {
        for (const std::string &line : test::split_lines(out))
            if (line.rfind(name + ": ", 0) == 0)
                return line.substr(name.size() + 2);
        return {};
    }
};

Report repair_part(guest::Guest &g, const std::string &device, const std::string &answers)
{
    guest::Result r = g.run("LOADMEND_UNLOCK_DEVICE=" + sh_quoted(device) +
                                " LOADMEND_UNLOCK_ANSWERS=" + sh_quoted(answers) + " " +
                                sh_quoted(self_path()) + " --gtest_filter=InGuest.*",
                            "", 300);
    return Report{r.status, r.out + r.err + r.problem};
}

// A small installed system's files on the mounted directory at.
std::string system_files(const std::string &at, const std::string &root_source)
{
    return "mkdir -p " + at + "/usr/bin " + at + "/etc && printf '%s / ext4 rw 0 1\\n' " +
           sh_quoted(root_source) + " > " + at +
           "/etc/fstab && echo 'PRETTY_NAME=\"Arch Linux\"' > " + at + "/etc/os-release";
}

class Unlock : public ::testing::Test {
  protected:
    void SetUp() override
    {
        SKIP_UNLESS_READY(guest::need_guest());
        for (const char *name : {"a.img", "b.img"}) {
            std::string path = tmp / name;
            test::sh_output("truncate -s 128M " + sh_quoted(path));
            options.disks.push_back(path);
        }
        options.shares = {LOADMEND_SOURCE_DIR, LOADMEND_BINARY_DIR};
        ASSERT_TRUE(g.start(options)) << g.report();
    }
    // Nothing of the repair's is open, nothing is mounted on MOUNT_ROOT.
    void expect_nothing_left(const std::string &keep = "")
    {
        std::string left = must(g, "dmsetup ls");
        if (keep.empty())
            EXPECT_EQ(left, "No devices found\n");
        else
            EXPECT_EQ(test::trimmed(must(g, "dmsetup ls | cut -f1")), keep) << left;
        EXPECT_NE(g.run(std::string("findmnt ") + MOUNT_ROOT).status, 0);
    }
    test::TempDir tmp;
    guest::Options options;
    guest::Guest g;
};

// A LUKS2 root with ext4, and a LUKS1 one as an encrypted /boot for GRUB
// has it: a wrong passphrase, then the right one.
TEST_F(Unlock, WrongPassphraseThenTheRightOneOpensAndMountsTheRoot)
{
    struct Case {
        const char *name;
        std::string format;
        int version;
    } cases[] = {{"luks2", "--type luks2 --pbkdf argon2id " + FORMAT_COSTS, 2},
                 {"luks1", "--type luks1 --iter-time 100", 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string dev = g.disks()[i];
        must(g, "cryptsetup luksFormat -q " + c.format + " " + dev, PASS);
        std::string uuid = test::trimmed(must(g, "cryptsetup luksUUID " + dev));
        must(g, "cryptsetup open " + dev + " made --key-file=-", PASS);
        must(g, "mkfs.ext4 -q /dev/mapper/made && mkdir -p /mnt/made && mount /dev/mapper/made "
                "/mnt/made && " +
                    system_files("/mnt/made", "/dev/mapper/cryptroot") +
                    " && umount /mnt/made && cryptsetup close made");

        // The header as the scan reads it, without cryptsetup.
        guest::Result header = g.run("head -c 65536 " + dev);
        LuksHeader h;
        ASSERT_TRUE(parse_luks_header(reinterpret_cast<const unsigned char *>(header.out.data()),
                                      header.out.size(), &h));
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(h.uuid, uuid);
        EXPECT_EQ(grub_can_open(h), c.version == 1);

        Report r = repair_part(g, dev, "not it\n" + PASS);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.value("verdict"), "ok") << r.out;
        EXPECT_EQ(r.value("asked"), "2");
        char name[64];
        mapping_name(uuid.c_str(), name, sizeof name);
        EXPECT_EQ(r.value("mounted"), std::string("/dev/mapper/") + name) << r.out;
        EXPECT_NE(r.out.find("$ cryptsetup open --type luks " + dev + " " + name),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("The passphrase was not accepted (try 1 of 3)"), std::string::npos);
        EXPECT_NE(r.out.find("Installed system: Arch Linux"), std::string::npos) << r.out;
        expect_nothing_left();
    }

    // Three wrong ones, or a cancel: nothing is mounted, nothing stays open.
    for (const std::string &answers : {std::string("a\nb\nc"), std::string("")}) {
        SCOPED_TRACE(answers);
        Report r = repair_part(g, g.disks()[0], answers);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.value("verdict"), "fatal") << r.out;
        EXPECT_EQ(r.value("asked"), answers.empty() ? "0" : "3");
        EXPECT_EQ(r.value("mounted"), "");
        expect_nothing_left();
    }
}

// LVM on LUKS: swap, a volume without a system and the root, whose fstab
// names it by UUID; the root is found, and the group deactivated again.
TEST_F(Unlock, LvmOnLuksFindsTheRootVolumeAndDeactivatesTheGroup)
{
    const std::string dev = g.disks()[0];
    must(g, "cryptsetup luksFormat -q --type luks2 " + FORMAT_COSTS + " " + dev, PASS);
    must(g, "cryptsetup open " + dev + " made --key-file=-", PASS);
    must(g, "pvcreate -q /dev/mapper/made && vgcreate -q tvg /dev/mapper/made && "
            "lvcreate -q -y -L 16M -n swap tvg && lvcreate -q -y -L 32M -n home tvg && "
            "lvcreate -q -y -L 48M -n root tvg && mkswap -q /dev/tvg/swap && "
            "mkfs.ext4 -q /dev/tvg/home && mkfs.ext4 -q /dev/tvg/root");
    std::string uuid = test::trimmed(must(g, "blkid -o value -s UUID /dev/tvg/root"));
    must(g, "mkdir -p /mnt/made && mount /dev/tvg/home /mnt/made && mkdir /mnt/made/user && "
            "umount /mnt/made && mount /dev/tvg/root /mnt/made && " +
                system_files("/mnt/made", "UUID=" + uuid) +
                " && umount /mnt/made && vgchange -q -an tvg && cryptsetup close made");

    Report r = repair_part(g, dev, PASS);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.value("verdict"), "ok") << r.out;
    EXPECT_EQ(r.value("mounted"), "/dev/mapper/tvg-root") << r.out;
    EXPECT_NE(r.out.find("$ vgchange -ay tvg"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$ vgchange -an tvg"), std::string::npos) << r.out;
    expect_nothing_left();
}

// A fatal stop after the unlock (fstab's /boot is nowhere): the teardown
// of the stop closes the mapping, so a second repair opens it again.
TEST_F(Unlock, AFatalStopClosesTheMappingForTheNextRepair)
{
    const std::string dev = g.disks()[0];
    must(g, "cryptsetup luksFormat -q --type luks2 " + FORMAT_COSTS + " " + dev, PASS);
    must(g, "cryptsetup open " + dev + " made --key-file=-", PASS);
    must(g, "mkfs.ext4 -q /dev/mapper/made && mkdir -p /mnt/made && mount /dev/mapper/made "
            "/mnt/made && " +
                system_files("/mnt/made", "/dev/mapper/cryptroot") +
                " && echo 'UUID=0badf00d-0000-4000-8000-000000000000 /boot ext4 rw 0 2' >> "
                "/mnt/made/etc/fstab && umount /mnt/made && cryptsetup close made");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Report r = repair_part(g, dev, PASS);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.value("verdict"), "ok") << r.out;
        EXPECT_EQ(r.value("boot"), "fatal") << r.out;
        EXPECT_NE(r.out.find("$ cryptsetup close loadmend-"), std::string::npos) << r.out;
        expect_nothing_left();
    }
}

// Opened in a terminal before the repair: used as it is, no passphrase
// asked, and still open after the teardown.
TEST_F(Unlock, AMappingOpenedByHandIsUsedAndLeftOpen)
{
    const std::string dev = g.disks()[0];
    must(g, "cryptsetup luksFormat -q --type luks2 " + FORMAT_COSTS + " " + dev, PASS);
    must(g, "cryptsetup open " + dev + " cryptroot --key-file=-", PASS);
    must(g, "mkfs.ext4 -q /dev/mapper/cryptroot && mkdir -p /mnt/made && mount "
            "/dev/mapper/cryptroot /mnt/made && " +
                system_files("/mnt/made", "/dev/mapper/cryptroot") + " && umount /mnt/made");

    Report r = repair_part(g, dev, "");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.value("verdict"), "ok") << r.out;
    EXPECT_EQ(r.value("asked"), "0");
    EXPECT_EQ(r.value("mounted"), "/dev/mapper/cryptroot") << r.out;
    EXPECT_EQ(r.out.find("cryptsetup close"), std::string::npos) << r.out;
    expect_nothing_left("cryptroot");
}

} // namespace
