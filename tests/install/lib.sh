# Shared by the install tests: report a failure and go on, or skip with the
# reason (CTest reads exit status 77 as a skip).
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# Ends the test: failed if anything failed, else passed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    exit 0
}

# Ends a test of which some checks could not run: failed if anything that ran
# failed, else skipped with the reason (empty: nothing was left out, passed).
finish_or_skip() {
    [ "$failures" -eq 0 ] && [ -n "$1" ] && skip "$1"
    finish
}
