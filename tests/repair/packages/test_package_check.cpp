// The integrity check on small targets whose database entries are written
// as pacman writes them, with mtrees made by the real bsdtar as makepkg
// makes them: each kind of damage, what never counts, links that would
// lead the check outside the target, and damaged entries.
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "repair/packages/integrity.h"
#include "repair/packages/reinstall.h"
#include "tests/support/support.h"

namespace {

using Files = std::map<std::string, std::string>; // path below the root, content

// A target root in a temporary directory. install() writes packages into it, a test then damages
// files or entries by hand, check() fills the report member, and lines() turns that report into
// text, so lines() needs a check() before it.
class Target {
  public:
    Target() { test::mkdirs(root + LOCAL_DB_DIR); }

    // Installs the files and writes the package's entry as pacman does.
    void install(const std::string &name, const std::string &version, const Files &files,
                 const std::vector<std::string> &backup = {})
    {
        // The stage holds a second copy of this package's files alone. bsdtar lists from there, so
        // the mtree leaves out what other packages put below the root.
        std::string stage = dir / ("stage-" + name);
        std::string list;
        for (const auto &[path, content] : files) {
            test::write_file(root + "/" + path, content);
            test::write_file(stage + "/" + path, content);
            // Single quotes carry spaces and even a newline through the shell; a path with a
            // single quote in it would end the quoting early.
            list += " '" + path + "'";
        }
        test::write_file(stage + "/.PKGINFO", "pkgname = " + name + "\n");
        std::string entry = db(name + "-" + version);
        std::string desc = "%NAME%\n" + name + "\n\n%VERSION%\n" + version + "\n\n";
        if (!backup.empty()) {
            desc += "%BACKUP%\n";
            for (const std::string &b : backup)
                desc += b + "\t00000000000000000000000000000000\n";
        }
        test::write_file(entry + "/desc", desc);
        int status = -1;
        // The command runs inside the stage so that the listed paths are relative to the package's
        // root. "!all" drops bsdtar's default keywords before the wanted ones are switched on, and
        // 2>&1 puts bsdtar's errors into the message of the EXPECT below.
        std::string out = test::sh_output(
            "cd '" + stage + "' && bsdtar -czf '" + entry +
                "/mtree' --format=mtree --options "
                "'!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link' .PKGINFO" +
                list + " 2>&1",
            &status);
        EXPECT_EQ(status, 0) << out;
    }

    std::string db(const std::string &entry) const { return root + LOCAL_DB_DIR + "/" + entry; }

    // By default sizes and presence are compared but no bytes. The returned pointer is to the
    // report member, which the next check() fills again, so a test reads its results before
    // checking once more.
    DamageReport *check(const LastTransaction *tx = nullptr, bool hash_all = false,
                        std::vector<const char *> only = {})
    {
        // An empty list becomes a null pointer, which checks every package instead of none. The
        // scope points into the vector only, which lives until this function returns.
        CheckScope scope{tx, only.empty() ? nullptr : only.data(), static_cast<int>(only.size()),
                         hash_all};
        check_packages(root.c_str(), scope, &report);
        return &report;
    }

    // One line for each damaged package in the report's order, then the summary line, which is
    // there even when nothing is damaged.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        char line[1024];
        for (int i = 0; i < report.count; ++i) {
            format_damage_line(report.damaged[i], line, sizeof line);
            out.push_back(line);
        }
        format_damage_count(report, line, sizeof line);
        out.push_back(line);
        return out;
    }

    // root is initialised from dir, so dir must stay declared before it.
    test::TempDir dir;
    std::string root = dir / "root";
    DamageReport report;
};

