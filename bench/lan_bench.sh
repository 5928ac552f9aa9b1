#!/usr/bin/env bash
# LAN hub throughput, run by hand: wrk on loopback for 10 s each against GET /health and
# POST /orders (32 connections), beside the raw outbox_insert rate of the outbox benchmark in
# the same run. Needs a build with tests (the LAN helper) and benchmarks:
#   cmake --build build --target benchmarks lan_task_helper && bash bench/lan_bench.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${MIRVAK_BUILD_DIR:-$root/build}"
helper="$build/tests/lan/lan_task_helper"
work=$(mktemp -d /tmp/mirvak-lan-bench.XXXXXX)
helper_pid=""
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null && wait "$helper_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

insert_us=$("$build/bench/outbox_bench" --benchmark_filter='outbox_insert|raw_prepared_insert' 2>/dev/null |
  sed -n 's/^outbox_insert \([0-9.]*\) us\/row.*/\1/p')
insert_rate=$(awk -v us="$insert_us" 'BEGIN { printf "%.0f", 1e6 / us }')

# The helper serves until its stdin closes: hold it open with a fifo.
mkfifo "$work/in"
# No daemon on this bus: the advertisement fails at once and the server serves on.
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/none TMPDIR=$work "$helper" 0f1e2d3c-4b5a-4697-8877-665544332211 \
  <"$work/in" >"$work/helper.log" &
helper_pid=$!
exec 9>"$work/in"
for _ in $(seq 100); do grep -q "LAN server listening" "$work/helper.log" && break; sleep 0.1; done

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"lines":[{"item":"soup","qty":2}],"table":4,"total":12.5}'
LUA

run() { wrk -t4 -c32 -d10s --latency "$@" 2>&1; }
health=$(run http://127.0.0.1:4567/health)
orders=$(run -s "$work/post.lua" http://127.0.0.1:4567/orders)
rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\)/\1/p'; }
p99() { sed -n 's/^ *99% *\([0-9.]*[a-z]*\)/\1/p'; }
non2xx() { local n; n=$(sed -n 's/^ *Non-2xx or 3xx responses: *\([0-9]*\)/\1/p'); echo "${n:-0}"; }

health_rate=$(rate <<<"$health")
orders_rate=$(rate <<<"$orders")
echo "GET /health:  $health_rate req/s, p99 $(p99 <<<"$health"), non-2xx $(non2xx <<<"$health")"
echo "POST /orders: $orders_rate req/s, p99 $(p99 <<<"$orders"), non-2xx $(non2xx <<<"$orders")"
echo "raw outbox_insert: $insert_rate rows/s ($insert_us us/row)"
awk -v o="$orders_rate" -v r="$insert_rate" 'BEGIN { printf "POST /orders / outbox_insert: %.2f\n", o / r }'
