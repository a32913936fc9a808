/*
 * Finds out whether pacman's last transaction was cut short and which packages it had got through.
 * read_last_transaction loads the tail of the target's log and hands it to parse_last_transaction,
 * which goes through it once and starts the table afresh at each "transaction started", so the
 * last one remains. If that one completed, the result is wiped. The other functions rely on this:
 * with interrupted false there is nothing to report or look up.
 */
#include "repair/packages/pacman_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "loadmend.h"
#include "log/post.h"
#include "repair/target/target_path.h"

namespace {

using std::string_view;

// A transaction's lines are a few hundred bytes a package: years of log
// before the last one are not read.
constexpr std::size_t LOG_TAIL = 16u << 20;

bool copy_to(char *dest, std::size_t size, string_view text)
{
    if (text.size() >= size)
        return false;
    if (!text.empty())
        std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
    return true;
}

// Whether the arguments of a logged command line upgrade the system.
bool is_system_upgrade(string_view command)
{
    // The switches may come together or apart, as in "-Syu", "-S -u" or "--sync --sysupgrade".
    // Only words beginning with "-" count, so a "u" in a package name does not.
    bool sync = false, upgrade = false;
    while (!command.empty()) {
        std::size_t cut = command.find(' ');
        string_view word = command.substr(0, cut);
        command = cut == string_view::npos ? string_view() : command.substr(cut + 1);
        if (word == "--sync")
            sync = true;
        else if (word == "--sysupgrade")
            upgrade = true;
        else if (word.size() > 1 && word[0] == '-' && word[1] != '-') {
            sync = sync || word.find('S') != string_view::npos;
            upgrade = upgrade || word.find('u') != string_view::npos;
        }
    }
    return sync && upgrade;
}

// "NAME (VERSION)" or "NAME (OLD -> NEW)" into the table.
void add_package(LastTransaction *tx, string_view rest, PackageAction action)
{
    std::size_t open = rest.find(" (");
    if (open == string_view::npos || rest.back() != ')')
        return;
    string_view name = rest.substr(0, open);
    // For "glibc (2.39-1 -> 2.40-1)" open is 5, so 24 - 5 - 3 = 16 characters are taken from
    // position 7, the text between the brackets. The part after the arrow, "2.40-1", is the one
    // kept.
    string_view version = rest.substr(open + 2, rest.size() - open - 3);
    std::size_t arrow = version.find(" -> ");
    if (arrow != string_view::npos)
        version = version.substr(arrow + 4);
    if (!is_package_name(name) || version.empty())
        return;
    if (tx->count >= MAX_TRANSACTION_PACKAGES) {
        ++tx->more;
        return;
    }
    TransactionPackage &p = tx->packages[tx->count];
    // count moves on only when both texts fit, so a refused package leaves no half-filled slot
    // within the counted range.
    if (!copy_to(p.name, sizeof p.name, name) || !copy_to(p.version, sizeof p.version, version))
        return;
    p.action = action;
    ++tx->count;
}

} // namespace

