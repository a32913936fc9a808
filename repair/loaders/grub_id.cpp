// The ids GRUB lives under, read from the ESP, the firmware's entries and
// the target's /etc/default/grub; nothing of the live system's own GRUB
// configuration counts.
#include "repair/loaders/grub_id.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/post.h"
#include "repair/efi/esp.h"
#include "repair/loaders/grub.h"
#include "repair/target/disk.h"
#include "repair/efi/boot_order.h"
#include "repair/efi/firmware.h"
#include "repair/target/backup.h"
#include "repair/target/target_path.h"

namespace {

constexpr std::size_t LINE_SIZE = 4096;
constexpr int MAX_CONFIG_LINES = 20000;
// Caps two separate listings: the folders taken from EFI/ on the ESP and the *.cfg names taken
// from /etc/default/grub.d.
constexpr int MAX_ESP_NAMES = 64;
// Sizes both the Candidates list and the order array in choose_grub_ids, which holds each
// candidate at most once and so cannot outgrow it.
constexpr int MAX_CANDIDATES = 16;
constexpr long MAX_SCAN_BYTES = 32L << 20; // GRUB images are a few MiB at most

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One line into buf; the rest of a longer line is skipped and cut set.
bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut)
{
    *cut = false;
    // fgets stores at most size - 1 characters and keeps the newline, so a missing newline is the
    // sign of a line that did not fit.
    if (!std::fgets(buf, static_cast<int>(size), in))
        return false;
    std::size_t n = std::strlen(buf);
    // The last line of a file may lack its newline without being cut, hence the feof test. The
    // rest of a long line has to be consumed here, or its tail would come back as a line of its
    // own and could pass for an assignment.
    if (n > 0 && buf[n - 1] != '\n' && !std::feof(in)) {
        *cut = true;
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The value of one GRUB_DISTRIBUTOR= assignment (s starts after the "=") as
// the shell would read it, or why it cannot be read without running it.
const char *shell_value(std::string_view s, char *value, std::size_t size)
{
    // Quoted and bare pieces that touch are joined, as in the shell: for "My "'OS' # x the first
    // quote adds My and a blank, the second adds OS, the blank after it ends the word and the # is
    // accepted as a comment, so value is "My OS" and the result is nullptr. On any other result
    // value may hold a part of the text and must not be used.
    std::size_t n = 0, i = 0;
    auto add = [&](std::string_view part) {
        // The >= keeps one byte free for the terminator, so a value of exactly size characters is
        // refused.
        if (n + part.size() >= size)
            return false;
        std::memcpy(value + n, part.data(), part.size());
        n += part.size();
        value[n] = '\0';
        return true;
    };
    value[0] = '\0';
    while (i < s.size() && !is_blank(s[i])) {
        char c = s[i];
        std::string_view part;
        if (c == '\'' || c == '"') {
            std::size_t end = s.find(c, i + 1);
            if (end == std::string_view::npos)
                return "not closed by its quote";
            part = s.substr(i + 1, end - i - 1);
            // Within double quotes the shell still acts on $, backquote and backslash; within
            // single quotes everything is literal, so this test skips them.
            if (c == '"' && part.find_first_of("$`\\") != std::string_view::npos)
                return "computed by the shell";
            i = end + 1;
        } else if (std::strchr("$`\\()<>|&;", c)) {
            return "computed by the shell";
        } else {
            part = s.substr(i, 1);
            ++i;
        }
        if (!add(part))
            return "too long";
    }
    while (i < s.size() && is_blank(s[i]))
        ++i;
    // "GRUB_DISTRIBUTOR=x cmd" sets it for cmd alone.
    if (i < s.size() && s[i] != '#')
        return "not a plain assignment";
    return nullptr;
}

// A file that is absent, is not a regular file or cannot be opened leaves out as it was, so what
// an earlier file assigned still stands.
void read_config_file(const char *inside, GrubDistributor *out)
{
    TargetPath p;
    if (!resolve_in_target(MOUNT_ROOT, inside, false, &p) || p.kind != PathKind::regular ||
        live_directory_of(p.inside))
        return;
    std::FILE *fp = std::fopen(p.live, "re");
    if (!fp)
        return;
    read_distributor_assignments(fp, inside, out);
    std::fclose(fp);
}

// --- where an image's GRUB reads its files ------------------------------------

bool uuid_char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

// The word at s (blanks skipped first), within end.
std::string_view word_at(const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t'))
        ++s;
    // Quotes, semicolons and NUL end a word too: the same scan reads both script text and the
    // NUL-terminated strings inside an EFI program. If the first character is one of these, the
    // word is empty.
    const char *e = s;
    while (e < end && !is_blank(*e) && *e != '\0' && *e != '\'' && *e != '"' && *e != ';')
        ++e;
    return {s, static_cast<std::size_t>(e - s)};
}

// Both flags can be set by one file; grub_owner then lets home win.
struct Sightings {
    bool home;
    bool elsewhere;
};

// The length range takes in short volume ids such as 1234-ABCD, 9 characters, as well as the full
// 36-character form. A word outside it, or with a character that is neither a hex digit nor a
// dash, changes neither flag.
void saw_uuid(std::string_view uuid, const GrubHome &home, Sightings *seen)
{
    // A command's name in a module's strings is followed by no UUID.
    if (uuid.size() < 8 || uuid.size() > 40 || !std::all_of(uuid.begin(), uuid.end(), uuid_char))
        return;
    // uuid is a view into the scan buffer with no terminator, so the lengths are compared first;
    // strncasecmp alone would accept a word that is just the beginning of home.uuid. Case is
    // ignored because the same id may be written in either.
    if (home.uuid[0] && uuid.size() == std::strlen(home.uuid) &&
        strncasecmp(uuid.data(), home.uuid, uuid.size()) == 0)
        seen->home = true;
    else
        seen->elsewhere = true;
}

// Every sighting that starts before limit; what follows it may reach end.
void scan(const char *buf, std::size_t limit, std::size_t end, const GrubHome &home,
          Sightings *seen)
{
    const char *stop = buf + end;
    auto each = [&](const char *pattern, auto &&found) {
        std::size_t len = std::strlen(pattern);
        const char *at = buf;
        while (at < buf + limit) {
            // memmem is used because an EFI program is full of NUL bytes, at which a string search
            // would stop. The search runs up to stop, so a pattern may begin before limit and end
            // after it.
            const void *hit = memmem(at, static_cast<std::size_t>(stop - at), pattern, len);
            // A hit at or past limit is left for the next piece, where the same bytes stand at the
            // front of the buffer; counting it here would read its word before all of it has been
            // loaded.
            if (!hit || static_cast<const char *>(hit) >= buf + limit)
                return;
            const char *after = static_cast<const char *>(hit) + len;
            found(after);
            at = static_cast<const char *>(hit) + 1;
        }
    };
    each("search.fs_uuid", [&](const char *after) { saw_uuid(word_at(after, stop), home, seen); });
    each("--fs-uuid", [&](const char *after) {
        // The first word that is not an option: "--fs-uuid --set=root UUID".
        for (int words = 0; words < 8 && after < stop; ++words) {
            std::string_view w = word_at(after, stop);
            if (w.empty())
                return;
            if (w.front() != '-') {
                saw_uuid(w, home, seen);
                return;
            }
            after = w.data() + w.size();
        }
    });
    // Reads the number in a prefix such as (,gpt2): one digit, n = 2, then the closing bracket is
    // required. Such a prefix names no disk, which means the disk the image was started from;
    // target_grub_home therefore gives a partition number just when GRUB's files share a disk with
    // the ESP.
    auto partition = [&](const char *after) {
        int n = 0, digits = 0;
        while (after < stop && *after >= '0' && *after <= '9' && digits < 4) {
            n = n * 10 + (*after++ - '0');
            ++digits;
        }
        if (digits == 0 || after >= stop || *after != ')')
            return;
        if (home.partition > 0 && n == home.partition)
            seen->home = true;
        else
            seen->elsewhere = true;
    };
    each("(,gpt", partition);
    each("(,msdos", partition);
}

// --- the target's GRUB file system --------------------------------------------

// mountinfo escapes blanks and backslashes as \ and three octal digits.
void unescape(char *s)
{
    // Decoding in place works because out never gets ahead of in: four characters become one. \040
    // gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The first digit stops at 3 so that the largest
    // value, \377, is 255 and fits a byte. The tests run left to right, so a string ending within
    // an escape is not read past its terminator.
    char *out = s;
    for (const char *in = s; *in; ++in) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// The source of the mount that holds the live path: the deepest mount point
// at or above it.
void mount_source_of(const char *live, char *out, std::size_t size)
{
    // out stays empty when mountinfo cannot be opened or no line fits; target_grub_home then fails
    // its "/dev/" test and reports nothing known.
    out[0] = '\0';
    std::FILE *fp = std::fopen("/proc/thread-self/mountinfo", "re");
    if (!fp)
        return;
    std::size_t best = 0;
    char line[3 * TARGET_PATH_SIZE];
    while (std::fgets(line, sizeof line, fp)) {
        char point[TARGET_PATH_SIZE], source[DEVICE_PATH_SIZE];
        // The number of optional fields before " - " varies from line to line, so the source
        // cannot be counted from the front: the mount point is the fifth field of the line, the
        // source the second after the separator. The widths 1023 and 127 are written out in the
        // formats and must stay below TARGET_PATH_SIZE and DEVICE_PATH_SIZE.
        const char *tail = std::strstr(line, " - ");
        if (!tail || std::sscanf(line, "%*s %*s %*s %*s %1023s", point) != 1 ||
            std::sscanf(tail, " - %*s %127s", source) != 1)
            continue;
        unescape(point);
        std::size_t n = std::strlen(point);
        // The character after the prefix decides: /mnt/boot is above /mnt/boot/grub, but not above
        // /mnt/bootx. The root is tested apart, since its one slash is already the end of the
        // prefix.
        bool above = std::strcmp(point, "/") == 0 ||
                     (std::strncmp(live, point, n) == 0 && (live[n] == '\0' || live[n] == '/'));
        // With >= the later of two mounts on the same point wins, which is the one that covers the
        // other.
        if (above && n >= best) {
            best = n;
            format_text(out, size, "%s", source);
        }
    }
    std::fclose(fp);
}

// The partition number of a device and the sysfs directory of its disk.
int partition_of(const char *device, char *disk, std::size_t size)
{
    // A link such as those under /dev/disk is resolved first, because sysfs knows just the kernel
    // name. /sys/class/block/sda2 then resolves to a path ending in sda/sda2, and cutting the last
    // part leaves the disk's directory. A device with no readable partition file gives -1, though
    // disk may be filled in by then.
    disk[0] = '\0';
    char real[TARGET_PATH_SIZE];
    if (!device[0] || !realpath(device, real))
        return -1;
    const char *base = std::strrchr(real, '/');
    base = base ? base + 1 : real;
    char sys[TARGET_PATH_SIZE], resolved[TARGET_PATH_SIZE];
    format_text(sys, sizeof sys, "/sys/class/block/%s", base);
    if (!realpath(sys, resolved))
        return -1;
    format_text(disk, size, "%s", resolved);
    if (char *slash = std::strrchr(disk, '/'))
        *slash = '\0';
    char file[TARGET_PATH_SIZE];
    format_text(file, sizeof file, "%s/partition", resolved);
    std::FILE *fp = std::fopen(file, "re");
    int n = -1;
    if (fp) {
        if (std::fscanf(fp, "%d", &n) != 1)
            n = -1;
        std::fclose(fp);
    }
    return n;
}

GrubHome target_grub_home(const RepairRun &run)
{
    // An empty uuid and partition -1 mean not known, and each early return below hands back just
    // that.
    GrubHome home{.uuid = {}, .partition = -1};
    TargetPath at;
    // The GRUB directory is asked for first because it can be a mount of its own; /boot serves
    // when it does not exist yet. Whichever test succeeds last leaves its path in at.
    if (!(resolve_in_target(MOUNT_ROOT, "/boot/grub", false, &at) &&
          at.kind == PathKind::directory) &&
        !(resolve_in_target(MOUNT_ROOT, "/boot", false, &at) && at.kind == PathKind::directory))
        return home;
    char device[DEVICE_PATH_SIZE];
    mount_source_of(at.live, device, sizeof device);
    // A source that is no device node, such as tmpfs or a network share, has no file system
    // identity to look up here.
    if (std::strncmp(device, "/dev/", 5) != 0)
        return home;
    FsIdentity id{};
    identify_file_system(device, &id);
    format_text(home.uuid, sizeof home.uuid, "%s", id.uuid);
    char disk[TARGET_PATH_SIZE], esp_disk[TARGET_PATH_SIZE];
    int n = partition_of(device, disk, sizeof disk);
    partition_of(run.layout.esp_device, esp_disk, sizeof esp_disk);
    // Partition 2 of another disk must not pass for partition 2 of the ESP's disk, so both sysfs
    // directories have to match. With no ESP device esp_disk stays empty and the number is not
    // set.
    if (n > 0 && disk[0] && std::strcmp(disk, esp_disk) == 0)
        home.partition = n;
    return home;
}

// --- the ESP's copies ------------------------------------------------------------

struct Candidate {
    // Ids are compared without regard to case throughout, as FAT does, but the spelling found on
    // the ESP is what gets passed on.
    char id[GRUB_ID_SIZE]; // as the ESP spells it, or as derived
    bool on_esp;
    GrubOwner owner;
    // True when the id equals, ignoring case, the one derived from GRUB_DISTRIBUTOR.
    bool distributor;
    char entry[BOOT_NUMBER_SIZE]; // the firmware entry that starts it, tried
    int position;                 // that entry's place in BootOrder; INT_MAX for none
    // Decided in choose_grub_ids; a candidate without it is neither made primary nor handed to the
    // run.
    bool chosen;
};

struct Candidates {
    Candidate list[MAX_CANDIDATES];
    int count;
};

GrubOwner owner_of(const char *esp, const char *relative, const GrubHome &home)
{
    // Failing to read the file gives unknown rather than other, so an unreadable copy does not by
    // itself make the ESP count as shared.
    TargetPath p;
    if (!esp_path(esp, relative, false, &p) || p.kind != PathKind::regular)
        return GrubOwner::unknown;
    std::FILE *fp = std::fopen(p.live, "re");
    if (!fp)
        return GrubOwner::unknown;
    GrubOwner owner = grub_owner(fp, home);
    std::fclose(fp);
    return owner;
}

void find_esp_copies(const RepairRun &run, const GrubHome &home, Candidates *out)
{
    const char *esp = run.layout.esp;
    TargetPath efi;
    if (!esp_path(esp, "EFI", false, &efi) || efi.kind != PathKind::directory)
        return;
    std::vector<std::string> names;
    if (DIR *dir = opendir(efi.live)) {
        // BOOT is passed over because EFI/BOOT is the fallback folder that firmware starts without
        // an entry, and not an id of some system.
        while (const dirent *d = readdir(dir))
            if (names.size() < static_cast<std::size_t>(MAX_ESP_NAMES) && safe_grub_id(d->d_name) &&
                strcasecmp(d->d_name, "BOOT") != 0)
                names.emplace_back(d->d_name);
        closedir(dir);
    }
    // readdir gives no fixed order. Sorting makes the outcome repeatable, and primary_of and the
    // final ordering take the list's order as the order by name.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        char image[TARGET_PATH_SIZE], cfg[TARGET_PATH_SIZE];
        grub_efi_image(name.c_str(), image, sizeof image);
        TargetPath p;
        if (!esp_path(esp, image, false, &p) || p.kind != PathKind::regular ||
            out->count >= MAX_CANDIDATES)
            continue;
        Candidate &c = out->list[out->count++];
        c = Candidate{};
        format_text(c.id, sizeof c.id, "%s", name.c_str());
        c.on_esp = true;
        // Stands for "not in BootOrder" until note_firmware_entries finds better; being the
        // largest int, it loses to any real position.
        c.position = INT_MAX;
        c.owner = owner_of(esp, image, home);
        // A signed generic image reads the grub.cfg beside it.
        format_text(cfg, sizeof cfg, "EFI/%s/grub.cfg", name.c_str());
        // The configuration is consulted just when the image itself gives no sign, so what an
        // image says about its home outranks the file beside it.
        if (c.owner == GrubOwner::unknown)
            c.owner = owner_of(esp, cfg, home);
    }
}

void note_firmware_entries(const RepairRun &run, Candidates *cands)
{
    // Firmware entries can be read just when the live system was itself started by UEFI. On this
    // and the next return the candidates keep an empty entry and position INT_MAX, and primary_of
    // decides by distributor and name.
    if (!live_system_is_uefi())
        return;
    static FirmwareEntries listed; // the worker is the only caller
    int rc = read_firmware_entries(&listed, false);
    if (rc == 127 || rc == -1 || listed.count == 0)
        return;
    FsIdentity id{};
    if (run.layout.esp_device[0])
        identify_file_system(run.layout.esp_device, &id);
    for (int i = 0; i < cands->count; ++i) {
        Candidate &c = cands->list[i];
        char loader[TARGET_PATH_SIZE];
        grub_firmware_loader(c.id, loader, sizeof loader);
        int at = entry_starting(listed, loader, id.partuuid);
        // An entry that the firmware does not try says nothing about what starts now, so it gives
        // the candidate no position.
        if (at >= 0 && firmware_tries(listed, listed.entries[at])) {
            format_text(c.entry, sizeof c.entry, "%s", listed.entries[at].number);
            c.position = boot_order_position(listed, c.entry);
        }
    }
}

bool is_own_id(const char *id)
{
    return strcasecmp(id, BOOTLOADER_ID) == 0;
}

// The one the firmware should start: what it starts first now, else the one
// the target's own grub-install would write, else the first by name.
int primary_of(const Candidates &cands)
{
    // Example: with alpha at position 1 and beta at INT_MAX but named by the distributor, alpha
    // wins; with both at INT_MAX, beta does. On a full tie the earlier one stays. The repair's own
    // id is skipped, so -1 means that no other chosen id exists, which choose_grub_ids relies on.
    int best = -1;
    for (int i = 0; i < cands.count; ++i) {
        const Candidate &c = cands.list[i];
        if (!c.chosen || is_own_id(c.id))
            continue;
        if (best < 0)
            best = i;
        const Candidate &b = cands.list[best];
        if (c.position < b.position ||
            (c.position == b.position && c.distributor && !b.distributor))
            best = i;
    }
    return best;
}

void log_choice(const Candidate &c, const GrubDistributor &d)
{
    // The reasons that hold are joined by commas. A chosen candidate is on the ESP or comes from
    // the distributor, so at least one of the first two applies.
    char why[LOG_LINE_SIZE] = {};
    std::size_t used = 0;
    auto add = [&](const char *text) {
        used += format_text(why + used, sizeof why - used, "%s%s", used ? ", " : "", text);
    };
    char part[LOG_LINE_SIZE];
    if (c.on_esp) {
        format_text(part, sizeof part,
                    c.owner == GrubOwner::target
                        ? "EFI/%s/grubx64.efi on the EFI partition reads the target's GRUB files"
                        : "EFI/%s/grubx64.efi is on the EFI partition",
                    c.id);
        add(part);
    }
    if (c.distributor) {
        format_text(part, sizeof part, "GRUB_DISTRIBUTOR in %s gives it", d.file);
        add(part);
    }
    if (c.entry[0]) {
        format_text(part, sizeof part, "firmware boot entry Boot%s starts it", c.entry);
        add(part);
    }
    post_log("  GRUB is installed under the id %s: %s.", c.id, why);
}

} // namespace

bool safe_grub_id(const char *id)
{
    // The id becomes a folder name on a FAT file system and a part of both a slash path and a
    // backslash path, so separators, wildcards and the other characters FAT forbids are refused. A
    // blank is allowed inside but not at either end. The test for n == 0 has to come first, since
    // id[n - 1] is read after it.
    std::size_t n = std::strlen(id);
    // "." and ".." start with a dot; FAT drops trailing dots and blanks.
    if (n == 0 || n >= GRUB_ID_SIZE || id[0] == '.' || id[0] == ' ' || id[n - 1] == '.' ||
        id[n - 1] == ' ')
        return false;
    for (const char *c = id; *c; ++c) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u >= 0x7f || std::strchr("/\\:*?\"<>|", *c))
            return false;
    }
    return true;
}

