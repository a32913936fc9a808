/*
 * Starts a qemu virtual machine for tests and runs shell commands in it. A normal start resumes a
 * saved, already booted state, made first under a file lock if there is none; the other modes boot
 * the kernel afresh or leave booting to the firmware. QMP, a JSON socket, controls the machine and
 * plugs in disks and shares, while a second socket leads to the guest agent that runs commands.
 * Each socket has a buffer with bytes read past the last line, which must stay with its
 * descriptor. The agent has to be synced before its first command, and stopping removes the run's
 * directory with its logs.
 */
#include "tests/guest/guest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

#include "tests/support/support.h"

namespace guest {

namespace {

using Clock = std::chrono::steady_clock;

const std::string GUEST_SCRIPT = LOADMEND_SOURCE_DIR "/tests/guest/guest.sh";
const std::string OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd";
const std::string OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd";
// How the state is saved lives here too, so a change of it saves anew.
const std::string GUEST_SOURCE = LOADMEND_SOURCE_DIR "/tests/guest/guest.cpp";
// Where the guest mounts the xfer folder of the run directory; copy_in and copy_out pass their
// files through it.
const std::string GUEST_XFER = "/run/loadmend-xfer";

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Within single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text gives '', which is still
// one argument.
std::string sh_word(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A value inside qemu's NAME=VALUE,... option syntax.
std::string opt(const std::string &s)
{
    std::string out;
    for (char c : s) {
        out += c;
        // qemu reads a doubled comma as a literal one: /a,b is passed as /a,,b.
        if (c == ',')
            out += ',';
    }
    return out;
}

// Keeps the end of a log, where the reason for a failure tends to be. The mark in front comes on
// top of the given number of bytes.
std::string tail(const std::string &text, std::size_t bytes)
{
    return text.size() <= bytes ? text : "[...]" + text.substr(text.size() - bytes);
}

// A log that qemu has not created yet reads as empty, so callers can poll for it.
std::string read_or_empty(const std::string &path)
{
    return test::exists(path) ? test::read_file(path) : std::string();
}

bool copy_file(const std::string &from, const std::string &to)
{
    int status = -1;
    test::sh_output("cp " + sh_word(from) + " " + sh_word(to) + " 2>/dev/null", &status);
    return status == 0;
}

// --- JSON, as much as QMP and the agent speak ------------------------------

struct Json {
    // Says which of the fields below holds the value; the others keep their defaults.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    // Kept in the order of the text. When a key occurs twice, at() finds the first.
    std::vector<std::pair<std::string, Json>> members;

    // The pointer leads into this object and ends with it. Values that are not objects have no
    // members, so asking them gives nullptr too.
    const Json *at(const std::string &key) const
    {
        for (const auto &m : members)
            if (m.first == key)
                return &m.second;
        return nullptr;
    }
    // A missing key and a value of another kind both give "", so callers need no check of their
    // own but cannot tell these from an empty text.
    std::string str(const std::string &key) const
    {
        const Json *v = at(key);
        return v && v->kind == Kind::String ? v->text : std::string();
    }
    // Numbers are held as double, which is exact for integers up to 2 to the power of 53.
    long long integer(const std::string &key, long long fallback) const
    {
        const Json *v = at(key);
        return v && v->kind == Kind::Number ? static_cast<long long>(v->number) : fallback;
    }
    bool flag(const std::string &key) const
    {
        const Json *v = at(key);
        return v && v->kind == Kind::Bool && v->boolean;
    }
};

// A recursive descent over one complete text, with i_ as the place reached by all helpers. It
// keeps a reference to the text, which must outlive it, and never sets i_ back, so one parser
// serves one parse.
class JsonParser {
  public:
    explicit JsonParser(const std::string &s) : s_(s) {}
    bool parse(Json &out)
    {
        if (!value(out, 0))
            return false;
        // Blanks may follow the value, but anything else makes the text invalid, such as a second
        // value on the same line.
        blanks();
        return i_ == s_.size();
    }

  private:
    void blanks()
    {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
            ++i_;
    }
    // Moves on only when the whole word matches, which lets value() try true, false and null in
    // turn from the same place.
    bool word(const char *w)
    {
        std::size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    // Spreads the code point over one to four bytes: 0x20AC, the euro sign, needs three and
    // becomes E2 82 AC.
    static void utf8(std::string &out, unsigned long cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four digits, in either case. A wrong digit leaves i_ in the middle, which does
    // no harm because a failure here ends the whole parse.
    bool hex4(unsigned long &cp)
    {
        if (i_ + 4 > s_.size())
            return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            cp <<= 4;
            if (c >= '0' && c <= '9')
                cp |= static_cast<unsigned long>(c - '0');
            else if (c >= 'a' && c <= 'f')
                cp |= static_cast<unsigned long>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                cp |= static_cast<unsigned long>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // Must be called with i_ on the opening quote, and leaves it behind the closing one. Text that
    // ends before the closing quote is a failure.
    bool string(std::string &out)
    {
        ++i_; // the opening quote
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash was the last byte, so there is nothing left for it to escape.
            if (i_ >= s_.size())
                return false;
            char e = s_[i_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                unsigned long cp = 0;
                if (!hex4(cp))
                    return false;
                // Characters above 0xFFFF come as two escapes. D83D DE00 gives 0x10000 + (0x3D <<
                // 10) + 0x200, which is 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && s_.compare(i_, 2, "\\u") == 0) {
                    i_ += 2;
                    unsigned long low = 0;
                    if (!hex4(low))
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8(out, cp);
                break;
            }
            // Covers the quote, the backslash and the slash, which stand for themselves.
            default:
                out += e;
                break;
            }
        }
        return false;
    }
    // Fills out by adding to it, so out must be a fresh Json, as the callers in this class and the
    // message readers pass. Which branch is taken depends on the first byte after the blanks.
    bool value(Json &out, int depth)
    {
        // The outermost value has depth 0. The bound keeps deeply nested input from using up the
        // stack.
        if (depth > 32)
            return false;
        blanks();
        if (i_ >= s_.size())
            return false;
        char c = s_[i_];
        if (c == '{') {
            out.kind = Json::Kind::Object;
            ++i_;
            blanks();
            // The empty object is settled here, because the loop below insists on a key. That also
            // makes it reject a comma right before the closing brace.
            if (i_ < s_.size() && s_[i_] == '}')
                return ++i_, true;
            for (;;) {
                blanks();
                std::string key;
                if (i_ >= s_.size() || s_[i_] != '"' || !string(key))
                    return false;
                blanks();
                // The bounds check comes first, and the colon is consumed in the same step.
                if (i_ >= s_.size() || s_[i_++] != ':')
                    return false;
                Json v;
                if (!value(v, depth + 1))
                    return false;
                out.members.emplace_back(std::move(key), std::move(v));
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < s_.size() && s_[i_++] == '}';
            }
        }
        if (c == '[') {
            out.kind = Json::Kind::Array;
            ++i_;
            blanks();
            // As with objects, only an empty array may close here; after a comma the loop demands
            // another value.
            if (i_ < s_.size() && s_[i_] == ']')
                return ++i_, true;
            for (;;) {
                Json v;
                if (!value(v, depth + 1))
                    return false;
                out.items.push_back(std::move(v));
                blanks();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                return i_ < s_.size() && s_[i_++] == ']';
            }
        }
        if (c == '"') {
            out.kind = Json::Kind::String;
            return string(out.text);
        }
        if (word("true")) {
            out.kind = Json::Kind::Bool;
            out.boolean = true;
            return true;
        }
        if (word("false")) {
            out.kind = Json::Kind::Bool;
            return true;
        }
        // A fresh Json is null already.
        if (word("null"))
            return true;
        std::size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]))
            ++i_;
        // Nothing was consumed, so the byte starts no value; the ] of "[1,]" ends up here.
        if (start == i_)
            return false;
        out.kind = Json::Kind::Number;
        out.number = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
        return true;
    }

