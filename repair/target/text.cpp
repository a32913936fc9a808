/*
 * Trims, copies and reads text in bounded buffers; whatever does not fit is dropped, and the
 * caller learns of it from copy_view's result or read_line's flag.
 */
#include "repair/target/text.h"

#include <cstring>

bool is_space_char(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && is_space_char(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space_char(s.back()))
        s.remove_suffix(1);
    return s;
}

bool copy_view(std::string_view s, char *out, std::size_t size)
{
    std::size_t n = s.size() < size ? s.size() : size - 1;
    if (n > 0)
        std::memcpy(out, s.data(), n);
    out[n] = '\0';
    return n == s.size();
}

bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut)
{
    if (!std::fgets(buf, static_cast<int>(size), in))
        return false;
    std::size_t n = std::strlen(buf);
    // No line break before the end of the file means buf filled up; the rest is dropped so the
    // next call starts on a fresh line.
    if (n > 0 && buf[n - 1] != '\n' && !std::feof(in)) {
        *cut = true;
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    return true;
}