bool grub_id_from_distributor(const char *value, char *id, std::size_t size)
{
    // Takes the text before the first blank and lowers A to Z by hand, independent of the locale:
    // "Example OS 5" gives example. A value that is empty or starts with a blank yields an empty
    // id, which safe_grub_id refuses. On every false return id is left empty, and callers test
    // just its first character.
    char derived[GRUB_ID_SIZE];
    std::size_t n = 0;
    for (const char *c = value; *c && *c != ' '; ++c) {
        if (n + 1 >= sizeof derived) {
            id[0] = '\0';
            return false;
        }
        derived[n++] = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    }
    derived[n] = '\0';
    if (!safe_grub_id(derived)) {
        id[0] = '\0';
        return false;
    }
    format_text(id, size, "%s", derived);
    return true;
}

// Each assignment overwrites the one before, as it would in the shell, so the last one counts even
// when it is unusable and an earlier one was readable. A file without any leaves out untouched.
void read_distributor_assignments(std::FILE *in, const char *file, GrubDistributor *out)
{
    char line[LINE_SIZE];
    bool cut = false;
    for (int lines = 0; lines < MAX_CONFIG_LINES && read_line(in, line, sizeof line, &cut);
         ++lines) {
        std::string_view s = line;
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        // The blank after the word is required, so a name that merely begins with export is not
        // stripped.
        if (s.starts_with("export") && s.size() > 6 && (s[6] == ' ' || s[6] == '\t')) {
            s.remove_prefix(6);
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
                s.remove_prefix(1);
        }
        constexpr std::string_view KEY = "GRUB_DISTRIBUTOR=";
        if (!s.starts_with(KEY))
            continue;
        char value[DISTRIBUTOR_SIZE];
        // A cut line is refused unread: its visible part could look like a complete value.
        const char *why = cut ? "too long" : shell_value(s.substr(KEY.size()), value, sizeof value);
        out->kind = why ? DistributorKind::unusable : DistributorKind::literal;
        // Just the pointer is stored, which works because each reason is a string literal; a
        // message built in a local buffer would not outlive this call.
        out->why = why;
        format_text(out->value, sizeof out->value, "%s", why ? "" : value);
        format_text(out->file, sizeof out->file, "%s", file);
    }
}

