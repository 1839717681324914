#!/usr/bin/env bash
# What batching the socket calls could give here: plain HTTP/1.1 "hello"
# from the demonstration program, nginx, and bench/batching_probe in its
# two modes (a bare epoll responder making the library's calls, and the
# same work through io_uring with one enter per batch), each on the same
# cores under the same wrk load, in turn with the order rotated by round.
# The figures that matter are uring / epoll (the most an io_uring transport
# could win) and velport / epoll (what the library costs above the calls).
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each     ("0-3 0")
#   CLIENT_CORES  cores for wrk                            (8-13)
#   CLIENT_THREADS                                         (6)
#   CONNS         connection counts                        ("64 256")
#   DURATION      seconds per measurement                  (5)
#   ROUNDS        measurements per figure; median wins     (4)
#   BUILD_DIR     release build directory                  (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"0-3 0"}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
CONNS=${CONNS:-"64 256"}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-4}
SERVERS="velport epoll uring nginx"

ensure_tools
build_release simple batching_probe
PROBE=$BUILD_DIR/bench/batching_probe
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck disable=SC2034  # filled by record, read by med (lib.sh)
declare -A results  # "server|cores|conns" -> list of "rps p50 p99"

# measure SERVER CORES CONNS
measure() {
  local server=$1 cores=$2 conns=$3 port line
  port=$(free_port)
  case $server in
  velport) start_simple "$cores" "127.0.0.1:$port" "http://127.0.0.1:$port/" ;;
  nginx) start_nginx "$cores" "$(count_cpus "$cores")" "$port" ;;
  *)
    start_bg "$WORK/probe.log" taskset -c "$cores" "$PROBE" "$server" "$port"
    wait_ready "http://127.0.0.1:$port/" || { cat "$WORK/probe.log" >&2; die "batching_probe $server did not serve"; }
    ;;
  esac
  local pid=$BG_PID
  line=$(wrk_line "$CLIENT_CORES" "$CLIENT_THREADS" "$conns" "$DURATION" "http://127.0.0.1:$port/")
  stop_pid "$pid"
  [[ -n $line ]] || die "no result for $server on cores $cores, $conns connections"
  record "$server|$cores|$conns" "$server cores=$cores conns=$conns" "$line"
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; wrk: $CLIENT_THREADS threads on $CLIENT_CORES; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 0; round < ROUNDS; round++)); do
    for conns in $CONNS; do
      # shellcheck disable=SC2086  # $SERVERS is a list of words
      for server in $(rotate "$round" $SERVERS); do measure "$server" "$cores" "$conns"; done
    done
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

echo
echo "machine: $(machine)"
echo "wrk -t$CLIENT_THREADS on cores $CLIENT_CORES, ${DURATION}s per run, median of $ROUNDS (rates in r/s)"
printf '\n%-6s %-6s | %9s %9s %9s %9s | %11s %13s %11s\n' cores conns velport epoll uring nginx \
  "uring/epoll" "velport/epoll" "velport/nginx"
for cores in $SERVER_CORES; do
  for conns in $CONNS; do
    v=$(med "velport|$cores|$conns" 1) e=$(med "epoll|$cores|$conns" 1)
    u=$(med "uring|$cores|$conns" 1) n=$(med "nginx|$cores|$conns" 1)
    printf '%-6s %-6s | %9.0f %9.0f %9.0f %9.0f | %11s %13s %11s\n' "$cores" "$conns" "$v" "$e" "$u" "$n" \
      "$(ratio "$u" "$e")" "$(ratio "$v" "$e")" "$(ratio "$v" "$n")"
  done
done
exit 0
