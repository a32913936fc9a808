// The readers of the local database and pacman.log against what the real
// tools write: gzip for the inflate, sha256sum for the digest, bsdtar's
// mtree as makepkg asks for it, and damaged copies of each.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "repair/packages/inflate.h"
#include "repair/packages/local_db.h"
#include "repair/packages/pacman_log.h"
#include "repair/packages/sha256.h"
#include "tests/support/support.h"

namespace {

// makepkg's own mtree keywords
const std::string MTREE_OPTIONS = "!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link";

// Each call overwrites the same two files in dir, but the result is returned as a string, so the
// outputs of several calls can be joined. Without -n in the flags gzip stores the file's name in
// the header.
std::string gzip_of(const std::string &dir, const std::string &data, const std::string &flags = "")
{
    test::write_file(dir + "/plain", data);
    test::sh_output("gzip -c " + flags + " '" + dir + "/plain' >'" + dir + "/plain.gz'");
    return test::read_file(dir + "/plain.gz");
}

// Clears out first, so that nothing from an earlier call is left in it. The default limit of 1 GiB
// is far above what these tests unpack.
bool gunzip_text(const std::string &gz, std::string *out, std::size_t limit = 1u << 30)
{
    out->clear();
    return gunzip(reinterpret_cast<const unsigned char *>(gz.data()), gz.size(), out, limit);
}

// Data that gzip codes with every block type: text, repeats far back,
// bytes without pattern (stored blocks) and runs.
std::string mixed_data()
{
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += "./usr/lib/lib" + std::to_string(i % 700) +
                ".so time=1700000000.0 size=" + std::to_string(i * 37 % 100000) + "\n";
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, and the byte is taken from bits 16 to 23 because the low
    // bits of such a generator repeat quickly.
    unsigned x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245 + 12345;
        data.push_back(static_cast<char>(x >> 16));
    }
    // Longer than deflate's 32 KiB window and far beyond its longest match of 258 bytes, so the
    // run needs many matches that overlap their own output.
    data += std::string(70000, 'a');
    return data;
}

TEST(Gunzip, DecodesWhatGzipWrites)
{
    test::TempDir dir;
    const std::string data = mixed_data();
    for (const std::string flags : {"-1", "-6", "-9", "-n"}) {
        std::string out;
        ASSERT_TRUE(gunzip_text(gzip_of(dir.path(), data, flags), &out)) << flags;
        // Compared inside EXPECT_TRUE, so a mismatch prints the flags and not two strings of about
        // a megabyte.
        EXPECT_TRUE(out == data) << flags;
    }
    std::string out;
    // gzip of an empty file is still a whole member, with header and trailer. It must succeed with
    // no output, unlike a file of zero bytes, which the next test expects to be refused.
    ASSERT_TRUE(gunzip_text(gzip_of(dir.path(), ""), &out));
    EXPECT_EQ(out, "");
    // Two members, as cat of two gzip files, and zeros after them
    std::string two = gzip_of(dir.path(), "first\n") + gzip_of(dir.path(), "second\n");
    // The output of both members is joined, and the zeros at the end pass as padding. Other
    // trailing bytes are refused, as the next test shows.
    ASSERT_TRUE(gunzip_text(two + std::string(512, '\0'), &out));
    EXPECT_EQ(out, "first\nsecond\n");
    // A name in the header (gzip without -n keeps it) is passed over
    std::string named = gzip_of(dir.path(), "named\n");
    ASSERT_TRUE(gunzip_text(named, &out));
    EXPECT_EQ(out, "named\n");
}