GrubDistributor target_grub_distributor()
{
    // One object is passed through all the files, so a drop-in that assigns the variable replaces
    // what /etc/default/grub said, and d.file names the file that had the last word.
    GrubDistributor d{};
    read_config_file("/etc/default/grub", &d);
    char dir[TARGET_PATH_SIZE];
    if (!listing_dir_in_target("/etc/default/grub.d", dir, sizeof dir))
        return d;
    std::vector<std::string> names;
    if (DIR *listing = opendir(dir)) {
        while (const dirent *e = readdir(listing)) {
            std::string_view name = e->d_name;
            // The shell's "*.cfg": hidden names are not matched.
            if (name.size() > 4 && name.front() != '.' && name.ends_with(".cfg") &&
                names.size() < static_cast<std::size_t>(MAX_ESP_NAMES))
                names.emplace_back(name);
        }
        closedir(listing);
    }
    // The shell expands *.cfg in sorted order, and with the last assignment winning the order
    // decides the result.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        char inside[TARGET_PATH_SIZE];
        // A path that fills the buffer may have been cut short and could name a different file, so
        // it is passed over.
        if (format_text(inside, sizeof inside, "/etc/default/grub.d/%s", name.c_str()) <
            sizeof inside - 1)
            read_config_file(inside, &d);
    }
    return d;
}

