#!/bin/sh
# Builds Loadmend and runs its whole test suite: the plain build with warnings
# as errors, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threading tests under ThreadSanitizer.
# Tests that need root or devices skip themselves, with a reason, without them.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOADMEND_WERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DLOADMEND_WERROR=ON \
    -DLOADMEND_SANITIZE=address,undefined
cmake --build build/asan -j "$jobs"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DLOADMEND_WERROR=ON \
    -DLOADMEND_SANITIZE=thread
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L threads