TEST(Gunzip, RefusesDataCutShortOrDamaged)
{
    test::TempDir dir;
    const std::string gz = gzip_of(dir.path(), mixed_data(), "-n -6");
    std::string out;
    // With -n the header is 10 bytes and the trailer 8. The cuts leave nothing, half a header, a
    // header alone, part of the data, data short of its last byte (size - 9), and a trailer short
    // of its last byte.
    for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{10}, gz.size() / 3,
                            gz.size() - 9, gz.size() - 1})
        EXPECT_FALSE(gunzip_text(gz.substr(0, cut), &out)) << "cut at " << cut;
    // Starts behind the header and stops before the trailer, so the flipped bit is always in the
    // compressed data. Where the damaged stream still decodes, the CRC in the trailer has to catch
    // it. The step, about a 41st of the size, must not be zero or the loop would never end; the
    // patternless bytes keep the stream large.
    for (std::size_t at = 10; at < gz.size() - 8; at += gz.size() / 41) {
        std::string bad = gz;
        bad[at] = static_cast<char>(bad[at] ^ 0x10);
        EXPECT_FALSE(gunzip_text(bad, &out)) << "bit flipped at " << at;
    }
    // An empty file, as a crash leaves one, and trailing bytes that are no member
    EXPECT_FALSE(gunzip_text("", &out));
    EXPECT_FALSE(gunzip_text(gz + "garbage", &out));
    // Output beyond the limit is refused, not cut
    EXPECT_FALSE(gunzip_text(gz, &out, 1000));
}

TEST(Sha256, MatchesSha256sum)
{
    test::TempDir dir;
    // Lengths around the padding: SHA-256 adds one byte and an 8-byte length to 64-byte blocks. 55
    // bytes just fill one block (55 + 1 + 8 = 64), 56 need a second, 64 are a whole block before
    // any padding, and 119 just fill two.
    for (const std::string &data :
         {std::string(), std::string("abc"), std::string(55, 'x'), std::string(56, 'x'),
          std::string(64, 'x'), std::string(119, 'y'), mixed_data()}) {
        test::write_file(dir / "f", data);
        std::string want = test::sh_output("sha256sum '" + (dir / "f") + "' | cut -d' ' -f1");
        Sha256 h;
        sha256_start(&h);
        // In uneven pieces, across block boundaries
        for (std::size_t at = 0; at < data.size();) {
            // Pieces grow with the position, from 1 to 97 bytes: at 0 one byte, at 1 two, at 3
            // four, at 7 eight. std::min keeps the last piece inside the data, and for empty data
            // the loop does not run at all.
            std::size_t n = std::min<std::size_t>(data.size() - at, 1 + at % 97);
            sha256_add(&h, data.data() + at, n);
            at += n;
        }
        // 64 hex digits and the closing null.
        char hex[65];
        sha256_hex(&h, hex);
        EXPECT_EQ(std::string(hex) + "\n", want) << data.size() << " bytes";
    }
}

// --- the mtree ---------------------------------------------------------------

TEST(Mtree, ReadsTheRegularFilesBsdtarLists)
{
    test::TempDir dir;
    std::string pkg = dir / "pkg";
    test::write_file(pkg + "/.PKGINFO", "pkgname = x\n");
    test::write_file(pkg + "/usr/bin/tool", "12345");
    // A space, a tab, "#", "=" and a backslash all mean something in an mtree line, so bsdtar
    // writes them escaped and the reader has to turn them back.
    test::write_file(pkg + "/usr/share/doc/read me\t#=\\.txt", "");
    test::write_file(pkg + "/usr/share/doc/ünï", "abc");
    test::mkdirs(pkg + "/usr/share/empty");
    symlink("tool", (pkg + "/usr/bin/link").c_str());
    test::write_file(pkg + "/etc/conf", "a=b\n", 0600);
    // The shell's * skips names that start with a dot, so .PKGINFO is named by itself. The archive
    // goes to standard output uncompressed, which lets the test read it as text.
    std::string mtree =
        test::sh_output("cd '" + pkg + "' && LANG=C bsdtar -cf - --format=mtree --options '" +
                        MTREE_OPTIONS + "' .PKGINFO * 2>&1");
    ASSERT_NE(mtree.find("#mtree"), std::string::npos) << mtree;

    MtreeCursor c;
    mtree_start(&c, mtree);
    MtreeFile f;
    std::vector<std::string> paths;
    // The cursor moves on to the next regular file with each call, filling f anew, until it
    // returns false at the end of the text.
    while (mtree_next_file(&c, &f)) {
        paths.push_back(f.path);
        if (f.path == "/usr/bin/tool") {
            EXPECT_EQ(f.size, 5);
            EXPECT_STREQ(f.sha256,
                         "5994471abb01112afcc18159f6cc74b4f511b99806da59b3caf5a9c173cacfc5");
        }
        if (f.path == "/usr/share/doc/read me\t#=\\.txt") {
            EXPECT_EQ(f.size, 0);
        }
    }
    // The directories, the link and .PKGINFO are passed over without counting as bad lines; that
    // count is for lines that cannot be used.
    EXPECT_EQ(c.bad_lines, 0);
    // bsdtar lists in the order it walks the directories, so the paths are sorted before the
    // comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/etc/conf", "/usr/bin/tool",
                                        "/usr/share/doc/read me\t#=\\.txt", "/usr/share/doc/ünï"}))
        << mtree;
}

