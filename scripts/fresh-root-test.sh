#!/usr/bin/env bash
# Runs scripts/test.sh the way a new user would: in a minimal Debian 12 root
# (debootstrap --variant=minbase, plus git) holding a clean clone of this
# repository's HEAD. Whatever the tests need and scripts/install-deps.sh does
# not install fails here rather than on a user's machine.
#   sudo scripts/fresh-root-test.sh [--keep-root] [ROOT_DIR]
# ROOT_DIR defaults to /var/tmp/orvane-fresh-root and is made anew each time;
# --keep-root reuses one made by an earlier call (quicker, but then no
# longer fresh: for trying a fix to the tests, not for the verdict).
# The machine's own certificate authorities (/usr/local/share/ca-certificates,
# e.g. a proxy's) go into the root, as its owner would add them to a new
# machine on the same network.
# ORVANE_DEBIAN_MIRROR overrides the mirror; by default the first Debian
# mirror of this machine's apt sources is used. Needs root and debootstrap.
# Not part of .ci/run: it downloads a whole system and builds everything.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
keep=0
if [ "${1:-}" = "--keep-root" ]; then keep=1; shift; fi
root="${1:-/var/tmp/orvane-fresh-root}"

[ "$(id -u)" -eq 0 ] || { echo "fresh-root: run as root (debootstrap and chroot)" >&2; exit 1; }
for tool in debootstrap:debootstrap unshare:util-linux ip:iproute2 git:git; do
  command -v "${tool%%:*}" >/dev/null ||
    { echo "fresh-root: ${tool%%:*} is missing (apt-get install ${tool##*:})" >&2; exit 1; }
done

mirror="${ORVANE_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
  # One-line ("deb URL suite") and deb822 ("URIs: URL") sources alike.
  mirror="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
              2>/dev/null | grep -oE '(^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?|^URIs:[[:space:]]*)[^[:space:]]+/debian/?([[:space:]]|$)' |
            grep -oE 'https?://[^[:space:]]+' | head -1 || true)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

mounted=()
cleanup() {
  local i
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
mount_in() {  # mount_in <mount args...> <target>
  mount "$@"
  mounted+=("${@: -1}")
}

# Never delete through a mount left by an earlier run.
if grep -qF " $root/" /proc/mounts; then
  echo "fresh-root: something is still mounted under $root" >&2; exit 1
fi
if [ "$keep" -eq 1 ] && [ -x "$root/usr/bin/git" ]; then
  echo "fresh-root: reusing the root in $root"
  rm -rf --one-file-system "$root/root/orvane"
else
  rm -rf --one-file-system "$root"
  echo "fresh-root: debootstrap bookworm from $mirror into $root"
  debootstrap --variant=minbase --include=git bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -30 "$root.debootstrap.log" >&2; exit 1; }
fi
mkdir -p "$root/usr/local/share/ca-certificates"
cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/" 2>/dev/null || true

# A clean clone of what is committed, at the commit checked out here.
head="$(git -C "$repo" rev-parse HEAD)"
git clone --quiet --no-checkout "$repo" "$root/root/orvane"
git -C "$root/root/orvane" checkout --quiet --detach "$head"
echo "fresh-root: testing $(git -C "$repo" log -1 --format='%h %s' "$head")"

cp /etc/resolv.conf "$root/etc/resolv.conf"   # apt-get and npm inside
# debootstrap writes no /etc/hosts; every installed machine and container
# has one naming localhost.
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
  >"$root/etc/hosts"
mount_in -t proc proc "$root/proc"
mount_in -t sysfs sys "$root/sys"
# /dev with its pts and shm; as a slave, so nothing done inside reaches back.
mount_in --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" \
    /bin/bash -c 'cd /root/orvane && "$0" "$@"' "${cmd[@]}"
}
# With the network: what the project's scripts install, and the page test's
# npm packages into npm's cache.
cmd=(bash -c 'scripts/install-deps.sh --browser && update-ca-certificates >/dev/null'); in_root
cmd=(bash -c 'mkdir -p /tmp/npm && cp tests/browser/package*.json /tmp/npm &&
              cd /tmp/npm && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error')
in_root
# The tests in a network namespace of their own (loopback only), so their
# fixed ports meet nothing of this machine's, and npm takes only its cache.
cmd=(scripts/test.sh)
export -f in_root
export root
unshare --net /bin/bash -c 'ip link set lo up && cmd=("$@") && in_root npm_config_offline=true' _ "${cmd[@]}"
echo "fresh-root: scripts/test.sh passed in a fresh bookworm root"
