#!/usr/bin/env bash
# Builds and runs the benchmarks (not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh libbenchmark-dev
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target orvane_json_bench orvane_run_bench
./build-bench/bench/orvane_json_bench
./build-bench/bench/orvane_run_bench "$@"
