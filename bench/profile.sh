#!/usr/bin/env bash
# Where an executor spends its time under a wrk load: `perf record -g` on the
# executor's process while wrk drives it, nginx standing in for the admin.
#
# Usage: bench/profile.sh [demo|quiet] [run|log] [seconds, default 10] [connections, default 20]
#   demo   the demo program, its console going to a file (ports 9998 and 20061)
#   quiet  the quiet runtime of bench/bench_executor.cc
# Writes to the folder it names at the end:
#   report.txt    self time by symbol (perf report --no-children), highest first
#   by-dso.txt    self time by binary: kernel, libc, libcurl, the executor...
#   by-syscall.txt  all time (user and kernel) by the system call it was in
#   folded.txt    one line per stack, "frame;frame;... samples" (for flame graphs)
# ORVANE_PROFILE_CALL_GRAPH: perf's --call-graph (default fp; dwarf walks
# through libc too, at a much larger recording).
# ORVANE_BENCH_BUILD: the build folder (default build-prof, configured here as
# RelWithDebInfo with frame pointers, so that -g walks whole stacks).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-demo}"
path="${2:-run}"
secs="${3:-10}"
conns="${4:-20}"
build="${ORVANE_BENCH_BUILD:-build-prof}"
case "$target" in demo | quiet) ;; *) echo "profile.sh: target is demo or quiet" >&2; exit 2 ;; esac
case "$path" in run | log) ;; *) echo "profile.sh: path is run or log" >&2; exit 2 ;; esac
scripts/install-deps.sh libbenchmark-dev linux-perf wrk nginx-light
if [ "$build" = build-prof ]; then
  cmake -S . -B build-prof -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_BENCH=ON \
    -DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target orvane_bench_executor orvane-demo

work=$(mktemp -d)
if [ "$target" = demo ]; then
  port=9998 admin_port=20061 admin_path=/orvane-admin/ handler=task.test
else
  port=18092 admin_port=18091 admin_path=/admin/ handler=trivial
fi
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$admin_port;
    location / { return 200 '{"code":200,"msg":""}'; }
  }
}
CONF
nginx -c "$work/nginx.conf"
if [ "$target" = demo ]; then
  "$build/orvane-demo" >"$work/console.txt" 2>&1 &
else
  "$build/bench/orvane_bench_executor" "$port" "http://127.0.0.1:$admin_port$admin_path" &
fi
exec_pid=$!
cleanup() { kill "$exec_pid" 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; }
trap cleanup EXIT
sleep 1

# The load runs a second longer than the recording on both sides, so that
# neither the ramp-up nor the tail is in the profile.
ORVANE_BENCH_HANDLER=$handler wrk -t2 -c"$conns" -d"$((secs + 2))s" -s "bench/$path.lua" \
  "http://127.0.0.1:$port/$path" >"$work/wrk.txt" &
wrk_pid=$!
sleep 1
perf record -q --call-graph "${ORVANE_PROFILE_CALL_GRAPH:-fp}" -p "$exec_pid" -o "$work/perf.data" -- sleep "$secs" 2>"$work/perf-record.txt"
wait "$wrk_pid"

perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none \
  --percent-limit 0.3 2>/dev/null | grep -v '^$' | sed -e 's/  *$//' -e 's/  */ /g' >"$work/report.txt"
perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none \
  2>/dev/null | grep -v '^#' | grep -v '^$' | sed -e 's/  *$//' -e 's/  */ /g' >"$work/by-dso.txt"
# perf script prints a stack as an event line and then one frame a line,
# innermost first; folded lines list them outermost first.
perf script -i "$work/perf.data" -F comm,ip,sym 2>/dev/null | awk '
  function flush() { if (n) { s = comm; for (i = n; i >= 1; i--) s = s ";" f[i]; c[s]++ } n = 0 }
  /^[^ \t]/ { flush(); comm = $1; next }
  /^[ \t]*$/ { flush(); next }
  { sym = $2; for (i = 3; i <= NF; i++) sym = sym " " $i; sub(/\+0x[0-9a-f]+$/, "", sym); f[++n] = sym }
  END { flush(); for (s in c) print s, c[s] }' | sort -k2 -t' ' >"$work/folded.txt"

awk '{n = $NF; all += n
      s = match($0, /__x64_sys_[a-z0-9_]+/) ? substr($0, RSTART + 10, RLENGTH - 10) : "(none: user code, or a stack cut short)"
      c[s] += n}
     END {for (k in c) printf "%6.2f%% %s\n", 100 * c[k] / all, k}' "$work/folded.txt" |
  sort -rn >"$work/by-syscall.txt"

echo "== $target under wrk -c$conns on /$path, ${secs}s recorded"
grep -E 'Requests/sec|requests in' "$work/wrk.txt"
echo "== self time by binary"
head -12 "$work/by-dso.txt"
echo "== all time by system call"
head -10 "$work/by-syscall.txt"
echo "== self time by symbol, the top 30"
grep -v '^#' "$work/report.txt" | head -30
echo "== files in $work: report.txt by-dso.txt by-syscall.txt folded.txt perf.data"
