#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
# ORVANE_SANITIZE=address,undefined or =thread builds in build-<name> with
# that sanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --browser
san="${ORVANE_SANITIZE:-}"
dir=build
[ -n "$san" ] && dir="build-${san//,/-}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE="$san" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 300
