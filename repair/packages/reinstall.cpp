/*
 * Runs the live pacman on the target through --sysroot and reads its output to decide what to try
 * next. reinstall_damaged takes the damaged packages through the target's cache, then its
 * repositories, then an upgrade cut short, and checks them again at the end. Both install paths
 * build an Op for run_op, which runs it through run_scanned; there scan_pacman_line turns the
 * output into a PacmanOutput. File conflicts in it can lead to a second run with exact overwrites,
 * and signature trouble over a cached file to one with the temporary config, which must be written
 * before that run and is removed after it.
 */
#include "repair/packages/reinstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exec/exec.h"
#include "exec/pipe.h"
#include "log/post.h"
#include "loadmend.h"
#include "repair/target/script_file.h"
#include "repair/target/backup.h"
#include "repair/target/target_path.h"

namespace {

using std::string_view;

constexpr char OVERWRITE_SCRIPT[] = "/tmp/lm_pacman_overwrite.sh";
constexpr char KEYRING_DIR[] = "/etc/pacman.d/gnupg";
constexpr std::size_t CONF_LIMIT = 1u << 20;
// pacman's lines are short; a longer one is logged and scanned in pieces
constexpr std::size_t LINE_LIMIT = 8192;

// Turns text into one word for the shell command line. The result is empty when shell_word reports
// failure, for instance when the word does not fit the buffer.
std::string word_of(string_view text)
{
    char word[4 * TARGET_PATH_SIZE + 3];
    std::string s(text);
    if (!shell_word(s.c_str(), word, sizeof word))
        return std::string();
    return word;
}

// Runs command as run_command does, reading what pacman says on the way.
int run_scanned(const char *root, const std::string &command, PacmanOutput *out)
{
    *out = PacmanOutput{};
    // A command of COMMAND_SIZE bytes or more is refused here without being run, which is why
    // run_op puts its list of overwrite patterns into a script instead.
    if (command.size() >= COMMAND_SIZE) {
        post_log("  [error] failed to run command");
        return -1;
    }
    post_log("$ %s", command.c_str());
    CommandPipe pipe(command.c_str());
    if (!pipe.fp) {
        post_log("  [error] failed to run command");
        return -1;
    }
    // fgets hands over at most 511 characters at a time, so pieces are joined until the newline;
    // otherwise a conflict message split between two pieces would not be recognised. A line of
    // 1200 characters arrives as 511, 511 and 178 plus the newline. Without a newline, the first
    // flush comes after 17 pieces, at 8687 characters, the first total to reach LINE_LIMIT.
    std::string line;
    char piece[512];
    auto flush = [&] {
        post_log("  %s", line.c_str());
        scan_pacman_line(line, root, out);
        line.clear();
    };
    while (std::fgets(piece, sizeof piece, pipe.fp)) {
        std::size_t n = std::strlen(piece);
        bool end = n > 0 && piece[n - 1] == '\n';
        line.append(piece, end ? n - 1 : n);
        if (end || line.size() >= LINE_LIMIT)
            flush();
    }
    // The output may end without a newline; what is left is still logged and scanned.
    if (!line.empty())
        flush();
    return pipe.close();
}

// Anything but a directory at that path counts as missing, and so does a path that cannot be
// resolved.
bool keyring_missing(const char *root)
{
    TargetPath tp;
    return !resolve_in_target(root, KEYRING_DIR, false, &tp) || tp.kind != PathKind::directory;
}

// Writes text to path as a new file (whatever was there removed first).
bool write_new_file(const char *path, const std::string &text, mode_t mode)
{
    int fd = create_fresh_file(path);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // write may take only part of the text, so it goes on from where the last call stopped. An
    // error or a zero return ends the loop with done short of the size, which makes ok false
    // below.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // fchmod sets the mode exactly, whatever mode the file was created with and whatever the
    // umask.
    bool ok = done == text.size() && fchmod(fd, mode) == 0;
    // close stands on the left so that it runs even when ok is already false; a failing close also
    // counts as a failed write.
    ok = close(fd) == 0 && ok;
    // A partly written script or config must not stay where pacman or the shell could pick it up.
    if (!ok)
        unlink(path);
    return ok;
}

// The target's /tmp as the live side reaches it, when it is the target's own.
bool target_tmp(const char *root, std::string *live)
{
    // What live receives is the path of the temporary config in that directory, not the directory
    // itself: the + 4 skips "/tmp" in TEMP_PACMAN_CONFIG, so a tp.live of "/mnt/tmp" gives
    // "/mnt/tmp/lm_pacman.conf".
    TargetPath tp;
    if (!resolve_in_target(root, "/tmp", false, &tp) || tp.kind != PathKind::directory ||
        live_directory_of(tp.inside) != nullptr)
        return false;
    *live = std::string(tp.live) + (TEMP_PACMAN_CONFIG + 4);
    return true;
}

// One pacman run without its overwrite patterns, so that run_op can build the same command twice,
// first without them and then with them.
struct Op {
    const char *action; // "-U", "-S" or "-Syu"
    std::string config; // for --config, or empty
    std::string target; // a file or a package name, or empty
};

// Builds the command without a redirection; run_op adds 2>&1 itself, because the scanner needs
// pacman's error output too.
std::string op_command(const char *root, const Op &op, const std::vector<std::string> &overwrite)
{
    std::string cmd = "pacman --sysroot " + word_of(root);
    if (!op.config.empty())
        cmd += " --config " + word_of(op.config);
    cmd += std::string(" ") + op.action + " --noconfirm";
    for (const std::string &pattern : overwrite)
        cmd += " --overwrite " + word_of(pattern);
    // The "--" ends the options, so a target that begins with a dash is still taken as a target.
    if (!op.target.empty())
        cmd += " -- " + word_of(op.target);
    return cmd;
}

// Whether the file at path was written since the transaction started: its
// change time, which nothing but the kernel sets. The package being
// unpacked when the update stopped is in no line of the log yet.
bool written_since(const char *root, const std::string &path, long long since)
{
    TargetPath tp;
    struct stat st;
    // A since of 0 means the log's stamp gave no usable time; without the first test every regular
    // file would then count as written since. Only regular files qualify, so a conflicting link or
    // directory is accepted solely through the log's package list.
    return since > 0 && resolve_in_target(root, path.c_str(), false, &tp) &&
           tp.kind == PathKind::regular && lstat(tp.live, &st) == 0 &&
           static_cast<long long>(st.st_ctime) >= since;
}

// Runs op; when pacman refuses it only for files that the interrupted
// transaction's own packages left in the way (a package it had finished,
// or files written since it started), runs it once more overwriting
// exactly those.
int run_op(const char *root, const Op &op, const LastTransaction &tx, PacmanOutput *out,
           ReinstallResult *result)
{
    int rc = run_scanned(root, op_command(root, op, {}) + " 2>&1", out);
    // Without a conflict in the output pacman failed for some other reason, which overwriting
    // would not cure.
    if (rc == 0 || out->conflicts.empty())
        return rc;
    std::vector<std::string> patterns;
    bool all = true;
    // Each conflict must pass three tests in turn: no other package owns the file, the interrupted
    // transaction accounts for it, and its path can be written as an exact pattern. Refusals are
    // logged for each file, so the loop goes on after the first one.
    for (const PacmanConflict &c : out->conflicts) {
        std::string pattern;
        if (c.owned) {
            post_log("  [WARNING] Not overwriting %s: it belongs to another package.",
                     c.path.c_str());
            all = false;
        } else if (!tx.interrupted || (!in_interrupted_transaction(tx, c.package.c_str()) &&
                                       !written_since(root, c.path, tx.started_at))) {
            post_log("  [WARNING] Not overwriting %s: the interrupted update did not leave it.",
                     c.path.c_str());
            all = false;
        } else if (!exact_overwrite_pattern(c.path, &pattern)) {
            post_log("  [WARNING] Not overwriting %s: pacman cannot be given its name alone.",
                     c.path.c_str());
            all = false;
        } else {
            patterns.push_back(pattern);
        }
    }
    // One refused file is enough to give up: pacman would stop on it again even with the other
    // files overwritten.
    if (!all || patterns.empty())
        return rc;
    for (const PacmanConflict &c : out->conflicts)
        post_log("  Overwriting %s of %s: the interrupted update left it there.", c.path.c_str(),
                 c.package.c_str());
    // The list may be longer than a command line: it goes into a script.
    std::string script = "#!/bin/sh\nexec " + op_command(root, op, patterns) + " 2>&1\n";
    if (!write_new_file(OVERWRITE_SCRIPT, script, 0755)) {
        post_log("  [WARNING] The script for pacman could not be written.");
        return rc;
    }
    // Running the script logs only the script's path, so the full pacman command is logged here.
    post_log("  Trying again, overwriting exactly %s: %s",
             patterns.size() == 1 ? "that file" : "those files",
             op_command(root, op, patterns).c_str());
    // run_scanned clears the output it is given. A separate one keeps the first run's conflicts
    // and lets the signature and network flags of both runs be combined below, where
    // install_cached and reinstall_damaged look for them.
    PacmanOutput again;
    rc = run_scanned(root, OVERWRITE_SCRIPT, &again);
    unlink(OVERWRITE_SCRIPT);
    // Counts the patterns handed to pacman, and only when the second run succeeded.
    if (rc == 0)
        result->overwritten += static_cast<int>(patterns.size());
    out->signature_trouble = out->signature_trouble || again.signature_trouble;
    out->unreachable = out->unreachable || again.unreachable;
    return rc;
}

// One package from its cached file; with signature checking off for that
// file alone when the target's keyring cannot check it.
bool install_cached(const char *root, int major, const char *name, const char *version,
                    const std::string &live, const std::string &inside, const LastTransaction &tx,
                    ReinstallResult *result)
{
    // Takes the part after the last slash: "/var/cache/pacman/pkg/a-1-1-any.pkg.tar.zst" becomes
    // "a-1-1-any.pkg.tar.zst".
    std::string base = inside.substr(inside.rfind('/') + 1);
    post_log("  %s %s: reinstalling from the target's cache (%s)", name, version, base.c_str());
    // pacman 6 chroots into the target and opens the file there; 7 and
    // later open it on the live side.
    Op op{"-U", "", major < 7 ? inside : live};
    PacmanOutput out;
    int rc = run_op(root, op, tx, &out, result);
    if (rc == 0)
        return true;
    // Only a signature problem justifies the second attempt. A missing keyring directory is enough
    // by itself, even when no line of the output was recognised as signature trouble.
    if (!out.signature_trouble && !keyring_missing(root))
        return false;
    post_log("  [WARNING] The target's keyring cannot check the signature of %s. It is the "
             "target's own cached package, checked when it was downloaded: installing this one "
             "file with signature checking off (a copy of pacman.conf with LocalFileSigLevel = "
             "Never). Repair the keyring afterwards: pacman-key --init, pacman-key --populate.",
             base.c_str());
    // Writing can fail after one of the two copies is in place, so the failure branch removes them
    // as well.
    if (!write_temporary_config(root)) {
        post_log("  [WARNING] The temporary pacman.conf could not be written.");
        remove_temporary_config(root);
        return false;
    }
    // The same path serves whether pacman opens it on the live side or inside the target, because
    // a copy was put in each place where the target has its own /tmp.
    op.config = TEMP_PACMAN_CONFIG;
    rc = run_op(root, op, tx, &out, result);
    // Removed before the result is examined, so that the lowered signature level does not outlast
    // this run, whether it succeeded or failed.
    remove_temporary_config(root);
    if (rc == 0)
        ++result->without_signature;
    return rc == 0;
}

// Only the name goes to pacman -S, so the version installed is the one the target's sync databases
// offer, which may differ from p.version in the log line. Signature trouble is only reported here;
// there is no second attempt with checking off as in install_cached.
bool install_from_repository(const char *root, const DamagedPackage &p, const LastTransaction &tx,
                             PacmanOutput *out, ReinstallResult *result)
{
    post_log("  %s %s: not in the target's cache, reinstalling from its repositories", p.name,
             p.version);
    Op op{"-S", "", p.name};
    int rc = run_op(root, op, tx, out, result);
    if (rc != 0 && out->signature_trouble)
        post_log("  [WARNING] The target's keyring cannot check the downloaded %s. Repair it "
                 "(pacman-key --init, pacman-key --populate), then reinstall %s.",
                 p.name, p.name);
    return rc == 0;
}

} // namespace