    const std::string &s_;
    std::size_t i_ = 0;
};

std::string json_quote(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A character's position is its six-bit value. base64() indexes the string and unbase64() searches
// it, so the order matters to both.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four characters: "Man" becomes "TWFu".
std::string base64(const std::string &in)
{
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 rather than size() - 2, which would wrap round for input shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += B64[(v >> 6) & 63];
        out += B64[v & 63];
    }
    // One or two bytes are left. One gives two characters and "==", two give three characters and
    // "=": "Ma" becomes "TWE=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += B64[(v >> 18) & 63];
        out += B64[(v >> 12) & 63];
        out += i + 1 < in.size() ? B64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Gathers six bits per character and gives out a byte whenever eight are there. "TWE=" has 18
// bits, which make "Ma" and leave two unused. High bits already written shift out of v, and the
// mask hides the rest.
std::string unbase64(const std::string &in)
{
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        // strchr would find the string's terminator for a zero byte, so that one is ruled out
        // first.
        const char *p = c ? std::strchr(B64, c) : nullptr;
        if (!p)
            continue; // padding and line breaks
        v = (v << 6) | static_cast<unsigned>(p - B64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xFF);
        }
    }
    return out;
}

// --- sockets ---------------------------------------------------------------

int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    // The path must fit with its terminator. A long TMPDIR can make it too long, and then the
    // connection fails like any other.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps the socket out of the programs this process starts later.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Fails as long as qemu has not made the socket yet, so launch() and boot_and_save() simply
    // try again.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One send may take only part of the data, so this goes on from where it stopped.
bool send_all(int fd, const std::string &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a qemu that has gone would raise SIGPIPE and could end
        // the test process instead of returning an error.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Closed stands for the end of the stream and for a failed poll or read alike; either way nothing
// more is to be expected.
enum class Read { Data, Timeout, Closed };

// Reads more of fd into buf, waiting until deadline.
Read read_more(int fd, std::string &buf, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline in the past gives Timeout without a look at fd, even if data is waiting. Less
        // than a millisecond left counts as past.
        if (left.count() <= 0)
            return Read::Timeout;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time, then works out the remaining time anew. The cap also
        // keeps the value within an int.
        int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Read::Closed;
        if (r == 0)
            continue;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Read::Closed;
        buf.append(chunk, static_cast<std::size_t>(n));
        return Read::Data;
    }
}

// The next line of fd, without its line break.
bool read_line(int fd, std::string &buf, std::string &line, Clock::time_point deadline)
{
    std::size_t from = 0; // what was searched before
    for (;;) {
        std::size_t nl = buf.find('\n', from);
        // What follows the line break stays in buf and is found by the next call, before anything
        // is read from fd.
        if (nl != std::string::npos) {
            line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // The agent puts a 0xFF byte before its reply to a delimited sync. It is no JSON and
            // would make the line unreadable.
            line.erase(std::remove(line.begin(), line.end(), '\xff'), line.end());
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        from = buf.size();
        // A timeout and a closed socket look the same to the caller. A line that has only half
        // arrived stays in buf.
        if (read_more(fd, buf, deadline) != Read::Data)
            return false;
    }
}

// One QMP command; its reply (with "return" or "error"), events passed over.
bool qmp_call(int fd, std::string &buf, const std::string &command, const std::string &arguments,
              Json &reply, std::string &why, int timeout_s = 60)
{
    // The command's name is quoted here, but arguments must be finished JSON text; empty leaves
    // the member out.
    std::string msg = "{\"execute\":" + json_quote(command);
    if (!arguments.empty())
        msg += ",\"arguments\":" + arguments;
    msg += "}\n";
    if (!send_all(fd, msg)) {
        why = "QMP " + command + ": cannot send";
        return false;
    }
    // One deadline for the whole call: events that arrive in between do not extend it.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        std::string line;
        if (!read_line(fd, buf, line, deadline)) {
            why = "QMP " + command + ": no answer";
            return false;
        }
        Json j;
        if (!JsonParser(line).parse(j) || j.kind != Json::Kind::Object) {
            why = "QMP " + command + ": unreadable answer: " + line;
            return false;
        }
        // qemu may send events at any time, also between a command and its reply.
        if (j.at("event"))
            continue;
        // The reply is handed over before the check for an error, so the caller has it in both
        // cases.
        reply = std::move(j);
        if (const Json *e = reply.at("error")) {
            why = "QMP " + command + ": " + e->str("desc");
            return false;
        }
        return true;
    }
}

// Why a machine that should be running is not: qemu has gone, or the guest
// has stopped (a hypervisor error, a panic, a power-off), or "". pid
// becomes -1 once qemu is reaped.
std::string stopped_why(pid_t &pid, int qmp, std::string &qmp_buf)
{
    // Once reaped, the number may belong to another process. Clearing the caller's pid keeps end()
    // from waiting for it or killing it.
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
        pid = -1;
    if (pid <= 0)
        return "qemu has exited";
    Json reply;
    std::string why;
    // If the question itself fails, that is the reason to report. The short limit keeps a hung
    // qemu from using up the caller's own waiting time.
    if (!qmp_call(qmp, qmp_buf, "query-status", "", reply, why, 10))
        return why;
    const Json *r = reply.at("return");
    std::string status = r ? r->str("status") : std::string();
    return status == "running" ? std::string() : "the guest is no longer running: " + status;
}