GrubOwner grub_owner(std::FILE *in, const GrubHome &home)
{
    // Each piece is scanned with up to 512 bytes of lookahead. The first full read gives have =
    // 65536 and limit = 65024; the last 512 bytes move to the front and the next read fills the
    // buffer to at most 66048, its full size. A pattern or UUID lying across two reads is thus
    // seen whole.
    constexpr std::size_t CHUNK = 64 * 1024, KEEP = 512;
    std::vector<char> buf(CHUNK + KEEP);
    Sightings seen{};
    std::size_t have = 0;
    long total = 0;
    for (;;) {
        std::size_t n = std::fread(buf.data() + have, 1, CHUNK, in);
        have += n;
        total += static_cast<long>(n);
        // On the last piece nothing follows, so limit takes in the tail as well. A read error ends
        // the loop like the end of the file, and the sightings so far decide.
        bool last = n == 0 || total >= MAX_SCAN_BYTES;
        // What starts in the kept tail is read with the next piece.
        std::size_t limit = last ? have : (have > KEEP ? have - KEEP : 0);
        scan(buf.data(), limit, have, home, &seen);
        if (last)
            break;
        std::memmove(buf.data(), buf.data() + limit, have - limit);
        have -= limit;
    }
    // One sign of the target's own file system is enough, even if the file names others too, as a
    // menu listing several systems may.
    if (seen.home)
        return GrubOwner::target;
    return seen.elsewhere ? GrubOwner::other : GrubOwner::unknown;
}

