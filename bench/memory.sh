#!/usr/bin/env bash
# Resident memory per idle connection: the growth of the server's RSS when
# CONNS connections stay open, for velport and for nginx on the same cores.
#   plain: keep-alive HTTP/1.1 connections that have each made one request
#          (the demonstration program);
#   limits: the same against bench/hello_server --time-limits, which keeps
#          the time limits nginx's configuration has (a timer for every
#          idle connection); nginx as in plain;
#   tls:   TLS connections (the same certificate for both servers, ALPN
#          http/1.1), once after one request each and once after the
#          handshake only (bench/hello_server with --cert/--key); then
#          ALPN h2, after one HTTP/2 request each.
#
# Settings (environment): MODES ("plain limits tls"), CONNS (5000), SERVER_CORES
# (0-3), CLIENT_CORES (8-13), SERVERS ("velport nginx"), BUILD_DIR (build),
# SKIP_BUILD=1.
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

CONNS=${CONNS:-5000}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}
SERVERS=${SERVERS:-"velport nginx"}
MODES=${MODES:-"plain limits tls"}

ensure_tools
build_release simple loadgen hello_server
if [[ $MODES == *tls* ]]; then
  ensure_commands openssl:openssl python3:python3
fi
if [[ $MODES == *tls* || $MODES == *limits* ]]; then
  [[ -x $HELLO_SERVER ]] || die "no $HELLO_SERVER: build the bench targets first"
fi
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

# hold_plain N TARGET: N keep-alive connections, one request each, held
# until standard input closes.
hold_plain() { taskset -c "$CLIENT_CORES" "$LOADGEN" --hold -t 4 -c "$1" -d 120 "$2"; }
warm_plain() { taskset -c "$CLIENT_CORES" "$LOADGEN" -t 4 -c 64 -n 20000 "$1" >/dev/null; }
# hold_tls N TARGET [--request|--h2]: N TLS connections, handshake only or
# one request each (HTTP/1.1 or HTTP/2).
hold_tls() { taskset -c "$CLIENT_CORES" python3 "$bench_dir/tls_hold.py" -c "$1" -d 120 ${3:+"$3"} "$2"; }
warm_tls() {
  local i
  for ((i = 0; i < 4; i++)); do hold_tls 64 "$1" --request </dev/null >/dev/null; done
}

# measure NAME PID TARGET WARM HOLD [ARG]: prints the per-connection growth
# with CONNS connections held by `HOLD CONNS TARGET [ARG]`.
measure() {
  local name=$1 pid=$2 target=$3 warm=$4 hold=$5 arg=${6:-} before after fifo out
  # Warm up every thread / worker first so their one-time costs are not
  # counted per connection.
  "$warm" "$target"
  sleep 0.5
  before=$(rss_kib "$pid")
  fifo=$WORK/hold-${name// /-}
  rm -f "$fifo"
  mkfifo "$fifo"
  out=$fifo.out
  # The holder keeps the connections until its standard input closes.
  "$hold" "$CONNS" "$target" ${arg:+"$arg"} <"$fifo" >"$out" 2>&1 &
  local lg=$!
  started_pids+=("$lg")
  exec 9>"$fifo"
  wait_line "$out" "$lg" '^ready' || true
  grep -q "^ready $CONNS\$" "$out" || { cat "$out" >&2; die "$name: the connections were not all made"; }
  # Let the server settle into idle: an HTTP/2 connection gives back its
  # buffers within two seconds of its last traffic.
  sleep 3
  after=$(rss_kib "$pid")
  exec 9>&-  # the holder closes its connections and ends
  wait "$lg" 2>/dev/null || true
  awk -v n="$name" -v b="$before" -v a="$after" -v c="$CONNS" \
    'BEGIN {printf "%-24s RSS %d KiB -> %d KiB with %d idle connections: %.2f KiB per connection\n", n, b, a, c, (a - b) / c}'
}

echo "machine: $(machine)"
echo "servers on cores $SERVER_CORES; $CONNS connections held open"

for mode in $MODES; do
  case $mode in
    plain | limits)
      for server in $SERVERS; do
        port=$(free_port)
        if [[ $server == velport && $mode == plain ]]; then
          start_simple "$SERVER_CORES" "127.0.0.1:$port" "http://127.0.0.1:$port/"
        elif [[ $server == velport ]]; then
          start_bg "$WORK/hello_server.log" taskset -c "$SERVER_CORES" "$HELLO_SERVER" --time-limits "127.0.0.1:$port"
          wait_ready "http://127.0.0.1:$port/" || { cat "$WORK/hello_server.log" >&2; die "hello_server did not serve"; }
        else
          start_nginx "$SERVER_CORES" "$(count_cpus "$SERVER_CORES")" "$port"
        fi
        name=$server
        [[ $mode == limits ]] && name="$server limits"
        measure "$name" "$BG_PID" "127.0.0.1:$port" warm_plain hold_plain
        stop_pid "$BG_PID"
      done
      ;;
    tls)
      make_cert "$WORK/cert"
      for server in $SERVERS; do
        for kind in request handshake h2; do
          port=$(free_port)
          if [[ $server == velport ]]; then
            start_bg "$WORK/hello_server.log" taskset -c "$SERVER_CORES" "$HELLO_SERVER" \
              --cert "$WORK/cert/cert.pem" --key "$WORK/cert/key.pem" "127.0.0.1:$port"
            wait_ready_tls "https://127.0.0.1:$port/" || { cat "$WORK/hello_server.log" >&2; die "hello_server did not serve HTTPS"; }
          else
            start_nginx_tls "$SERVER_CORES" "$(count_cpus "$SERVER_CORES")" "$port" \
              "$WORK/cert/cert.pem" "$WORK/cert/key.pem"
          fi
          arg=""
          [[ $kind == request ]] && arg=--request
          [[ $kind == h2 ]] && arg=--h2
          measure "$server tls $kind" "$BG_PID" "127.0.0.1:$port" warm_tls hold_tls $arg
          stop_pid "$BG_PID"
        done
      done
      ;;
    *) die "unknown mode $mode (plain, limits, tls)" ;;
  esac
done