TEST(Mtree, TakesSetAndUnsetAndRefusesPathsThatLeave)
{
    // "/set" gives defaults to the lines after it, "/unset" takes one back, and a keyword on a
    // line wins over the default. So ./a gets size 7, ./b has no size any more, and ./m is a file
    // although the default type is link by then.
    const std::string text = "#mtree\n"
                             "/set type=file size=7\n"
                             "./a sha256digest=" +
                             std::string(64, 'a') +
                             "\n"
                             "./d type=dir\n"
                             "/unset size\n"
                             "./b\n"
                             "./../etc/shadow size=1\n"
                             "./c/./x size=1\n"
                             "./c//x size=1\n"
                             "./e size=12x\n"
                             "./f sha256digest=short\n"
                             "./g\\0 size=1\n"
                             "./h\\040i size=2\n"
                             "/set type=link\n"
                             "./l\n"
                             "./m type=file size=3\n";
    MtreeCursor c;
    mtree_start(&c, text);
    MtreeFile f;
    std::vector<std::string> got;
    while (mtree_next_file(&c, &f))
        got.push_back(f.path + " " + std::to_string(f.size) + " " + f.sha256);
    // A size that is not given reads as -1 and a missing digest as an empty string. The octal
    // escape \040 in ./h\040i becomes a space.
    EXPECT_EQ(got, (std::vector<std::string>{"/a 7 " + std::string(64, 'a'), "/b -1 ", "/h i 2 ",
                                             "/m 3 "}));
    // The six are the path with "..", the one with "/./", the one with "//", the size 12x, the
    // short digest and the escaped null byte. The directory ./d and the link ./l are skipped
    // without being bad.
    EXPECT_EQ(c.bad_lines, 6);
}

// --- entries of the database ---------------------------------------------------

struct Db {
    // The order of the three members matters: root is built from dir, and local from root.
    test::TempDir dir;
    std::string root = dir / "root";
    std::string local = root + LOCAL_DB_DIR;

    // desc is written every time, so an empty string makes an empty desc as a crash may leave it.
    // An empty files argument makes no file at all.
    void entry(const std::string &name, const std::string &desc, const std::string &files = "")
    {
        test::write_file(local + "/" + name + "/desc", desc);
        if (!files.empty())
            test::write_file(local + "/" + name + "/files", files);
    }
};

std::string desc_of(const std::string &name, const std::string &version)
{
    return "%NAME%\n" + name + "\n\n%VERSION%\n" + version + "\n\n%ARCH%\nx86_64\n\n";
}

