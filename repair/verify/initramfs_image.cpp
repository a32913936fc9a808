// The initramfs unpacker of the kernel (init/initramfs.c) in outline: at
// a 4-byte boundary a '0' starts a cpio member, zeros are skipped, and any
// other byte starts a compressed archive, which must unpack to whole
// members and nothing else. A member cut off, an archive without its
// trailer, or a decompressor that fails means the image was cut short or
// damaged, even where the kernel would unpack what it could and go on.
#include "repair/verify/initramfs_image.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "loadmend.h"
#include "repair/verify/image_file.h"

extern char **environ;

namespace {

using std::string_view;

constexpr std::size_t CHUNK = 256 * 1024;
// Far more than any real image unpacks to; a hostile one could otherwise
// keep a decompressor busy for hours.
constexpr long long MAX_UNPACKED = 4LL << 30;
constexpr int DECOMPRESS_SECONDS = 120;
constexpr std::size_t MAX_MEMBERS = 1u << 20;
constexpr std::size_t CPIO_HEADER = 110;
constexpr std::size_t CPIO_NAME_MAX = 4096; // PATH_MAX, the longest name the kernel takes
constexpr int LINK_HOPS = 40;               // as the kernel's path walk allows

__attribute__((format(printf, 3, 4))) Whole say(InitramfsCheck *out, Whole whole,
                                                const char *format, ...)
{
    out->whole = whole;
    va_list args;
    va_start(args, format);
    vformat_text(out->why, sizeof out->why, format, args);
    va_end(args);
    return whole;
}

// --- what the archives hold ---------------------------------------------------

enum class Kind : unsigned char { none, file, directory, link, other };

struct Member {
    std::uint64_t hash; // of the name as a path from the root
    Kind kind;
    int link; // index into Contents::targets, for a link
};

struct Contents {
    std::vector<Member> members;
    std::vector<std::string> targets;
    long long files;
    long long early; // below kernel/, where the early microcode loader looks
    bool too_many;
    WantedNames *wanted; // nullptr: nothing looked for
};

std::uint64_t path_hash(string_view s)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s)
        h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The components of path, "." and empty ones left out.
void split_path(string_view path, std::vector<string_view> *parts)
{
    parts->clear();
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".")
            parts->push_back(part);
        if (slash == string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
}