// A transaction cut short that upgraded names, started at stamp
LastTransaction *transaction_of(const std::string &names,
                                const std::string &stamp = "2099-06-02T09:00:30+0200")
{
    // Static, so that the returned pointer outlives the call. A second call overwrites the same
    // object, so just one transaction is usable at a time.
    static LastTransaction tx;
    // The log gets a start and no "transaction completed", which is what makes it count as cut
    // short. The default stamp lies in the future, so files the test writes are older than the
    // transaction.
    std::string log = "[" + stamp + "] [ALPM] transaction started\n";
    std::size_t at = 0;
    // Splits at single spaces. For "bash" no space is found, cut becomes 4 and at becomes 5, past
    // the end, so the loop stops after one name.
    while (at < names.size()) {
        std::size_t cut = names.find(' ', at);
        if (cut == std::string::npos)
            cut = names.size();
        log += "[2024-06-02T09:00:31+0200] [ALPM] upgraded " + names.substr(at, cut - at) +
               " (1-1 -> 2-1)\n";
        at = cut + 1;
    }
    parse_last_transaction(log, &tx);
    return &tx;
}

// The larger sizes leave room to cut a file short or lengthen it by one byte. The locale file
// serves the NoExtract test, and etc/gai.conf is a backup file only where a test passes it as one.
const Files GLIBC = {{"usr/lib/libc.so.6", std::string(3000, 'c')},
                     {"usr/lib/libm.so.6", std::string(2000, 'm')},
                     {"usr/lib/ld-linux.so.2", std::string(1000, 'l')},
                     {"usr/lib/libpthread.so.0", "p"},
                     {"usr/share/locale/de/libc.mo", "de"},
                     {"etc/gai.conf", "# gai\n"}};