TEST(LocalDb, ReadsEntriesAndTrustsNoDescThatIsNotTheirs)
{
    Db db;
    db.entry("glibc-2.40-1", desc_of("glibc", "2.40-1"));
    // The directory name splits at its last two dashes, because the name itself may hold some:
    // "lib32-foo-bar", then "1:2.0.r3.g1" and release "2". The backup list is in the files file
    // here, not in desc, and is to be found there too.
    db.entry("lib32-foo-bar-1:2.0.r3.g1-2", desc_of("lib32-foo-bar", "1:2.0.r3.g1-2"),
             "%FILES%\netc/\netc/foo.conf\n\n%BACKUP%\netc/foo.conf\t0123\netc/b c\tff\n\n");
    db.entry("empty-1-1", "");
    // A desc that is complete in itself but belongs to another package than its directory.
    db.entry("other-1-1", desc_of("glibc", "2.40-1"));
    // The fields before the zeros are whole and right, yet the zeros alone must make the desc
    // count as damaged.
    db.entry("nul-1-1", desc_of("nul", "1-1") + std::string(100, '\0'));
    test::mkdirs(db.local + "/lost+found");
    test::write_file(db.local + "/ALPM_DB_VERSION", "9\n");

    std::vector<std::string> entries;
    ASSERT_TRUE(list_local_entries(db.root.c_str(), &entries));
    // Directories come back sorted, and the plain file ALPM_DB_VERSION is left out. lost+found is
    // still listed: telling that it is no package is left to read_package_entry, as the end of
    // this test shows.
    EXPECT_EQ(entries,
              (std::vector<std::string>{"empty-1-1", "glibc-2.40-1", "lib32-foo-bar-1:2.0.r3.g1-2",
                                        "lost+found", "nul-1-1", "other-1-1"}));
    PackageEntry e;
    std::vector<std::string> backup;
    ASSERT_TRUE(read_package_entry(db.root.c_str(), "glibc-2.40-1", &e, &backup));
    EXPECT_STREQ(e.name, "glibc");
    EXPECT_STREQ(e.version, "2.40-1");
    EXPECT_STREQ(e.arch, "x86_64");
    EXPECT_TRUE(e.desc_ok);
    ASSERT_TRUE(read_package_entry(db.root.c_str(), "lib32-foo-bar-1:2.0.r3.g1-2", &e, &backup));
    EXPECT_STREQ(e.name, "lib32-foo-bar");
    EXPECT_STREQ(e.version, "1:2.0.r3.g1-2");
    // Each backup line is cut at the tab and the hash dropped, so a path with a space stays whole.
    EXPECT_EQ(backup, (std::vector<std::string>{"etc/foo.conf", "etc/b c"}));
    for (const char *damaged : {"empty-1-1", "other-1-1", "nul-1-1"}) {
        // A damaged desc is no failure of the call: it returns true with desc_ok false, and name
        // and version come from the directory's name, so the package can still be reported.
        ASSERT_TRUE(read_package_entry(db.root.c_str(), damaged, &e, &backup)) << damaged;
        EXPECT_FALSE(e.desc_ok) << damaged;
        EXPECT_EQ(std::string(e.name) + "-" + e.version, damaged);
    }
    EXPECT_FALSE(read_package_entry(db.root.c_str(), "lost+found", &e, &backup));
    // A database that is not there gives false, so the caller can tell it from one without
    // packages.
    EXPECT_FALSE(list_local_entries((db.dir / "nowhere").c_str(), &entries));
}

TEST(LocalDb, MtreeMissingDamagedOrThroughALinkOut)
{
    Db db;
    test::TempDir outside;
    test::write_file(outside / "plain", "#mtree\n./x size=1\n");
    // -k keeps the plain file and writes plain.gz beside it.
    test::sh_output("gzip -k '" + (outside / "plain") + "'");
    std::string good = test::read_file(outside / "plain.gz");
    db.entry("good-1-1", desc_of("good", "1-1"));
    test::write_file(db.local + "/good-1-1/mtree", good);
    db.entry("none-1-1", desc_of("none", "1-1"));
    db.entry("empty-1-1", desc_of("empty", "1-1"));
    test::write_file(db.local + "/empty-1-1/mtree", "");
    db.entry("cut-1-1", desc_of("cut", "1-1"));
    // The last four bytes of a gzip trailer are the length of the data. The data and its CRC are
    // all there, but the mtree is refused all the same.
    test::write_file(db.local + "/cut-1-1/mtree", good.substr(0, good.size() - 4));
    db.entry("text-1-1", desc_of("text", "1-1"));
    // The right text without compression is damaged too: an entry's mtree has to be gzip.
    test::write_file(db.local + "/text-1-1/mtree", "#mtree\n./x size=1\n");
    db.entry("out-1-1", desc_of("out", "1-1"));
    // An absolute link is the target's own path: it leads nowhere inside.
    symlink((outside / "plain.gz").c_str(), (db.local + "/out-1-1/mtree").c_str());

    std::string text;
    EXPECT_EQ(read_package_mtree(db.root.c_str(), "good-1-1", &text), MtreeRead::ok);
    EXPECT_EQ(text, "#mtree\n./x size=1\n");
    // No file at all is "missing", while a file that is empty, cut or not gzip is "damaged". The
    // integrity check relies on the difference, as it reports the two in different ways.
    EXPECT_EQ(read_package_mtree(db.root.c_str(), "none-1-1", &text), MtreeRead::missing);
    for (const char *bad : {"empty-1-1", "cut-1-1", "text-1-1"})
        EXPECT_EQ(read_package_mtree(db.root.c_str(), bad, &text), MtreeRead::damaged) << bad;
    // Only "not ok" is asked for, so either other answer will do. The link's target is a valid
    // gzip file, so following it out of the root would give ok and fail here.
    EXPECT_NE(read_package_mtree(db.root.c_str(), "out-1-1", &text), MtreeRead::ok);
}