// A member's name as a path from the root: "./usr/bin/" is "usr/bin".
std::string clean_name(string_view name)
{
    std::vector<string_view> parts;
    split_path(name, &parts);
    std::string out;
    for (string_view part : parts) {
        if (part == "..") {
            std::size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

void record_member(Contents *c, string_view name, std::uint32_t mode, const std::string &target)
{
    std::string path = clean_name(name);
    if (path.empty())
        return; // the root directory itself
    for (int i = 0; c->wanted && i < c->wanted->count; ++i) {
        string_view want = c->wanted->names[i];
        string_view base = string_view(path).substr(path.rfind('/') + 1);
        if (want.starts_with('/') ? string_view(path) == want.substr(1) : base.starts_with(want))
            c->wanted->found[i] = true;
    }
    ++c->files;
    // dracut marks its early archive with an empty early_cpio.
    if (path == "kernel" || path.starts_with("kernel/") || path == "early_cpio")
        ++c->early;
    if (c->members.size() >= MAX_MEMBERS) {
        c->too_many = true;
        return;
    }
    Member m{path_hash(path), Kind::other, -1};
    if (S_ISREG(mode)) {
        m.kind = Kind::file;
    } else if (S_ISDIR(mode)) {
        m.kind = Kind::directory;
    } else if (S_ISLNK(mode)) {
        m.kind = Kind::link;
        m.link = static_cast<int>(c->targets.size());
        c->targets.push_back(target);
    }
    c->members.push_back(m);
}

// The last member of that name: a later one replaces an earlier one, as
// the kernel unpacks them. Needs the members sorted by hash, stably.
const Member *find_member(const Contents &c, string_view path)
{
    std::uint64_t h = path_hash(path);
    auto end = std::upper_bound(c.members.begin(), c.members.end(), h,
                                [](std::uint64_t v, const Member &m) { return v < m.hash; });
    if (end == c.members.begin() || (end - 1)->hash != h)
        return nullptr;
    return &*(end - 1);
}

// What path leads to once every link the archives hold is followed, as
// the kernel follows them when it runs /init; where it ends goes to at.
// A directory that is not a member of its own still holds what is below.
Kind resolve(const Contents &c, string_view path, std::string *at)
{
    std::vector<std::string> todo; // components still to walk, the next one last
    std::vector<string_view> parts;
    auto push = [&](string_view p) {
        split_path(p, &parts);
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            todo.emplace_back(*it);
    };
    push(path);
    at->clear();
    const Member *last = nullptr;
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            std::size_t slash = at->rfind('/');
            at->resize(slash == std::string::npos ? 0 : slash);
            last = nullptr;
            continue;
        }
        std::string next = at->empty() ? part : *at + "/" + part;
        last = find_member(c, next);
        if (last && last->kind == Kind::link) {
            if (++hops > LINK_HOPS)
                return Kind::none;
            const std::string &target = c.targets[static_cast<std::size_t>(last->link)];
            if (target.starts_with('/'))
                at->clear();
            push(target);
            last = nullptr;
            continue;
        }
        if (!todo.empty() && last && last->kind != Kind::directory)
            return Kind::none;
        *at = next;
    }
    return last ? last->kind : Kind::none;
}

// --- cpio -------------------------------------------------------------------

enum class At { boundary, header, name, body, pad };

// Reads one stream of newc members as it comes, in pieces of any size.
struct CpioReader {
    Contents *contents;
    At at;
    std::uint64_t offset; // where in its stream, for the 4-byte alignment
    unsigned char header[CPIO_HEADER];
    std::size_t have;
    char name[CPIO_NAME_MAX];
    std::size_t name_size; // with its zero
    std::size_t name_area; // header and name padded to 4 bytes
    std::uint32_t mode;
    std::uint64_t body_left;
    std::uint64_t pad_left;
    bool collect_link;
    std::string link;
    bool members;      // a member since this run of archives began
    bool trailer_last; // the last member was the trailer
    bool foreign;      // stopped before a byte that starts no member
    const char *damage;
};

bool hex8(const unsigned char *p, std::uint32_t *value)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
        unsigned char c = p[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v << 4 | d;
    }
    *value = v;
    return true;
}

void begin_member(CpioReader *r)
{
    if (std::memcmp(r->header, "070701", 6) != 0 && std::memcmp(r->header, "070702", 6) != 0) {
        r->damage = std::memcmp(r->header, "070707", 6) == 0
                        ? "holds a cpio archive in the old format, which the kernel does not unpack"
                        : "is damaged: a cpio member has no header";
        return;
    }
    std::uint32_t field[13];
    for (int i = 0; i < 13; ++i) {
        if (!hex8(r->header + 6 + 8 * i, &field[i])) {
            r->damage = "is damaged: a cpio header is unreadable";
            return;
        }
    }
    r->mode = field[1];
    r->body_left = field[6];
    r->name_size = field[11];
    if (r->name_size == 0 || r->name_size > CPIO_NAME_MAX) {
        r->damage = "is damaged: a cpio member has no usable name";
        return;
    }
    r->name_area = ((r->name_size + 1) & ~std::size_t{3}) + 2;
    r->at = At::name;
    r->have = 0;
}

void end_member(CpioReader *r)
{
    string_view name(r->name, strnlen(r->name, r->name_size));
    r->at = At::boundary;
    r->trailer_last = name == "TRAILER!!!";
    if (r->trailer_last)
        return;
    r->members = true;
    record_member(r->contents, name, r->mode, r->link);
}

// Moves past parts of a member that hold nothing.
void settle(CpioReader *r)
{
    if (r->at == At::body && r->body_left == 0) {
        r->at = At::pad;
        r->pad_left = (4 - r->offset % 4) % 4;
    }
    if (r->at == At::pad && r->pad_left == 0)
        end_member(r);
}