void grub_efi_image(const char *id, char *out, std::size_t size)
{
    // The path is relative to the ESP, for use on the mounted file system. It must name the same
    // file as grub_firmware_loader, which writes it the firmware's way, with backslashes and from
    // the root of the ESP.
    format_text(out, size, "EFI/%s/grubx64.efi", id);
}

void grub_firmware_loader(const char *id, char *out, std::size_t size)
{
    format_text(out, size, "\\EFI\\%s\\grubx64.efi", id);
}

namespace {

// The EFI program of id and the name it is kept under meanwhile, resolved
// on the ESP without links.
bool image_and_aside(const char *esp, const char *id, TargetPath *image, TargetPath *aside)
{
    char relative[TARGET_PATH_SIZE], kept[TARGET_PATH_SIZE];
    grub_efi_image(id, relative, sizeof relative);
    format_text(kept, sizeof kept, "%s.loadmend-old", relative);
    // Links, directories and other kinds make this false, so the renames and unlinks of the two
    // callers deal with plain files. Either file may be missing; the callers tell the cases apart
    // by kind.
    return esp_path(esp, relative, false, image) && esp_path(esp, kept, false, aside) &&
           (image->kind == PathKind::missing || image->kind == PathKind::regular) &&
           (aside->kind == PathKind::missing || aside->kind == PathKind::regular);
}

} // namespace

