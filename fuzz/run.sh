#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for
# the given number of seconds (default 60) on its seed corpus. New inputs that
# widen coverage are added to a work corpus under build-fuzz/, not to the
# repository; copy a crash input into fuzz/corpus/ and a test when fixing it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/install-deps.sh clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_FUZZ=ON -DORVANE_SANITIZE=address,undefined \
  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_DEMO=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target orvane_json_fuzz orvane_handlers_fuzz
for t in json handlers; do
  mkdir -p "build-fuzz/work/$t"
  UBSAN_OPTIONS=halt_on_error=1 "./build-fuzz/fuzz/orvane_${t}_fuzz" \
    -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "build-fuzz/work/$t" "fuzz/corpus/$t"
done