TEST(PackageCheck, EachKindOfDamage)
{
    Target t;
    t.install("glibc", "2.40-1", GLIBC, {"etc/gai.conf"});
    t.install("bash", "5.2-1", {{"usr/bin/bash", std::string(4000, 'b')}});
    t.install("tzdata", "2024a-1", {{"usr/share/zoneinfo/UTC", "TZif"}});
    t.check();
    // Eight files were installed, 6 + 1 + 1, but seven count: etc/gai.conf is a backup file, which
    // the user may edit. The .PKGINFO in each mtree is not counted either.
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"Checked 3 packages (7 files): none damaged."}));

    // What an update cut short leaves, and what the user may change
    test::write_file(t.root + "/usr/lib/libc.so.6", "");
    test::write_file(t.root + "/usr/lib/libm.so.6", std::string(1000, 'm'));
    // One byte longer than the 1000 recorded: this is "changed", while the 0 of 3000 and 1000 of
    // 2000 bytes above are "empty or cut short".
    test::write_file(t.root + "/usr/lib/ld-linux.so.2", std::string(1001, 'l'));
    unlink((t.root + "/usr/lib/libpthread.so.0").c_str());
    test::write_file(t.root + "/etc/gai.conf", "# the user's own, longer than before\n");
    // Same size, other bytes. Only a hash can tell, so the next check, which hashes nothing, still
    // finds bash undamaged.
    test::write_file(t.root + "/usr/bin/bash", std::string(4000, 'B'));
    unlink((t.root + "/usr/share/zoneinfo/UTC").c_str());
    // A directory in the place of a regular file is reported as a missing file.
    test::mkdirs(t.root + "/usr/share/zoneinfo/UTC");

    t.check();
    // glibc has four damaged files but the line names three; the "…" takes the place of
    // libpthread.so.0. The edited gai.conf appears nowhere.
    EXPECT_EQ(t.lines(),
              (std::vector<std::string>{
                  "[DAMAGED] glibc 2.40-1: 2 files empty or cut short, 1 file missing, 1 file "
                  "changed (/usr/lib/ld-linux.so.2, /usr/lib/libc.so.6, /usr/lib/libm.so.6, …)",
                  "[DAMAGED] tzdata 2024a-1: 1 file missing (/usr/share/zoneinfo/UTC)",
                  "Checked 3 packages (7 files): 2 damaged."}));
    EXPECT_EQ(t.report.hashed_bytes, 0);

    // Only the interrupted transaction's packages have their bytes compared
    // (the files here are older than it)...
    t.check(transaction_of("bash"));
    ASSERT_EQ(t.report.count, 3);
    EXPECT_STREQ(t.report.damaged[0].name, "bash");
    EXPECT_EQ(t.report.damaged[0].changed, 1);
    EXPECT_TRUE(t.report.damaged[0].hashed);
    // Exactly the size of usr/bin/bash: no file of glibc or tzdata was read, since they are
    // neither in the transaction nor written after its start.
    EXPECT_EQ(t.report.hashed_bytes, 4000);
    // ...and any file written since it started, whatever its package
    rmdir((t.root + "/usr/share/zoneinfo/UTC").c_str());
    // Four bytes like the original "TZif", so size alone would pass it. The directory had to go
    // first, or the file could not be written.
    test::write_file(t.root + "/usr/share/zoneinfo/UTC", "TZjf");
    test::write_file(t.root + "/usr/lib/libpthread.so.0", "p");
    // This start lies before the files were written, so the right-sized ones are hashed in every
    // package. With libpthread.so.0 restored, glibc is down to three damaged files and its line
    // has no "…".
    t.check(transaction_of("bash", "2024-06-02T09:00:30+0200"));
    EXPECT_EQ(t.lines(), (std::vector<std::string>{
                             "[DAMAGED] bash 5.2-1: 1 file changed (/usr/bin/bash)",
                             "[DAMAGED] glibc 2.40-1: 2 files empty or cut short, 1 file changed "
                             "(/usr/lib/ld-linux.so.2, /usr/lib/libc.so.6, /usr/lib/libm.so.6)",
                             "[DAMAGED] tzdata 2024a-1: 1 file changed (/usr/share/zoneinfo/UTC)",
                             "Checked 3 packages (7 files): 3 damaged."}));
    char verdict[160];
    format_damage_verdict(t.report, verdict, sizeof verdict);
    // Three packages are damaged: the first is named and the other 3 - 1 = 2 are counted.
    EXPECT_STREQ(verdict, "bash and 2 more packages are still damaged");

    // After a reinstall: only the named packages, every one hashed
    t.check(nullptr, true, {"bash"});
    // glibc and tzdata are still damaged, but the name list keeps them out of both the lines and
    // the totals.
    EXPECT_EQ(t.lines(),
              (std::vector<std::string>{"[DAMAGED] bash 5.2-1: 1 file changed (/usr/bin/bash)",
                                        "Checked 1 package (1 file): 1 damaged."}));
    format_damage_verdict(t.report, verdict, sizeof verdict);
    // With a single damaged package the verdict gives its number of files instead of the number of
    // other packages.
    EXPECT_STREQ(verdict, "bash is still damaged (1 file)");
}

TEST(PackageCheck, NoExtractAndNoUpgradeNeverCount)
{
    Target t;
    t.install("glibc", "2.40-1", GLIBC);
    test::write_file(t.root + "/etc/pacman.conf",
                     "[options]\nNoExtract = usr/share/locale/* !usr/share/locale/en*\n"
                     "NoUpgrade = usr/lib/libm.so.6\n");
    unlink((t.root + "/usr/share/locale/de/libc.mo").c_str());
    test::write_file(t.root + "/usr/lib/libm.so.6", "");
    // With everything hashed, a file the rules exclude would show up if it were merely spared the
    // size check.
    t.check(nullptr, true);
    // No backup list was passed here, so gai.conf counts: six files less the one under NoExtract
    // and the one under NoUpgrade leaves four.
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"Checked 1 package (4 files): none damaged."}));
}