void set_grub_image_aside(const char *esp, const char *id)
{
    // Moving the current image away before grub-install runs makes its result visible: whatever
    // stands under the image's name afterwards is new. Each call needs settle_grub_image with the
    // same esp and id once the install is over, whether it succeeded or not.
    TargetPath image, aside;
    if (!image_and_aside(esp, id, &image, &aside))
        return;
    // An aside file without an image means that settle_grub_image never ran for it. It is first
    // restored, then goes through the normal steps below, so it too is handed to back_up.
    if (image.kind == PathKind::missing && aside.kind == PathKind::regular &&
        rename(aside.live, image.live) == 0) {
        post_log("  %s was put back from %s, where an earlier repair that was cut short kept it.",
                 image.inside, aside.inside);
        // The kinds were read before the rename, so they are changed by hand to match the disk;
        // the tests below depend on them.
        image.kind = PathKind::regular;
        aside.kind = PathKind::missing;
    }
    if (image.kind == PathKind::missing)
        return;
    // With an image in place, a leftover aside copy is out of date and makes way for the current
    // one.
    if (aside.kind == PathKind::regular)
        unlink(aside.live);
    // The backup comes before the rename, while the file still stands under the path held in
    // image.
    back_up(image);
    rename(image.live, aside.live);
}

void settle_grub_image(const char *esp, const char *id)
{
    // No aside file means that there was nothing to keep, so nothing is settled. Otherwise a new
    // image makes the old one superfluous, and a missing one brings the old one back, so that a
    // failed install does not leave the ESP without the program that was there.
    TargetPath image, aside;
    if (!image_and_aside(esp, id, &image, &aside) || aside.kind != PathKind::regular)
        return;
    if (image.kind == PathKind::regular) {
        unlink(aside.live);
        return;
    }
    if (rename(aside.live, image.live) == 0)
        post_log("  grub-install wrote no new %s: the one that was there is put back.",
                 image.inside);
}

