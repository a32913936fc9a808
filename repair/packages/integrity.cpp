/*
 * Compares the files of a target's installed packages with the file lists in its package database,
 * and words the result for the log. check_packages walks the database entries, reads the list of
 * each wanted package and passes the files that are not exempt to Checker, which compares sizes
 * first and hashes only on request or when a file changed since an interrupted transaction began.
 * Findings gather in one DamageReport with a fixed number of places and a counter for the packages
 * beyond them. The formatting functions and find_damaged only read that report, so check_packages
 * has to fill it first.
 */
#include "repair/packages/integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "loadmend.h"
#include "repair/packages/sha256.h"
#include "repair/target/target_path.h"

namespace {

constexpr std::size_t HASH_BUFFER = 256u << 10;

// The directory of the last file, opened once for all its files: a
// package's files come directory by directory, and one path walk per
// directory instead of per file is most of the check's speed.
struct DirCache {
    std::string dir;
    int fd = -1;
    // Needed beside dir, because the root directory's path is the empty string and would match a
    // cache that was never filled.
    bool known = false;
    DirCache() = default;
    // A copy would close the same descriptor a second time.
    DirCache(const DirCache &) = delete;
    DirCache &operator=(const DirCache &) = delete;
    ~DirCache() { forget(); }
    void forget()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        known = false;
    }
    // The directory's descriptor, or -1 when it is not a directory inside
    // the target.
    int open_dir(const char *root, std::string_view path)
    {
        if (known && path == dir)
            return fd;
        forget();
        dir.assign(path);
        // Set before the lookup, so a failure is remembered too: the directory's other files get
        // -1 without another path walk.
        known = true;
        TargetPath tp;
        if (resolve_in_target(root, dir.empty() ? "/" : dir.c_str(), false, &tp) &&
            tp.kind == PathKind::directory)
            fd = open(tp.live, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return fd;
    }
};

enum class FileState { ok, missing, cut, changed };

// buf must not be empty, since a read of zero bytes returns 0 and would pass for the end of the
// file. A read error counts as no match. want is compared as text, so it has to use the letter
// case that sha256_hex writes.
bool hash_matches(int fd, const char *want, std::vector<unsigned char> *buf, long long *bytes)
{
    Sha256 h;
    sha256_start(&h);
    for (;;) {
        ssize_t n = read(fd, buf->data(), buf->size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sha256_add(&h, buf->data(), static_cast<std::size_t>(n));
        *bytes += n;
    }
    char hex[65];
    sha256_hex(&h, hex);
    return std::strcmp(hex, want) == 0;
}

struct Checker {
    const char *root;
    long long since; // files changed since then are hashed too; 0: none
    DirCache dirs;
    std::vector<unsigned char> buf;
    long long hashed_bytes = 0;

    FileState check(const MtreeFile &f, bool hash)
    {
        // The path must contain a slash. /etc/fstab splits into /etc and fstab; for a file
        // directly under the root the first part is empty, which open_dir takes as /.
        std::size_t slash = f.path.rfind('/');
        int dfd = dirs.open_dir(root, std::string_view(f.path).substr(0, slash));
        if (dfd < 0)
            return FileState::missing;
        const char *base = f.path.c_str() + slash + 1;
        struct stat st;
        if (fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return FileState::missing;
        TargetPath tp;
        // For a link, the stat below replaces the link's own data in st, so the type, size and
        // time tests apply to the file it leads to.
        bool linked = S_ISLNK(st.st_mode);
        if (linked) {
            // Where the package had a file there is a link: it counts as the
            // file only where it leads inside the target.
            if (!resolve_in_target(root, f.path.c_str(), false, &tp) ||
                tp.kind != PathKind::regular || stat(tp.live, &st) != 0)
                return FileState::missing;
        }
        if (!S_ISREG(st.st_mode))
            return FileState::missing;
        // A negative listed size skips both size tests. With 4096 listed, a file of 0 or 4095
        // bytes is cut and one of 5000 is changed; neither needs a hash.
        if (f.size >= 0 && st.st_size < f.size)
            return FileState::cut;
        if (f.size >= 0 && st.st_size > f.size)
            return FileState::changed;
        // A file written while the update ran may hold anything: the package
        // being unpacked when it stopped is in no line of the log yet.
        hash = hash || (since > 0 && static_cast<long long>(st.st_ctime) >= since);
        if (!hash || f.sha256[0] == '\0')
            return FileState::ok;
        // The name may have changed hands since it was examined: O_NOFOLLOW refuses a link in its
        // place, and O_NONBLOCK keeps open from waiting on a FIFO.
        int fd = linked ? open(tp.live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                        : openat(dfd, base, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // Allocated with the first file hashed, so a run that compares only sizes does without it.
        if (buf.empty())
            buf.resize(HASH_BUFFER);
        bool same = fd >= 0 && hash_matches(fd, f.sha256, &buf, &hashed_bytes);
        if (fd >= 0)
            close(fd);
        return same ? FileState::ok : FileState::changed;
    }
};

bool copy_shown(char *dest, std::size_t size, const std::string &path)
{
    // A name from the target must not break the log into lines of its own.
    std::size_t n = path.size() < size - 1 ? path.size() : size - 1;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
        // control characters.
        auto c = static_cast<unsigned char>(path[i]);
        dest[i] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
    }
    dest[n] = '\0';
    return n == path.size();
}

bool is_listed(const std::vector<std::string> &list, const char *path)
{
    for (const std::string &p : list)
        if (p == path)
            return true;
    return false;
}

// A null list selects every package, while a list with a count of 0 selects none.
bool wanted(const CheckScope &scope, const char *name)
{
    if (!scope.only)
        return true;
    for (int i = 0; i < scope.only_count; ++i)
        if (std::strcmp(scope.only[i], name) == 0)
            return true;
    return false;
}

// Returns null once the report is full and counts the package in more instead, so callers must
// test the result and call this once per package. The copies take the size of the report's fields,
// so those in PackageEntry must be at least as large.
DamagedPackage *add_damaged(DamageReport *out, const PackageEntry &entry)
{
    if (out->count >= MAX_DAMAGED) {
        ++out->more;
        return nullptr;
    }
    DamagedPackage *p = &out->damaged[out->count++];
    std::memset(p, 0, sizeof *p);
    std::memcpy(p->name, entry.name, sizeof p->name);
    std::memcpy(p->version, entry.version, sizeof p->version);
    std::memcpy(p->arch, entry.arch, sizeof p->arch);
    return p;
}

// Appends to out at *n, cut to fit.
__attribute__((format(printf, 4, 5))) void append(char *out, std::size_t size, std::size_t *n,
                                                  const char *format, ...)
{
    // size must not be 0, or size - 1 would wrap. Once the text is full, further calls add
    // nothing, so callers can append without checking.
    if (*n >= size - 1)
        return;
    va_list args;
    va_start(args, format);
    *n += vformat_text(out + *n, size - *n, format, args);
    va_end(args);
}

const char *plural(int n)
{
    return n == 1 ? "" : "s";
}

} // namespace

void check_packages(const char *root, const CheckScope &scope, DamageReport *out)
{
    // Clearing comes first, so that a database that cannot be listed leaves database_read false,
    // which format_damage_count reports as its own case.
    std::memset(out, 0, sizeof *out);
    std::vector<std::string> entries;
    if (!list_local_entries(root, &entries))
        return;
    out->database_read = true;
    FileRules rules;
    read_file_rules(root, &rules);

    const LastTransaction *tx = scope.transaction;
    Checker checker{root, tx && tx->interrupted ? tx->started_at : 0, {}, {}, 0};
    PackageEntry entry;
    std::vector<std::string> backup;
    std::string mtree;
    MtreeFile file;
    for (const std::string &name : entries) {
        if (!read_package_entry(root, name.c_str(), &entry, &backup))
            continue; // not a package's directory at all
        if (!wanted(scope, entry.name))
            continue;
        ++out->packages;
        MtreeRead mr = read_package_mtree(root, name.c_str(), &mtree);
        if (mr == MtreeRead::missing) {
            // Without a file list nothing can be compared, so the package counts as unchecked; it
            // is listed as damaged as well if its desc is bad.
            ++out->unchecked;
            if (!entry.desc_ok) {
                if (DamagedPackage *p = add_damaged(out, entry))
                    p->state = EntryState::desc_damaged;
            }
            continue;
        }
        if (mr == MtreeRead::damaged) {
            if (DamagedPackage *p = add_damaged(out, entry))
                p->state = EntryState::mtree_damaged;
            continue;
        }
        bool hash = scope.hash_all || (scope.transaction &&
                                       in_interrupted_transaction(*scope.transaction, entry.name));
        DamagedPackage *damaged = nullptr;
        // Kept apart from damaged, which stays null when the report is full. Without it, a package
        // with 40 bad files would then add 40 to more instead of 1.
        bool counted = false;
        if (!entry.desc_ok) {
            damaged = add_damaged(out, entry);
            counted = true;
            if (damaged)
                damaged->state = EntryState::desc_damaged;
        }
        MtreeCursor cursor;
        mtree_start(&cursor, mtree);
        while (mtree_next_file(&cursor, &file)) {
            // Backup entries and both pattern sets are matched without the leading slash. Files
            // exempted here are not counted in files either.
            const char *rel = file.path.c_str() + 1;
            if (is_listed(backup, rel) || matches_file_patterns(rules.no_upgrade, rel) ||
                matches_file_patterns(rules.no_extract, rel))
                continue;
            ++out->files;
            FileState state = checker.check(file, hash);
            if (state == FileState::ok)
                continue;
            if (!counted) {
                damaged = add_damaged(out, entry);
                counted = true;
            }
            if (!damaged)
                continue;
            // This is the choice made for the whole package; a file that Checker hashed only for
            // its change time does not show in it.
            damaged->hashed = hash;
            ++damaged->files;
            if (state == FileState::missing)
                ++damaged->missing;
            else if (state == FileState::cut)
                ++damaged->cut;
            else
                ++damaged->changed;
            if (damaged->shown < SHOWN_PATHS)
                copy_shown(damaged->paths[damaged->shown++], SHOWN_PATH_SIZE, file.path);
        }
        // Reached also by a package listed for its desc alone, for which the loop set nothing.
        if (damaged)
            damaged->hashed = hash;
    }
    out->hashed_bytes = checker.hashed_bytes;
}

void format_damage_line(const DamagedPackage &p, char *out, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t n = 0;
    out[0] = '\0';
    append(out, size, &n, "[DAMAGED] %s %s: ", p.name, p.version);
    if (p.state == EntryState::mtree_damaged) {
        append(out, size, &n, "its file list in the package database is damaged");
        return;
    }
    // sep stays empty until a part has been written, so whichever part comes first has no comma:
    // cut = 2 and missing = 1 give "2 files empty or cut short, 1 file missing".
    const char *sep = "";
    if (p.cut > 0) {
        append(out, size, &n, "%d file%s empty or cut short", p.cut, plural(p.cut));
        sep = ", ";
    }
    if (p.missing > 0) {
        append(out, size, &n, "%s%d file%s missing", sep, p.missing, plural(p.missing));
        sep = ", ";
    }
    if (p.changed > 0) {
        append(out, size, &n, "%s%d file%s changed", sep, p.changed, plural(p.changed));
        sep = ", ";
    }
    if (p.shown > 0) {
        append(out, size, &n, " (");
        for (int i = 0; i < p.shown; ++i)
            append(out, size, &n, "%s%s", i ? ", " : "", p.paths[i]);
        append(out, size, &n, "%s)", p.files > p.shown ? ", …" : "");
    }
    if (p.state == EntryState::desc_damaged)
        append(out, size, &n, "%sits entry in the package database is damaged",
               p.files > 0 ? "; " : "");
}

void format_damage_count(const DamageReport &r, char *out, std::size_t size)
{
    if (!r.database_read) {
        format_text(out, size, "No package was checked: the package database %s could not be read.",
                    LOCAL_DB_DIR);
        return;
    }
    std::size_t n = 0;
    out[0] = '\0';
    // files is a long long, so its ending is chosen here and not by plural, which takes an int.
    append(out, size, &n, "Checked %d package%s (%lld file%s): ", r.packages, plural(r.packages),
           r.files, r.files == 1 ? "" : "s");
    // count holds the listed packages and more the rest: 20 and 3 give "23 damaged, the first 20
    // listed".
    int damaged = r.count + r.more;
    if (damaged == 0)
        append(out, size, &n, "none damaged");
    else if (r.more > 0)
        append(out, size, &n, "%d damaged, the first %d listed", damaged, r.count);
    else
        append(out, size, &n, "%d damaged", damaged);
    if (r.unchecked > 0)
        append(out, size, &n, "; %d without a file list, not checked", r.unchecked);
    append(out, size, &n, ".");
}

void format_damage_verdict(const DamageReport &r, char *out, std::size_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    int damaged = r.count + r.more;
    // The text stays empty when there is nothing to report, and damaged[0] is not read unless it
    // was filled.
    if (damaged == 0 || r.count == 0)
        return;
    const DamagedPackage &first = r.damaged[0];
    // With three damaged packages this names the first and says "2 more packages".
    if (damaged > 1)
        format_text(out, size, "%s and %d more package%s are still damaged", first.name,
                    damaged - 1, damaged == 2 ? "" : "s");
    else if (first.files > 0)
        format_text(out, size, "%s is still damaged (%d file%s)", first.name, first.files,
                    plural(first.files));
    else
        format_text(out, size, "%s is still damaged (its package database entry)", first.name);
}

void log_damage(const DamageReport &report)
{
    char line[LOG_LINE_SIZE];
    for (int i = 0; i < report.count; ++i) {
        format_damage_line(report.damaged[i], line, sizeof line);
        // The line goes through "%s" because it holds names from the target, where a percent sign
        // would otherwise be read as a format.
        post_log("%s", line);
    }
    format_damage_count(report, line, sizeof line);
    post_log("%s", line);
}

// Searches the listed packages only, so null can also mean a damaged package that was merely
// counted in more. The pointer leads into report and is valid no longer than it.
const DamagedPackage *find_damaged(const DamageReport &report, const char *name)
{
    for (int i = 0; i < report.count; ++i)
        if (std::strcmp(report.damaged[i].name, name) == 0)
            return &report.damaged[i];
    return nullptr;
}
