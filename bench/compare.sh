#!/usr/bin/env bash
# The executor measured side by side with nginx on loopback, in rounds; the
# figures printed at the end are the medians of the rounds. nginx answers
# return 200 '{"code":200,"msg":""}' on one port as the reference server and
# on others as fast stand-in admins for the executors' callbacks.
#
# Two executors are measured: the quiet runtime (bench/bench_executor.cc, no
# console, no logger) and the demo program itself, its console going to a
# file as a service's would (it serves on port 9998 and calls its admin on
# 20061: both must be free).
#
# Usage: bench/compare.sh [seconds per wrk run, default 10] [rounds, default 3]
# ORVANE_BENCH_BUILD: the build folder (default build-bench, configured here
# as Release). ORVANE_BENCH_PORTS: the first of the seven ports of its own
# (default 18080). The quiet runtime is measured over TLS too, and with
# reports sharing a POST (ReportBatch(64), counted by its metrics).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
rounds="${2:-3}"
build="${ORVANE_BENCH_BUILD:-build-bench}"
scripts/install-deps.sh libbenchmark-dev wrk nginx-light curl
if [ "$build" = build-bench ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON \
    -DORVANE_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target orvane_bench_executor orvane_json_bench \
  orvane_run_bench orvane-demo

work=$(mktemp -d)
base="${ORVANE_BENCH_PORTS:-18080}"
ref_port=$base admin_port=$((base + 1)) exec_port=$((base + 2)) logs_port=$((base + 3))
tls_port=$((base + 4)) batch_port=$((base + 5)) batch_metrics=$((base + 6))
demo_port=9998 demo_admin_port=20061
for p in $ref_port $admin_port $exec_port $logs_port $tls_port $batch_port $batch_metrics \
  $demo_port $demo_admin_port; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "compare.sh: port $p is in use (another run of this script?)" >&2
    exit 1
  fi
done
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work;
  # As a production server would be set: a keep-alive connection is not
  # closed after 1,000 requests (the default), which would make the
  # reference reconnect where the executor does not.
  keepalive_requests 1000000;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$ref_port;
    location / { return 200 '{"code":200,"msg":""}'; }
  }
  server {
    listen 127.0.0.1:$admin_port;
    location / { return 200 '{"code":200,"msg":""}'; }
    location /admin/api/callback {
      access_log $work/callbacks.log;
      return 200 '{"code":200,"msg":""}';
    }
  }
  server {
    listen 127.0.0.1:$demo_admin_port;
    location / { return 200 '{"code":200,"msg":""}'; }
    location /orvane-admin/api/callback {
      access_log $work/demo-callbacks.log;
      return 200 '{"code":200,"msg":""}';
    }
  }
}
CONF
: >"$work/callbacks.log"
: >"$work/demo-callbacks.log"
nginx -c "$work/nginx.conf"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true
}
trap cleanup EXIT
"$build/bench/orvane_bench_executor" "$exec_port" "http://127.0.0.1:$admin_port/admin/" &
quiet_pid=$!
pids+=($!)
ORVANE_BENCH_LOG_DIR="$work/logs" "$build/bench/orvane_bench_executor" "$logs_port" \
  "http://127.0.0.1:$admin_port/admin/" &
logs_pid=$!
pids+=($!)
# The quiet runtime over TLS (a throwaway self-signed certificate; wrk does
# not verify it): one handshake per connection, then keep-alive.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
ORVANE_BENCH_TLS_CERT="$work/tls.crt" ORVANE_BENCH_TLS_KEY="$work/tls.key" \
  "$build/bench/orvane_bench_executor" "$tls_port" "http://127.0.0.1:$admin_port/admin/" &
tls_pid=$!
pids+=($!)
# The quiet runtime with reports sharing a POST (ReportBatch(64)); its own
# metrics count what was delivered.
ORVANE_BENCH_REPORT_BATCH=64 ORVANE_BENCH_METRICS="127.0.0.1:$batch_metrics" \
  "$build/bench/orvane_bench_executor" "$batch_port" "http://127.0.0.1:$admin_port/admin/" &