bool write_temporary_config(const char *root)
{
    std::string conf;
    if (!read_target_file(root, "/etc/pacman.conf", CONF_LIMIT, &conf))
        return false;
    std::string text = config_without_local_signatures(conf);
    std::string inside;
    // The live copy is always written. The second one is written only when target_tmp finds a /tmp
    // of the target's own, and is attempted even if the first failed; skipping it is not a
    // failure.
    bool ok = write_new_file(TEMP_PACMAN_CONFIG, text, 0644);
    if (target_tmp(root, &inside))
        ok = write_new_file(inside.c_str(), text, 0644) && ok;
    return ok;
}

// Results of unlink are ignored, so this may be called when only one copy or neither exists.
void remove_temporary_config(const char *root)
{
    unlink(TEMP_PACMAN_CONFIG);
    std::string inside;
    if (target_tmp(root, &inside))
        unlink(inside.c_str());
}

int pacman_major_version()
{
    CommandPipe pipe("pacman --version 2>/dev/null");
    if (!pipe.fp)
        return -1;
    int major = -1;
    char line[256];
    // Reads on to the end after the version is found: closing the pipe early could kill pacman
    // with SIGPIPE, and the failed status would then look like a missing pacman.
    while (std::fgets(line, sizeof line, pipe.fp)) {
        const char *at = std::strstr(line, "Pacman v");
        // The 8 skips "Pacman v", and atoi stops at the first dot, so "Pacman v7.0" gives 7.
        if (at && major < 0)
            major = std::atoi(at + 8);
    }
    int rc = pipe.close();
    // When pacman is not installed the shell itself exits with a non-zero status, which ends up
    // here.
    if (rc != 0)
        return -1;
    return major > 0 ? major : 6;
}

