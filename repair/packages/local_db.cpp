/*
 * Reads the target's local package database and pacman.conf into plain structures for checking
 * installed files. Entry directories are listed, each name is split into package and version, its
 * desc is compared with that name, and its mtree is unpacked into one text. A cursor then walks
 * that text file by file, carrying the /set defaults from line to line. File contents come in
 * through read_target_file, which resolves the path inside the target and caps the size. The
 * parsers work on views into the text just read, so it has to outlive them.
 */
#include "repair/packages/local_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "loadmend.h"
#include "repair/packages/inflate.h"
#include "repair/target/target_path.h"

namespace {

using std::string_view;

// Far beyond what any package writes; a bigger file is not a database's.
constexpr std::size_t DESC_LIMIT = 4u << 20;
constexpr std::size_t MTREE_LIMIT = 64u << 20;
// Caps the unpacked text separately, since a small gzip file can inflate to many times its size;
// here 512 MiB is the end.
constexpr std::size_t MTREE_TEXT_LIMIT = 512u << 20;
constexpr std::size_t CONF_LIMIT = 1u << 20;

// Refuses text that does not fit instead of cutting it, as a shortened name could match another
// package. The closing NUL counts, so a 128-byte field takes at most 127 characters.
bool copy_to(char *dest, std::size_t size, string_view text)
{
    if (text.size() >= size)
        return false;
    if (!text.empty())
        std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
    return true;
}

// Cuts the first line off rest. Dropping the "\r" lets a blank line of a CRLF text come out empty,
// which desc_values needs to see where a section ends.
string_view next_line(string_view *rest)
{
    std::size_t cut = rest->find('\n');
    string_view line = rest->substr(0, cut);
    *rest = cut == string_view::npos ? string_view() : rest->substr(cut + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

string_view trim(string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether text could be a version as pacman writes one: printable, no
// blank, no "/", at least one "-" between pkgver and pkgrel.
bool is_version(string_view v)
{
    if (v.empty() || v.find('-') == string_view::npos || v.front() == '-' || v.back() == '-')
        return false;
    for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f || c == '/')
            return false;
    }
    return true;
}

// The values of each %KEY% section of a desc or files text.
void desc_values(string_view text, string_view key, std::vector<string_view> *values)
{
    string_view rest = text;
    while (!rest.empty()) {
        string_view line = next_line(&rest);
        if (line != key)
            continue;
        // A section runs to its first blank line, and a line in it is a value even when shaped
        // like a %KEY%. The outer loop then goes on, so a repeated key gives the values of both
        // sections.
        while (!rest.empty()) {
            string_view value = next_line(&rest);
            if (value.empty())
                break;
            values->push_back(value);
        }
    }
}

string_view first_value(string_view text, string_view key)
{
    std::vector<string_view> values;
    desc_values(text, key, &values);
    return values.empty() ? string_view() : values.front();
}

// The backup lines "path\tmd5" of a desc or files text, paths only.
void backup_paths(string_view text, std::vector<std::string> *backup)
{
    std::vector<string_view> values;
    desc_values(text, "%BACKUP%", &values);
    for (string_view v : values) {
        string_view path = v.substr(0, v.find('\t'));
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
        if (!path.empty())
            backup->emplace_back(path);
    }
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// At most 18 digits are taken: 999999999999999999 fits a long long, so the sum cannot overflow. On
// false out keeps its value, which leaves a size at its -1.
bool parse_size(string_view v, long long *out)
{
    if (v.empty() || v.size() > 18)
        return false;
    long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *out = n;
    return true;
}

bool is_sha256(string_view v)
{
    if (v.size() != 64)
        return false;
    for (char c : v)
        if (hex_value(c) < 0)
            return false;
    return true;
}

// The keywords of an mtree line after its first word.
struct Keywords {
    // The has_ flags tell a keyword that was given from one that was not, so a line's own type=dir
    // can override a /set type=file.
    bool has_type = false;
    bool is_file = false;
    bool has_size = false;
    long long size = -1;
    bool has_hash = false;
    string_view hash; // within the line
    bool bad = false;
};

// Collects the few keywords needed here and ignores the rest. names_only is for /unset, whose
// words carry no value: the has_ flags are set, but a missing value is not judged bad.
void read_keywords(string_view rest, Keywords *k, bool names_only)
{
    while (!rest.empty()) {
        std::size_t cut = rest.find_first_of(" \t");
        string_view word = rest.substr(0, cut);
        rest = cut == string_view::npos ? string_view() : rest.substr(cut + 1);
        if (word.empty())
            continue;
        std::size_t eq = word.find('=');
        string_view key = word.substr(0, eq);
        string_view value = eq == string_view::npos ? string_view() : word.substr(eq + 1);
        if (key == "type") {
            k->has_type = true;
            k->is_file = names_only || value == "file";
        } else if (key == "size") {
            k->has_size = true;
            if (!names_only && !parse_size(value, &k->size))
                k->bad = true;
        } else if (key == "sha256digest" || key == "sha256") {
            k->has_hash = true;
            if (!names_only) {
                if (is_sha256(value))
                    k->hash = value;
                else
                    k->bad = true;
            }
        }
    }
}

} // namespace

bool read_target_file(const char *root, const char *path, std::size_t limit, std::string *out)
{
    out->clear();
    TargetPath tp;
    if (!resolve_in_target(root, path, false, &tp) || tp.kind != PathKind::regular)
        return false;
    // The path was checked before this open and may have changed since: O_NOFOLLOW refuses a link
    // now at its end, and O_NONBLOCK keeps a FIFO from hanging the call before fstat turns it
    // away.
    int fd = open(tp.live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<unsigned long long>(st.st_size) <= limit;
    if (ok) {
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < out->size()) {
            ssize_t n = read(fd, out->data() + got, out->size() - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        out->resize(got); // a file that shrank meanwhile is read as it is now
    }
    close(fd);
    return ok;
}

bool is_package_name(string_view name)
{
    if (name.empty() || name.front() == '-' || name.front() == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '@' || c == '.' || c == '_' || c == '+' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool list_local_entries(const char *root, std::vector<std::string> *entries)
{
    entries->clear();
    TargetPath tp;
    if (!resolve_in_target(root, LOCAL_DB_DIR, false, &tp) || tp.kind != PathKind::directory)
        return false;
    DIR *dir = opendir(tp.live);
    if (!dir)
        return false;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::strcmp(e->d_name, "ALPM_DB_VERSION") == 0)
            continue;
        // Some file systems report no type, so unknown entries pass, as do links; a stray one is
        // sorted out when its name is split or its desc read.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
            continue;
        entries->emplace_back(e->d_name);
    }
    closedir(dir);
    std::sort(entries->begin(), entries->end());
    return true;
}

// Works from the right, because a package name may hold "-" itself. In "gcc-libs-14.1-2" the last
// dash is at 13 and the one before it at 8, which gives "gcc-libs" and "14.1-2".
bool split_entry_name(string_view entry, PackageEntry *out)
{
    std::size_t rel = entry.rfind('-');
    if (rel == string_view::npos || rel == 0)
        return false;
    std::size_t ver = entry.rfind('-', rel - 1);
    if (ver == string_view::npos || ver == 0)
        return false;
    string_view name = entry.substr(0, ver);
    string_view version = entry.substr(ver + 1);
    if (!is_package_name(name) || !is_version(version))
        return false;
    return copy_to(out->name, sizeof out->name, name) &&
           copy_to(out->version, sizeof out->version, version);
}

// The directory's name alone decides success. With a damaged desc the result is still true,
// desc_ok is false, and the files text is searched for backup lines all the same.
bool read_package_entry(const char *root, const char *entry, PackageEntry *out,
                        std::vector<std::string> *backup)
{
    std::memset(out, 0, sizeof *out);
    backup->clear();
    if (!copy_to(out->entry, sizeof out->entry, entry) || !split_entry_name(entry, out)) {
        return false;
    }
    char path[TARGET_PATH_SIZE];
    std::string desc;
    format_text(path, sizeof path, "%s/%s/desc", LOCAL_DB_DIR, entry);
    if (read_target_file(root, path, DESC_LIMIT, &desc)) {
        string_view name = first_value(desc, "%NAME%");
        string_view version = first_value(desc, "%VERSION%");
        // The directory is what pacman finds the package by: a desc naming
        // another package is not this entry's.
        out->desc_ok =
            name == out->name && version == out->version && desc.find('\0') == std::string::npos;
        // Backup lines count only once desc is known to be this entry's; another package's list
        // would exempt the wrong files.
        if (out->desc_ok) {
            string_view arch = first_value(desc, "%ARCH%");
            copy_to(out->arch, sizeof out->arch, arch);
            backup_paths(desc, backup);
        }
    }
    std::string files;
    format_text(path, sizeof path, "%s/%s/files", LOCAL_DB_DIR, entry);
    if (read_target_file(root, path, DESC_LIMIT, &files))
        backup_paths(files, backup);
    return true;
}

MtreeRead read_package_mtree(const char *root, const char *entry, std::string *text)
{
    text->clear();
    char path[TARGET_PATH_SIZE];
    format_text(path, sizeof path, "%s/%s/mtree", LOCAL_DB_DIR, entry);
    TargetPath tp;
    // Resolved here first, because read_target_file answers false for a missing file and an
    // unreadable one alike. A path that does not resolve counts as damaged, not missing.
    if (!resolve_in_target(root, path, false, &tp))
        return MtreeRead::damaged;
    if (tp.kind == PathKind::missing)
        return MtreeRead::missing;
    std::string raw;
    if (!read_target_file(root, path, MTREE_LIMIT, &raw))
        return MtreeRead::damaged;
    // The signature is checked too, since valid gzip may hold something else. Clearing the text
    // keeps partial output from being walked as a complete list.
    if (!gunzip(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), text,
                MTREE_TEXT_LIMIT) ||
        !text->starts_with("#mtree")) {
        text->clear();
        return MtreeRead::damaged;
    }
    return MtreeRead::ok;
}

// Escapes are decoded before the components are checked, so an escaped dot counts as a dot:
// "./usr/\056\056/etc" becomes "/usr/../etc" and is refused.
bool decode_mtree_path(string_view word, std::string *out)
{
    out->clear();
    if (word == ".")
        return false; // the root directory itself
    if (!word.starts_with("./"))
        return false;
    out->push_back('/');
    for (std::size_t i = 2; i < word.size(); ++i) {
        char c = word[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (++i >= word.size())
            return false;
        char e = word[i];
        // A first digit above 3 would not fit a byte. For "\040" v is 0 * 64 + 4 * 8 + 0 = 32, a
        // blank. NUL is refused below, as no file name can hold one.
        if (e >= '0' && e <= '3') {
            if (i + 2 >= word.size() || word[i + 1] < '0' || word[i + 1] > '7' ||
                word[i + 2] < '0' || word[i + 2] > '7')
                return false;
            int v = (e - '0') * 64 + (word[i + 1] - '0') * 8 + (word[i + 2] - '0');
            if (v == 0)
                return false;
            out->push_back(static_cast<char>(v));
            i += 2;
            continue;
        }
        static constexpr char FROM[] = "abfnrstv\\";
        static constexpr char TO[] = "\a\b\f\n\r \t\v\\";
        const char *at = std::strchr(FROM, e);
        if (!at || e == '\0')
            return false;
        out->push_back(TO[at - FROM]);
    }
    // No empty, "." or ".." component: the path stays where it says.
    string_view p = *out;
    // The "<=" allows one look past the last slash: for "/usr/" at reaches 5, the part is empty
    // and the path is refused, as is "/" alone.
    for (std::size_t at = 1; at <= p.size();) {
        std::size_t cut = p.find('/', at);
        if (cut == string_view::npos)
            cut = p.size();
        string_view part = p.substr(at, cut - at);
        if (part.empty() || part == "." || part == "..")
            return false;
        at = cut + 1;
    }
    return true;
}

// The cursor keeps a view, not a copy, so the text must stay unchanged until the walk ends. Each
// mtree needs its own start, or old /set defaults would carry over.
void mtree_start(MtreeCursor *cursor, string_view text)
{
    cursor->rest = text;
    cursor->set_file = false;
    cursor->set_size = -1;
    cursor->set_hash.clear();
    cursor->bad_lines = 0;
}

// Each line is consumed before it is judged, so a bad one cannot stall the walk. file is
// meaningful only after true, as a refused line may have overwritten its path; bad_lines is
// complete once false comes back.
bool mtree_next_file(MtreeCursor *c, MtreeFile *file)
{
    while (!c->rest.empty()) {
        string_view line = trim(next_line(&c->rest));
        if (line.empty() || line.front() == '#')
            continue;
        std::size_t cut = line.find_first_of(" \t");
        string_view first = line.substr(0, cut);
        string_view keywords = cut == string_view::npos ? string_view() : line.substr(cut + 1);
        if (first == "/set") {
            Keywords k;
            read_keywords(keywords, &k, false);
            if (k.has_type)
                c->set_file = k.is_file;
            if (k.has_size)
                c->set_size = k.size;
            if (k.has_hash)
                c->set_hash.assign(k.hash);
            continue;
        }
        if (first == "/unset") {
            Keywords k;
            read_keywords(keywords, &k, true);
            if (k.has_type || keywords == "all")
                c->set_file = false;
            if (k.has_size || keywords == "all")
                c->set_size = -1;
            if (k.has_hash || keywords == "all")
                c->set_hash.clear();
            continue;
        }
        // The package's own metadata sits at the top and is never installed.
        if (first.starts_with("./.") && first.find('/', 2) == string_view::npos)
            continue;
        Keywords k;
        read_keywords(keywords, &k, false);
        // The line's own type wins over the default. Entries that are not files are dropped before
        // the bad check, so a directory or link with an odd keyword does not raise bad_lines.
        bool is_file = k.has_type ? k.is_file : c->set_file;
        if (!is_file)
            continue;
        if (k.bad || !decode_mtree_path(first, &file->path)) {
            ++c->bad_lines;
            continue;
        }
        file->size = k.has_size ? k.size : c->set_size;
        string_view hash = k.has_hash ? k.hash : string_view(c->set_hash);
        if (!hash.empty())
            std::memcpy(file->sha256, hash.data(), hash.size());
        // hash is empty or 64 digits, so the NUL lands at 0 or 64 within the 65 bytes. Writing it
        // each time also wipes the previous file's digest.
        file->sha256[hash.size()] = '\0';
        return true;
    }
    return false;
}

// Both lists keep the order of the text, across repeated lines too, because matches_file_patterns
// lets the last match decide.
void parse_file_rules(string_view conf, FileRules *rules)
{
    rules->no_extract.clear();
    rules->no_upgrade.clear();
    bool options = false;
    string_view rest = conf;
    while (!rest.empty()) {
        string_view line = next_line(&rest);
        std::size_t hash = line.find('#');
        if (hash != string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            options = line == "[options]";
            continue;
        }
        std::size_t eq = line.find('=');
        if (!options || eq == string_view::npos)
            continue;
        string_view key = trim(line.substr(0, eq));
        std::vector<std::string> *list = key == "NoExtract"   ? &rules->no_extract
                                         : key == "NoUpgrade" ? &rules->no_upgrade
                                                              : nullptr;
        if (!list)
            continue;
        string_view values = line.substr(eq + 1);
        while (!values.empty()) {
            std::size_t cut = values.find_first_of(" \t");
            string_view word = values.substr(0, cut);
            values = cut == string_view::npos ? string_view() : values.substr(cut + 1);
            while (!word.empty() && word.front() == '/')
                word.remove_prefix(1);
            if (!word.empty())
                list->emplace_back(word);
        }
    }
}

void read_file_rules(const char *root, FileRules *rules)
{
    std::string conf;
    read_target_file(root, "/etc/pacman.conf", CONF_LIMIT, &conf);
    parse_file_rules(conf, rules);
}

bool matches_file_patterns(const std::vector<std::string> &patterns, const char *path)
{
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
        const char *pattern = it->c_str();
        bool inverted = pattern[0] == '!';
        if (inverted || pattern[0] == '\\')
            ++pattern;
        // Without flags "*" matches "/" as well, so one pattern can cover a whole tree.
        if (fnmatch(pattern, path, 0) == 0)
            return !inverted;
    }
    return false;
}
