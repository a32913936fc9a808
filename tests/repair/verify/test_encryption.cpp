// What an encrypted root needs at boot, on texts and images: mkinitcpio's
// HOOKS as its configs write them and the order rules on them, the command
// line rules of each unlocker, crypttab lines, the LUKS header read without
// cryptsetup (real headers when cryptsetup is there), and the names found
// in an initramfs image made by the real cpio and gzip.
#include <cstring>
#include <string>
#include <vector>

#include "repair/target/luks_header.h"
#include "repair/verify/encryption.h"
#include "repair/verify/initramfs_image.h"
#include "tests/support/support.h"

namespace {

// Reads the texts in order into one Hooks, the way a main config is followed by its drop-ins, so a
// HOOKS= in a later text takes the place of what an earlier one left.
std::vector<std::string> hooks_of(const std::vector<std::string> &texts)
{
    // Zeroed because count is read below even when no text sets HOOKS; the MODULES-only case then
    // gives an empty list.
    Hooks h{};
    for (const std::string &t : texts)
        read_mkinitcpio_hooks(t.c_str(), &h);
    std::vector<std::string> out;
    for (int i = 0; i < h.count; ++i)
        out.push_back(h.names[i]);
    return out;
}

// The multi-line case checks several things at once: spaces before HOOKS are allowed, a # inside
// the array drops the rest of its line but not the array, and reading stops at the closing
// bracket, so MODULES=() adds nothing.
TEST(Hooks, ReadAsEachConfigWritesThem)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(hooks_of({"HOOKS=(base udev autodetect block encrypt filesystems)\n"}),
              (V{"base", "udev", "autodetect", "block", "encrypt", "filesystems"}));
    // The commented example and an older string form; the last one counts.
    EXPECT_EQ(hooks_of({"#HOOKS=(base lvm2)\nHOOKS=\"base udev\"\n  HOOKS=(base systemd\n"
                        "   sd-encrypt # the root\n   filesystems)\nMODULES=()\n"}),
              (V{"base", "systemd", "sd-encrypt", "filesystems"}));
    // A drop-in replaces the main file's.
    EXPECT_EQ(hooks_of({"HOOKS=(base udev filesystems)\n", "HOOKS=(base udev encrypt lvm2 "
                                                           "filesystems)\n"}),
              (V{"base", "udev", "encrypt", "lvm2", "filesystems"}));
    EXPECT_EQ(hooks_of({"MODULES=(dm_crypt)\n"}), V{});
}

// Sends the hooks through the real parser rather than filling Hooks by hand, so the order rules
// are tested on what a config file would give them. The lvm flag tells the rules that the root
// also needs lvm2.
std::vector<std::string> problems(const std::string &hooks, bool lvm)
{
    Hooks h{};
    // No newline follows the bracket, so the parser must also cope with a text that ends right
    // there.
    read_mkinitcpio_hooks(("HOOKS=(" + hooks + ")").c_str(), &h);
    char out[8][VERDICT_SIZE];
    int n = hooks_problems(h, lvm, out, 8);
    // The return value is used as the number of messages written, so it must stay within the 8
    // that out can hold.
    return std::vector<std::string>(out, out + n);
}