TEST(FileRules, MatchAsPacmanDoes)
{
    FileRules rules;
    parse_file_rules("[options]\n"
                     "NoExtract = usr/share/locale/* usr/share/help/*  # slim\n"
                     "NoExtract = !usr/share/locale/en*\n"
                     "NoUpgrade = /etc/fstab\n"
                     "#NoExtract = usr/lib/*\n"
                     "[core]\n"
                     "NoExtract = usr/bin/*\n",
                     &rules);
    // Patterns on one line are split at spaces, later lines add to the same list, and "#" ends a
    // line. The commented-out rule and the one under [core] add nothing.
    EXPECT_EQ(rules.no_extract, (std::vector<std::string>{"usr/share/locale/*", "usr/share/help/*",
                                                          "!usr/share/locale/en*"}));
    // The leading slash is taken off, so patterns compare with paths written relative to the root,
    // as in the calls below.
    EXPECT_EQ(rules.no_upgrade, (std::vector<std::string>{"etc/fstab"}));
    EXPECT_TRUE(matches_file_patterns(rules.no_extract, "usr/share/locale/de/x.mo"));
    EXPECT_FALSE(matches_file_patterns(rules.no_extract, "usr/share/locale/en_GB/x.mo"));
    EXPECT_FALSE(matches_file_patterns(rules.no_extract, "usr/bin/ls"));
    EXPECT_TRUE(matches_file_patterns(rules.no_upgrade, "etc/fstab"));
}

// --- pacman.log ------------------------------------------------------------------

struct LogCase {
    const char *name;
    std::string log;
    bool interrupted;
    bool failed = false;
    // True when the command asks for an upgrade, even with no package finished yet, and also when
    // the log has an "upgraded" line without any command. A plain reinstall leaves it false.
    bool upgrade = false;
    // In the log's order. An upgraded package has its new version here, a removed one the version
    // it had.
    std::vector<std::string> packages = {}; // "name version"
    const char *command = "";
    // When left empty the text is not compared, but the number of posted lines still is.
    std::string line = ""; // what log_transaction posts, when it is checked
};

// googletest calls this to print a parameter; without it a failing case would show the raw bytes
// of the struct.
void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.name;
}

class PacmanLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(PacmanLog, FindsTheTransactionCutShort)
{
    const LogCase &c = GetParam();
    // One object for all cases, so each parse has to overwrite what an earlier case left: a stale
    // package, command or flag would fail the comparisons below.
    static LastTransaction tx;
    parse_last_transaction(c.log, &tx);
    EXPECT_EQ(tx.interrupted, c.interrupted);
    EXPECT_EQ(tx.failed, c.failed);
    EXPECT_EQ(tx.upgrade, c.upgrade);
    EXPECT_STREQ(tx.command, c.command);
    std::vector<std::string> got;
    for (int i = 0; i < tx.count; ++i)
        got.push_back(std::string(tx.packages[i].name) + " " + tx.packages[i].version);
    EXPECT_EQ(got, c.packages);
    test::PostCollector posts;
    log_transaction(tx);
    std::vector<std::string> lines = posts.log_lines();
    // An interrupted transaction posts exactly one line and any other log posts none. A
    // transaction that failed part way counts as interrupted here.
    EXPECT_EQ(lines.size(), c.interrupted ? 1u : 0u);
    if (!c.line.empty()) {
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
}

// The hook line after "transaction completed" must not open a new transaction. These stamps are
// older than those of SYU, yet in SYU + DONE this is the last transaction: the order in the file
// decides, not the time.
const std::string DONE = "[2024-05-01T10:00:00+0200] [PACMAN] Running 'pacman -S vim'\n"
                         "[2024-05-01T10:00:01+0200] [ALPM] transaction started\n"
                         "[2024-05-01T10:00:01+0200] [ALPM] installed vim (9.1-1)\n"
                         "[2024-05-01T10:00:01+0200] [ALPM] transaction completed\n"
                         "[2024-05-01T10:00:01+0200] [ALPM] running '30-systemd-update.hook'...\n";
// Started but never completed, with four packages finished. The warning line contains "installed"
// but names no package, so it must not be counted as a fifth.
const std::string SYU = "[2024-06-02T09:00:00+0200] [PACMAN] Running 'pacman -Syu'\n"
                        "[2024-06-02T09:00:00+0200] [PACMAN] synchronizing package lists\n"
                        "[2024-06-02T09:00:05+0200] [PACMAN] starting full system upgrade\n"
                        "[2024-06-02T09:00:30+0200] [ALPM] transaction started\n"
                        "[2024-06-02T09:00:31+0200] [ALPM] upgraded glibc (2.39-1 -> 2.40-1)\n"
                        "[2024-06-02T09:00:31+0200] [ALPM] installed libnew (1.0-1)\n"
                        "[2024-06-02T09:00:32+0200] [ALPM] removed oldlib (0.9-3)\n"
                        "[2024-06-02T09:00:32+0200] [ALPM] warning: /etc/x installed as "
                        "/etc/x.pacnew\n"
                        "[2024-06-02T09:00:33+0200] [ALPM] upgraded linux (6.9.1.arch1-1 -> "
                        "6.9.2.arch1-1)\n";

// The half line at the end of cut_line_and_zeros has no version, so "syst" is no finished package
// and the count stays at four. In the last case "../../etc" is dropped, as it is no package name
// and would lead elsewhere if used in a path, while "ok" on the next line is still read.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacmanLog,
    ::testing::Values(
        LogCase{.name = "empty", .log = "", .interrupted = false},
        LogCase{.name = "completed", .log = DONE, .interrupted = false},
        LogCase{.name = "upgrade_cut_short",
                .log = DONE + SYU,
                .interrupted = true,
                .upgrade = true,
                .packages = {"glibc 2.40-1", "libnew 1.0-1", "oldlib 0.9-3", "linux 6.9.2.arch1-1"},
                .command = "pacman -Syu",
                .line = "  pacman's last transaction was cut short (started "
                        "2024-06-02T09:00:30+0200 by 'pacman -Syu'): it had finished 4 "
                        "packages."},
        // What a crash leaves at the end: a half line, then zeros
        LogCase{.name = "cut_line_and_zeros",
                .log = SYU + "[2024-06-02T09:00:34+0200] [ALPM] upgraded syst" +
                       std::string(4096, '\0'),
                .interrupted = true,
                .upgrade = true,
                .packages = {"glibc 2.40-1", "libnew 1.0-1", "oldlib 0.9-3", "linux 6.9.2.arch1-1"},
                .command = "pacman -Syu"},
        LogCase{.name = "later_transaction_completed", .log = SYU + DONE, .interrupted = false},
        LogCase{.name = "failed_part_way",
                .log = "[2024-06-02 09:00] [PACMAN] Running 'pacman -S --noconfirm foo'\n"
                       "[2024-06-02 09:00] [ALPM] transaction started\n"
                       "[2024-06-02 09:00] [ALPM] reinstalled foo (1-1)\n"
                       "[2024-06-02 09:00] [ALPM] transaction failed\n",
                .interrupted = true,
                .failed = true,
                .packages = {"foo 1-1"},
                .command = "pacman -S --noconfirm foo",
                .line = "  pacman's last transaction failed part way (started 2024-06-02 "
                        "09:00 by 'pacman -S --noconfirm foo'): it had finished 1 package."},
        LogCase{.name = "helper_upgrade_with_nothing_finished",
                .log = "[2024-06-02T09:00:00+0200] [PACMAN] Running 'pacman -S -y -u --config "
                       "/etc/pacman.conf --'\n"
                       "[2024-06-02T09:00:30+0200] [ALPM] transaction started\n",
                .interrupted = true,
                .upgrade = true,
                .command = "pacman -S -y -u --config /etc/pacman.conf --"},
        LogCase{.name = "names_that_are_no_package_names_are_dropped",
                .log = "[x] [ALPM] transaction started\n"
                       "[x] [ALPM] upgraded ../../etc (1 -> 2)\n"
                       "[x] [ALPM] upgraded ok (1-1 -> 2-1)\n",
                .interrupted = true,
                .upgrade = true,
                .packages = {"ok 2-1"}}),
    test::by_name);

} // namespace
