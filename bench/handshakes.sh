#!/usr/bin/env bash
# New TLS connections a second: what a full handshake per connection costs
# the server, for setting one build's hello_server against another's (the
# accept path's share of a handshake). The server runs on one core; CLIENTS
# `openssl s_time -new` processes on other cores each open connection after
# connection (a full TLS 1.3 handshake and one request). The binaries are
# measured in turn (A B A B ...); the median of ROUNDS is reported.
#
# Settings (environment):
#   HELLO_A, HELLO_B  the hello_server binaries   (A: BUILD_DIR's; B: none)
#   SERVER_CORES      cores to serve on           (0)
#   CLIENT_CORES      cores for the clients        (8-13)
#   CLIENTS           s_time processes             (6)
#   DURATION          seconds per measurement      (10)
#   ROUNDS                                         (3)
#   SKIP_BUILD=1      use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-0}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENTS=${CLIENTS:-6}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}

"$root_dir/scripts/setup.sh"
ensure_commands openssl:openssl curl:curl
build_release hello_server
HELLO_A=${HELLO_A:-$BUILD_DIR/bench/hello_server}
HELLO_B=${HELLO_B:-}
make_cert "$WORK/tls"

declare -A results
# measure NAME BINARY: records the connections a second of all clients.
measure() {
  local name=$1 bin=$2 port total=0 i n
  port=$(free_port)
  start_bg "$WORK/server.log" taskset -c "$SERVER_CORES" "$bin" --cert "$WORK/tls/cert.pem" --key "$WORK/tls/key.pem" \
    "127.0.0.1:$port"
  local pid=$BG_PID
  wait_ready_tls "https://127.0.0.1:$port/" || { cat "$WORK/server.log" >&2; die "$bin did not serve HTTPS"; }
  for ((i = 0; i < CLIENTS; i++)); do
    taskset -c "$CLIENT_CORES" openssl s_time -connect "127.0.0.1:$port" -new -time "$DURATION" -www / \
      >"$WORK/s_time.$i" 2>&1 &
  done
  wait $(jobs -p | grep -vx "$pid") 2>/dev/null || true
  for ((i = 0; i < CLIENTS; i++)); do
    n=$(sed -n 's/^\([0-9]*\) connections in [0-9.]*s;.*/\1/p' "$WORK/s_time.$i" | head -1)
    total=$((total + ${n:-0}))
  done
  stop_pid "$pid"
  results[$name]="${results[$name]:-} $(awk -v t="$total" -v d="$DURATION" 'BEGIN {printf "%.0f", t / d}')"
  log "$name: $((total / DURATION)) connections/s"
}

log "machine: $(machine)"
for ((round = 1; round <= ROUNDS; round++)); do
  measure A "$HELLO_A"
  [[ -n $HELLO_B ]] && measure B "$HELLO_B"
done
echo
echo "machine: $(machine)"
echo "server on core(s) $SERVER_CORES; $CLIENTS openssl s_time -new clients on $CLIENT_CORES; ${DURATION}s, median of $ROUNDS"
for name in A B; do
  [[ -n ${results[$name]:-} ]] || continue
  bin=HELLO_$name
  printf '%s %-50s %8s new connections/s  (rounds:%s)\n' "$name" "${!bin}" \
    "$(tr ' ' '\n' <<<"${results[$name]}" | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')" \
    "${results[$name]}"
done