void got_name(CpioReader *r)
{
    r->at = At::body;
    r->link.clear();
    // The kernel skips a link whose target is longer than a path.
    r->collect_link = S_ISLNK(r->mode) && r->body_left <= CPIO_NAME_MAX;
    if (S_ISLNK(r->mode) && !r->collect_link)
        r->mode = 0;
    settle(r);
}

// Reads what it can of n bytes; returns how many it used. Stops at damage
// and before a byte that starts no member (foreign).
std::size_t feed(CpioReader *r, const unsigned char *p, std::size_t n)
{
    std::size_t i = 0;
    while (i < n && !r->damage && !r->foreign) {
        std::size_t take = 0;
        switch (r->at) {
        case At::boundary:
            if (p[i] == 0) {
                std::size_t j = i;
                while (j < n && p[j] == 0)
                    ++j;
                take = j - i;
            } else if (p[i] != '0') {
                r->foreign = true;
            } else if (r->offset % 4 != 0) {
                r->damage = "is damaged: a cpio member is out of line";
            } else {
                r->at = At::header;
                r->have = 0;
            }
            break;
        case At::header:
            take = std::min(CPIO_HEADER - r->have, n - i);
            std::memcpy(r->header + r->have, p + i, take);
            r->have += take;
            break;
        case At::name:
            take = std::min(r->name_area - r->have, n - i);
            if (r->have < r->name_size)
                std::memcpy(r->name + r->have, p + i, std::min(take, r->name_size - r->have));
            r->have += take;
            break;
        case At::body:
            take = static_cast<std::size_t>(std::min<std::uint64_t>(r->body_left, n - i));
            if (r->collect_link)
                r->link.append(reinterpret_cast<const char *>(p + i), take);
            r->body_left -= take;
            break;
        case At::pad:
            take = static_cast<std::size_t>(std::min<std::uint64_t>(r->pad_left, n - i));
            r->pad_left -= take;
            break;
        }
        i += take;
        r->offset += take;
        if (r->at == At::header && r->have == CPIO_HEADER)
            begin_member(r);
        else if (r->at == At::name && r->have == r->name_area)
            got_name(r);
        else
            settle(r);
    }
    return i;
}

// A run of members ends whole: its last member complete, and the trailer.
bool run_is_whole(const CpioReader &r)
{
    return r.at == At::boundary && (!r.members || r.trailer_last);
}

// --- compressed archives ------------------------------------------------------

struct Codec {
    const char *name;
    const char *magic;
    std::size_t magic_size;
    const char *argv[4];
};

// What lib/decompress.c unpacks, each with the live system's own program.
constexpr Codec CODECS[] = {
    {"gzip", "\x1f\x8b", 2, {"gzip", "-dcq", nullptr}},
    {"gzip", "\x1f\x9e", 2, {"gzip", "-dcq", nullptr}},
    {"zstd", "\x28\xb5\x2f\xfd", 4, {"zstd", "-dcq", nullptr}},
    {"xz", "\xfd\x37\x7a\x58\x5a\x00", 6, {"xz", "--format=xz", "-dcq", nullptr}},
    {"lzma", "\x5d\x00\x00", 3, {"xz", "--format=lzma", "-dcq", nullptr}},
    {"lz4", "\x02\x21\x4c\x18", 4, {"lz4", "-dcq", nullptr}},
    {"bzip2", "BZh", 3, {"bzip2", "-dcq", nullptr}},
    {"lzo", "\x89\x4c\x5a\x4f", 4, {"lzop", "-dcq", nullptr}},
};

constexpr char LZ4_FRAME[] = "\x04\x22\x4d\x18";

std::uint32_t le24(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16;
}

