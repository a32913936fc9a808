// A command's standard output, read through /bin/sh.
#pragma once

#include <cstdio>

// Opened close-on-exec ("e"): a command that another thread starts meanwhile
// must never inherit the read end, or the writer could block on a full pipe
// and pclose wait for that other command.
struct CommandPipe {
    std::FILE *fp;
    explicit CommandPipe(const char *command) : fp(popen(command, "re")) {}
    CommandPipe(const CommandPipe &) = delete;
    CommandPipe &operator=(const CommandPipe &) = delete;
    ~CommandPipe()
    {
        if (fp)
            pclose(fp);
    }
    // Waits for the shell and decodes its status, once: the exit code, 128 +
    // the signal when the shell was killed (never success), or -1.
    int close();
};
