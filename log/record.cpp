#include "log/record.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// The record grows in blocks of its own pages, filled back to back: a line
// costs one copy, never a copy of everything kept so far as a growing string
// does, and stopping gives every block straight back to the system.
constexpr std::size_t BLOCK_SIZE = 1024 * 1024;

struct Block {
    Block *next;
    std::size_t used;
    char data[BLOCK_SIZE - 2 * sizeof(std::size_t)];
};
static_assert(sizeof(Block) == BLOCK_SIZE);

std::atomic<bool> recording{false};
std::mutex record_mutex;
Block *first = nullptr; // guarded by record_mutex
Block *last = nullptr;  // guarded by record_mutex
bool cut = false;       // out of memory once: nothing more is kept; guarded by record_mutex

// Populated at once: one system call instead of a fault for every page.
Block *new_block()
{
    void *mem = mmap(nullptr, BLOCK_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    return mem == MAP_FAILED ? nullptr : static_cast<Block *>(mem); // next and used are 0
}

// Under record_mutex.
void free_blocks()
{
    while (first) {
        Block *next = first->next;
        munmap(first, BLOCK_SIZE);
        first = next;
    }
    last = nullptr;
    cut = false;
}

// Under record_mutex: room for need more bytes, in last and the block after
// it. A line is kept whole or not at all.
bool make_room(std::size_t need)
{
    std::size_t room = last ? sizeof last->data - last->used : 0;
    if (room >= need)
        return true;
    Block *b = new_block();
    if (!b)
        return false;
    if (last)
        last->next = b; // filled once last is
    else
        first = last = b;
    return true;
}

// Under record_mutex, with the room made.
void put(const char *text, std::size_t length)
{
    while (length > 0) {
        if (last->used == sizeof last->data)
            last = last->next;
        std::size_t n = std::min(length, sizeof last->data - last->used);
        std::memcpy(last->data + last->used, text, n);
        last->used += n;
        text += n;
        length -= n;
    }
}

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void record_log_line(const char *text, std::size_t length)
{
    if (!recording.load(std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> lock(record_mutex);
    if (cut)
        return;
    if (!make_room(length + 1)) {
        cut = true; // out of memory the record is cut; the repair goes on
        return;
    }
    put(text, length);
    put("\n", 1);
}

void start_log_record()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    free_blocks();
    recording.store(true);
}

void stop_log_record()
{
    recording.store(false);
    std::lock_guard<std::mutex> lock(record_mutex);
    free_blocks();
}

bool write_log_record(int fd, const char *extra_line)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    for (const Block *b = first; b; b = b->next)
        if (!write_all(fd, b->data, b->used))
            return false;
    return write_all(fd, extra_line, std::strlen(extra_line)) && write_all(fd, "\n", 1);
}