// Adds to the counters in result without clearing them, so the caller must have initialised it and
// may pass the same one for several packages.
bool reinstall_from_cache(const char *root, const char *name, const char *version, const char *arch,
                          const LastTransaction &tx, ReinstallResult *result)
{
    std::string live, inside;
    if (!find_cached_package(root, name, version, arch, &live, &inside))
        return false;
    int major = pacman_major_version();
    if (major < 0)
        return false;
    if (!install_cached(root, major, name, version, live, inside, tx, result))
        return false;
    ++result->from_cache;
    return true;
}

bool find_cached_package(const char *root, const char *name, const char *version, const char *arch,
                         std::string *live, std::string *inside)
{
    TargetPath tp;
    if (!resolve_in_target(root, PACKAGE_CACHE_DIR, false, &tp) || tp.kind != PathKind::directory)
        return false;
    DIR *dir = opendir(tp.live);
    if (!dir)
        return false;
    // The trailing dash ends the version: for "gcc" at "13-1" the prefix is "gcc-13-1-", which
    // matches neither "gcc-libs-13-1-x86_64.pkg.tar.zst" nor a release "13-10".
    const std::string prefix = std::string(name) + "-" + version + "-";
    std::vector<std::string> found;
    while (struct dirent *e = readdir(dir)) {
        string_view f = e->d_name;
        if (!f.starts_with(prefix))
            continue;
        string_view rest = f.substr(prefix.size());
        // After the prefix, "x86_64.pkg.tar.zst" splits at its first dot into the architecture
        // "x86_64" and the suffix ".pkg.tar.zst".
        std::size_t dot = rest.find('.');
        if (dot == string_view::npos)
            continue;
        string_view a = rest.substr(0, dot);
        string_view suffix = rest.substr(dot);
        // A dash before the first dot means the prefix matched only the beginning of a longer name
        // or version, so the file belongs to something else.
        if (a.empty() || a.find('-') != string_view::npos || (arch[0] && a != arch))
            continue;
        // ".pkg.tar." is 9 characters long, and exactly one extension may follow it: "zst" passes,
        // while "zst.sig" and "zst.part" hold another dot and are skipped.
        if (suffix != ".pkg.tar" && !(suffix.starts_with(".pkg.tar.") && suffix.size() > 9 &&
                                      suffix.substr(9).find('.') == string_view::npos))
            continue; // a signature, a partial download
        struct stat st;
        std::string path = std::string(tp.live) + "/" + e->d_name;
        // lstat does not follow links, so a symbolic link in the cache is not accepted as a
        // package file.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.emplace_back(e->d_name);
    }
    closedir(dir);
    if (found.empty())
        return false;
    // readdir returns names in no particular order; sorting makes the choice repeatable. With both
    // a .xz and a .zst file of the same package, the .xz one is taken.
    std::sort(found.begin(), found.end());
    *live = std::string(tp.live) + "/" + found.front();
    *inside = std::string(std::strcmp(tp.inside, "/") == 0 ? "" : tp.inside) + "/" + found.front();
    return true;
}