batch_pid=$!
pids+=($!)
"$build/orvane-demo" >"$work/demo-console.txt" 2>&1 &
demo_pid=$!
pids+=($!)
sleep 1

rps() { awk '/^Requests\/sec/ {print $2}'; }
lat() { awk -v p="$1" '$1 == p {print $2}' | awk '
  /us$/ {sub(/us$/, ""); print; next}
  /ms$/ {sub(/ms$/, ""); print $0 * 1000; next}
  /s$/ {sub(/s$/, ""); print $0 * 1000000}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# Processor time of a process so far, in clock ticks (user and system):
# per run it is a figure that other load on the machine changes little.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# Reports delivered so far: "lines:<admin's log>" counts one per POST (and
# empties the log on "reset"), "metric:<port>" asks the executor's metrics.
delivered_so_far() {
  case "$1" in
    lines:*) [ "${2:-}" = reset ] && : >"${1#lines:}"; wc -l <"${1#lines:}" ;;
    metric:*) curl -s "http://127.0.0.1:${1#metric:}/metrics" |
      awk '$1 == "orvane_reports_delivered_total" {printf "%d\n", $2; found = 1}
           END {if (!found) print 0}' ;;
  esac
}

# "/run" at 50 connections until the last report has reached the admin:
# reports still queued when wrk stops are part of the work. Prints runs/s
# and the executor's processor time per reported run in microseconds.
# run_until_reported <executor pid> <lines:log | metric:port> <url> <lua script> [handler]
run_until_reported() {
  local pid=$1 counter=$2 url=$3 script=$4 handler=${5:-trivial}
  local start end out sent delivered last=-1 still=0 cpu0 before
  before=$(delivered_so_far "$counter" reset)
  cpu0=$(cpu_ticks "$pid")
  start=$(date +%s.%N)
  out=$(ORVANE_BENCH_HANDLER=$handler wrk -t2 -c50 -d"${secs}s" -s "$script" "$url")
  sent=$(echo "$out" | awk '/requests in/ {print $1}')
  end=$(date +%s.%N)
  # Runs refused at a bound are never reported: the clock stops at the last
  # report that came, and gives up after 5 s without one.
  while :; do
    delivered=$(( $(delivered_so_far "$counter") - before ))
    [ "$delivered" -ge "$sent" ] && { end=$(date +%s.%N); break; }
    if [ "$delivered" = "$last" ]; then
      still=$((still + 1)); [ "$still" -ge 50 ] && break
    else
      still=0; end=$(date +%s.%N)
    fi
    last=$delivered
    sleep 0.1
  done
  [ "$delivered" -lt "$sent" ] && echo "  (only $delivered of $sent callbacks delivered)" >&2
  awk -v n="$delivered" -v a="$start" -v b="$end" -v c="$(( $(cpu_ticks "$pid") - cpu0 ))" \
    -v t="$tick_us" 'BEGIN {printf "%.0f %.1f\n", n / (b - a), c * t / n}'
}

# One row per figure and round: "<figure> <value>", the medians come from it.
results="$work/results"
: >"$results"
note() { echo "$1 $2" >>"$results"; echo "  $1 $2"; }