// One agent command; its "return" value.
bool agent_call(int fd, std::string &buf, const std::string &command, const std::string &arguments,
                Json &ret, std::string &why, int timeout_s = 60)
{
    // There are no events on this channel, so the first line that is not empty is taken as the
    // reply. A late reply to an earlier command would therefore pass for this one's, which is why
    // run() syncs again after a failure.
    std::string msg = "{\"execute\":" + json_quote(command);
    if (!arguments.empty())
        msg += ",\"arguments\":" + arguments;
    msg += "}\n";
    if (!send_all(fd, msg)) {
        why = "agent " + command + ": cannot send";
        return false;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    std::string line;
    // A line can be empty once its 0xFF or carriage return is taken off. All the lines skipped
    // share one deadline.
    do {
        if (!read_line(fd, buf, line, deadline)) {
            why = "agent " + command + ": no answer within " + std::to_string(timeout_s) + " s";
            return false;
        }
    } while (line.empty());
    Json j;
    if (!JsonParser(line).parse(j) || j.kind != Json::Kind::Object) {
        why = "agent " + command + ": unreadable answer: " + line;
        return false;
    }
    if (const Json *e = j.at("error")) {
        why = "agent " + command + ": " + e->str("desc");
        return false;
    }
    const Json *r = j.at("return");
    if (!r) {
        why = "agent " + command + ": answer without a return: " + line;
        return false;
    }
    // Copies the value, as r points into j, which ends with this call.
    ret = *r;
    return true;
}

// Brings the agent's channel to a known point: whatever an earlier client or
// an earlier try left unanswered is read past, up to the reply that carries
// this call's own number. Asks again now and then while the agent is not up.
// stuck() says why waiting longer is of no use, or "".
bool agent_sync(int fd, std::string &buf, int timeout_s, const std::function<std::string()> &stuck,
                std::string &why)
{
    // Counts the calls in this process, so that each sync starts from a number of its own.
    static long long counter = 0;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    // The process ID and the call's count keep numbers apart, with 256 for the asks of one call.
    // Process 1000 starts its first call at 1000 * 1048576 + 256 and asks with the next number,
    // 1048576257. Such values are far below what a double holds exactly.
    long long id = (static_cast<long long>(getpid()) << 20) + (++counter << 8);
    // The clock's start lies long enough back for the first pass to ask at once.
    Clock::time_point asked{};
    buf.clear();
    for (;;) {
        if (Clock::now() - asked > std::chrono::seconds(5)) {
            why = stuck();
            if (!why.empty())
                return false;
            // A new number for each ask. Replies come in order, so when the latest number is
            // answered, the replies to the earlier asks have been read past as well.
            ++id;
            // The leading 0xFF makes the agent drop a half-received command that an earlier client
            // may have left in its parser.
            if (!send_all(fd, "\xff{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":" +
                                  std::to_string(id) + "}}\n")) {
                why = "agent: cannot send";
                return false;
            }
            asked = Clock::now();
        }
        std::size_t mark = buf.find('\xff');
        if (mark != std::string::npos) {
            // Whatever stands before the mark answers something older, or is the rest of a cut
            // line.
            buf.erase(0, mark + 1);
            std::size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                Json j;
                // Any other number is the answer to an earlier ask. Its line is gone from buf, and
                // the loop reads on.
                if (JsonParser(line).parse(j) && j.integer("return", -1) == id)
                    return true;
            } else {
                // The line after the mark is not complete yet. The mark goes back in front, so
                // that the next pass finds it together with the rest.
                buf.insert(0, 1, '\xff');
            }
        }
        // Reads in slices of a second, so that the loop gets back to asking again and to stuck().
        // Only a timeout past the real deadline is a failure.
        Clock::time_point slice = std::min(deadline, Clock::now() + std::chrono::seconds(1));
        Read got = read_more(fd, buf, slice);
        if (got == Read::Closed) {
            why = "the agent's channel closed";
            return false;
        }
        if (got == Read::Timeout && Clock::now() >= deadline) {
            why = "the guest agent did not answer within " + std::to_string(timeout_s) + " s";
            return false;
        }
    }
}

// --- qemu ------------------------------------------------------------------

bool use_kvm()
{
    // Hardware virtualisation is used only when the variable is exactly "1" and the device can be
    // opened; otherwise qemu emulates.
    const char *want = std::getenv("LOADMEND_TEST_KVM");
    if (!want || std::strcmp(want, "1") != 0)
        return false;
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Restore resumes the saved memory, Cold boots the kernel with the image's root disk, and Firmware
// starts with the test's disks but no kernel, agent or shares.
enum class Mode { Restore, Cold, Firmware };

// The paths that go into qemu's arguments. state_key() fills it with fixed words instead, to get
// arguments that do not differ from run to run.
struct Paths {
    std::string image; // guest.sh's directory
    std::string run;
    std::string vars;
    std::string root; // the root disk's file, raw or qcow2
    std::string cmdline;
};

// What the saved state and every restore of it must agree on: the machine,
// its firmware and the devices present when the state was saved.
std::vector<std::string> machine_args(const Paths &p)
{
    // The choice of accelerator is part of these arguments and so of the state's name: a state
    // saved under emulation is not loaded under KVM. Serial console and firmware output go to
    // files that wait_for_output() searches, and wait=off lets qemu run before anyone connects.
    return {"qemu-system-x86_64",
            "-nodefaults",
            "-no-user-config",
            "-machine",
            "pc",
            "-accel",
            use_kvm() ? "kvm" : "tcg",
            "-cpu",
            use_kvm() ? "host" : "max",
            "-smp",
            "2",
            "-m",
            "1024",
            "-display",
            "none",
            "-monitor",
            "none",
            "-chardev",
            "file,id=console,path=" + opt(p.run + "/console.log"),
            "-serial",
            "chardev:console",
            "-chardev",
            "file,id=fw,path=" + opt(p.run + "/firmware.log"),
            "-device",
            "isa-debugcon,iobase=0x402,chardev=fw",
            "-drive",
            "if=pflash,format=raw,unit=0,readonly=on,file=" + opt(OVMF_CODE),
            "-drive",
            "if=pflash,format=raw,unit=1,file=" + opt(p.vars),
            "-qmp",
            "unix:" + opt(p.run + "/qmp.sock") + ",server=on,wait=off"};
}

// With snapshot, qemu sends writes to a temporary overlay and leaves p.root as it is. The id
// "root" is what boot_and_save() names when it puts its own overlay on the disk, and cache=unsafe
// ignores the guest's flushes.
std::vector<std::string> kernel_args(const Paths &p, const std::string &root_format, bool snapshot)
{
    return {"-kernel",
            p.image + "/vmlinuz",
            "-initrd",
            p.image + "/initrd.img",
            "-append",
            p.cmdline,
            "-drive",
            "if=none,id=root,cache=unsafe,format=" + root_format + ",file=" + opt(p.root) +
                (snapshot ? ",snapshot=on" : ""),
            "-device",
            "virtio-blk-pci,drive=root,id=rootdev",
            "-device",
            "virtio-serial-pci,id=vser",
            "-chardev",
            "socket,id=agent,path=" + opt(p.run + "/agent.sock") + ",server=on,wait=off",
            "-device",
            "virtserialport,bus=vser.0,chardev=agent,name=org.qemu.guest_agent.0"};
}

std::string disk_format(const std::string &path)
{
    // Looks at the first four bytes for the qcow2 signature. A file that is too short or cannot be
    // opened counts as raw, and qemu then reports what is wrong with it.
    char head[4] = {};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool qcow2 =
        fd >= 0 && read(fd, head, sizeof head) == 4 && std::memcmp(head, "QFI\xfb", 4) == 0;
    if (fd >= 0)
        close(fd);
    return qcow2 ? "qcow2" : "raw";
}

pid_t spawn(const std::vector<std::string> &args, const std::string &log, const std::string &tmp)
{
    std::vector<char *> argv;
    // execvp wants writable strings. The copy is complete before any pointer is taken, so the
    // pointers hold until the exec.
    std::vector<std::string> copy = args;
    for (auto &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Empties the stdio buffers, so the child starts without output that is still pending in the
    // parent.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // qemu never outlives the test that started it
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        // Output and error output share one file, opened to append, which launch() and report()
        // quote when something fails.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // where snapshot=on puts the run's overlay of the root
        setenv("TMPDIR", tmp.c_str(), 1);
        execvp(argv[0], argv.data());
        // Reached only if qemu could not be executed. _exit skips the parent's exit handlers and
        // the test framework's; launch() sees the child end.
        _exit(127);
    }
    return pid;
}

// --- the image and the saved state -------------------------------------------

struct Image {
    // Set before the work begins, so a failed build is not repeated by the next test, which gets
    // the same problem back.
    bool tried = false;
    std::string dir;
    std::string problem;
    // How long the build script took. The first start() takes it into its timings and sets it to
    // 0.
    double seconds = 0;
};

// One record for the whole process, made at the first call.
Image &image()
{
    static Image img;
    return img;
}

std::string first_line_of(const std::string &path)
{
    return test::trimmed(read_or_empty(path));
}

std::string sha256_of(const std::string &text)
{
    test::TempDir tmp;
    // The text goes through a file, so its length and its characters are no matter for the shell.
    test::write_file(tmp / "in", text);
    // 16 hex digits, 64 bits, are kept, which makes for a short directory name.
    return test::trimmed(test::sh_output("sha256sum < " + sh_word(tmp / "in") + " | cut -c1-16"));
}

// Names the saved state by everything it depends on, so a new qemu, new
// firmware or other devices make a new one instead of a failed restore.
std::string state_key(const std::string &image_dir)
{
    // Fixed words stand for the paths that differ from run to run, or no saved state would ever be
    // found again. The kernel's command line is the real one.
    Paths p{"@image", "@run", "@vars", "@root", first_line_of(image_dir + "/cmdline")};
    std::string text = read_or_empty(GUEST_SOURCE) + "\n" + image_dir + "\n" +
                       test::sh_output("qemu-system-x86_64 --version 2>&1; sha256sum " +
                                       sh_word(OVMF_CODE) + " " + sh_word(OVMF_VARS) + " 2>&1");
    // The same functions that build the real command lines, so a changed device changes the key
    // without further care.
    for (const auto &a : machine_args(p))
        text += a + "\n";
    // These are the disk format and snapshot setting with which start() restores the state.
    for (const auto &a : kernel_args(p, "qcow2", true))
        text += a + "\n";
    return sha256_of(text);
}

// A run's files: qemu's sockets and logs, the overlay of the root, the
// variable store and the shared folder. Those of runs whose test was killed
// before it could stop go first.
std::string make_run_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The star below stands outside the quotes, so the shell
    // expands it.
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/loadmend-guest.";
    // The owner file holds the process ID of the test, and kill -0 only asks whether that process
    // exists. A directory without the file is passed over: another test may have made it a moment
    // ago.
    test::sh_output("for d in " + sh_word(base) +
                    "*; do [ -f \"$d/owner\" ] || continue;"
                    " kill -0 \"$(cat \"$d/owner\")\" 2>/dev/null || rm -rf \"$d\"; done");
    std::string tmpl = base + "XXXXXX";
    // mkdtemp writes the chosen name into its argument, so it needs a writable buffer with a
    // terminator.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    std::string dir(buf.data());
    test::mkdirs(dir + "/xfer");
    // From here on the directory counts as this process's, and a later test may remove it once the
    // process is gone.
    test::write_file(dir + "/owner", std::to_string(getpid()) + "\n");
    return dir;
}

} // namespace

