// Running one shell command with its output streamed into the log, and
// creating directory paths. Worker thread only; both block until done.
#pragma once

#include <cstddef>

// Logs "$ " and the command line, then each output piece (at most 511 bytes)
// indented by two blanks. Returns the shell's exit code, 128 + the signal
// when the shell was killed, or -1 when it could not be started or waited for.
int run_command(const char *command_line);

// run_command on a formatted command line. A line cut to fit would be
// another command, perhaps on another path: it is logged as one that cannot
// be started, and -1 returned.
__attribute__((format(printf, 1, 2))) int run_formatted(const char *format, ...);

// mkdir -p with mode 0755; every failure is ignored.
void make_dirs(const char *path);

// Writes arg into out as one /bin/sh word: unchanged when every byte is in
// [A-Za-z0-9/._+:@=,-], else in single quotes. Returns false, with out
// empty, when the quoted form does not fit.
bool shell_word(const char *arg, char *out, std::size_t size);

// Room for a quoted device path: each byte may become four ('\'').
inline constexpr std::size_t SHELL_WORD_SIZE = 4 * 128 + 3;
