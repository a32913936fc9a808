// A copy of the log lines posted while a repair runs, as the window shows
// them (each ended by a line break), so the repair can leave its record on
// the installed system. Kept only between start and stop: outside a repair
// posting costs one atomic load more. Any thread.
#pragma once

#include <cstddef>

void start_log_record();
void stop_log_record(); // and forget what was kept

// Writes what was kept so far, then extra_line and a line break, to fd.
// True when every byte was written.
bool write_log_record(int fd, const char *extra_line);

// The posting code's part: keeps one posted line while recording.
void record_log_line(const char *text, std::size_t length);
