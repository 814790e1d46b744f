#!/usr/bin/env bash
# The main command: builds the demo executor and orvane-dev, starts a local
# admin (orvane-dev admin, http://127.0.0.1:20061/) unless something answers
# there already, then runs the demo (port 9998) in the foreground. Ctrl-C
# stops the demo, and then the admin started here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target orvane-demo orvane-dev

answers() { (exec 3<>/dev/tcp/127.0.0.1/20061) 2>/dev/null; }
if ! answers; then
  # In the background of a script SIGINT does not reach it: the demo can
  # still withdraw its registration on Ctrl-C, and the trap ends the admin.
  ./build/dev/orvane-dev admin >build/orvane-dev-admin.log 2>&1 &
  admin=$!
  trap 'kill "$admin" 2>/dev/null; wait "$admin" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do answers && break; sleep 0.1; done
  answers || { echo "orvane: the admin did not start; see build/orvane-dev-admin.log" >&2; exit 1; }
fi
echo "orvane: the admin's page: http://127.0.0.1:20061/"
echo "orvane: in another terminal, try: build/dev/orvane-dev run task.test --params a=1"
status=0
./build/orvane-demo || status=$?
exit "$status"