// Where the zstd frames that start at pos end. The kernel unpacks them
// and goes on after them; the zstd program instead takes what follows,
// padding too, for a frame of its own and fails. A frame that cannot be
// walked runs to end, for the program to find what is wrong with it.
long long zstd_frames_end(int fd, long long offset, long long pos, long long end)
{
    unsigned char b[8];
    auto read = [&](long long at, std::size_t n) {
        return at >= 0 && at + static_cast<long long>(n) <= end &&
               pread(fd, b, n, static_cast<off_t>(offset + at)) == static_cast<ssize_t>(n);
    };
    while (pos < end && read(pos, 5) && std::memcmp(b, "\x28\xb5\x2f\xfd", 4) == 0) {
        unsigned d = b[4];
        if (d & 0x08) // reserved
            return end;
        bool single = d & 0x20;
        static constexpr int DICT[] = {0, 1, 2, 4};
        static constexpr int SIZE[] = {0, 2, 4, 8};
        long long q = pos + 5 + (single ? 0 : 1) + DICT[d & 3] +
                      ((d >> 6) == 0 ? (single ? 1 : 0) : SIZE[d >> 6]);
        for (;;) {
            if (!read(q, 3))
                return end;
            std::uint32_t block = le24(b);
            unsigned type = block >> 1 & 3;
            if (type == 3)
                return end;
            q += 3 + (type == 1 ? 1 : block >> 3);
            if (q > end)
                return end;
            if (block & 1)
                break;
        }
        if (d & 0x04)
            q += 4; // the checksum
        if (q > end)
            return end;
        pos = q;
    }
    return pos;
}

long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Keeps SIGPIPE from this thread while it writes to a decompressor that
// may have quit; one that came meanwhile is taken before it is let in.
struct NoSigpipe {
    sigset_t old;
    sigset_t pipe;
    NoSigpipe()
    {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &old);
    }
    NoSigpipe(const NoSigpipe &) = delete;
    NoSigpipe &operator=(const NoSigpipe &) = delete;
    ~NoSigpipe()
    {
        sigset_t pending;
        timespec zero{};
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) &&
            !sigismember(&old, SIGPIPE))
            sigtimedwait(&pipe, nullptr, &zero);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
    Child() = default;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    void close_in()
    {
        if (in >= 0)
            close(in);
        in = -1;
    }
    // Its exit status once it has ended; killed first unless it ended well.
    int wait(bool kill_it)
    {
        close_in();
        if (out >= 0)
            close(out);
        out = -1;
        if (pid < 0)
            return -1;
        if (kill_it)
            kill(pid, SIGKILL);
        // -1, never success, when it cannot be waited for (SIGCHLD ignored).
        int status = -1;
        pid_t got;
        while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
            ;
        pid = -1;
        return got < 0 ? -1 : status;
    }
    ~Child() { wait(true); }
};

// Starts argv with pipes to its standard input and output; errno as
// posix_spawn says it when it cannot.
int start(const char *const *argv, const sigset_t &mask, Child *c)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return errno;
    if (pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        close(in[0]);
        close(in[1]);
        return e;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return rc;
    }
    c->pid = pid;
    c->in = in[1];
    c->out = out[0];
    fcntl(c->in, F_SETFL, O_NONBLOCK);
    fcntl(c->out, F_SETFL, O_NONBLOCK);
    return 0;
}

