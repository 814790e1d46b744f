#!/usr/bin/env bash
# Runs the page test (page_test.mjs) in headless Chromium.
#   tests/browser/run.sh ORVANE_DEV ORVANE_DEMO BUILD_DIR
# node, npm and chromium come from scripts/install-deps.sh; puppeteer-core is
# installed from the lock file (npm ci) into BUILD_DIR/browser-test, again
# only when the lock file changed. The screenshot lands in
# BUILD_DIR/orvane-dev-page.png.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dev="$1" demo="$2" build="$3"

"$here/../../scripts/install-deps.sh" --browser
work="$build/browser-test"
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
   [ ! -d "$work/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi
cp "$here/page_test.mjs" "$work/"
export CHROMIUM="${CHROMIUM:-$(command -v chromium)}"
exec node "$work/page_test.mjs" "$dev" "$demo" "$build/orvane-dev-page.png"
