// The guest that plays the live system, proved on what the tests after it
// rely on: real device-mapper (LUKS1 and LUKS2 opened with a passphrase on
// standard input, LVM inside, a file system that keeps its file across a
// close and a new open), real EFI variables that outlive the guest (a boot
// entry and BootOrder are still there after a new boot with the same store,
// and the firmware boots the entry first), and the build tree's own program
// running there with its display. Each prints what its starts cost.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/guest/guest.h"
#include "tests/support/support.h"

namespace {

void timing(const std::string &what, double secs)
{
    std::printf("[ timing   ] %s: %.1f s\n", what.c_str(), secs);
    std::fflush(stdout);
}

void timings(const std::string &what, const guest::Guest &g)
{
    const guest::Timings &t = g.timings();
    if (t.image > 0)
        timing("guest image (guest.sh build)", t.image);
    if (t.save > 0)
        timing("cold boot and save of the state, once", t.save);
    timing(what + ", until the agent answers", t.start);
    timing(what + ", until disks and shares are in", t.ready);
}

std::string sh_quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A sparse raw disk image of mib MiB.
std::string make_disk(const test::TempDir &dir, const std::string &name, int mib)
{
    std::string path = dir / name;
    int status = -1;
    test::sh_output("truncate -s " + std::to_string(mib) + "M " + sh_quote(path), &status);
    EXPECT_EQ(status, 0) << path;
    return path;
}

// The first n bytes of a file.
std::string head_of(const std::string &path, std::size_t n)
{
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(head.data(), static_cast<std::streamsize>(n));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

// The value of the line that starts with name, without the blanks around it.
std::string field(const std::string &text, const std::string &name)
{
    for (const std::string &line : test::split_lines(text))
        if (line.rfind(name, 0) == 0) {
            std::string v = line.substr(name.size());
            v.erase(0, v.find_first_not_of(" \t"));
            return v.substr(0, v.find_last_not_of(" \t") + 1);
        }
    return {};
}

// Runs command in the guest and fails the test, with its output, unless it
// succeeds.
std::string must(guest::Guest &g, const std::string &command, const std::string &input = "")
{
    guest::Result r = g.run(command, input);
    EXPECT_EQ(r.status, 0) << command << "\n"
                           << r.problem << "\nout: " << r.out << "\nerr: " << r.err;
    return r.out;
}

TEST(Guest, RunReturnsOutputStatusAndTakesInput)
{
    SKIP_UNLESS_READY(guest::need_guest());
    guest::Guest g;
    ASSERT_TRUE(g.start({})) << g.report();
    timings("restore", g);
    // booted clean, so a restore catches no unit half-started
    EXPECT_EQ(must(g, "systemctl is-system-running"), "running\n");

    struct Case {
        const char *name;
        std::string command, input, out, err;
        int status;
    };
    const std::string binary("in\0put\xff\n\"quoted\"\\", 17);
    const std::vector<Case> cases = {
        {"plain", "echo hello", "", "hello\n", "", 0},
        {"status and both streams", "echo out; echo err >&2; exit 3", "", "out\n", "err\n", 3},
        {"input with every kind of byte", "cat", binary, binary, "", 0},
        {"output larger than a pipe holds", "head -c 3000000 /dev/zero | tr '\\0' a", "",
         std::string(3000000, 'a'), "", 0},
        {"killed by a signal", "kill -TERM $$", "", "", "", 128 + 15},
        {"quotes reach the shell as typed", "printf '%s|' \"a b\" 'c\"d' '$HOME'", "",
         "a b|c\"d|$HOME|", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        guest::Result r = g.run(c.command, c.input);
        EXPECT_EQ(r.problem, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    guest::Result slow = g.run("sleep 30", "", 2);
    EXPECT_EQ(slow.status, -1);
    EXPECT_NE(slow.problem.find("timed out"), std::string::npos) << slow.problem;
    // the agent still answers after a command that timed out
    EXPECT_EQ(must(g, "echo after"), "after\n");

    // files both ways, every byte value, a blank in the name
    test::TempDir tmp;
    std::string bytes;
    for (int i = 0; i < 256 * 64; ++i)
        bytes += static_cast<char>(i % 256);
    test::write_file(tmp / "in file", bytes);
    ASSERT_TRUE(g.copy_in(tmp / "in file", "/root/copied file")) << g.report();
    EXPECT_EQ(test::trimmed(must(g, "wc -c < '/root/copied file'")), std::to_string(bytes.size()));
    must(g, "mkdir -p /root/tree/sub && cp '/root/copied file' /root/tree/sub/again");
    ASSERT_TRUE(g.copy_out("/root/tree", tmp / "out")) << g.report();
    EXPECT_EQ(test::read_file(tmp / "out/sub/again"), bytes);
}

// LUKS2 with argon2id and LUKS1 with PBKDF2, at costs that keep each open
// short; LVM inside each, and ext4 on a logical volume.
TEST(Guest, LuksAndLvmOnRealDeviceMapper)
{
    SKIP_UNLESS_READY(guest::need_guest());
    test::TempDir tmp;
    struct Case {
        const char *name;
        std::string format_options;
        char version; // the header's version byte
    };
    const std::vector<Case> cases = {
        {"luks2", "--type luks2 --pbkdf argon2id --pbkdf-memory 32768 --iter-time 100", 2},
        {"luks1", "--type luks1 --iter-time 100", 1},
    };
    guest::Options options;
    for (const Case &c : cases)
        options.disks.push_back(make_disk(tmp, std::string(c.name) + ".img", 96));
    guest::Guest g;
    ASSERT_TRUE(g.start(options)) << g.report();
    timings("restore with two target disks", g);
    ASSERT_EQ(g.disks().size(), cases.size());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string dev = g.disks()[i];
        const std::string pass = std::string("pass ") + c.name + " \xc3\xa9";
        const std::string name = std::string("lm-") + c.name, vg = std::string("vg_") + c.name;
        must(g, "cryptsetup luksFormat -q " + c.format_options + " " + dev, pass + "\n");
        must(g, "sync");
        // the guest's writes reach the host's image
        EXPECT_EQ(head_of(options.disks[i], 8), std::string("LUKS\xba\xbe\0", 7) + c.version);
        EXPECT_EQ(field(must(g, "cryptsetup luksDump " + dev), "Version:"),
                  std::to_string(c.version));

        guest::Result wrong = g.run("cryptsetup open " + dev + " " + name, "not the pass\n");
        EXPECT_EQ(wrong.status, 2) << wrong.err; // no key with this passphrase
        EXPECT_NE(g.run("test -e /dev/mapper/" + name).status, 0);

        must(g, "cryptsetup open " + dev + " " + name, pass + "\n");
        must(g, "pvcreate -q /dev/mapper/" + name + " && vgcreate -q " + vg + " /dev/mapper/" +
                    name + " && lvcreate -q -y -L 48M -n root " + vg);
        must(g, "mkfs.ext4 -q /dev/" + vg + "/root && mkdir -p /mnt/" + vg + " && mount /dev/" +
                    vg + "/root /mnt/" + vg + " && echo " + c.name + " > /mnt/" + vg + "/token");
        must(g, "umount /mnt/" + vg + " && vgchange -q -an " + vg + " && cryptsetup close " + name);
        EXPECT_EQ(must(g, "dmsetup ls | grep -c -e " + name + " -e " + vg + " || true"), "0\n");

        // opened again, the volume group and the file are there
        must(g, "cryptsetup open " + dev + " " + name, pass + "\n");
        must(g, "vgchange -q -ay " + vg + " && mount -o ro /dev/" + vg + "/root /mnt/" + vg);
        EXPECT_EQ(must(g, "cat /mnt/" + vg + "/token"), std::string(c.name) + "\n");
        must(g, "umount /mnt/" + vg + " && vgchange -q -an " + vg + " && cryptsetup close " + name);
    }
    EXPECT_EQ(must(g, "dmsetup ls --target crypt"), "No devices found\n");
}

// Boot entries as efibootmgr shows them: number to label, and BootOrder.
struct Entries {
    std::vector<std::pair<std::string, std::string>> boot; // "0003", label
    std::string order;
    std::string number_of(const std::string &label) const
    {
        for (const auto &[n, l] : boot)
            if (l == label)
                return n;
        return {};
    }
};

Entries entries(guest::Guest &g)
{
    Entries e;
    for (const std::string &line : test::split_lines(must(g, "efibootmgr"))) {
        if (line.rfind("BootOrder: ", 0) == 0) {
            e.order = line.substr(11);
        } else if (line.size() > 10 && line.rfind("Boot", 0) == 0 && line[8] == '*') {
            std::string label = line.substr(10);
            e.boot.emplace_back(line.substr(4, 4), label.substr(0, label.find('\t')));
        }
    }
    return e;
}

// efibootmgr's entries are in the firmware's store: after a new boot with
// the same store they and their order are still there, and the firmware
// itself boots the first of them.
TEST(Guest, EfiEntriesSurviveAReboot)
{
    SKIP_UNLESS_READY(guest::need_guest());
    test::TempDir tmp;
    guest::Options options;
    options.disks = {make_disk(tmp, "esp.img", 64)};
    options.vars = tmp / "vars.fd";
    const std::string first = "Loadmend guest first", second = "Loadmend guest second";

    std::string a, b, order;
    {
        guest::Guest g;
        ASSERT_TRUE(g.start(options)) << g.report();
        timings("restore", g);
        must(g, "test -d /sys/firmware/efi/efivars");
        const std::string dev = g.disks()[0];
        must(g, "printf 'label: gpt\\n,,U\\n' | sfdisk -q " + dev +
                    " && udevadm settle && mkfs.vfat " + dev +
                    "1 >/dev/null && mkdir -p /mnt/esp && mount " + dev +
                    "1 /mnt/esp && mkdir -p "
                    "/mnt/esp/EFI/loadmend && cp /usr/lib/systemd/boot/efi/systemd-bootx64.efi "
                    "/mnt/esp/EFI/loadmend/loaderx64.efi && umount /mnt/esp");
        must(g, "efibootmgr -q -c -d " + dev + " -p 1 -L '" + first +
                    "' -l '\\EFI\\loadmend\\loaderx64.efi'");
        must(g, "efibootmgr -q -c -d " + dev + " -p 1 -L '" + second +
                    "' -l '\\EFI\\loadmend\\missing.efi'");
        Entries made = entries(g);
        a = made.number_of(first);
        b = made.number_of(second);
        ASSERT_FALSE(a.empty() || b.empty()) << must(g, "efibootmgr");
        // efibootmgr put the newer one first; the order set here turns that
        order = a + "," + b;
        for (const auto &entry : made.boot)
            if (entry.first != a && entry.first != b)
                order += "," + entry.first;
        must(g, "efibootmgr -q -o " + order);
        EXPECT_EQ(entries(g).order, order);
    }
    ASSERT_TRUE(test::exists(options.vars));

    {
        guest::Options again = options;
        again.cold = true;
        guest::Guest g;
        ASSERT_TRUE(g.start(again)) << g.report();
        timings("cold boot", g);
        Entries seen = entries(g);
        EXPECT_EQ(seen.number_of(first), a);
        EXPECT_EQ(seen.number_of(second), b);
        EXPECT_EQ(seen.order.substr(0, order.size()), order);
    }

    {
        guest::Options firmware = options;
        firmware.firmware_only = true;
        guest::Guest g;
        ASSERT_TRUE(g.start(firmware)) << g.report();
        const std::string starting = "BdsDxe: starting Boot" + a;
        EXPECT_TRUE(g.wait_for_output(starting, 120)) << g.report() << "\n--- firmware ---\n"
                                                      << g.firmware_log();
        std::string log = g.firmware_log() + g.console();
        EXPECT_EQ(log.find("Boot" + b), std::string::npos) << "tried the second entry first:\n"
                                                           << log;
    }
}

// The build tree's program runs in the guest as built here: its libraries
// are there, and its window comes up on the guest's own display.
TEST(Guest, RunsTheBuildTreesProgram)
{
    SKIP_UNLESS_READY(guest::need_guest());
    guest::Options options;
    options.shares = {LOADMEND_SOURCE_DIR, LOADMEND_BINARY_DIR};
    guest::Guest g;
    ASSERT_TRUE(g.start(options)) << g.report();
    timings("restore with the build tree shared", g);
    const std::string program = LOADMEND_PROGRAM;
    EXPECT_EQ(must(g, "ldd " + sh_quote(program) + " | grep 'not found' || true"), "");

    std::string display = g.display();
    ASSERT_FALSE(display.empty()) << g.report();
    must(g, "DISPLAY=" + display + " setsid " + sh_quote(program) +
                " </dev/null >/run/loadmend.log 2>&1 & echo $! > /run/loadmend.pid");
    guest::Result shown = g.run("DISPLAY=" + display +
                                    " timeout 90 xdotool search --sync --onlyvisible --name "
                                    "'Loadmend — System Boot Repair'",
                                "", 120);
    EXPECT_EQ(shown.status, 0) << shown.problem << shown.err << "\n"
                               << g.run("cat /run/loadmend.log").out;
    must(g, "kill $(cat /run/loadmend.pid)");

    // and so does a test program of the tree
    std::string self =
        test::trimmed(test::sh_output("readlink -f /proc/" + std::to_string(getpid()) + "/exe"));
    EXPECT_NE(must(g, sh_quote(self) + " --gtest_list_tests").find("RunsTheBuildTreesProgram"),
              std::string::npos);
}

} // namespace
