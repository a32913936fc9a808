/*
 * Unpacks gzip data held in memory. gunzip walks the members in turn: header_end finds where the
 * deflate data starts, inflate decodes it block by block, and the trailer is compared with the CRC
 * and length of the result. Input passes through Bits, a 64-bit window over the byte array; output
 * goes into the caller's string through Out, which makes it longer than what is written, so gunzip
 * has to cut it to size before it returns. Failures travel back as false or -1, but running out of
 * input only sets overrun, which must be tested before a value taken is relied on.
 */
#include "repair/packages/inflate.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// --- bits, least significant first ---------------------------------------

struct Bits {
    const unsigned char *in;
    std::size_t size;
    std::size_t pos; // next byte to load
    // Unread bits sit at the low end and everything above count is zero; refill needs that to OR a
    // byte in, and peek to give zeros for missing bits.
    std::uint64_t buf;
    int count;
    bool overrun; // more bits were taken than the data holds
};

void refill(Bits &b)
{
    // At 56 bits one more byte still fits; at 57 its top bit would be shifted out.
    while (b.count <= 56 && b.pos < b.size) {
        b.buf |= static_cast<std::uint64_t>(b.in[b.pos++]) << b.count;
        b.count += 8;
    }
}

// The next n bits (n <= 32) without taking them; missing bits read as zero.
std::uint32_t peek(Bits &b, int n)
{
    if (b.count < n)
        refill(b);
    return static_cast<std::uint32_t>(b.buf & ((std::uint64_t{1} << n) - 1));
}

void drop(Bits &b, int n)
{
    // A peek has already refilled the buffer, so n exceeds count only when the input is used up.
    // From then on every take gives zeros, and one test of overrun can cover several takes.
    if (n > b.count) {
        b.overrun = true;
        b.buf = 0;
        b.count = 0;
        return;
    }
    b.buf >>= n;
    b.count -= n;
}

std::uint32_t take(Bits &b, int n)
{
    if (n == 0)
        return 0;
    std::uint32_t v = peek(b, n);
    drop(b, n);
    return v;
}

// --- canonical Huffman codes -----------------------------------------------

constexpr int MAX_BITS = 15;
constexpr int FAST_BITS = 10;
constexpr int MAX_SYMBOLS = 288;

// fast[] holds symbol | length << 9 for every code no longer than
// FAST_BITS, indexed by the code's bits as they arrive; 0 sends the decoder
// to the slow walk over count[] and symbol[].
struct Huffman {
    std::uint16_t fast[1 << FAST_BITS];
    std::uint16_t count[MAX_BITS + 1];
    std::uint16_t symbol[MAX_SYMBOLS];
};

// The lengths alone fix the codes, which are numbered by length and then by symbol. Lengths {2, 1,
// 3, 3} give symbol 1 the code 0, symbol 0 the code 10, and symbols 2 and 3 the codes 110 and 111;
// symbol[] then starts 1, 0, 2, 3. No length may exceed MAX_BITS, and n may not exceed
// MAX_SYMBOLS.
bool build(Huffman &h, const std::uint8_t *lengths, int n)
{
    std::memset(h.count, 0, sizeof h.count);
    std::memset(h.fast, 0, sizeof h.fast);
    for (int s = 0; s < n; ++s)
        ++h.count[lengths[s]];
    // left is the number of codes still free: it doubles with each bit and falls by the codes
    // used. Three codes of length 1 give 2 - 3 = -1 and are refused. A rest above 0 is accepted;
    // decode returns -1 for those unassigned codes.
    int left = 1;
    for (int len = 1; len <= MAX_BITS; ++len) {
        left <<= 1;
        left -= h.count[len];
        if (left < 0)
            return false; // over-subscribed
    }
    std::uint16_t offs[MAX_BITS + 2];
    std::uint32_t next[MAX_BITS + 2];
    offs[1] = 0;
    next[1] = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
        next[len + 1] = (next[len] + h.count[len]) << 1;
    }
    for (int s = 0; s < n; ++s) {
        int len = lengths[s];
        if (len == 0)
            continue;
        h.symbol[offs[len]++] = static_cast<std::uint16_t>(s);
        std::uint32_t code = next[len]++;
        if (len > FAST_BITS)
            continue;
        // A code arrives top bit first, but peek puts the first bit lowest, so the index is the
        // code reversed. Each index with the same low len bits gets the entry: 110 becomes 011 and
        // fills slots 3, 11, 19 and on in steps of 8.
        std::uint32_t rev = 0;
        for (int i = 0; i < len; ++i)
            rev |= ((code >> i) & 1u) << (len - 1 - i);
        for (std::uint32_t i = rev; i < (1u << FAST_BITS); i += 1u << len)
            h.fast[i] = static_cast<std::uint16_t>(s | len << 9);
    }
    return true;
}