void parse_last_transaction(string_view log, LastTransaction *out)
{
    // log_read is the caller's and survives the clearing, so it must be set before the call.
    bool read = out->log_read;
    std::memset(out, 0, sizeof *out);
    out->log_read = read;
    char command[LOG_COMMAND_SIZE] = "";
    bool open = false;
    while (!log.empty()) {
        // A crash can leave NUL bytes in a log; they end a line as "\n" does, so an entry right
        // behind them is still seen. Without the length 2 the literal would stop at its NUL.
        std::size_t cut = log.find_first_of(std::string_view("\n\0", 2));
        string_view line = log.substr(0, cut);
        log = cut == string_view::npos ? string_view() : log.substr(cut + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // "[stamp] [ALPM] text"
        if (line.empty() || line.front() != '[')
            continue;
        std::size_t close = line.find("] ");
        if (close == string_view::npos)
            continue;
        string_view stamp = line.substr(1, close - 1);
        string_view rest = line.substr(close + 2);
        if (rest.starts_with("[PACMAN] Running '") && rest.back() == '\'') {
            string_view cmd = rest.substr(18, rest.size() - 19);
            if (cmd.size() >= sizeof command)
                cmd = cmd.substr(0, sizeof command - 1);
            // Held until a transaction starts, because the command is logged before it and may
            // lead to none.
            copy_to(command, sizeof command, cmd);
            continue;
        }
        if (!rest.starts_with("[ALPM] "))
            continue;
        rest.remove_prefix(7);
        if (rest == "transaction started") {
            // Packages, counts and the failed flag of an earlier transaction must go, or they
            // would be taken for this one's.
            std::memset(out->packages, 0, sizeof out->packages);
            out->count = 0;
            out->more = 0;
            out->failed = false;
            copy_to(out->started, sizeof out->started, stamp.substr(0, sizeof out->started - 1));
            out->started_at = parse_log_stamp(stamp);
            std::memcpy(out->command, command, sizeof command);
            out->upgrade = is_system_upgrade(command);
            open = true;
            continue;
        }
        if (!open)
            continue;
        if (rest == "transaction completed") {
            open = false;
            continue;
        }
        if (rest == "transaction failed") {
            out->failed = true;
            open = false;
            continue;
        }
        static constexpr struct {
            string_view word;
            PackageAction action;
        } ACTIONS[] = {{"installed ", PackageAction::installed},
                       {"reinstalled ", PackageAction::reinstalled},
                       {"upgraded ", PackageAction::upgraded},
                       {"downgraded ", PackageAction::downgraded},
                       {"removed ", PackageAction::removed}};
        for (const auto &a : ACTIONS)
            if (rest.starts_with(a.word)) {
                add_package(out, rest.substr(a.word.size()), a.action);
                // A logged upgrade counts as well, for a transaction whose command line was not
                // seen or asked for something else.
                if (a.action == PackageAction::upgraded)
                    out->upgrade = true;
                break;
            }
    }
    // A transaction that pacman itself ended as failed was cut short too:
    // what it had extracted by then stays as it left it.
    out->interrupted = open || out->failed;
    if (!out->interrupted) {
        bool keep = out->log_read;
        std::memset(out, 0, sizeof *out);
        out->log_read = keep;
    }
}

// Gives seconds since the epoch, or 0 for a stamp of another shape, so 0 has to be read as "not
// known".
long long parse_log_stamp(string_view s)
{
    // YYYY-MM-DDTHH:MM:SS+ZZZZ
    static constexpr char SHAPE[] = "dddd-dd-ddTdd:dd:dd+dddd";
    if (s.size() != sizeof SHAPE - 1)
        return 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool ok = SHAPE[i] == 'd'   ? s[i] >= '0' && s[i] <= '9'
                  : SHAPE[i] == '+' ? s[i] == '+' || s[i] == '-'
                                    : s[i] == SHAPE[i];
        if (!ok)
            return 0;
    }
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v * 10 + (s[at + i] - '0');
        return v;
    };
    struct tm tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // The offset is how far local time runs ahead of UTC, so it is taken off: 12:00:00+0200 gives
    // a zone of 7200 and becomes 10:00:00 UTC. timegm reads the fields as UTC, whatever this
    // machine's time zone.
    long long zone = (num(20, 2) * 60 + num(22, 2)) * 60;
    if (s[19] == '-')
        zone = -zone;
    time_t t = timegm(&tm);
    return t > 0 ? static_cast<long long>(t) - zone : 0;
}

void read_last_transaction(const char *root, LastTransaction *out)
{
    std::memset(out, 0, sizeof *out);
    TargetPath tp;
    if (!resolve_in_target(root, PACMAN_LOG, false, &tp) || tp.kind != PathKind::regular)
        return;
    int fd = open(tp.live, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        auto size = static_cast<std::size_t>(st.st_size);
        std::size_t from = size > LOG_TAIL ? size - LOG_TAIL : 0;
        text.resize(size - from);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n =
                pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(from + got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        // A 20 MiB log is read from 4 MiB on, most likely from the middle of a line. What stands
        // before the first newline is dropped so that no half line is parsed.
        if (from > 0) {
            std::size_t nl = text.find('\n');
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
        out->log_read = true;
    }
    close(fd);
    parse_last_transaction(text, out);
}

void log_transaction(const LastTransaction &tx)
{
    if (!tx.interrupted)
        return;
    // more counts the packages that found no room in the table, so the number also holds for a
    // transaction larger than it.
    int done = tx.count + tx.more;
    char command[LOG_COMMAND_SIZE + 8] = "";
    if (tx.command[0])
        format_text(command, sizeof command, " by '%s'", tx.command);
    post_log("  pacman's last transaction %s (started %s%s): it had finished %d package%s.",
             tx.failed ? "failed part way" : "was cut short", tx.started, command, done,
             done == 1 ? "" : "s");
}

// Compares stored names only; a package counted in more has none here and gives false.
bool in_interrupted_transaction(const LastTransaction &tx, const char *name)
{
    if (!tx.interrupted)
        return false;
    for (int i = 0; i < tx.count; ++i)
        if (std::strcmp(tx.packages[i].name, name) == 0)
            return true;
    return false;
}
