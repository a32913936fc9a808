#include "log/record.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> recording{false};
std::mutex record_mutex;
std::string record; // guarded by record_mutex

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
    try {
        record.append(text, length);
        record.push_back('\n');
    } catch (...) {
        // Out of memory the record is cut; the repair goes on.
    }
}

void start_log_record()
{
    std::lock_guard<std::mutex> lock(record_mutex);
    record.clear();
    recording.store(true);
}

void stop_log_record()
{
    recording.store(false);
    std::lock_guard<std::mutex> lock(record_mutex);
    std::string().swap(record);
}

bool write_log_record(int fd, const char *extra_line)
{
    std::lock_guard<std::mutex> lock(record_mutex);
    return write_all(fd, record.data(), record.size()) &&
           write_all(fd, extra_line, std::strlen(extra_line)) && write_all(fd, "\n", 1);
}
