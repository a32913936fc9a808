#include "log/queue.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "loadmend.h"

namespace {

// Postings are packed back to back into chunks of their own pages: a queued
// 80-byte line costs 83 bytes instead of a heap block and a list node, and a
// drained chunk goes straight back to the system instead of staying in the
// allocator's free lists after a flood.
//
// A record is one kind byte, then for a log line a 2-byte length and the
// text (no terminator), for progress the 8-byte double, for idle nothing.
// Records never span chunks.

struct Chunk {
    Chunk *next;      // guarded by queue_mutex
    std::size_t used; // bytes of complete records; guarded by queue_mutex
    std::size_t read; // taking thread only
    unsigned char data[POST_CHUNK_SIZE - 3 * sizeof(std::size_t)];
};
static_assert(sizeof(Chunk) == POST_CHUNK_SIZE);

constexpr std::size_t RECORD_MAX = 1 + 2 + (LOG_LINE_SIZE - 1);
static_assert(RECORD_MAX <= sizeof Chunk::data);
static_assert(LOG_LINE_SIZE - 1 <= UINT16_MAX);

enum : unsigned char { REC_LOG = 1, REC_PROGRESS = 2, REC_IDLE = 3, REC_VERDICT = 4 };

std::mutex queue_mutex;
Chunk *head = nullptr;              // oldest; guarded by queue_mutex
Chunk *tail = nullptr;              // newest, the one written; guarded by queue_mutex
bool drain_due = false;             // a wakeup was made, or is owed; guarded by queue_mutex
PostWakeup wake = nullptr;          // guarded by queue_mutex
std::atomic<std::size_t> queued{0}; // postings not yet taken
std::atomic<std::size_t> chunks_mapped{0};

Chunk *new_chunk()
{
    void *mem =
        mmap(nullptr, POST_CHUNK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    chunks_mapped.fetch_add(1, std::memory_order_relaxed);
    return static_cast<Chunk *>(mem); // mmap gives zeroed pages: next, used, read are 0
}

void free_chunk(Chunk *c)
{
    munmap(c, POST_CHUNK_SIZE);
    chunks_mapped.fetch_sub(1, std::memory_order_relaxed);
}

// Under queue_mutex: the record fits at the end of tail.
void write_record(unsigned char kind, const void *payload, std::size_t size, bool with_length)
{
    unsigned char *p = tail->data + tail->used;
    *p++ = kind;
    if (with_length) {
        auto len = static_cast<std::uint16_t>(size);
        std::memcpy(p, &len, 2);
        p += 2;
    }
    if (size)
        std::memcpy(p, payload, size);
    tail->used += 1 + (with_length ? 2 : 0) + size;
}

bool enqueue(unsigned char kind, const void *payload, std::size_t size, bool with_length)
{
    std::size_t need = 1 + (with_length ? 2 : 0) + size;
    Chunk *spare = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        PostWakeup to_wake = nullptr;
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            if (spare && (!tail || tail->used + need > sizeof tail->data)) {
                if (tail)
                    tail->next = spare;
                else
                    head = spare;
                tail = spare;
                spare = nullptr;
            }
            if (tail && tail->used + need <= sizeof tail->data) {
                write_record(kind, payload, size, with_length);
                queued.fetch_add(1, std::memory_order_relaxed);
                if (!drain_due && wake) {
                    drain_due = true;
                    to_wake = wake;
                }
                done = true;
            }
        }
        // The system calls and the wakeup stay outside the lock.
        if (done) {
            if (spare)
                free_chunk(spare); // another thread made room first
            if (to_wake)
                to_wake();
            return true;
        }
        spare = new_chunk();
        if (!spare)
            return false;
    }
    if (spare)
        free_chunk(spare);
    return false;
}

// Hands the records of c from c->read up to end to take; stops early, at a
// record boundary, when take says so. Returns the records taken, and in
// stopped whether take stopped.
std::size_t take_records(Chunk *c, std::size_t end, TakePost take, void *context, bool &stopped)
{
    std::size_t taken = 0;
    while (c->read < end) {
        const unsigned char *p = c->data + c->read;
        unsigned char kind = *p++;
        TakenPost post{PostKind::idle, nullptr, 0, 0.0};
        if (kind == REC_LOG) {
            std::uint16_t len;
            std::memcpy(&len, p, 2);
            post = {PostKind::log, reinterpret_cast<const char *>(p + 2), len, 0.0};
            c->read += 3 + len;
        } else if (kind == REC_PROGRESS || kind == REC_VERDICT) {
            double fraction;
            std::memcpy(&fraction, p, sizeof fraction);
            post = {kind == REC_PROGRESS ? PostKind::progress : PostKind::verdict, nullptr, 0,
                    fraction};
            c->read += 1 + sizeof fraction;
        } else {
            c->read += 1;
        }
        ++taken;
        if (!take(post, context)) {
            stopped = true;
            break;
        }
    }
    return taken;
}

} // namespace

bool queue_post(PostKind kind, const char *text, std::size_t length, double fraction)
{
    switch (kind) {
    case PostKind::log:
        return enqueue(REC_LOG, text, length < LOG_LINE_SIZE ? length : LOG_LINE_SIZE - 1, true);
    case PostKind::progress:
        return enqueue(REC_PROGRESS, &fraction, sizeof fraction, false);
    case PostKind::verdict:
        return enqueue(REC_VERDICT, &fraction, sizeof fraction, false);
    case PostKind::idle:
        break;
    }
    return enqueue(REC_IDLE, nullptr, 0, false);
}

bool take_posts(TakePost take, void *context)
{
    for (;;) {
        Chunk *c;
        Chunk *done = nullptr;
        std::size_t end = 0;
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            c = head;
            if (c && c->read == c->used && c != tail) {
                // Fully taken and no longer written: give it back.
                done = c;
                head = c = c->next;
            }
            if (!c || c->read == c->used) {
                if (c) // the one chunk left is empty: start it over
                    c->used = c->read = 0;
                drain_due = false;
            } else {
                end = c->used;
            }
        }
        if (done)
            free_chunk(done); // the system call stays outside the lock
        if (end == 0)
            return false;
        // Records below end are complete and nobody writes them any more.
        bool stopped = false;
        std::size_t n = take_records(c, end, take, context, stopped);
        queued.fetch_sub(n, std::memory_order_relaxed);
        if (stopped)
            return true;
    }
}

void set_post_wakeup(PostWakeup wakeup)
{
    PostWakeup to_wake = nullptr;
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        wake = wakeup;
        if (wakeup && !drain_due && queued.load(std::memory_order_relaxed) > 0) {
            drain_due = true;
            to_wake = wakeup;
        }
    }
    if (to_wake)
        to_wake();
}

std::size_t pending_posts()
{
    return queued.load(std::memory_order_relaxed);
}

std::size_t post_queue_bytes()
{
    return chunks_mapped.load(std::memory_order_relaxed) * POST_CHUNK_SIZE;
}