// Copies the text line by line. options tells whether the current line lies in an [options]
// section; placed tells whether the new setting is already in, so that a second [options] header
// does not get another.
std::string config_without_local_signatures(string_view conf)
{
    std::string out;
    bool options = false, placed = false;
    while (!conf.empty()) {
        std::size_t cut = conf.find('\n');
        string_view line = conf.substr(0, cut == string_view::npos ? conf.size() : cut + 1);
        conf.remove_prefix(line.size());
        // t is used only for matching; the original line, with its indentation, is what gets
        // copied.
        string_view t = line;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        if (t.starts_with("[")) {
            options = t.starts_with("[options]");
            out.append(line);
            // A header on the last line may lack its newline, and the setting added next would
            // otherwise run into it.
            if (!line.ends_with("\n"))
                out.push_back('\n');
            if (options && !placed) {
                out.append("LocalFileSigLevel = Never\n");
                placed = true;
            }
            continue;
        }
        if (options && t.starts_with("LocalFileSigLevel")) {
            // 17 is the length of "LocalFileSigLevel". Only blanks and then "=" make the line this
            // setting, so a longer key that begins the same way is kept. Commented lines are kept
            // too, because they begin with "#".
            string_view after = t.substr(17);
            while (!after.empty() && (after.front() == ' ' || after.front() == '\t'))
                after.remove_prefix(1);
            if (after.starts_with("="))
                continue;
        }
        out.append(line);
    }
    // There was no [options] header at all, so a section of its own goes in front of the text.
    if (!placed)
        out = "[options]\nLocalFileSigLevel = Never\n\n" + out;
    return out;
}