// Links on the target lead where they lead inside it, never to the live
// system's files, which here hold good copies.
TEST(PackageCheck, LinksLeadOnlyInsideTheTarget)
{
    Target t;
    t.install("glibc", "2.40-1", GLIBC);
    test::TempDir live;
    test::write_file(live / "usr/lib/libc.so.6", std::string(3000, 'c'));
    test::write_file(live / "libm.so.6", std::string(2000, 'm'));
    test::write_file(t.root + "/opt/libpthread.so.0", "p");
    test::sh_output("rm -rf '" + t.root + "/usr/lib'");
    test::mkdirs(t.root + "/usr/lib");
    // An absolute link names the target's own path, a relative one stays below its root
    symlink((live / "libm.so.6").c_str(), (t.root + "/usr/lib/libm.so.6").c_str());
    // The link climbs far more levels than usr/lib has. Surplus ".." steps stop at the target's
    // root, so it reaches the target's own /opt/libpthread.so.0 written above, and the file
    // passes.
    symlink("../../../../../../../../opt/libpthread.so.0",
            (t.root + "/usr/lib/libpthread.so.0").c_str());
    test::write_file(t.root + "/usr/lib/ld-linux.so.2", std::string(1000, 'l'));
    test::write_file(t.root + "/usr/lib/libc.so.6", std::string(3000, 'c'));
    // The whole directory through a link out
    test::sh_output("rm -rf '" + t.root + "/usr/share/locale'");
    test::write_file(live / "locale/de/libc.mo", "de");
    // Here a parent directory is the link, not the file itself, so each component of a path has to
    // be resolved inside the target.
    symlink((live / "locale").c_str(), (t.root + "/usr/share/locale").c_str());

    t.check(nullptr, true);
    // Both missing files lie behind absolute links: below the target's root those paths do not
    // exist. Had the links been followed outside, the good copies would have matched in size and
    // hash.
    EXPECT_EQ(t.lines(),
              (std::vector<std::string>{"[DAMAGED] glibc 2.40-1: 2 files missing "
                                        "(/usr/lib/libm.so.6, /usr/share/locale/de/libc.mo)",
                                        "Checked 1 package (6 files): 1 damaged."}));
}

TEST(PackageCheck, DamagedEntriesAreReportedNotBelieved)
{
    Target t;
    t.install("glibc", "2.40-1", GLIBC);
    t.install("bash", "5.2-1", {{"usr/bin/bash", "b"}});
    t.install("zsh", "5.9-1", {{"usr/bin/zsh", "z"}});
    t.install("old", "1.0-1", {{"usr/bin/old", "o"}});
    // The newline in the name would split a report line in two; the expected output shows it as
    // "?".
    t.install("evil", "1-1", {{"usr/bin/evil\nline", "e"}});
    std::string mtree = test::read_file(t.db("glibc-2.40-1") + "/mtree");
    // Half a gzip stream: the whole list is refused, so glibc adds no files to the total, not even
    // those the first half names.
    test::write_file(t.db("glibc-2.40-1") + "/mtree", mtree.substr(0, mtree.size() / 2));
    test::write_file(t.db("bash-5.2-1") + "/desc", "");
    // A desc that names another package. The report goes by the directory's name, zsh 5.9-1, and
    // still checks the files of its mtree.
    test::write_file(t.db("zsh-5.9-1") + "/desc", "%NAME%\nbash\n\n%VERSION%\n5.2-1\n");
    unlink((t.root + "/usr/bin/zsh").c_str());
    // An entry without an mtree is not damage: it is counted apart, as "without a file list, not
    // checked".
    unlink((t.db("old-1.0-1") + "/mtree").c_str());
    unlink((t.root + "/usr/bin/evil\nline").c_str());
    // This name does not split into name, version and release, so it is passed over and the total
    // stays at five packages.
    test::mkdirs(t.db("not a package"));

    t.check();
    EXPECT_EQ(t.lines(),
              (std::vector<std::string>{
                  "[DAMAGED] bash 5.2-1: its entry in the package database is damaged",
                  "[DAMAGED] evil 1-1: 1 file missing (/usr/bin/evil?line)",
                  "[DAMAGED] glibc 2.40-1: its file list in the package database is damaged",
                  "[DAMAGED] zsh 5.9-1: 1 file missing (/usr/bin/zsh); its entry in the package "
                  "database is damaged",
                  "Checked 5 packages (3 files): 4 damaged; 1 without a file list, not checked."}));

    test::sh_output("rm -rf '" + t.root + "/var'");
    t.check();
    // An unreadable database must be told apart from a check that found nothing wrong, so the
    // summary says that no package was checked.
    EXPECT_FALSE(t.report.database_read);
    EXPECT_EQ(t.lines(), (std::vector<std::string>{"No package was checked: the package "
                                                   "database /var/lib/pacman/local could not be "
                                                   "read."}));
}