// The next symbol, or -1 for a code the table does not have.
int decode(Bits &b, const Huffman &h)
{
    std::uint32_t bits = peek(b, MAX_BITS);
    std::uint16_t e = h.fast[bits & ((1u << FAST_BITS) - 1)];
    if (e != 0) {
        drop(b, e >> 9);
        return e & 0x1ff;
    }
    // first is the lowest code of the current length, index the place of its symbol in symbol[].
    // For the lengths {2, 1, 3, 3}, the bits 1, 1, 0 arrive at length 3 with first = 6 and index =
    // 2, so code 6 picks symbol[2], which is symbol 2.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= MAX_BITS; ++len) {
        code |= static_cast<int>((bits >> (len - 1)) & 1u);
        int count = h.count[len];
        if (code - count < first) {
            drop(b, len);
            return h.symbol[index + (code - first)];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

// --- deflate ---------------------------------------------------------------

constexpr std::uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t DIST_BASE[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Output that grows in steps; n is what is written.
struct Out {
    std::string *s;
    std::size_t n;
    std::size_t limit;
    bool reserve(std::size_t more)
    {
        // Two tests, so that n + more is not formed until it is known to fit and cannot wrap.
        // limit bounds the whole string, with what it held before.
        if (more > limit || n > limit - more)
            return false;
        if (n + more > s->size()) {
            std::size_t want = s->size() < 65536 ? 65536 : s->size() * 2;
            if (want < n + more)
                want = n + more;
            if (want > limit)
                want = limit;
            s->resize(want);
        }
        return true;
    }
};

bool codes(Bits &b, Out &out, std::size_t start, const Huffman &lit, const Huffman &dist)
{
    for (;;) {
        int sym = decode(b, lit);
        if (sym < 0 || b.overrun)
            return false;
        if (sym < 256) {
            if (!out.reserve(1))
                return false;
            (*out.s)[out.n++] = static_cast<char>(sym);
            continue;
        }
        if (sym == 256)
            return true;
        sym -= 257;
        if (sym >= 29)
            return false;
        // Symbol 266 is index 9 by now: base 13 plus one extra bit, a length of 13 or 14.
        std::size_t len = LENGTH_BASE[sym] + take(b, LENGTH_EXTRA[sym]);
        int ds = decode(b, dist);
        if (ds < 0 || ds >= 30 || b.overrun)
            return false;
        std::size_t d = DIST_BASE[ds] + take(b, DIST_EXTRA[ds]);
        // start is where this member's output begins, so a distance cannot reach into an earlier
        // member or the caller's own text. reserve may move the string's storage, which is why p
        // is fetched after it.
        if (b.overrun || d > out.n - start || !out.reserve(len))
            return false;
        char *p = out.s->data();
        std::size_t at = out.n;
        if (d >= len) {
            std::memcpy(p + at, p + at - d, len);
        } else {
            // The ranges overlap, which memcpy does not allow, and bytes just written are read
            // again: distance 1 with length 5 repeats the last byte five times.
            for (std::size_t i = 0; i < len; ++i)
                p[at + i] = p[at + i - d];
        }
        out.n += len;
    }
}

bool fixed_tables(Huffman &lit, Huffman &dist)
{
    std::uint8_t l[MAX_SYMBOLS];
    int s = 0;
    for (; s < 144; ++s)
        l[s] = 8;
    for (; s < 256; ++s)
        l[s] = 9;
    for (; s < 280; ++s)
        l[s] = 7;
    for (; s < 288; ++s)
        l[s] = 8;
    std::uint8_t d[30];
    std::memset(d, 5, sizeof d);
    return build(lit, l, 288) && build(dist, d, 30);
}

bool dynamic_tables(Bits &b, Huffman &lit, Huffman &dist)
{
    static constexpr std::uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
    int nlen = static_cast<int>(take(b, 5)) + 257;
    int ndist = static_cast<int>(take(b, 5)) + 1;
    int ncode = static_cast<int>(take(b, 4)) + 4;
    if (nlen > 286 || ndist > 30 || b.overrun)
        return false;
    // Literal and distance lengths share one array, at most 286 + 30 = 316 entries, because a
    // repeat may run from the first set into the second.
    std::uint8_t lengths[320] = {};
    for (int i = 0; i < ncode; ++i)
        lengths[ORDER[i]] = static_cast<std::uint8_t>(take(b, 3));
    Huffman lencode;
    if (b.overrun || !build(lencode, lengths, 19))
        return false;
    std::memset(lengths, 0, sizeof lengths);
    int i = 0;
    while (i < nlen + ndist) {
        int sym = decode(b, lencode);
        if (sym < 0 || b.overrun)
            return false;
        if (sym < 16) {
            lengths[i++] = static_cast<std::uint8_t>(sym);
            continue;
        }
        std::uint8_t len = 0;
        int repeat;
        if (sym == 16) {
            if (i == 0)
                return false;
            len = lengths[i - 1];
            repeat = 3 + static_cast<int>(take(b, 2));
        } else if (sym == 17) {
            repeat = 3 + static_cast<int>(take(b, 3));
        } else {
            repeat = 11 + static_cast<int>(take(b, 7));
        }
        if (i + repeat > nlen + ndist || b.overrun)
            return false;
        while (repeat--)
            lengths[i++] = len;
    }
    if (lengths[256] == 0)
        return false; // no end of block
    return build(lit, lengths, nlen) && build(dist, lengths + nlen, ndist);
}

bool stored(Bits &b, Out &out)
{
    // The block's header starts on a byte boundary. Its length is followed by the complement as a
    // check: 5 goes with 0xfffa.
    drop(b, b.count % 8);
    std::uint32_t len = take(b, 16);
    std::uint32_t nlen = take(b, 16);
    if (b.overrun || len != (~nlen & 0xffffu))
        return false;
    if (!out.reserve(len))
        return false;
    // What the bit buffer holds already comes first, then straight copies.
    while (len > 0 && b.count >= 8) {
        (*out.s)[out.n++] = static_cast<char>(take(b, 8));
        --len;
    }
    // If len is still above 0, the loop has emptied the bit buffer, so b.pos is the next unread
    // byte.
    if (len > b.size - b.pos)
        return false;
    std::memcpy(out.s->data() + out.n, b.in + b.pos, len);
    out.n += len;
    b.pos += len;
    return true;
}

// One raw deflate stream from b; leaves b at the byte after it.
bool inflate(Bits &b, Out &out)
{
    std::size_t start = out.n;
    static Huffman fixed_lit, fixed_dist;
    static const bool fixed_ready = fixed_tables(fixed_lit, fixed_dist);
    Huffman lit, dist;
    int last;
    do {
        last = static_cast<int>(take(b, 1));
        int type = static_cast<int>(take(b, 2));
        if (b.overrun)
            return false;
        bool ok = false;
        if (type == 0)
            ok = stored(b, out);
        else if (type == 1)
            ok = fixed_ready && codes(b, out, start, fixed_lit, fixed_dist);
        else if (type == 2)
            ok = dynamic_tables(b, lit, dist) && codes(b, out, start, lit, dist);
        if (!ok || b.overrun)
            return false;
    } while (!last);
    // Give back the whole bytes read ahead.
    drop(b, b.count % 8);
    // refill may have loaded bytes beyond this stream. With 19 bits held, 3 are dropped and pos
    // goes back by 2, onto the trailer.
    b.pos -= static_cast<std::size_t>(b.count / 8);
    b.buf = 0;
    b.count = 0;
    return true;
}

std::uint32_t le32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The offset of the deflate data after the member header at in, or 0.
std::size_t header_end(const unsigned char *in, std::size_t size)
{
    // A real offset is at least 10, which leaves 0 free to mean failure.
    if (size < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || (in[3] & 0xe0) != 0)
        return 0;
    unsigned flags = in[3];
    std::size_t at = 10;
    if (flags & 4) {
        if (size - at < 2)
            return 0;
        std::size_t extra = in[at] | static_cast<std::size_t>(in[at + 1]) << 8;
        at += 2;
        if (size - at < extra)
            return 0;
        at += extra;
    }
    for (unsigned flag : {8u, 16u}) {
        if (!(flags & flag))
            continue;
        while (at < size && in[at] != 0)
            ++at;
        if (at >= size)
            return 0;
        ++at;
    }
    if (flags & 2)
        at += 2;
    return at < size ? at : 0;
}

} // namespace

unsigned long crc32_update(unsigned long crc, const unsigned char *data, std::size_t size)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The inversion at the end of the previous call is undone here, so data summed in pieces gives
    // the same CRC as in one go.
    std::uint32_t c = static_cast<std::uint32_t>(crc) ^ 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i)
        c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

bool gunzip(const unsigned char *in, std::size_t size, std::string *out, std::size_t limit)
{
    Out o{out, out->size(), limit};
    std::size_t at = 0;
    bool one = false;
    for (;;) {
        // Bytes that are no member header end the loop. On the first pass that leaves one false,
        // so the call fails; later they count as padding and must be zeros.
        std::size_t begin = header_end(in + at, size - at);
        if (begin == 0)
            break;
        Bits b{in, size, at + begin, 0, 0, false};
        std::size_t from = o.n;
        if (!inflate(b, o) || size - b.pos < 8) {
            out->resize(o.n);
            return false;
        }
        const auto *bytes = reinterpret_cast<const unsigned char *>(out->data() + from);
        std::size_t got = o.n - from;
        // The trailer holds the length modulo 2^32, hence the cast of got.
        if (le32(in + b.pos) != crc32_update(0, bytes, got) ||
            le32(in + b.pos + 4) != static_cast<std::uint32_t>(got)) {
            out->resize(o.n);
            return false;
        }
        at = b.pos + 8;
        one = true;
        if (at == size)
            break;
    }
    out->resize(o.n);
    // After the last member only zeros may follow, as a file padded on disk.
    for (std::size_t i = at; one && i < size; ++i)
        if (in[i] != 0)
            return false;
    return one;
}
