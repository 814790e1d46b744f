#!/usr/bin/env bash
# Builds and runs the demo executor (port 9998; admin expected at
# http://127.0.0.1:20061/orvane-admin/). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvane-demo
exec ./build/orvane-demo
