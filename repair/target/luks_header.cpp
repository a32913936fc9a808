// The LUKS header, read from the partition without cryptsetup.
#include "repair/target/luks_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "loadmend.h"

namespace {

constexpr unsigned char MAGIC[6] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
constexpr std::size_t UUID_OFFSET = 168; // the same in both versions
constexpr std::size_t LUKS2_BINARY_SIZE = 4096;

// The header stores its numbers big-endian: bytes ending in 0x40 0x00, the rest zero, give 16384.
std::uint64_t be64(const unsigned char *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Returns s.size() when only blanks are left, so callers check the index before they read there.
std::size_t skip_blanks(std::string_view s, std::size_t i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r'))
        ++i;
    return i;
}

// Each "kdf" object's "type", in the JSON area: only key slots have one
// (a digest's "type" is its own hash, PBKDF2 even for argon2 slots).
void count_kdfs(std::string_view json, LuksHeader *out)
{
    constexpr std::string_view KEY = "\"kdf\"", TYPE = "\"type\"";
    // A text search, not a JSON parser: each round starts past the last key found, so a malformed
    // object is skipped and the loop still advances.
    for (std::size_t at = json.find(KEY); at != std::string_view::npos;
         at = json.find(KEY, at + KEY.size())) {
        std::size_t i = skip_blanks(json, at + KEY.size());
        if (i >= json.size() || json[i] != ':')
            continue;
        i = skip_blanks(json, i + 1);
        if (i >= json.size() || json[i] != '{')
            continue;
        std::size_t close = json.find('}', i);
        std::size_t type = json.find(TYPE, i);
        // The type must come before the object's closing brace, or it belongs to something later.
        // If the brace was cut off, close is npos, larger than any position, and a type that was
        // read still counts.
        if (type == std::string_view::npos || type > close)
            continue;
        i = skip_blanks(json, type + TYPE.size());
        if (i >= json.size() || json[i] != ':')
            continue;
        i = skip_blanks(json, i + 1);
        if (i >= json.size() || json[i] != '"')
            continue;
        std::size_t end = json.find('"', i + 1);
        if (end == std::string_view::npos)
            continue;
        if (json.substr(i + 1, end - i - 1) == "pbkdf2")
            ++out->pbkdf2_slots;
        else
            ++out->other_slots;
    }
}

} // namespace

bool parse_luks_header(const unsigned char *data, std::size_t size, LuksHeader *out)
{
    *out = LuksHeader{};
    // The size test comes first: 168 + 40 = 208 bytes cover each fixed field read below, the
    // version at 6 and the header size at 8 included.
    if (size < UUID_OFFSET + LUKS_UUID_SIZE || std::memcmp(data, MAGIC, sizeof MAGIC) != 0)
        return false;
    int version = (data[6] << 8) | data[7];
    if (version != 1 && version != 2)
        return false;
    out->version = version;
    std::size_t n = 0;
    // Copies at most 39 characters, which leaves room for the terminator, and stops earlier at a
    // zero byte.
    for (; n < LUKS_UUID_SIZE - 1; ++n) {
        unsigned char c = data[UUID_OFFSET + n];
        if (c == 0)
            break;
        // A UUID is hex and dashes; anything else is not shown.
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        out->uuid[n] = hex || c == '-' ? static_cast<char>(c) : '?';
    }
    out->uuid[n] = '\0';
    if (version == 1) {
        // Eight key slots of 48 bytes from offset 208, each led by its state.
        constexpr std::size_t SLOTS = 208, SLOT_SIZE = 48;
        constexpr std::uint32_t ACTIVE = 0x00AC71F3;
        // Slot k starts at 208 + 48k, so the eighth ends at byte 592; with a shorter read only
        // slots wholly inside it are looked at.
        for (std::size_t k = 0; k < 8 && SLOTS + (k + 1) * SLOT_SIZE <= size; ++k) {
            const unsigned char *p = data + SLOTS + k * SLOT_SIZE;
            std::uint32_t state = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                  (std::uint32_t{p[2]} << 8) | p[3];
            if (state == ACTIVE)
                ++out->pbkdf2_slots;
        }
        return true;
    }
    // The size covers the binary part and the JSON area together: 16384 leaves 12288 bytes of JSON
    // from offset 4096. A header larger than what was read is clipped to size.
    std::uint64_t header_size = be64(data + 8);
    if (header_size > LUKS2_BINARY_SIZE && size > LUKS2_BINARY_SIZE) {
        std::size_t end = header_size < size ? static_cast<std::size_t>(header_size) : size;
        std::string_view json(reinterpret_cast<const char *>(data) + LUKS2_BINARY_SIZE,
                              end - LUKS2_BINARY_SIZE);
        // The text ends at the first zero byte; without one, find gives npos and the whole view is
        // kept.
        json = json.substr(0, json.find('\0'));
        // The key slots come first; a JSON area cut short still counts them.
        count_kdfs(json.substr(0, json.find("\"tokens\"")), out);
    }
    return true;
}

bool read_luks_header(const char *device, LuksHeader *out)
{
    *out = LuksHeader{};
    // O_NONBLOCK keeps the open from waiting if the path turns out to be something like a FIFO.
    int fd = open(device, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    std::vector<unsigned char> buf(LUKS_READ_SIZE);
    std::size_t have = 0;
    // pread may return less than asked, so it is repeated until the buffer is full. End of data or
    // an error ends the loop, and only the bytes read so far are parsed.
    while (have < buf.size()) {
        ssize_t got = pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
        if (got <= 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    close(fd);
    return parse_luks_header(buf.data(), have, out);
}

// A header that failed to parse has version 0 and gives false; in LUKS2 a single counted slot with
// another KDF is enough to refuse.
bool grub_can_open(const LuksHeader &h)
{
    return h.version == 1 || (h.version == 2 && h.other_slots == 0);
}
