#!/usr/bin/env bash
# The executor measured side by side with nginx on loopback. nginx answers
# return 200 '{"code":200,"msg":""}' on one port as the reference server and
# on another as a fast stand-in admin for the executor's callbacks.
# Usage: bench/compare.sh [seconds per run, default 10]
# ORVANE_BENCH_PORTS sets the first of the five ports used (default 18080).
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
scripts/install-deps.sh libbenchmark-dev wrk nginx-light
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_BENCH=ON \
  -DORVANE_BUILD_TESTS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" --target orvane_bench_executor orvane_json_bench orvane_run_bench

work=$(mktemp -d)
base="${ORVANE_BENCH_PORTS:-18080}"
ref_port=$base admin_port=$((base + 1)) exec_port=$((base + 2)) logs_port=$((base + 3))
tls_port=$((base + 4))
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
}
CONF
nginx -c "$work/nginx.conf"
./build-bench/bench/orvane_bench_executor "$exec_port" "http://127.0.0.1:$admin_port/admin/" &
exec_pid=$!
cleanup() { kill "$exec_pid" 2>/dev/null || true; nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; }
trap cleanup EXIT
sleep 1

rps() { awk '/^Requests\/sec/ {print $2}'; }
lat() { awk -v p="$1" '$1 == p {print $2}'; }

echo "== /log, keep-alive, wrk -t2 -c50, ${secs}s"
ref=$(wrk -t2 -c50 -d"${secs}s" -s bench/log.lua "http://127.0.0.1:$ref_port/log" | rps)
ours=$(wrk -t2 -c50 -d"${secs}s" -s bench/log.lua "http://127.0.0.1:$exec_port/log" | rps)
echo "nginx $ref req/s, executor $ours req/s, ratio $(awk -v a="$ours" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')"

echo "== /run with a trivial task, every callback delivered to the stand-in admin"
: >"$work/callbacks.log"
ref=$(wrk -t2 -c50 -d"${secs}s" -s bench/run.lua "http://127.0.0.1:$ref_port/run" | rps)
start=$(date +%s.%N)
out=$(wrk -t2 -c50 -d"${secs}s" -s bench/run.lua "http://127.0.0.1:$exec_port/run")
accepted=$(echo "$out" | rps)
sent=$(echo "$out" | awk '/requests in/ {print $1}')
# The figure counts until the last report has reached the admin: reports
# still queued when wrk stops are part of the work.
last=-1 still=0
while :; do
  delivered=$(wc -l <"$work/callbacks.log")
  [ "$delivered" -ge "$sent" ] && break
  if [ "$delivered" = "$last" ]; then still=$((still + 1)); [ "$still" -ge 50 ] && break; else still=0; fi
  last=$delivered
  sleep 0.1
done
end=$(date +%s.%N)
ours=$(awk -v n="$delivered" -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", n / (b - a)}')
echo "nginx $ref req/s, executor $ours runs/s with every callback delivered, ratio $(awk -v a="$ours" -v b="$ref" 'BEGIN {printf "%.2f", a / b}')"
echo "  ($sent runs sent, $delivered callbacks delivered; $accepted runs/s accepted while wrk ran)"

# The same figure with run logs kept (LogDir): each run writes its own file.
# Kept within 20% of the figure above.
echo "== /run with LogDir, a log file per run"
ORVANE_BENCH_LOG_DIR="$work/logs" ./build-bench/bench/orvane_bench_executor "$logs_port" "http://127.0.0.1:$admin_port/admin/" &
logs_pid=$!
trap 'kill "$logs_pid" 2>/dev/null || true; cleanup' EXIT
sleep 1
plain=$ours
: >"$work/callbacks.log"
start=$(date +%s.%N)
out=$(wrk -t2 -c50 -d"${secs}s" -s bench/run_logs.lua "http://127.0.0.1:$logs_port/run")
sent=$(echo "$out" | awk '/requests in/ {print $1}')
last=-1 still=0
while :; do
  delivered=$(wc -l <"$work/callbacks.log")
  [ "$delivered" -ge "$sent" ] && break
  if [ "$delivered" = "$last" ]; then still=$((still + 1)); [ "$still" -ge 50 ] && break; else still=0; fi
  last=$delivered
  sleep 0.1
done
end=$(date +%s.%N)
ours=$(awk -v n="$delivered" -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", n / (b - a)}')
files=$(find "$work/logs" -name '*.log' | wc -l)
echo "executor with LogDir $ours runs/s with every callback delivered, without $plain runs/s, ratio $(awk -v a="$ours" -v b="$plain" 'BEGIN {printf "%.2f", a / b}')"
echo "  ($sent runs sent, $delivered callbacks delivered, $files log files written)"
kill "$logs_pid" 2>/dev/null || true

# The same two figures over TLS (a throwaway self-signed certificate; wrk
# does not verify it). One handshake per connection, then keep-alive.
echo "== over TLS: /log and /run, wrk -t2 -c50"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
ORVANE_BENCH_TLS_CERT="$work/tls.crt" ORVANE_BENCH_TLS_KEY="$work/tls.key" \
  ./build-bench/bench/orvane_bench_executor "$tls_port" "http://127.0.0.1:$admin_port/admin/" &
tls_pid=$!
trap 'kill "$tls_pid" 2>/dev/null || true; cleanup' EXIT
sleep 1
tls_log=$(wrk -t2 -c50 -d"${secs}s" -s bench/log.lua "https://127.0.0.1:$tls_port/log" | rps)
: >"$work/callbacks.log"
start=$(date +%s.%N)
out=$(wrk -t2 -c50 -d"${secs}s" -s bench/run.lua "https://127.0.0.1:$tls_port/run")
sent=$(echo "$out" | awk '/requests in/ {print $1}')
last=-1 still=0
while :; do
  delivered=$(wc -l <"$work/callbacks.log")
  [ "$delivered" -ge "$sent" ] && break
  if [ "$delivered" = "$last" ]; then still=$((still + 1)); [ "$still" -ge 50 ] && break; else still=0; fi
  last=$delivered
  sleep 0.1
done
end=$(date +%s.%N)
tls_run=$(awk -v n="$delivered" -v a="$start" -v b="$end" 'BEGIN {printf "%.2f", n / (b - a)}')
echo "executor over TLS: /log $tls_log req/s, /run $tls_run runs/s with every callback delivered"
kill "$tls_pid" 2>/dev/null || true

echo "== /run latency at one connection"
ref=$(wrk -t1 -c1 -d"${secs}s" --latency -s bench/run.lua "http://127.0.0.1:$ref_port/run")
ours=$(wrk -t1 -c1 -d"${secs}s" --latency -s bench/run.lua "http://127.0.0.1:$exec_port/run")
echo "nginx p50 $(echo "$ref" | lat 50%) p99 $(echo "$ref" | lat 99%); executor p50 $(echo "$ours" | lat 50%) p99 $(echo "$ours" | lat 99%)"

echo "== in process: runs, callbacks, 10,000 sleeping runs"
./build-bench/bench/orvane_run_bench 20000 8 10000
echo "== JSON"
./build-bench/bench/orvane_json_bench --benchmark_min_time=0.5
