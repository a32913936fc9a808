// Small readers of text from the target, whose files are not trusted: every
// copy is cut to its buffer and says whether it fitted.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// A blank, a tab or a line break.
bool is_space_char(char c);

// s without the blanks and line breaks around it.
std::string_view trimmed(std::string_view s);

// Copies s into out (size bytes, at least one); true when it fitted.
bool copy_view(std::string_view s, char *out, std::size_t size);

// Reads one line into buf, its line break kept; the rest of a longer line is
// skipped and cut set (never cleared). False at the end.
bool read_line(std::FILE *in, char *buf, std::size_t size, bool *cut);
