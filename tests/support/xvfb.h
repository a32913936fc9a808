// A private Xvfb for programs that need a display and have none: the GUI
// tests and the benchmark.
#pragma once

#include <sys/types.h>

namespace test {

// Starts Xvfb on a free display and points DISPLAY at it; the server dies
// with the calling process. Returns its pid, or -1 when it could not start.
pid_t start_xvfb();

// Stops a server that start_xvfb started; does nothing for -1.
void stop_xvfb(pid_t pid);

} // namespace test
