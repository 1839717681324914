#!/usr/bin/env bash
# What idle tracking costs: throughput of the library's hello server with
# an idle-tracked activation address ("sysd?idx=0&idle_timeout=1h") against
# the same server on the same kind of socket without tracking
# ("sysd?idx=0") and on a plain TCP address, on the same cores, in turn,
# with wrk on other cores.
#
# The activated cases get their listening socket from
# systemd-socket-activate as fd 3 with LISTEN_FDS=1 and LISTEN_PID set; it
# execs the server in place (same PID) at the first connection, which the
# readiness check makes.
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each      ("0 0-3")
#   CLIENT_CORES  cores for wrk                             (8-13)
#   CLIENT_THREADS                                          (6)
#   CONNS         connection counts                         ("64 256")
#   DURATION      seconds per measurement                   (10)
#   ROUNDS        measurements per figure; the median wins  (3)
#   CASES         which of "tcp sysd idle" to measure       ("tcp sysd idle")
#   BUILD_DIR     release build directory                   (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"0 0-3"}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
CONNS=${CONNS:-"64 256"}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CASES=${CASES:-"tcp sysd idle"}

ensure_tools
ensure_commands systemd-socket-activate:systemd
build_release hello_server
[[ -x $HELLO_SERVER ]] || die "no $HELLO_SERVER: build the bench targets first"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

declare -A results  # "case|cores|conns" -> list of "rps p50_ms p99_ms"

# measure CASE CORES CONNS
measure() {
  local kind=$1 cores=$2 conns=$3 port url line
  port=$(free_port)
  url="http://127.0.0.1:$port/"
  local serve=(taskset -c "$cores")
  case $kind in
    tcp) serve+=("$HELLO_SERVER" "127.0.0.1:$port") ;;
    sysd) serve+=(systemd-socket-activate -l "127.0.0.1:$port" "$HELLO_SERVER" "sysd?idx=0") ;;
    idle) serve+=(systemd-socket-activate -l "127.0.0.1:$port" "$HELLO_SERVER" "sysd?idx=0&idle_timeout=1h") ;;
    *) die "unknown case $kind (tcp, sysd, idle)" ;;
  esac
  start_bg "$WORK/hello_server.log" "${serve[@]}"
  local pid=$BG_PID
  wait_ready "$url" || { cat "$WORK/hello_server.log" >&2; die "hello_server ($kind) did not serve on port $port"; }
  # The activator must have become the server itself, or the figures (and
  # the stop by PID) would be about the wrong process.
  [[ $(readlink "/proc/$pid/exe") == */hello_server ]] || die "process $pid is not the hello server"
  if [[ $kind == idle ]]; then
    grep -q "with idle tracking" "$WORK/hello_server.log" || die "the idle case runs without idle tracking"
  fi
  line=$(wrk_line "$CLIENT_CORES" "$CLIENT_THREADS" "$conns" "$DURATION" "$url")
  stop_pid "$pid"
  [[ -n $line ]] || die "no result for $kind cores $cores, $conns connections"
  record "$kind|$cores|$conns" "$kind cores=$cores conns=$conns" "$line"
}


# ratio A B: A / B to two places, "-" when either is missing.
ratio() {
  [[ $1 == - || $2 == - ]] && { echo -; return; }
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}'
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; wrk: $CLIENT_THREADS threads on $CLIENT_CORES; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      # shellcheck disable=SC2086  # $CASES is a list of words
      for kind in $(rotate $((round - 1)) $CASES); do measure "$kind" "$cores" "$conns"; done
    done
  done
done

echo
echo "machine: $(machine)"
echo "wrk: $CLIENT_THREADS threads on cores $CLIENT_CORES, ${DURATION}s per run, median of $ROUNDS"
echo "tcp = 127.0.0.1:PORT; sysd = sysd?idx=0; idle = sysd?idx=0&idle_timeout=1h (Enter and Exit around each request)"
printf '\n%-6s %-6s | %11s %8s | %11s %8s | %11s %8s | %10s %9s\n' \
  cores conns "tcp r/s" "p99 ms" "sysd r/s" "p99 ms" "idle r/s" "p99 ms" "idle/sysd" "idle/tcp"
for cores in $SERVER_CORES; do
  for conns in $CONNS; do
    declare -A rps=() p99=()
    for kind in tcp sysd idle; do
      rps[$kind]=- p99[$kind]=-
      if [[ -n ${results["$kind|$cores|$conns"]:-} ]]; then
        rps[$kind]=$(med "$kind|$cores|$conns" 1)
        p99[$kind]=$(med "$kind|$cores|$conns" 3)
      fi
    done
    printf '%-6s %-6s | %11s %8s | %11s %8s | %11s %8s | %10s %9s\n' "$cores" "$conns" \
      "${rps[tcp]%.*}" "${p99[tcp]}" "${rps[sysd]%.*}" "${p99[sysd]}" "${rps[idle]%.*}" "${p99[idle]}" \
      "$(ratio "${rps[idle]}" "${rps[sysd]}")" "$(ratio "${rps[idle]}" "${rps[tcp]}")"
  done
done
exit 0