// Returns "" if a guest can be started, and otherwise the reason why not. Only the first call in a
// process does the work, and start() relies on it for the image's directory.
std::string need_guest()
{
    Image &img = image();
    if (img.tried)
        return img.problem;
    img.tried = true;
    img.problem = test::first_of(
        {test::need_root(), test::need_program("qemu-system-x86_64", "qemu-system-x86"),
         test::need_file(OVMF_CODE, "ovmf"), test::need_file(OVMF_VARS, "ovmf")});
    if (!img.problem.empty())
        return img.problem;
    Clock::time_point start = Clock::now();
    int status = -1;
    // The script's last line is its result: the image's directory on success, the reason on
    // failure. The lines before it are progress and are printed.
    std::string out = test::sh_output("sh " + sh_word(GUEST_SCRIPT) + " build 2>&1", &status);
    img.seconds = since(start);
    std::vector<std::string> lines = test::split_lines(out);
    // Leaves out the last line; written as i + 1, it also holds when there are no lines at all.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        std::printf("%s\n", lines[i].c_str());
    std::fflush(stdout);
    std::string last = lines.empty() ? std::string() : lines.back();
    // A zero status alone is not enough: the last line must really name a directory with the root
    // disk in it.
    if (status == 0 && !last.empty() && test::exists(last + "/root.img")) {
        img.dir = last;
        return {};
    }
    const std::string prefix = "guest.sh: ";
    if (last.rfind(prefix, 0) == 0)
        last.erase(0, prefix.size());
    img.problem =
        (status == 77 ? "no guest: "
                      : "guest.sh build failed (status " + std::to_string(status) + "): ") +
        last;
    // Status 77 only says that there can be no guest here, which is left to the caller. Any other
    // failure also fails the running test, with the end of the script's output.
    if (status != 77)
        ADD_FAILURE() << tail(out, 3000);
    return img.problem;
}

Guest::~Guest()
{
    stop();
}

// Returns false so that callers can record the reason and leave in one step, as in "return
// fail(why)" or "ok || fail(why)".
bool Guest::fail(const std::string &why)
{
    error_ = why;
    return false;
}

// The log lies in the run directory, so after stop() this is empty. Whoever wants it must ask
// before.
std::string Guest::console() const
{
    return run_dir_.empty() ? std::string() : read_or_empty(run_dir_ + "/console.log");
}

std::string Guest::firmware_log() const
{
    return run_dir_.empty() ? std::string() : read_or_empty(run_dir_ + "/firmware.log");
}

// Joins the last recorded error with the ends of both logs. It has to be called before stop(),
// which deletes them.
std::string Guest::report() const
{
    std::string r = error_.empty() ? std::string() : error_ + "\n";
    std::string qemu = run_dir_.empty() ? std::string() : read_or_empty(run_dir_ + "/qemu.log");
    if (!qemu.empty())
        r += "--- qemu ---\n" + tail(qemu, 1500) + "\n";
    return r + "--- console ---\n" + tail(console(), 3000);
}