// Each faulty row must give exactly one message, even where two rules could speak: sd-encrypt
// under udev is reported as lacking the systemd hook, and not a second time as lacking encrypt.
TEST(Hooks, OrderRulesForAnEncryptedRoot)
{
    struct Case {
        const char *hooks;
        bool lvm;
        const char *problem; // a piece of the one problem, or "" for none
    } cases[] = {
        {"base udev autodetect keyboard keymap block encrypt filesystems fsck", false, ""},
        {"base systemd autodetect keyboard sd-vconsole block sd-encrypt lvm2 filesystems", true,
         ""},
        {"base udev block encrypt lvm2 filesystems", true, ""},
        {"base udev autodetect block filesystems", false, "has no encrypt"},
        {"base systemd block filesystems", false, "has no sd-encrypt"},
        {"base udev block sd-encrypt filesystems", false, "without the systemd hook"},
        {"base systemd block encrypt filesystems", false, "never runs it: use sd-encrypt"},
        {"base udev block filesystems encrypt", false, "move encrypt before filesystems"},
        {"base udev block encrypt filesystems", true, "add lvm2 between encrypt and filesystems"},
        {"base udev block lvm2 encrypt filesystems", true, "move lvm2 after encrypt"},
        {"base udev block encrypt filesystems lvm2", true, "lvm2 after filesystems"},
        {"base udev block encrypt keyboard filesystems", false, "move keyboard before encrypt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hooks);
        std::vector<std::string> got = problems(c.hooks, c.lvm);
        // An empty piece needs its own branch, since find("") succeeds in any string and would let
        // an unwanted message pass.
        if (!*c.problem) {
            // The got[0] after << is evaluated only when the check fails, that is when there is a
            // message to show; on an empty list it is never touched.
            EXPECT_TRUE(got.empty()) << got[0];
            continue;
        }
        // ASSERT rather than EXPECT, because got[0] below must exist; a wrong count ends the whole
        // test, not just this row.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].find(c.problem), std::string::npos) << got[0];
    }
}

TEST(Cmdline, EachUnlockerNamesTheDeviceItsOwnWay)
{
    const char *uuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    // Argument names are compared whole: luks.uuid= counts for systemd as rd.luks.uuid= does, but
    // xrd.luks.uuid= does not, though it contains the name. A UUID matches in either case, with a
    // luks- prefix, or inside a quoted argument, and a first rd.luks.uuid= for another device does
    // not hide a later rd.luks.name=.
    struct Case {
        std::string args;
        Unlocker unlocker;
        bool names;
    } cases[] = {
        {"root=/dev/mapper/root cryptdevice=UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d:root rw",
         Unlocker::encrypt, true},
        {"cryptdevice=/dev/disk/by-uuid/0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D:cr:allow-discards",
         Unlocker::encrypt, true},
        // no name for the mapping, another device, only the systemd form
        {"cryptdevice=UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", Unlocker::encrypt, false},
        {"cryptdevice=UUID=11111111-4f50-4a6b-8c7d-9e0f1a2b3c4d:root", Unlocker::encrypt, false},
        {"rd.luks.uuid=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", Unlocker::encrypt, false},
        // the last cryptdevice= counts, as the hook reads it
        {"cryptdevice=UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d:root cryptdevice=/dev/sda2:x",
         Unlocker::encrypt, false},
        {"rd.luks.uuid=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d root=/dev/mapper/x", Unlocker::systemd,
         true},
        {"rd.luks.uuid=luks-0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", Unlocker::systemd, true},
        {"rd.luks.uuid=aaaa rd.luks.name=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d=root",
         Unlocker::systemd, true},
        {"luks.uuid=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", Unlocker::systemd, true},
        {"\"rd.luks.uuid=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d\" quiet", Unlocker::systemd, true},
        {"cryptdevice=UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d:root", Unlocker::systemd, false},
        {"xrd.luks.uuid=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", Unlocker::systemd, false},
        {"", Unlocker::systemd, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(cmdline_names_luks(c.args.c_str(), uuid, c.unlocker), c.names);
    }
    char key[128];
    // With the argument given twice the later value is returned, so key holds /k2 and not
    // /etc/k.bin.
    EXPECT_TRUE(kernel_arg("a cryptkey=rootfs:/etc/k.bin cryptkey=rootfs:/k2", "cryptkey", key,
                           sizeof key));
    EXPECT_STREQ(key, "rootfs:/k2");
    // The name must start the argument: acryptkey= ends in cryptkey= and still must not match.
    EXPECT_FALSE(kernel_arg("acryptkey=x", "cryptkey", key, sizeof key));
}

TEST(Crypttab, TheLineOfTheDeviceAndItsKeyfile)
{
    const char *uuid = "0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
    char key[128] = "stale";
    EXPECT_TRUE(crypttab_names("# name device key\nroot UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d "
                               "/etc/cryptsetup-keys.d/root.key luks\n",
                               uuid, key, sizeof key));
    EXPECT_STREQ(key, "/etc/cryptsetup-keys.d/root.key");
    // Three ways to say there is no keyfile: none, a missing field and a dash. The first row
    // starts with the path left in key by the call above, so a match that did not clear the buffer
    // would show here.
    for (const char *line : {"root UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d none luks\n",
                             "root /dev/disk/by-uuid/0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d\n",
                             "root UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d - luks\n"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(crypttab_names(line, uuid, key, sizeof key));
        EXPECT_STREQ(key, "");
    }
    // A commented line does not count even with the right UUID, nor does a live line for another
    // device.
    EXPECT_FALSE(crypttab_names("#root UUID=0b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d none\n"
                                "home UUID=99999999-4f50-4a6b-8c7d-9e0f1a2b3c4d none\n",
                                uuid, key, sizeof key));
}

// A header as it lies at the start of a partition.
std::vector<unsigned char> header(int version, const std::string &uuid, const std::string &json)
{
    // The zero fill matters: it ends the UUID string and the JSON, which are copied without a
    // terminator, and leaves unset key slots inactive. LUKS2 needs the larger size because its
    // JSON area starts at byte 4096, leaving 12288 bytes for json.
    std::vector<unsigned char> h(version == 2 ? 16384 : 4096, 0);
    const unsigned char magic[6] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
    std::memcpy(h.data(), magic, 6);
    // The version is a big-endian 16-bit number at bytes 6 and 7, so the small values used here go
    // in the second byte.
    h[7] = static_cast<unsigned char>(version);
    std::memcpy(h.data() + 168, uuid.data(), uuid.size());
    if (version == 2) {
        // The size is a big-endian 64-bit number at bytes 8 to 15; 0x40 in byte 14 is 0x40 * 256 =
        // 16384.
        h[8 + 6] = 0x40; // header size 16384
        std::memcpy(h.data() + 4096, json.data(), json.size());
    } else {
        // Slots are 48 bytes apart, so these lie at 208 and 304. Slot 1 between them stays zero,
        // which makes the parser look past a gap to reach its count of 2.
        for (int k : {0, 2}) // two active key slots
            std::memcpy(h.data() + 208 + 48 * k, "\x00\xac\x71\xf3", 4);
    }
    return h;
}

TEST(LuksHeader, VersionUuidAndTheKeySlotsKdf)
{
    const std::string uuid = "6f2c1d0e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    // The luks1 under af and the pbkdf2 under digests are decoys: only the kdf of a key slot may
    // count, giving 0 pbkdf2 slots and 1 other.
    const std::string argon =
        "{\"keyslots\":{\"0\":{\"type\":\"luks2\",\"af\":{\"type\":\"luks1\"},\"kdf\":{\"type\":"
        "\"argon2id\",\"time\":4}}},\"tokens\":{},\"digests\":{\"0\":{\"type\":\"pbkdf2\"}}}";
    // The spaces around the colon check that the JSON is read by its structure and not matched as
    // fixed text.
    const std::string pbkdf2 = "{\"keyslots\":{\"0\":{\"kdf\": { \"type\" : \"pbkdf2\"}},\"1\":{"
                               "\"kdf\":{\"type\":\"pbkdf2\",\"hash\":\"sha256\"}}},\"tokens\":{}}";
    // Kept in a variable because the cut-short row needs both iterators from the same vector. Its
    // 100 bytes keep the magic but end before the UUID at byte 168.
    const std::vector<unsigned char> luks1 = header(1, uuid, "");
    struct Case {
        const char *name;
        std::vector<unsigned char> data;
        bool ok;
        int version, pbkdf2, other;
        bool grub;
    } cases[] = {
        {"luks1", header(1, uuid, ""), true, 1, 2, 0, true},
        {"luks2 argon2id", header(2, uuid, argon), true, 2, 0, 1, false},
        {"luks2 pbkdf2", header(2, uuid, pbkdf2), true, 2, 2, 0, true},
        {"no magic", std::vector<unsigned char>(4096, 'L'), false, 0, 0, 0, false},
        {"cut short", std::vector<unsigned char>(luks1.begin(), luks1.begin() + 100), false, 0, 0,
         0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LuksHeader h;
        ASSERT_EQ(parse_luks_header(c.data.data(), c.data.size(), &h), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(std::string(h.uuid), uuid);
        EXPECT_EQ(h.pbkdf2_slots, c.pbkdf2);
        EXPECT_EQ(h.other_slots, c.other);
        EXPECT_EQ(grub_can_open(h), c.grub);
    }
    // A byte of a UUID that is not one is not shown.
    std::vector<unsigned char> odd = header(1, "6f2c\n;rm", "");
    LuksHeader h;
    ASSERT_TRUE(parse_luks_header(odd.data(), odd.size(), &h));
    // The four good characters stay, and the newline, the semicolon, r and m each become a
    // question mark, so the length is kept.
    EXPECT_EQ(std::string(h.uuid), "6f2c????");
}

// Headers cryptsetup writes on a file, which needs no device-mapper.
TEST(LuksHeader, RealHeadersFromCryptsetup)
{
    SKIP_UNLESS_READY(test::need_program("cryptsetup", "cryptsetup-bin"));
    test::TempDir dir;
    struct Case {
        const char *options;
        int version;
        bool grub;
    } cases[] = {{"--type luks1 --iter-time 100", 1, true},
                 {"--type luks2 --pbkdf argon2id --pbkdf-memory 32768 --iter-time 100", 2, false},
                 {"--type luks2 --pbkdf pbkdf2 --iter-time 100", 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        std::string file = dir / "disk.img";
        int status = -1;
        // The file is made anew for each row, so no earlier header remains. 20M leaves room for
        // the 16 MiB that LUKS2 reserves by default. The passphrase comes from stdin through
        // --key-file=-, and -q stops the confirmation question, so nothing waits for a terminal.
        test::sh_output("rm -f " + file + " && truncate -s 20M " + file +
                            " && printf pass | cryptsetup luksFormat -q " + c.options +
                            " --uuid 12345678-9abc-4def-8123-456789abcdef " + file +
                            " --key-file=- 2>&1",
                        &status);
        ASSERT_EQ(status, 0);
        LuksHeader h;
        ASSERT_TRUE(read_luks_header(file.c_str(), &h));
        EXPECT_EQ(h.version, c.version);
        EXPECT_EQ(std::string(h.uuid), "12345678-9abc-4def-8123-456789abcdef");
        EXPECT_EQ(grub_can_open(h), c.grub);
    }
}

TEST(ImageNames, FoundAsTheArchivesHoldThem)
{
    SKIP_UNLESS_READY(test::need_program("cpio", "cpio"));
    SKIP_UNLESS_READY(test::need_program("gzip", "gzip"));
    test::TempDir dir;
    int status = -1;
    // The archive is made from inside t, so its names start at the image root, while the
    // redirection is opened outside it and image does not end up in its own archive.
    test::sh_output("cd " + dir.path() +
                        " && mkdir -p t/usr/bin t/usr/lib/modules/6.1/kernel/drivers/md t/etc && "
                        "echo > t/init && chmod +x t/init && echo > t/usr/bin/cryptsetup && "
                        "echo > t/usr/lib/modules/6.1/kernel/drivers/md/dm-crypt.ko.zst && "
                        "echo > t/crypto_keyfile.bin && (cd t && find . | cpio --quiet -o -H "
                        "newc | gzip) > image",
                    &status);
    ASSERT_EQ(status, 0);
    WantedNames w{};
    // A name without a slash need only be part of a file's name: dm-crypt.ko is found in
    // dm-crypt.ko.zst, and crypt although no entry is called just that. A name with a leading
    // slash is a full path, so the keyfile at the root does not answer for the one in /etc.
    for (const char *n : {"cryptsetup", "dm-crypt.ko", "lvm", "/crypto_keyfile.bin",
                          "/etc/crypto_keyfile.bin", "crypt"})
        w.names[w.count++] = n;
    InitramfsCheck check;
    EXPECT_EQ(initramfs_find_names((dir / "image").c_str(), &w, &check), Whole::yes) << check.why;
    // found runs parallel to names, so the expected values follow the order in which the names
    // were added above.
    EXPECT_EQ(std::vector<bool>(w.found, w.found + w.count),
              (std::vector<bool>{true, true, false, true, false, true}));
}

} // namespace