// --- what the reinstall reads of pacman and hands to it --------------------------

TEST(PacmanOutputScan, ConflictsAndSignatures)
{
    PacmanOutput out;
    for (const char *line :
         {"error: failed to commit transaction (conflicting files)",
          "libdemo: /usr/share/doc/libdemo/NEWS exists in filesystem",
          "libdemo: /usr/share/doc/a b exists in filesystem exists in filesystem",
          "glibc: /tmp/target/usr/lib/x exists in filesystem (owned by other)",
          "../x: /etc/passwd exists in filesystem", "bad: relative exists in filesystem",
          "Errors occurred, no packages were upgraded."})
        scan_pacman_line(line, "/tmp/target", &out);
    // Three of the seven lines count. "../x" is no package name, "relative" is no absolute path,
    // and the first and last lines report no single file.
    ASSERT_EQ(out.conflicts.size(), 3u);
    EXPECT_EQ(out.conflicts[0].package, "libdemo");
    EXPECT_EQ(out.conflicts[0].path, "/usr/share/doc/libdemo/NEWS");
    // The path ends at the last " exists in filesystem", so a file whose own name holds those
    // words keeps them.
    EXPECT_EQ(out.conflicts[1].path, "/usr/share/doc/a b exists in filesystem");
    // pacman printed the path with the target's root in front; the scan takes the root off,
    // leaving the path as seen inside the target.
    EXPECT_EQ(out.conflicts[2].path, "/usr/lib/x");
    EXPECT_TRUE(out.conflicts[2].owned);
    EXPECT_FALSE(out.signature_trouble);
    EXPECT_FALSE(out.unreachable);

    for (const char *line :
         {"error: '/var/cache/pacman/pkg/a.pkg.tar.zst': invalid or corrupted package (PGP "
          "signature)",
          "warning: Public keyring not found; have you run 'pacman-key --init'?",
          "error: key \"C3BA68AB519B7794\" could not be looked up remotely",
          "error: glibc: signature from \"Someone\" is unknown trust"}) {
        // A fresh result for each line, so that every message has to raise the flag by itself.
        PacmanOutput one;
        scan_pacman_line(line, "/", &one);
        EXPECT_TRUE(one.signature_trouble) << line;
    }
    PacmanOutput fine;
    // An ordinary progress message: the word "keyring" alone must not raise the flag.
    scan_pacman_line("checking keyring...", "/", &fine);
    EXPECT_FALSE(fine.signature_trouble);
    scan_pacman_line("error: failed retrieving file 'core.db' from mirror : Could not resolve host",
                     "/", &fine);
    EXPECT_TRUE(fine.unreachable);
}

TEST(OverwritePattern, MatchesThatFileAlone)
{
    std::string p;
    ASSERT_TRUE(exact_overwrite_pattern("/usr/lib/a*b?[c]\\d", &p));
    // Each wildcard character, the brackets and the backslash itself get a backslash in front, so
    // fnmatch takes them literally.
    EXPECT_EQ(p, "/usr/lib/a\\*b\\?\\[c\\]\\\\d");
    EXPECT_EQ(fnmatch(p.c_str(), "/usr/lib/a*b?[c]\\d", 0), 0);
    EXPECT_NE(fnmatch(p.c_str(), "/usr/lib/aXbY[c]\\d", 0), 0);
    EXPECT_FALSE(exact_overwrite_pattern("/usr/lib/a,b", &p)) << "pacman splits at commas";
    // A pattern is made for absolute paths only; a relative one is refused.
    EXPECT_FALSE(exact_overwrite_pattern("usr/lib/a", &p));
}