// Searches both logs from their beginning five times a second, so text written before the call
// counts too. It needs no agent and therefore also works in firmware mode.
bool Guest::wait_for_output(const std::string &text, int timeout_s)
{
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < deadline) {
        if (console().find(text) != std::string::npos ||
            firmware_log().find(text) != std::string::npos)
            return true;
        // qemu has ended and is reaped here. Text may have been written between the search above
        // and the end, so the logs get one last look.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return console().find(text) != std::string::npos ||
                   firmware_log().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

namespace {

// The parts of a started qemu a Guest and the state's saving share.
struct Machine {
    // -1 means that there is no process left to wait for.
    pid_t pid = -1;
    int qmp = -1;
    // What was read beyond the last reply; it has to move along whenever the descriptor does.
    std::string qmp_buf;
};

// Starts qemu and connects to its QMP socket.
bool launch(Machine &m, const std::vector<std::string> &args, const std::string &run_dir,
            std::string &why)
{
    // On failure m can still hold a running process and an open socket. The caller must pass it to
    // end(), or keep both for a later stop() as start() does.
    m.pid = spawn(args, run_dir + "/qemu.log", run_dir);
    if (m.pid < 0) {
        why = "cannot start qemu";
        return false;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
        int status = 0;
        // Asked before each try to connect, so a qemu that refuses its arguments is reported at
        // once with its log, not after a minute.
        if (waitpid(m.pid, &status, WNOHANG) == m.pid) {
            m.pid = -1;
            why = "qemu exited at once: " + tail(read_or_empty(run_dir + "/qemu.log"), 1500);
            return false;
        }
        m.qmp = connect_unix(run_dir + "/qmp.sock");
        if (m.qmp >= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (m.qmp < 0) {
        why = "qemu's QMP socket never came up";
        return false;
    }
    std::string greeting;
    Json reply;
    // The greeting must come within what is left of the same 60 seconds.
    if (!read_line(m.qmp, m.qmp_buf, greeting, deadline)) {
        why = "no QMP greeting";
        return false;
    }
    // QMP accepts no other command until this one has been given.
    return qmp_call(m.qmp, m.qmp_buf, "qmp_capabilities", "", reply, why);
}

// Asks qemu to quit, then kills it if it has not within a few seconds.
void end(Machine &m)
{
    if (m.pid > 0) {
        Json reply;
        std::string why;
        // A failure does not matter here: a qemu that does not listen is killed below.
        if (m.qmp >= 0)
            qmp_call(m.qmp, m.qmp_buf, "quit", "", reply, why, 5);
        bool gone = false;
        // 100 rounds of 100 ms give qemu about ten seconds to leave by itself.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = waitpid(m.pid, nullptr, WNOHANG) == m.pid;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!gone) {
            kill(m.pid, SIGKILL);
            // Waits without a limit, since the kill cannot be ignored, and leaves no zombie
            // behind.
            waitpid(m.pid, nullptr, 0);
        }
        m.pid = -1;
    }
    if (m.qmp >= 0)
        close(m.qmp);
    // With both fields at -1, a second call finds nothing to do.
    m.qmp = -1;
}

// Waits until the incoming state is loaded and the machine paused.
bool wait_paused(Machine &m, int timeout_s, std::string &why)
{
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < deadline) {
        Json reply;
        if (!qmp_call(m.qmp, m.qmp_buf, "query-status", "", reply, why))
            return false;
        const Json *r = reply.at("return");
        std::string status = r ? r->str("status") : std::string();
        // The machine is started with -S, so once loaded it waits for "cont". "inmigrate" means
        // that the state is still being read.
        if (status == "paused" || status == "prelaunch" || status == "running")
            return true;
        // No other status leads to a loaded machine, so waiting on would only hide the reason.
        if (status != "inmigrate") {
            why = "the restored machine is " + status;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the saved state did not load within " + std::to_string(timeout_s) + " s";
    return false;
}

// Runs command in the guest through the agent until it exits, its output
// dropped.
bool agent_exec(int fd, std::string &buf, const std::string &command, int timeout_s,
                std::string &why)
{
    // Does not look at the exit code. boot_and_save() depends on that: systemctl is-system-running
    // exits non-zero for a system with a failed unit, which is settled all the same.
    Json ret;
    if (!agent_call(fd, buf, "guest-exec",
                    "{\"path\":\"/bin/sh\",\"arg\":[\"-c\"," + json_quote(command) + "]}", ret,
                    why))
        return false;
    std::string status_args = "{\"pid\":" + std::to_string(ret.integer("pid", -1)) + "}";
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    while (Clock::now() < deadline) {
        if (!agent_call(fd, buf, "guest-exec-status", status_args, ret, why))
            return false;
        if (ret.flag("exited"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    why = "still running after " + std::to_string(timeout_s) + " s: " + command;
    return false;
}

// Writes the paused machine to file and waits until it is all there.
bool migrate_to(Machine &m, const std::string &file, std::string &why)
{
    // The migrate command returns at once and qemu writes in the background, so its progress has
    // to be asked for. The machine must have been stopped before.
    Json reply;
    // The file's name is quoted twice: for the shell that runs cat, then for the JSON text around
    // it.
    if (!qmp_call(m.qmp, m.qmp_buf, "migrate",
                  "{\"uri\":" + json_quote("exec:cat > " + sh_word(file)) + "}", reply, why))
        return false;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(300);
    while (Clock::now() < deadline) {
        if (!qmp_call(m.qmp, m.qmp_buf, "query-migrate", "", reply, why))
            return false;
        const Json *r = reply.at("return");
        std::string status = r ? r->str("status") : std::string();
        if (status == "completed")
            return true;
        // Final states. qemu's own description is added if it gives one.
        if (status == "failed" || status == "cancelled") {
            why = "saving the state: " + status + " " + (r ? r->str("error-desc") : std::string());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "saving the state took more than 300 s";
    return false;
}

// Boots the guest once from its image and saves it, booted and paused, with
// the overlay that holds what the boot wrote to its root and the variable
// store as the firmware left it. The 9p shares and the target disks are
// plugged in only after a restore, so nothing of them is in the state.
bool boot_and_save(const std::string &image_dir, const std::string &work, std::string &why)
{
    // The variable store lies in the work directory, so it moves together with the memory that
    // belongs to it.
    Paths p{image_dir, work, work + "/vars.fd", image_dir + "/root.img",
            first_line_of(image_dir + "/cmdline")};
    if (!copy_file(OVMF_VARS, p.vars)) {
        why = "cannot copy " + OVMF_VARS;
        return false;
    }
    std::vector<std::string> args = machine_args(p);
    // No temporary overlay here: what the boot writes must survive qemu, in the disk.qcow2 put on
    // the raw image below.
    for (const auto &a : kernel_args(p, "raw", false))
        args.push_back(a);
    // Holds the processors until "cont", which leaves time to put that overlay in place.
    args.push_back("-S");
    Machine m;
    Json reply;
    // Before the guest runs a single instruction its writes go to an overlay
    // of the state's own; the image itself is never written.
    bool ok =
        launch(m, args, work, why) &&
        qmp_call(m.qmp, m.qmp_buf, "blockdev-snapshot-sync",
                 "{\"device\":\"root\",\"snapshot-file\":" + json_quote(work + "/disk.qcow2") +
                     ",\"format\":\"qcow2\"}",
                 reply, why) &&
        qmp_call(m.qmp, m.qmp_buf, "cont", "", reply, why);
    int agent = -1;
    // Tries for about a minute. A connection only shows that qemu has made the socket, not that
    // the agent in the guest is up.
    for (int i = 0; ok && agent < 0 && i < 600; ++i) {
        agent = connect_unix(work + "/agent.sock");
        if (agent < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ok && agent < 0) {
        why = "qemu made no agent socket";
        ok = false;
    }
    std::string agent_buf;
    // Settled: no unit still starting that a restore would catch half-way.
    auto stuck = [&m]() { return stopped_why(m.pid, m.qmp, m.qmp_buf); };
    // The sync waits up to 300 seconds, since it covers the whole boot, and stuck ends it early if
    // qemu or the guest stops. sync then writes the guest's cached data to its disk.
    ok = ok && agent_sync(agent, agent_buf, 300, stuck, why) &&
         agent_exec(agent, agent_buf, "systemctl is-system-running --wait; udevadm settle; sync",
                    300, why);
    if (agent >= 0)
        close(agent); // the agent must not be mid-reply in the state
    // Stopped first, so that the memory and the disk overlay show the same moment.
    ok = ok && qmp_call(m.qmp, m.qmp_buf, "stop", "", reply, why) &&
         migrate_to(m, work + "/memory", why);
    // Runs on success and on failure, so no qemu is left and the files in the work directory no
    // longer change.
    end(m);
    // The logs go into the message itself, because the next save clears the directory.
    if (!ok)
        why += "\n--- qemu ---\n" + tail(read_or_empty(work + "/qemu.log"), 1500) +
               "\n--- console ---\n" + tail(read_or_empty(work + "/console.log"), 3000);
    return ok;
}

bool save_state(const std::string &image_dir, const std::string &state_dir, std::string &why)
{
    // The state grows under another name and gets its own only when complete. A save that was
    // killed thus never passes for a finished state.
    std::string work = state_dir + ".new";
    test::sh_output("rm -rf " + sh_word(work));
    test::mkdirs(work);
    if (!boot_and_save(image_dir, work, why))
        return false;
    // Both names are in the same directory, so the move is a rename and not a copy. The sockets
    // are of no use without their qemu.
    test::sh_output("rm -f " + sh_word(work) + "/*.sock; rm -rf " + sh_word(state_dir) + "; mv " +
                    sh_word(work) + " " + sh_word(state_dir));
    // The result is judged by the file that ensure_state() looks for, not by the shell's status.
    if (test::exists(state_dir + "/memory"))
        return true;
    why = "cannot move the state to " + state_dir;
    return false;
}

// The saved state of image_dir, made first when there is none.
std::string ensure_state(const std::string &image_dir, double &save_seconds, std::string &why)
{
    std::string dir = image_dir + "/state-" + state_key(image_dir);
    std::string lock_path = image_dir + "/state.lock";
    int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        why = "cannot open " + lock_path;
        return {};
    }
    flock(lock, LOCK_EX); // another test may be saving it right now
    // Looked for only once the lock is held: a test that waited while another saved finds the
    // state here and does not save it again.
    if (!test::exists(dir + "/memory")) {
        // states of an older qemu, firmware or machine that no test used for
        // a day, and what a killed save left
        test::sh_output(
            "for d in " + sh_word(image_dir) + "/state-*; do [ \"$d\" = " + sh_word(dir) +
            " ] && continue; case $d in *.new) rm -rf \"$d\"; continue ;; esac;"
            " [ -n \"$(find \"$d/last-used\" -mmin -1440 2>/dev/null)\" ] || rm -rf \"$d\"; done");
        // save_seconds is set only when a state had to be made; otherwise it keeps the caller's
        // value.
        Clock::time_point start = Clock::now();
        if (!save_state(image_dir, dir, why))
            dir.clear();
        save_seconds = since(start);
    }
    // Renewed at every use, as the tidying above goes by this file's age. It keeps the state from
    // being removed by a test with another key while this one runs from it, after the lock is
    // gone.
    if (!dir.empty())
        test::write_file(dir + "/last-used", "");
    close(lock);
    return dir;
}

} // namespace

// Checks for the image, finds or makes the saved state, lays out the run directory and then starts
// qemu. After a failure the logs stay for report(), until stop(), the destructor or the next
// start() clears up.
bool Guest::start(const Options &options)
{
    if (pid_ > 0)
        return fail("the guest is running already");
    stop(); // what a failed start left
    error_.clear();
    disks_.clear();
    display_.clear();
    options_ = options;
    // a share inside another is there already
    options_.shares.clear();
    for (const auto &dir : options.shares) {
        bool inside = false;
        // The slashes at the end make this a test for whole path parts: /a/b lies inside /a, but
        // /ab does not. rfind from 0 only matches at the beginning.
        for (const auto &other : options.shares)
            inside = inside || (other != dir && (dir + "/").rfind(other + "/", 0) == 0);
        // A directory listed twice is not inside itself, so repeats are dropped by the search.
        if (!inside &&
            std::find(options_.shares.begin(), options_.shares.end(), dir) == options_.shares.end())
            options_.shares.push_back(dir);
    }
    timings_ = Timings{};
    std::string problem = need_guest();
    if (!problem.empty())
        return fail(problem);
    timings_.image = image().seconds;
    image().seconds = 0; // a process builds or finds it once
    const std::string &image_dir = image().dir;
    // firmware_only wins if cold is set as well.
    Mode mode = options.firmware_only ? Mode::Firmware : options.cold ? Mode::Cold : Mode::Restore;

    std::string state;
    if (mode == Mode::Restore) {
        std::string why;
        state = ensure_state(image_dir, timings_.save, why);
        if (state.empty())
            return fail("cannot save the guest's booted state: " + why);
    }
    run_dir_ = make_run_dir();
    if (run_dir_.empty())
        return fail("cannot make a run directory");
    // A store given by the caller lies outside the run directory in the usual case, and then
    // outlives stop(), so variables can be carried from one start to the next.
    vars_ = options.vars.empty() ? run_dir_ + "/vars.fd" : options.vars;
    // A restore overwrites the store, even one the caller gave. The other modes keep a file that
    // exists and fill only a missing one.
    if (mode == Mode::Restore) {
        // the firmware's variables in the saved memory must match its store
        if (!copy_file(state + "/vars.fd", vars_))
            return fail("cannot write the variable store " + vars_);
    } else if (!test::exists(vars_) && !copy_file(OVMF_VARS, vars_)) {
        return fail("cannot write the variable store " + vars_);
    }

    Paths p{image_dir, run_dir_, vars_,
            mode == Mode::Restore ? state + "/disk.qcow2" : image_dir + "/root.img",
            first_line_of(image_dir + "/cmdline")};
    std::vector<std::string> args = machine_args(p);
    if (mode != Mode::Firmware) {
        // snapshot is on in both modes, so neither the image nor the saved disk is written and
        // several guests can use them. The run's own writes go to an overlay in its directory.
        for (const auto &a : kernel_args(p, mode == Mode::Restore ? "qcow2" : "raw", true))
            args.push_back(a);
        // Only the host's side of the shares. The matching devices are plugged in by prepare(),
        // because a restored machine must first have the same devices as the saved one.
        args.push_back("-fsdev");
        args.push_back("local,id=xfer,security_model=passthrough,path=" + opt(run_dir_ + "/xfer"));
        // The ids share0, share1 and so on must follow the same order as in prepare(), which
        // refers to them.
        for (std::size_t i = 0; i < options_.shares.size(); ++i) {
            args.push_back("-fsdev");
            args.push_back(
                "local,id=share" + std::to_string(i) +
                ",readonly=on,security_model=passthrough,path=" + opt(options_.shares[i]));
        }
    } else {
        // Without an agent there is no prepare(), so the disks are there from the start, where the
        // firmware can find them. They get the same serials as the disks plugged in later.
        for (std::size_t i = 0; i < options.disks.size(); ++i) {
            std::string id = "disk" + std::to_string(i);
            args.push_back("-drive");
            args.push_back("if=none,id=" + id + ",format=" + disk_format(options.disks[i]) +
                           ",file=" + opt(options.disks[i]));
            args.push_back("-device");
            args.push_back("virtio-blk-pci,drive=" + id + ",serial=target" + std::to_string(i));
        }
    }
    if (mode == Mode::Restore) {
        // With -S the machine stays paused after loading, until "cont" below.
        args.push_back("-S");
        args.push_back("-incoming");
        args.push_back("exec:cat " + sh_word(state + "/memory"));
    }

    // The time for building the image and saving the state is kept apart and not counted here.
    Clock::time_point start = Clock::now();
    Machine m;
    std::string why;
    bool ok = launch(m, args, run_dir_, why);
    Json reply;
    // The other modes run by themselves and have nothing to wait for.
    ok = ok && (mode != Mode::Restore ||
                (wait_paused(m, 120, why) && qmp_call(m.qmp, m.qmp_buf, "cont", "", reply, why)));
    // Taken over before ok is looked at, so that after a failed start stop() still ends the
    // process and closes the socket.
    pid_ = m.pid;
    qmp_fd_ = m.qmp;
    qmp_buf_ = m.qmp_buf;
    if (!ok)
        return fail(why);
    if (mode == Mode::Firmware) {
        // Nothing in this mode speaks to an agent, so the guest counts as ready now, and run()
        // will answer "no guest agent".
        timings_.start = timings_.ready = since(start);
        return true;
    }
    // A restored agent is already running, while a cold start has the whole boot before it.
    if (!connect_agent(mode == Mode::Restore ? 60 : 300))
        return false;
    timings_.start = since(start);
    bool ready = prepare();
    timings_.ready = since(start);
    return ready;
}

// Also used to recover: a new connection and a new sync get rid of replies that are still under
// way from a failed command.
bool Guest::connect_agent(int timeout_s)
{
    if (agent_fd_ >= 0)
        close(agent_fd_);
    agent_fd_ = connect_unix(run_dir_ + "/agent.sock");
    if (agent_fd_ < 0)
        return fail("cannot connect to the agent's socket");
    std::string why;
    // Takes the members by reference, so pid_ becomes -1 if qemu is found to have ended.
    auto stuck = [this]() { return stopped_why(pid_, qmp_fd_, qmp_buf_); };
    if (!agent_sync(agent_fd_, agent_buf_, timeout_s, stuck, why))
        return fail(why);
    return true;
}

// Sets the clock, plugs in the target disks and the shares, and finds the
// guest's names for the disks.
bool Guest::prepare()
{
    std::string why;
    Json reply;
    // The disk is opened as a node first, and the device then refers to that node by name. The
    // serial target0 is what makes the link /dev/disk/by-id/virtio-target0 appear in the guest.
    for (std::size_t i = 0; i < options_.disks.size(); ++i) {
        std::string n = std::to_string(i);
        const std::string &disk = options_.disks[i];
        if (!qmp_call(qmp_fd_, qmp_buf_, "blockdev-add",
                      "{\"driver\":" + json_quote(disk_format(disk)) + ",\"node-name\":\"disk" + n +
                          "\",\"file\":{\"driver\":\"file\",\"filename\":" + json_quote(disk) +
                          "}}",
                      reply, why) ||
            !qmp_call(qmp_fd_, qmp_buf_, "device_add",
                      "{\"driver\":\"virtio-blk-pci\",\"drive\":\"disk" + n + "\",\"id\":\"disk" +
                          n + "dev\",\"serial\":\"target" + n + "\"}",
                      reply, why))
            return fail("cannot attach " + disk + ": " + why);
    }
    // Each share is mounted in the guest under the path it has on the host; only xfer has a place
    // of its own.
    std::vector<std::pair<std::string, std::string>> mounts = {{"xfer", GUEST_XFER}};
    for (std::size_t i = 0; i < options_.shares.size(); ++i)
        mounts.emplace_back("share" + std::to_string(i), options_.shares[i]);
    for (const auto &[tag, path] : mounts) {
        // The tag names the -fsdev entry given at the start and is also the name under which the
        // guest mounts it.
        if (!qmp_call(qmp_fd_, qmp_buf_, "device_add",
                      "{\"driver\":\"virtio-9p-pci\",\"fsdev\":" + json_quote(tag) +
                          ",\"mount_tag\":" + json_quote(tag) +
                          ",\"id\":" + json_quote(tag + "dev") + "}",
                      reply, why))
            return fail("cannot share " + path + ": " + why);
    }

    // A restored guest still has the time at which it was saved, so it gets the host's. The
    // nanoseconds are padded to nine digits: 5 of them must read .000000005, not .5.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "@%lld.%09ld", static_cast<long long>(now.tv_sec),
                  now.tv_nsec);
    // wait_for tries its first argument up to 300 times, 0.1 s apart, about 30 seconds in all,
    // since plugged-in devices appear with a delay. Then it prints the second argument and ends
    // the script.
    std::string script = "date -u -s " + std::string(stamp) +
                         " >/dev/null || exit 1\n"
                         "wait_for() { i=0; until eval \"$1\"; do i=$((i + 1));"
                         " [ $i -lt 300 ] || { echo \"$2\" >&2; exit 1; }; sleep 0.1; done; }\n";
    for (const auto &[tag, path] : mounts) {
        // With cache=loose the guest may not notice later changes on the host. The xfer folder
        // goes without it, because files pass through it during the run.
        std::string o = tag == "xfer" ? "" : ",ro,cache=loose";
        // The path is quoted for the mount command, and the whole command again as one argument of
        // wait_for, whose eval takes the outer quotes off.
        script += "mkdir -p " + sh_word(path) + " && wait_for " +
                  sh_word("mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144" + o + " " +
                          tag + " " + sh_word(path) + " 2>/dev/null") +
                  " " + sh_word("cannot mount the share " + path) + "\n";
    }
    // readlink turns the link into the kernel's name, such as /dev/vdb. It is the only command
    // here meant to print to standard output, so the output is one line per disk, in the order of
    // options_.disks.
    for (std::size_t i = 0; i < options_.disks.size(); ++i) {
        std::string link = "/dev/disk/by-id/virtio-target" + std::to_string(i);
        script +=
            "wait_for '[ -b " + link + " ]' 'no disk " + link + "'\nreadlink -f " + link + "\n";
    }
    Result r = run(script, "", 120);
    if (!r.ok())
        return fail("preparing the guest: " + r.problem + r.err);
    disks_ = test::split_lines(r.out);
    // A count that differs would pair names with the wrong disks.
    return disks_.size() == options_.disks.size() || fail("the guest named its disks: " + r.out);
}

// Hands the command to /bin/sh in the guest and asks for its end until it has one. problem tells
// of trouble on the way, such as a lost agent or a timeout, while status is the command's own
// result.
Result Guest::run(const std::string &command, const std::string &input, int timeout_s)
{
    Result r;
    if (agent_fd_ < 0) {
        r.problem = "no guest agent";
        return r;
    }
    std::string args =
        "{\"path\":\"/bin/sh\",\"arg\":[\"-c\"," + json_quote(command) +
        "],\"env\":[\"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\","
        "\"HOME=/root\",\"LANG=C.UTF-8\",\"TERM=dumb\"],\"capture-output\":true";
    // The agent takes input as base64, so any bytes can be passed.
    if (!input.empty())
        args += ",\"input-data\":" + json_quote(base64(input));
    args += "}";
    Json ret;
    std::string why;
    if (!agent_call(agent_fd_, agent_buf_, "guest-exec", args, ret, why)) {
        r.problem = why;
        // a lost reply would be taken for the next call's
        connect_agent(30);
        return r;
    }
    long long pid = ret.integer("pid", -1);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout_s);
    // The pause doubles from 10 ms, over 20, 40, 80 and 160, to 200. Short commands return
    // quickly, and long ones do not flood the agent.
    int pause_ms = 10;
    for (;;) {
        if (!agent_call(agent_fd_, agent_buf_, "guest-exec-status",
                        "{\"pid\":" + std::to_string(pid) + "}", ret, why)) {
            r.problem = why;
            connect_agent(30);
            return r;
        }
        if (ret.flag("exited"))
            break;
        if (Clock::now() > deadline) {
            r.problem = "timed out after " + std::to_string(timeout_s) + " s: " + command;
            Json ignored;
            // The kill is an agent command too, and only its start is waited for. Whether it
            // worked changes nothing in the result, whose problem is already set.
            agent_call(agent_fd_, agent_buf_, "guest-exec",
                       "{\"path\":\"/bin/kill\",\"arg\":[\"-KILL\"," +
                           json_quote(std::to_string(pid)) + "]}",
                       ignored, why);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, 200);
    }
    r.out = unbase64(ret.str("out-data"));
    r.err = unbase64(ret.str("err-data"));
    // Follows the shell's custom: a command ended by signal 9 gives 137.
    if (ret.at("signal"))
        r.status = 128 + static_cast<int>(ret.integer("signal", 0));
    else
        r.status = static_cast<int>(ret.integer("exitcode", -1));
    // The agent limits how much it captures. Output and status are still filled in, but the result
    // is marked so that cut text does not pass for the whole.
    if (ret.flag("out-truncated") || ret.flag("err-truncated"))
        r.problem = "the output was cut short";
    return r;
}

bool Guest::copy_in(const std::string &host_path, const std::string &guest_path)
{
    if (run_dir_.empty() || agent_fd_ < 0)
        return fail("the guest is not running");
    // A new name for each copy, so what a failed one left is not in the way: cp -a into an
    // existing directory would put the source inside it.
    std::string name = "in" + std::to_string(++copies_);
    int status = -1;
    std::string out = test::sh_output("cp -a " + sh_word(host_path) + " " +
                                          sh_word(run_dir_ + "/xfer/" + name) + " 2>&1",
                                      &status);
    if (status != 0)
        return fail("copy_in " + host_path + ": " + out);
    // The second half of the way: the guest takes the file from the mounted folder. The copy there
    // is removed only if this worked.
    Result r = run("cp -a " + sh_word(GUEST_XFER + "/" + name) + " " + sh_word(guest_path) +
                   " && rm -rf " + sh_word(GUEST_XFER + "/" + name));
    return r.ok() || fail("copy_in to " + guest_path + ": " + r.problem + r.err);
}

bool Guest::copy_out(const std::string &guest_path, const std::string &host_path)
{
    if (run_dir_.empty() || agent_fd_ < 0)
        return fail("the guest is not running");
    std::string name = "out" + std::to_string(++copies_);
    // The sync makes sure the data has reached the host's folder before the host reads it.
    Result r =
        run("cp -a " + sh_word(guest_path) + " " + sh_word(GUEST_XFER + "/" + name) + " && sync");
    if (!r.ok())
        return fail("copy_out " + guest_path + ": " + r.problem + r.err);
    int status = -1;
    // Standard error is joined in for the message; the copy in between is removed only after
    // success.
    std::string out =
        test::sh_output("cp -a " + sh_word(run_dir_ + "/xfer/" + name) + " " + sh_word(host_path) +
                            " 2>&1 && rm -rf " + sh_word(run_dir_ + "/xfer/" + name),
                        &status);
    return status == 0 || fail("copy_out to " + host_path + ": " + out);
}

std::string Guest::display()
{
    // The server is started once per start(), which clears the remembered name.
    if (!display_.empty())
        return display_;
    // Xvfb would reset whenever its last client leaves; -displayfd says
    // when it is ready and under which number.
    Result r =
        run("f=/run/loadmend-display\n"
            "if [ ! -s $f ]; then setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp"
            " -ac -noreset 3>$f </dev/null >/run/loadmend-xvfb.log 2>&1 & fi\n"
            "i=0; until [ -s $f ]; do i=$((i + 1)); [ $i -lt 300 ] || exit 1; sleep 0.1; done\n"
            "printf ':%s' \"$(cat $f)\"",
            "", 60);
    // The script gives up after about 30 seconds, within the 60 allowed to run(), so a server that
    // does not come up ends here with its log and not as a timeout.
    if (!r.ok()) {
        fail("Xvfb did not start in the guest: " + run("cat /run/loadmend-xvfb.log").out);
        return {};
    }
    display_ = test::trimmed(r.out);
    return display_;
}

// Goes from the guest outwards: the agent flushes the disks, qemu is ended, and then the run's
// files are removed. Quitting qemu does not shut the guest down, so data still in the guest's
// memory would otherwise be lost.
void Guest::stop()
{
    if (agent_fd_ >= 0) {
        // what the guest wrote to a target disk reaches the image
        run("sync", "", 60);
        close(agent_fd_);
        agent_fd_ = -1;
    }
    // Lends the members to end(), which ends the process and closes the QMP socket; the members
    // are then only reset.
    Machine m;
    m.pid = pid_;
    m.qmp = qmp_fd_;
    m.qmp_buf = qmp_buf_;
    end(m);
    pid_ = -1;
    qmp_fd_ = -1;
    // Only now that qemu is gone, as it holds its logs, sockets and overlay there.
    if (!run_dir_.empty()) {
        test::sh_output("rm -rf " + sh_word(run_dir_));
        // A store inside the run directory went with it. A path given by the caller lies elsewhere
        // and stays valid.
        if (vars_.rfind(run_dir_ + "/", 0) == 0)
            vars_.clear();
    }
    run_dir_.clear();
}

} // namespace guest