for round in $(seq "$rounds"); do
  echo "== round $round of $rounds (${secs}s per wrk run)"
  log_wrk() { wrk -t2 -c50 -d"${secs}s" -s bench/log.lua "$1" | rps; }
  nginx_log=$(log_wrk "http://127.0.0.1:$ref_port/log")
  quiet_log=$(log_wrk "http://127.0.0.1:$exec_port/log")
  demo_log=$(log_wrk "http://127.0.0.1:$demo_port/log")
  note log.nginx.req/s "$nginx_log"
  note log.quiet.req/s "$quiet_log"
  note log.demo.req/s "$demo_log"
  note log.quiet.ratio "$(ratio "$quiet_log" "$nginx_log")"
  note log.demo.ratio "$(ratio "$demo_log" "$nginx_log")"
  tls_log=$(log_wrk "https://127.0.0.1:$tls_port/log")
  note log.tls.req/s "$tls_log"

  nginx_run=$(ORVANE_BENCH_HANDLER=trivial wrk -t2 -c50 -d"${secs}s" -s bench/run.lua \
    "http://127.0.0.1:$ref_port/run" | rps)
  read -r quiet_run quiet_cpu < <(run_until_reported "$quiet_pid" "lines:$work/callbacks.log" \
    "http://127.0.0.1:$exec_port/run" bench/run.lua)
  read -r demo_run demo_cpu < <(run_until_reported "$demo_pid" "lines:$work/demo-callbacks.log" \
    "http://127.0.0.1:$demo_port/run" bench/run.lua task.test)
  read -r logs_run logs_cpu < <(run_until_reported "$logs_pid" "lines:$work/callbacks.log" \
    "http://127.0.0.1:$logs_port/run" bench/run_logs.lua)
  read -r tls_run tls_cpu < <(run_until_reported "$tls_pid" "lines:$work/callbacks.log" \
    "https://127.0.0.1:$tls_port/run" bench/run.lua)
  read -r batch_run batch_cpu < <(run_until_reported "$batch_pid" "metric:$batch_metrics" \
    "http://127.0.0.1:$batch_port/run" bench/run.lua)
  note run.nginx.req/s "$nginx_run"
  note run.tls.runs/s "$tls_run"
  note run.tls.cpu-us/run "$tls_cpu"
  note run.quiet.runs/s "$quiet_run"
  note run.demo.runs/s "$demo_run"
  note run.logdir.runs/s "$logs_run"
  note run.quiet.cpu-us/run "$quiet_cpu"
  note run.demo.cpu-us/run "$demo_cpu"
  note run.logdir.cpu-us/run "$logs_cpu"
  note run.batch64.runs/s "$batch_run"
  note run.batch64.cpu-us/run "$batch_cpu"
  note run.batch64.ratio "$(ratio "$batch_run" "$nginx_run")"
  note run.quiet.ratio "$(ratio "$quiet_run" "$nginx_run")"
  note run.demo.ratio "$(ratio "$demo_run" "$nginx_run")"
  note run.logdir/quiet "$(ratio "$logs_run" "$quiet_run")"

  one() { ORVANE_BENCH_HANDLER=$2 wrk -t1 -c1 -d"${secs}s" --latency -s bench/run.lua "$1"; }
  out=$(one "http://127.0.0.1:$ref_port/run" trivial)
  note run1.nginx.p50us "$(echo "$out" | lat 50%)"
  note run1.nginx.p99us "$(echo "$out" | lat 99%)"
  out=$(one "http://127.0.0.1:$exec_port/run" trivial)
  note run1.quiet.p50us "$(echo "$out" | lat 50%)"
  note run1.quiet.p99us "$(echo "$out" | lat 99%)"
  out=$(one "http://127.0.0.1:$demo_port/run" task.test)
  note run1.demo.p50us "$(echo "$out" | lat 50%)"
  note run1.demo.p99us "$(echo "$out" | lat 99%)"
done

echo "== medians of $rounds rounds"
awk '{print $1}' "$results" | awk '!seen[$0]++' | while read -r name; do
  awk -v n="$name" '$1 == n {print $2}' "$results" | sort -g |
    awk -v n="$name" '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "%-20s %s\n", n, m}'
done
echo "  (demo console: $(wc -l <"$work/demo-console.txt") lines written to a file)"

echo "== in process: runs, callbacks, 10,000 sleeping runs"
"$build/bench/orvane_run_bench" 20000 8 10000
echo "== JSON"
"$build/bench/orvane_json_bench" --benchmark_min_time=0.5
