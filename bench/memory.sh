#!/usr/bin/env bash
# Resident memory per idle keep-alive connection: the growth of the
# server's RSS when CONNS connections have each made one request and stay
# open, for the demonstration program and for nginx on the same cores.
#
# Settings (environment): CONNS (5000), SERVER_CORES (0-3),
# CLIENT_CORES (8-13), SERVERS ("velport nginx"), BUILD_DIR (build),
# SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

CONNS=${CONNS:-5000}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}
SERVERS=${SERVERS:-"velport nginx"}

ensure_tools
build_release simple loadgen
# Both ends need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(( $(ulimit -n) > CONNS + 100 )) || die "the descriptor limit ($(ulimit -n)) is too low for $CONNS connections"

# RSS in KiB of a process and all its descendants (nginx has workers).
rss_kib() {
  local pid=$1 total=0 p
  for p in $pid $(pgrep -P "$pid" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# measure NAME PID TARGET: prints the per-connection growth.
measure() {
  local name=$1 pid=$2 target=$3 before after fifo out
  # Warm up every thread / worker first so their one-time costs are not
  # counted per connection.
  taskset -c "$CLIENT_CORES" "$LOADGEN" -t 4 -c 64 -n 20000 "$target" >/dev/null
  sleep 0.5
  before=$(rss_kib "$pid")
  fifo=$WORK/hold-$name
  mkfifo "$fifo"
  out=$WORK/hold-$name.out
  # loadgen holds the connections until its standard input closes.
  taskset -c "$CLIENT_CORES" "$LOADGEN" --hold -t 4 -c "$CONNS" -d 120 "$target" <"$fifo" >"$out" 2>&1 &
  local lg=$!
  started_pids+=("$lg")
  exec 9>"$fifo"
  local i
  for ((i = 0; i < 600; i++)); do
    grep -q '^ready' "$out" && break
    kill -0 "$lg" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^ready $CONNS\$" "$out" || { cat "$out" >&2; die "$name: the connections were not all made"; }
  sleep 1  # let the server settle into idle
  after=$(rss_kib "$pid")
  exec 9>&-  # loadgen closes its connections and ends
  wait "$lg" 2>/dev/null || true
  awk -v n="$name" -v b="$before" -v a="$after" -v c="$CONNS" \
    'BEGIN {printf "%-8s RSS %d KiB -> %d KiB with %d idle connections: %.2f KiB per connection\n", n, b, a, c, (a - b) / c}'
}

echo "machine: $(machine)"
echo "servers on cores $SERVER_CORES; $CONNS connections, one request each, held open"

for server in $SERVERS; do
  port=$(free_port)
  if [[ $server == velport ]]; then
    start_simple "$SERVER_CORES" "127.0.0.1:$port" "http://127.0.0.1:$port/"
  else
    start_nginx "$SERVER_CORES" "$(count_cpus "$SERVER_CORES")" "$port"
  fi
  measure "$server" "$BG_PID" "127.0.0.1:$port"
  stop_pid "$BG_PID"
done
