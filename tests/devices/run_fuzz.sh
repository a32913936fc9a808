#!/bin/sh
# Builds the listing-line fuzz target with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time from the recorded listings.
# Usage: run_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS]
# Exits 77 (skipped) when clang++ or its fuzzer runtime is missing.
set -eu
src=$1
work=$2
seconds=${3:-20}

cxx=
for c in clang++ clang++-16 clang++-15 clang++-14; do
    if command -v "$c" >/dev/null 2>&1; then
        cxx=$c
        break
    fi
done
if [ -z "$cxx" ]; then
    echo "skipped: no clang++ on PATH (Debian package clang)"
    exit 77
fi

mkdir -p "$work"
fuzz_cxx() {
    "$cxx" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all "$@"
}
printf 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }\n' \
    >"$work/probe.cpp"
if ! fuzz_cxx "$work/probe.cpp" -o "$work/probe" >"$work/probe.log" 2>&1; then
    echo "skipped: $cxx cannot link a libFuzzer target (Debian package libclang-rt-dev):"
    cat "$work/probe.log"
    exit 77
fi

# The parser alone, without the toolkit or the shared header: it must build
# from its own files.
fuzz_cxx -std=c++20 -O1 -g -I"$src" \
    "$src/tests/devices/fuzz_lsblk_line.cpp" "$src/devices/lsblk.cpp" \
    -o "$work/fuzz_lsblk_line"

# Seeds: each recorded listing whole, and each of its lines on its own.
rm -rf "$work/seeds" "$work/corpus"
mkdir -p "$work/seeds" "$work/corpus"
i=0
for f in "$src"/tests/devices/fixtures/*.pairs; do
    i=$((i + 1))
    cp "$f" "$work/seeds/$i"
    while IFS= read -r l || [ -n "$l" ]; do
        i=$((i + 1))
        printf '%s\n' "$l" >"$work/seeds/$i"
    done <"$f"
done

cd "$work"
exec ./fuzz_lsblk_line -max_total_time="$seconds" -max_len=1100 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 corpus seeds