TEST(TemporaryConfig, TurnsOffLocalFileChecksOnly)
{
    // The new line goes right below [options], and the section's own LocalFileSigLevel lines go,
    // indented or without spaces around "=" alike. SigLevel, the commented line and the same key
    // under [core] stay, and the last line still has no newline.
    EXPECT_EQ(config_without_local_signatures("#\n[options]\nSigLevel = Required\n"
                                              "LocalFileSigLevel = Optional\n"
                                              "  LocalFileSigLevel=Required\n"
                                              "#LocalFileSigLevel = Never\n"
                                              "[core]\nSigLevel = Required\n"
                                              "LocalFileSigLevel = Required\n"
                                              "Include = /etc/pacman.d/mirrorlist"),
              "#\n[options]\nLocalFileSigLevel = Never\nSigLevel = Required\n"
              "#LocalFileSigLevel = Never\n"
              "[core]\nSigLevel = Required\nLocalFileSigLevel = Required\n"
              "Include = /etc/pacman.d/mirrorlist");
    // Without an [options] section one is put in front, with a blank line before the rest.
    EXPECT_EQ(config_without_local_signatures("[core]\nServer = file:///repo\n"),
              "[options]\nLocalFileSigLevel = Never\n\n[core]\nServer = file:///repo\n");
}

TEST(PackageCache, FindsTheDatabasesVersionOnly)
{
    test::TempDir dir;
    std::string cache = dir / ("root" + std::string(PACKAGE_CACHE_DIR));
    // Near misses around the wanted file: a signature, a partial download, another version, and a
    // package whose name merely starts with "glibc-".
    for (const char *f : {"glibc-2.40-1-x86_64.pkg.tar.zst.sig",
                          "glibc-2.40-1-x86_64.pkg.tar.zst.part", "glibc-2.41-1-x86_64.pkg.tar.zst",
                          "glibc-2.40-1-x86_64.pkg.tar.zst", "glibc-2.40-1-x86_64.pkg.tar.xz",
                          "glibc-debug-2.40-1-x86_64.pkg.tar.zst", "lib-2-1-any.pkg.tar"})
        test::write_file(cache + "/" + f, "x");
    symlink("glibc-2.40-1-x86_64.pkg.tar.zst", (cache + "/tzdata-1-1-any.pkg.tar.zst").c_str());
    std::string root = dir / "root", live, inside;
    ASSERT_TRUE(find_cached_package(root.c_str(), "glibc", "2.40-1", "x86_64", &live, &inside));
    // Both the .xz and the .zst fit the request; the result is the .xz, which sorts first.
    EXPECT_EQ(inside, std::string(PACKAGE_CACHE_DIR) + "/glibc-2.40-1-x86_64.pkg.tar.xz");
    // The same file twice: live has the root in front, for use from outside, and inside is the
    // path as seen within the target.
    EXPECT_EQ(live, root + inside);
    EXPECT_FALSE(find_cached_package(root.c_str(), "glibc", "2.40-1", "aarch64", &live, &inside));
    // An empty architecture accepts whatever the file name has, here "any". A plain .tar without
    // compression is found too.
    EXPECT_TRUE(find_cached_package(root.c_str(), "lib", "2-1", "", &live, &inside));
    EXPECT_FALSE(find_cached_package(root.c_str(), "tzdata", "1-1", "", &live, &inside))
        << "a link is no package file";
    EXPECT_FALSE(find_cached_package(root.c_str(), "glibc", "2.39-1", "", &live, &inside));
}

} // namespace