int choose_grub_ids(RepairRun *run)
{
    // Gathers the copies on the ESP, marks those that belong to the target, adds the distributor's
    // id if none was found, asks the firmware which starts first and writes the result to
    // run->grub. There is at least one id on return, and efi_ids[0] is the one the firmware is to
    // start. The list is static, so it is cleared on each call.
    static Candidates cands; // the worker is the only caller
    cands = Candidates{};
    GrubHome home = target_grub_home(*run);
    find_esp_copies(*run, home, &cands);

    GrubDistributor d = target_grub_distributor();
    // An empty derived means throughout that GRUB_DISTRIBUTOR gives no id. An assignment with an
    // empty value is not logged as a fault; it simply leaves derived empty.
    char derived[GRUB_ID_SIZE] = {};
    if (d.kind == DistributorKind::unusable)
        post_log("  GRUB_DISTRIBUTOR in %s is %s: passed over.", d.file, d.why);
    else if (d.kind == DistributorKind::literal && d.value[0] &&
             !grub_id_from_distributor(d.value, derived, sizeof derived))
        post_log("  GRUB_DISTRIBUTOR in %s gives no usable id: passed over.", d.file);
    // Needs a full pass of its own before anything is chosen, because a copy late in the list can
    // change the verdict on an earlier one. A copy carrying the distributor's id does not make the
    // ESP shared, even if its image points elsewhere.
    bool shared = false;
    for (int i = 0; i < cands.count; ++i) {
        Candidate &c = cands.list[i];
        c.distributor = derived[0] && strcasecmp(c.id, derived) == 0;
        shared = shared || (c.owner == GrubOwner::other && !c.distributor);
    }
    for (int i = 0; i < cands.count; ++i) {
        Candidate &c = cands.list[i];
        // Example: alpha is the target's, beta unknown, gamma another system's. Gamma sets shared,
        // so alpha alone is chosen; without gamma, beta would be chosen as well, there being no
        // sign of a second owner.
        c.chosen = c.distributor || c.owner == GrubOwner::target ||
                   (c.owner == GrubOwner::unknown && !shared);
        if (c.chosen)
            continue;
        if (c.owner == GrubOwner::other)
            post_log("  EFI/%s/grubx64.efi belongs to another system: left alone.", c.id);
        else
            post_log("  EFI/%s/grubx64.efi does not say which system it belongs to, and another "
                     "system's GRUB shares the EFI partition: left alone.",
                     c.id);
    }
    // Its own grub-install would write there: the one id when no copy is found.
    bool own_found = false;
    for (int i = 0; i < cands.count; ++i)
        own_found = own_found || (cands.list[i].chosen && !is_own_id(cands.list[i].id));
    // No duplicate can arise from a listed copy: one with the derived id would have been chosen
    // above through its distributor flag and have set own_found. on_esp stays false, so log_choice
    // does not claim a file that is not there.
    if (!own_found && derived[0] && !is_own_id(derived) && cands.count < MAX_CANDIDATES) {
        Candidate &c = cands.list[cands.count++];
        c = Candidate{};
        format_text(c.id, sizeof c.id, "%s", derived);
        c.distributor = c.chosen = true;
        c.position = INT_MAX;
    }
    // Has to follow the addition above, so that the derived id can get its firmware entry too, and
    // precede primary_of, which compares the positions set here.
    note_firmware_entries(*run, &cands);

    // The firmware's choice first, then the others by name, an earlier
    // repair's copy last.
    int order[MAX_CANDIDATES], count = 0;
    int primary = primary_of(cands);
    if (primary >= 0)
        order[count++] = primary;
    // Pass 0 takes every id but the repair's own, pass 1 that one. With Tessaline, alpha and beta
    // chosen and beta primary, the order is beta, alpha, Tessaline.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < cands.count; ++i)
            if (cands.list[i].chosen && i != primary && is_own_id(cands.list[i].id) == (pass == 1))
                order[count++] = i;

    run->grub.efi_id_count = 0;
    for (int k = 0; k < count; ++k) {
        const Candidate &c = cands.list[order[k]];
        // The loop goes on after the limit so that each id left out is logged. As the primary
        // comes first in order, it is not among those dropped.
        if (run->grub.efi_id_count == MAX_GRUB_IDS) {
            post_log("  [WARNING] GRUB is in use under more than %d ids: EFI/%s is left as it is.",
                     MAX_GRUB_IDS, c.id);
            continue;
        }
        format_text(run->grub.efi_ids[run->grub.efi_id_count++], GRUB_ID_SIZE, "%s", c.id);
        // No primary although something was chosen: the one chosen id is then the repair's own,
        // left on the ESP from before, and the distributor named no other.
        if (primary < 0)
            post_log("  GRUB is installed under the id %s: the target keeps GRUB under no id of "
                     "its own.",
                     c.id);
        else
            log_choice(c, d);
    }
    if (run->grub.efi_id_count == 0) {
        // Nothing was chosen, be it for want of copies or because those found were left to other
        // systems, so the install still gets an id of its own to write under.
        format_text(run->grub.efi_ids[0], GRUB_ID_SIZE, "%s", BOOTLOADER_ID);
        run->grub.efi_id_count = 1;
        post_log("  GRUB is installed under the id %s: the target keeps GRUB under no id of its "
                 "own.",
                 BOOTLOADER_ID);
    }
    if (run->grub.efi_id_count > 1)
        post_log("  The firmware is to start %s; the other copies are refreshed in place.",
                 run->grub.efi_ids[0]);
    return run->grub.efi_id_count;
}

