#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# As root it runs apt-get; otherwise it names the packages and stops.
set -euo pipefail

# --browser: also what the page test (tests/browser) needs: Chromium, a font
# for its Chinese lines, and node with npm (one from elsewhere will do).
browser=()
if [ "${1:-}" = "--browser" ]; then
  shift
  browser=(chromium fonts-wqy-zenhei)
  command -v node >/dev/null || browser+=(nodejs)
  command -v npm >/dev/null || browser+=(npm)
fi
# prometheus-cpp-dev: the metric families and their text format; prometheus:
# its promtool checks that format in the tests. pkg-config, dpkg-dev and
# binutils: the packaging tests (pkg-config, the Debian packages'
# dependencies, the shared library's exported symbols). file: CPack's Debian
# generator needs it to work out the packages' library dependencies.
# ca-certificates: npm's registry and every https download verify with it.
# libtomlplusplus-dev: orvane-agent reads its TOML configuration with it.
# systemd: its systemd-analyze verifies the agent's service units in the tests.
# libssl-dev: TLS on the executor's port; openssl: the tests make their CAs
# and certificates.
packages=(g++ cmake make libboost1.81-dev libcurl4-openssl-dev libgtest-dev
          prometheus-cpp-dev prometheus pkg-config dpkg-dev binutils file ca-certificates
          libtomlplusplus-dev systemd libssl-dev openssl "${browser[@]}" "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "orvane: missing Debian packages: ${missing[*]}" >&2
  echo "orvane: install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "orvane: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