// Unpacks the bytes [from, to) of the image with codec's program into r.
// False, with out set, when that did not end whole.
bool decompress(int fd, long long offset, long long from, long long to, const Codec &codec,
                CpioReader *r, InitramfsCheck *out)
{
    NoSigpipe quiet;
    Child child;
    int rc = start(codec.argv, quiet.old, &child);
    if (rc != 0) {
        if (rc == ENOENT)
            say(out, Whole::unknown, "cannot be checked: the live system has no %s for its %s data",
                codec.argv[0], codec.name);
        else
            say(out, Whole::unknown, "cannot be checked: %s did not start", codec.argv[0]);
        return false;
    }
    std::vector<unsigned char> in_buf(CHUNK), out_buf(CHUNK);
    std::size_t in_have = 0, in_done = 0;
    long long next = from;
    bool all_written = false, unreadable = false, late = false, too_big = false;
    long long deadline = now_ms() + DECOMPRESS_SECONDS * 1000LL;
    while (!r->damage && !r->foreign) {
        if (child.in >= 0 && in_done == in_have && next < to) {
            std::size_t want = static_cast<std::size_t>(std::min<long long>(CHUNK, to - next));
            ssize_t got = pread(fd, in_buf.data(), want, static_cast<off_t>(offset + next));
            if (got <= 0) {
                unreadable = true;
                break;
            }
            in_have = static_cast<std::size_t>(got);
            in_done = 0;
            next += got;
        }
        if (child.in >= 0 && in_done == in_have && next == to) {
            all_written = true;
            child.close_in();
        }
        pollfd fds[2] = {{child.out, POLLIN, 0}, {child.in, POLLOUT, 0}};
        long long left = deadline - now_ms();
        if (left <= 0) {
            late = true;
            break;
        }
        int ready = poll(fds, child.in >= 0 ? 2 : 1, static_cast<int>(std::min(left, 1000LL)));
        if (ready < 0 && errno != EINTR)
            break;
        if (child.in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = write(child.in, in_buf.data() + in_done, in_have - in_done);
            if (put > 0)
                in_done += static_cast<std::size_t>(put);
            else if (put < 0 && errno != EAGAIN && errno != EINTR)
                child.close_in(); // it stopped reading: its exit status says why
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            ssize_t got = read(child.out, out_buf.data(), out_buf.size());
            if (got == 0)
                break;
            if (got > 0) {
                out->unpacked += got;
                if (out->unpacked > MAX_UNPACKED) {
                    too_big = true;
                    break;
                }
                feed(r, out_buf.data(), static_cast<std::size_t>(got));
            } else if (errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
    }
    bool stopped_early = r->damage || r->foreign || unreadable || late || too_big;
    int status = child.wait(stopped_early);
    bool ended_well =
        !stopped_early && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r->damage)
        say(out, Whole::no, "%s", r->damage);
    else if (r->foreign)
        say(out, Whole::no, "is damaged: its %s data holds something that is no cpio archive",
            codec.name);
    else if (unreadable)
        say(out, Whole::unknown, "cannot be read");
    else if (late)
        say(out, Whole::unknown, "cannot be checked: %s took longer than %d seconds", codec.argv[0],
            DECOMPRESS_SECONDS);
    else if (too_big)
        say(out, Whole::no, "unpacks to more than %lld GiB", MAX_UNPACKED >> 30);
    else if (!ended_well)
        say(out, Whole::no, "is cut short or damaged: its %s data does not decompress", codec.name);
    else if (!all_written)
        say(out, Whole::no, "is damaged: its %s data ends before the image does", codec.name);
    else if (!run_is_whole(*r))
        say(out, Whole::no, "is cut short");
    else
        return true;
    return false;
}

// --- the image ------------------------------------------------------------------

Whole unpack_compressed(int fd, long long offset, long long pos, long long length,
                        Contents *contents, long long *end, InitramfsCheck *out)
{
    unsigned char magic[8] = {};
    ssize_t got = pread(fd, magic, sizeof magic, static_cast<off_t>(offset + pos));
    if (got <= 0)
        return say(out, Whole::unknown, "cannot be read");
    std::size_t have = static_cast<std::size_t>(got);
    if (have >= 4 && std::memcmp(magic, LZ4_FRAME, 4) == 0) {
        format_text(out->compression, sizeof out->compression, "lz4 frame");
        return say(out, Whole::no, "is in the lz4 frame format, which the kernel does not unpack");
    }
    const Codec *codec = nullptr;
    for (const Codec &c : CODECS)
        if (have >= c.magic_size && std::memcmp(magic, c.magic, c.magic_size) == 0)
            codec = &c;
    if (!codec) {
        if (pos == 0)
            return say(out, Whole::no, "starts with no known archive or compression magic");
        return say(out, Whole::no, "holds data after its archives that the kernel cannot unpack");
    }
    format_text(out->compression, sizeof out->compression, "%s", codec->name);
    // lz4's legacy format has no end; the kernel reads it to the end too.
    *end =
        std::string_view(codec->name) == "zstd" ? zstd_frames_end(fd, offset, pos, length) : length;
    CpioReader r{};
    r.contents = contents;
    if (!decompress(fd, offset, pos, *end, *codec, &r, out))
        return out->whole;
    return Whole::yes;
}

Whole judge_contents(Contents *c, InitramfsCheck *out)
{
    out->files = c->files;
    if (c->too_many)
        return say(out, Whole::unknown, "cannot be checked: it holds more than %zu files",
                   MAX_MEMBERS);
    std::stable_sort(c->members.begin(), c->members.end(),
                     [](const Member &a, const Member &b) { return a.hash < b.hash; });
    std::string at;
    if (!find_member(*c, "init")) {
        out->early_only = c->files > 0 && c->early == c->files;
        if (out->early_only)
            return say(out, Whole::no, "is an early microcode archive only");
        return say(out, Whole::no, "has no init in it");
    }
    Kind kind = resolve(*c, "init", &at);
    if (kind != Kind::file) {
        if (at.empty() || at == "init")
            return say(out, Whole::no, "has no init in it");
        return say(out, Whole::no, "has no init in it: init leads to /%s, which it lacks",
                   at.c_str());
    }
    out->systemd = at == "usr/lib/systemd/systemd" || at == "lib/systemd/systemd";
    out->whole = Whole::yes;
    out->why[0] = '\0';
    return Whole::yes;
}

Whole range_is_whole(int fd, long long offset, long long length, WantedNames *wanted,
                     InitramfsCheck *out)
{
    *out = InitramfsCheck{};
    out->whole = Whole::unknown;
    format_text(out->compression, sizeof out->compression, "none");
    if (length <= 0)
        return say(out, Whole::no, "is empty");
    Contents contents{};
    contents.wanted = wanted;
    CpioReader top{};
    top.contents = &contents;
    std::vector<unsigned char> buf(CHUNK);
    bool compressed = false;
    long long pos = 0;
    while (pos < length) {
        std::size_t want = static_cast<std::size_t>(std::min<long long>(CHUNK, length - pos));
        ssize_t got = pread(fd, buf.data(), want, static_cast<off_t>(offset + pos));
        if (got <= 0)
            return say(out, Whole::unknown, "cannot be read");
        std::size_t used = feed(&top, buf.data(), static_cast<std::size_t>(got));
        pos += static_cast<long long>(used);
        out->unpacked += static_cast<long long>(used);
        if (top.damage)
            return say(out, Whole::no, "%s", top.damage);
        if (!top.foreign)
            continue;
        if (!run_is_whole(top))
            return say(out, Whole::no, "is cut short");
        if (!compressed && contents.files > 0 && contents.early == contents.files)
            out->early = true;
        compressed = true;
        long long end = length;
        if (unpack_compressed(fd, offset, pos, length, &contents, &end, out) != Whole::yes)
            return out->whole;
        pos = end;
        top.at = At::boundary;
        top.offset = static_cast<std::uint64_t>(pos);
        top.foreign = false;
        top.members = false;
        top.trailer_last = false;
    }
    if (!run_is_whole(top))
        return say(out, Whole::no, "is cut short");
    return judge_contents(&contents, out);
}

} // namespace

Whole initramfs_range_is_whole(int fd, long long offset, long long length, InitramfsCheck *out)
{
    return range_is_whole(fd, offset, length, nullptr, out);
}

Whole initramfs_find_names(const char *path, WantedNames *wanted, InitramfsCheck *out)
{
    *out = InitramfsCheck{};
    for (bool &found : wanted->found)
        found = false;
    int fd = -1;
    long long size = 0;
    if (!open_image_file(path, &fd, &size, out->why, sizeof out->why)) {
        out->whole = std::string_view(out->why) == "cannot be read" ? Whole::unknown : Whole::no;
        return out->whole;
    }
    Whole whole = range_is_whole(fd, 0, size, wanted, out);
    close(fd);
    return whole;
}

Whole initramfs_is_whole(const char *path, InitramfsCheck *out)
{
    *out = InitramfsCheck{};
    int fd = -1;
    long long size = 0;
    if (!open_image_file(path, &fd, &size, out->why, sizeof out->why)) {
        // Only a file that is there but unreadable leaves it open.
        out->whole = std::string_view(out->why) == "cannot be read" ? Whole::unknown : Whole::no;
        return out->whole;
    }
    Whole whole = initramfs_range_is_whole(fd, 0, size, out);
    close(fd);
    return whole;
}
