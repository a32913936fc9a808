// Shared by every subsystem: the target's mount point, the buffer sizes that
// cross folders, and the one truncating formatted write that every
// fixed-size buffer is filled with. It needs no toolkit, so that every
// folder may include it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Everything of the target is mounted on or below this directory.
inline constexpr const char MOUNT_ROOT[] = "/mnt/loadmend_root";

inline constexpr std::size_t DEVICE_PATH_SIZE = 128; // a device path, zero included
inline constexpr std::size_t LOG_LINE_SIZE = 1024;   // one posted log line
inline constexpr std::size_t COMMAND_SIZE = 1024;    // one command line of the repair

// vsnprintf into dest, cut at size - 1 bytes and always terminated.
// Returns the number of bytes stored, never more than size - 1.
inline std::size_t vformat_text(char *dest, std::size_t size, const char *format, va_list args)
{
    if (size == 0)
        return 0;
    int n = std::vsnprintf(dest, size, format, args);
    if (n < 0) {
        dest[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

__attribute__((format(printf, 3, 4))) inline std::size_t format_text(char *dest, std::size_t size,
                                                                     const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::size_t n = vformat_text(dest, size, format, args);
    va_end(args);
    return n;
}