// Flags are only ever set and conflicts only appended, so one PacmanOutput gathers a whole run.
// The conflict form read here is "PACKAGE: PATH exists in filesystem", optionally followed by "
// (owned by OTHER)".
void scan_pacman_line(string_view line, const char *root, PacmanOutput *out)
{
    auto has = [&](const char *s) { return line.find(s) != string_view::npos; };
    if ((line.starts_with("error:") &&
         (has("PGP signature") || has("keyring") || has("signature from") || has("GPGME") ||
          has("key \"") || has("unknown public key"))) ||
        line.starts_with("warning: Public keyring not found"))
        out->signature_trouble = true;
    if (has("failed retrieving file") || has("failed to synchronize") ||
        has("failed to retrieve some files") || has("Could not resolve host") ||
        has("Failed to connect"))
        out->unreachable = true;

    static constexpr string_view MARK = " exists in filesystem";
    // The last occurrence of the mark and the first colon are used, so a path that itself contains
    // these words or a colon is still taken whole.
    std::size_t mark = line.rfind(MARK);
    std::size_t colon = line.find(": ");
    if (mark == string_view::npos || colon == string_view::npos || colon > mark)
        return;
    string_view tail = line.substr(mark + MARK.size());
    bool owned = tail.starts_with(" (owned by ");
    // Any other text after the mark means this is not the message expected, and no conflict is
    // recorded.
    if (!tail.empty() && !owned)
        return;
    string_view package = line.substr(0, colon);
    string_view path = line.substr(colon + 2, mark - colon - 2);
    if (!is_package_name(package) || path.empty())
        return;
    // pacman without a chroot names the file from the live side
    string_view r = root;
    // The slash test keeps whole path components: with root "/mnt", "/mnt/usr/bin/x" becomes
    // "/usr/bin/x", but "/mnt2/x" stays as it is.
    if (path.starts_with(r) && path.size() > r.size() && path[r.size()] == '/')
        path.remove_prefix(r.size());
    if (path.front() != '/')
        return;
    out->conflicts.push_back(PacmanConflict{std::string(package), std::string(path), owned});
}

bool exact_overwrite_pattern(const std::string &path, std::string *pattern)
{
    pattern->clear();
    if (path.empty() || path.front() != '/' || path.find(',') != std::string::npos)
        return false;
    // pacman reads the pattern as a glob, so its special characters are escaped: "/usr/share/a[1]"
    // becomes "/usr/share/a\[1\]".
    for (char c : path) {
        if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']')
            pattern->push_back('\\');
        pattern->push_back(c);
    }
    return true;
}

bool remove_stale_lock(const char *root)
{
    TargetPath tp;
    if (!resolve_in_target(root, "/var/lib/pacman", false, &tp) || tp.kind != PathKind::directory)
        return false;
    // The directory is held open so that the checks and the removal below refer to the same
    // directory, even if its path changes meanwhile.
    int dfd = open(tp.live, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0)
        return false;
    struct stat st;
    bool removed = false;
    bool linked = false;
    char to[TARGET_PATH_SIZE] = "";
    // Only a regular lock is backed up; a link is removed without a backup, but its destination is
    // named in the log.
    if (fstatat(dfd, "db.lck", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        TargetPath lock{};
        format_text(lock.live, sizeof lock.live, "%s/db.lck", tp.live);
        format_text(lock.inside, sizeof lock.inside, "%s/db.lck", tp.inside);
        lock.kind = PathKind::regular;
        back_up(lock);
    }
    // The lock's own name goes, never what a link there points to.
    if (fstatat(dfd, "db.lck", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        linked = S_ISLNK(st.st_mode);
        if (linked) {
            // readlinkat adds no terminating NUL, so one byte is kept free for it; on failure n is
            // -1 and the text becomes empty.
            ssize_t n = readlinkat(dfd, "db.lck", to, sizeof to - 1);
            to[n > 0 ? n : 0] = '\0';
            // A link's destination may hold newlines or other control bytes; replacing them keeps
            // the message on one log line.
            for (char *c = to; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20)
                    *c = '?';
        }
        removed = unlinkat(dfd, "db.lck", 0) == 0;
    }
    close(dfd);
    if (removed && linked)
        post_log("  Removed a stale pacman lock left by an interrupted update: "
                 "/var/lib/pacman/db.lck, a symbolic link to %s (left as it was)",
                 to);
    else if (removed)
        post_log("  Removed a stale pacman lock left by an interrupted update: "
                 "/var/lib/pacman/db.lck");
    return removed;
}

// damage must not be out->after itself, because out is cleared before damage is read. The name and
// package pointers collected below refer to damage, so it must stay unchanged until the final
// check is done.
void reinstall_damaged(const char *root, const LastTransaction &tx, const DamageReport &damage,
                       ReinstallResult *out)
{
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    std::vector<const char *> names;
    for (int i = 0; i < damage.count; ++i)
        names.push_back(damage.damaged[i].name);
    bool finish_upgrade = tx.interrupted && tx.upgrade;
    if (names.empty() && !finish_upgrade) {
        out->after = damage;
        return;
    }
    int major = pacman_major_version();
    if (major < 0) {
        post_log("  [WARNING] pacman is not on the live system: no package can be reinstalled.");
        out->after = damage;
        return;
    }
    if (damage.more > 0)
        post_log("  [WARNING] %d more damaged packages are not listed: only finishing the "
                 "upgrade can reach them.",
                 damage.more);

    // The C library first: every later package's hooks and scriptlets run
    // the target's own programs.
    std::vector<const DamagedPackage *> order;
    for (int i = 0; i < damage.count; ++i)
        order.push_back(&damage.damaged[i]);
    // Stable, so the other packages keep the report's order: bash, glibc, zlib becomes glibc,
    // bash, zlib.
    std::stable_partition(order.begin(), order.end(), [](const DamagedPackage *p) {
        return std::strcmp(p->name, "glibc") == 0;
    });
    std::vector<const DamagedPackage *> pending;
    for (const DamagedPackage *dp : order) {
        const DamagedPackage &p = *dp;
        std::string live, inside;
        // Only packages without a cached file are left for the repositories. One whose cached file
        // failed to install is not tried there; the check at the end reports it if it is still
        // damaged.
        if (!find_cached_package(root, p.name, p.version, p.arch, &live, &inside)) {
            pending.push_back(&p);
            continue;
        }
        if (install_cached(root, major, p.name, p.version, live, inside, tx, out))
            ++out->from_cache;
        else
            post_log("  [WARNING] %s was not reinstalled from the cache.", p.name);
    }
    std::vector<const DamagedPackage *> unreached;
    bool offline = false;
    for (const DamagedPackage *p : pending) {
        PacmanOutput po;
        if (install_from_repository(root, *p, tx, &po, out)) {
            ++out->from_repository;
            continue;
        }
        // One unreachable repository or failed download during this pass is remembered for the
        // closing warning.
        offline = offline || po.unreachable;
        unreached.push_back(p);
    }

    if (finish_upgrade) {
        post_log("  The log shows an upgrade cut short (started %s): finishing it with the "
                 "target's repositories.",
                 tx.started);
        // Set before the run, so a failed attempt can be told from one that was never made.
        out->upgrade_tried = true;
        PacmanOutput po;
        out->upgrade_finished = run_op(root, Op{"-Syu", "", ""}, tx, &po, out) == 0;
        if (out->upgrade_finished) {
            // The databases are fresh now: what the old ones could not find
            // may be there.
            std::vector<const DamagedPackage *> still;
            for (const DamagedPackage *p : unreached) {
                PacmanOutput again;
                if (install_from_repository(root, *p, tx, &again, out))
                    ++out->from_repository;
                else
                    still.push_back(p);
            }
            unreached = still;
        } else if (po.unreachable) {
            post_log("  [WARNING] The target's repositories could not be reached: the upgrade "
                     "stays unfinished.");
        } else {
            post_log("  [WARNING] pacman could not finish the upgrade.");
        }
    }
    if (!unreached.empty() && offline && !out->upgrade_finished)
        post_log("  [WARNING] Neither the target's cache nor its repositories had %zu of the "
                 "damaged packages.",
                 unreached.size());

    // Only the upgrade was to be finished, so there is nothing to check again and out->after stays
    // zeroed.
    if (names.empty())
        return;
    post_log("  Checking the reinstalled packages again, every file's sha256 included...");
    // The result rests on this fresh check of every package first named as damaged, not on
    // pacman's exit status.
    CheckScope again{&tx, names.data(), static_cast<int>(names.size()), true};
    check_packages(root, again, &out->after);
    char line[LOG_LINE_SIZE];
    for (int i = 0; i < out->after.count; ++i) {
        format_damage_line(out->after.damaged[i], line, sizeof line);
        post_log("%s", line);
    }
    // Packages beyond the report's table are in more and must be added, or a full table would
    // understate what is left.
    int left = out->after.count + out->after.more;
    if (left == 0)
        post_log("  Every damaged package is whole again.");
    else
        post_log("  [WARNING] %d package%s still damaged.", left, left == 1 ? " is" : "s are");
}
