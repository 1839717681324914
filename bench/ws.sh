#!/usr/bin/env bash
# WebSocket echo, the library's against Node's `ws` package (the most used
# WebSocket server for Node, bench/ws_echo_peer.js), on the same cores, in
# turn (A B, then B A, ...), with bench/ws_load on other cores. Messages
# are uncompressed (ws_load offers no extension; the peer has
# permessage-deflate off).
#   echo: CONNS connections, each keeping DEPTH SIZE-byte text messages in
#         flight: messages echoed a second and the round trip's p50 / p99;
#   idle: IDLE_CONNS connections past their handshake held idle: the
#         server's threads and its resident memory per connection,
#         (VmRSS held - VmRSS before) / IDLE_CONNS, after a warm-up run.
# The library's side is the demonstration service (examples/service) or
# bench/hello_server, with its echo on WS_PATH; a server that does not
# answer the upgrade there is skipped with a message.
#
# Settings (environment):
#   MODES         what to measure                           ("echo idle")
#   SERVER_CORES  core sets to serve on for echo, one run each ("0 0-3")
#   IDLE_CORES    cores to serve on for idle                 (0-3)
#   CLIENT_CORES  cores for ws_load                          (8-13)
#   CLIENT_THREADS                                           (4)
#   CONNS         echo connections                           (64)
#   DEPTHS        messages in flight per connection          ("1 16")
#   SIZE          message bytes                              (32)
#   DURATION      seconds per echo measurement               (10)
#   IDLE_CONNS    idle connections held                      (10000)
#   ROUNDS        measurements per figure; the median wins   (3)
#   SERVERS       which servers to measure                   ("velport node")
#   VELPORT_SERVER service or hello (bench/hello_server)     (service)
#   WS_PATH       the echo's path on the library's server    (/ws/echo)
#   WS_VERSION    the ws package installed with npm          (8.18.0)
#   WS_DIR        where it goes       (~/.cache/velport-bench/ws-WS_VERSION)
#                 when npm cannot install it, Debian's node-ws is used
#   BUILD_DIR     release build directory                    (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

MODES=${MODES:-"echo idle"}
SERVER_CORES=${SERVER_CORES:-"0 0-3"}
IDLE_CORES=${IDLE_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-4}
CONNS=${CONNS:-64}
DEPTHS=${DEPTHS:-"1 16"}
SIZE=${SIZE:-32}
DURATION=${DURATION:-10}
IDLE_CONNS=${IDLE_CONNS:-10000}
ROUNDS=${ROUNDS:-3}
SERVERS=${SERVERS:-"velport node"}
VELPORT_SERVER=${VELPORT_SERVER:-service}
WS_PATH=${WS_PATH:-/ws/echo}
WS_VERSION=${WS_VERSION:-8.18.0}
WS_DIR=${WS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velport-bench/ws-$WS_VERSION}

"$root_dir/scripts/setup.sh"
ensure_commands curl:curl taskset:util-linux node:nodejs
build_release ws_load service hello_server
WS_LOAD=$BUILD_DIR/bench/ws_load
SERVICE=$BUILD_DIR/examples/service/service
# Both ends need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [[ $MODES == *idle* ]]; then
  (($(ulimit -n) > IDLE_CONNS + 100)) || die "the descriptor limit ($(ulimit -n)) is too low for $IDLE_CONNS connections"
fi

# The ws package: the pinned version from npm into WS_DIR, or Debian's
# node-ws when npm cannot fetch it. Sets NODE_PATH.
ensure_ws() {
  if [[ ! -f $WS_DIR/node_modules/ws/package.json ]] && command -v npm >/dev/null; then
    log "installing ws@$WS_VERSION with npm into $WS_DIR"
    mkdir -p "$WS_DIR"
    (cd "$WS_DIR" && timeout 300 npm install --no-save --no-audit --no-fund --silent "ws@$WS_VERSION" >&2) ||
      log "npm could not install ws@$WS_VERSION"
  fi
  if [[ -f $WS_DIR/node_modules/ws/package.json ]]; then
    export NODE_PATH=$WS_DIR/node_modules
    WS_FROM="npm ws@$WS_VERSION"
  else
    [[ -f /usr/share/nodejs/ws/package.json ]] || apt_install node-ws
    [[ -f /usr/share/nodejs/ws/package.json ]] || die "neither npm nor apt gave the ws package"
    export NODE_PATH=/usr/share/nodejs
    WS_FROM="Debian node-ws"
  fi
}

# start_server NAME CORES: the server NAME (velport or node) pinned to
# CORES on a free port; sets SERVER_PID and PORT once it listens.
start_server() {
  local name=$1 cores=$2 log
  PORT=$(free_port)
  log=$WORK/$name-$PORT.log
  : >"$log"  # there before the server writes it, for wait_line
  case $name in
    velport)
      if [[ $VELPORT_SERVER == hello ]]; then
        start_bg "$log" taskset -c "$cores" "$HELLO_SERVER" "127.0.0.1:$PORT"
        wait_ready "http://127.0.0.1:$PORT/" || { cat "$log" >&2; die "hello_server did not serve"; }
      else
        mkdir -p "$WORK/www"
        start_bg "$log" taskset -c "$cores" "$SERVICE" "$WORK/www" "127.0.0.1:$PORT"
        wait_ready "http://127.0.0.1:$PORT/healthz" || { cat "$log" >&2; die "the service did not serve"; }
      fi
      ;;
    node)
      start_bg "$log" taskset -c "$cores" node "$bench_dir/ws_echo_peer.js" "$PORT"
      wait_line "$log" "$BG_PID" '^listening' || { cat "$log" >&2; die "the ws echo server did not start"; }
      ;;
    *) die "unknown server $name (velport, node)" ;;
  esac
  SERVER_PID=$BG_PID
}

# The path each server echoes on (the ws peer echoes on any).
path_of() { if [[ $1 == velport ]]; then echo "$WS_PATH"; else echo /ws/echo; fi; }

# echo_line NAME PORT CONNS DEPTH SECONDS: runs ws_load, prints "mps p50 p99".
echo_line() {
  local out
  out=$(taskset -c "$CLIENT_CORES" "$WS_LOAD" -t "$CLIENT_THREADS" -c "$3" -p "$4" -s "$SIZE" -d "$5" \
    -u "$(path_of "$1")" "127.0.0.1:$2" 2>"$WORK/ws_load.err") || true
  [[ -s $WORK/ws_load.err ]] && log "ws_load: $(head -3 "$WORK/ws_load.err")"
  sed -n 's/^RESULT mps=\([^ ]*\) p50_ms=\([^ ]*\) p99_ms=\([^ ]*\) messages=[^ ]* errors=0$/\1 \2 \3/p' <<<"$out"
}

declare -A results  # "echo|server|cores|depth" -> "mps p50 p99"; "idle|server" -> "thr0 thr rss0 rss kib"

measure_echo() {
  local name=$1 cores=$2 depth=$3 line
  start_server "$name" "$cores"
  line=$(echo_line "$name" "$PORT" "$CONNS" "$depth" "$DURATION")
  stop_pid "$SERVER_PID"
  [[ -n $line ]] || die "no clean result for $name on cores $cores, depth $depth"
  record "echo|$name|$cores|$depth" "$name echo cores=$cores conns=$CONNS depth=$depth" "$line"
}

status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

measure_idle() {
  local name=$1 fifo out holder thr0 rss0 thr rss
  start_server "$name" "$IDLE_CORES"
  # Warm every thread up first so that one-time costs are not counted per
  # connection.
  taskset -c "$CLIENT_CORES" "$WS_LOAD" -t "$CLIENT_THREADS" -c 64 -p 4 -s "$SIZE" -n 100000 \
    -u "$(path_of "$name")" "127.0.0.1:$PORT" >/dev/null || die "$name: the warm-up run failed"
  sleep 1
  thr0=$(status_field "$SERVER_PID" Threads)
  rss0=$(status_field "$SERVER_PID" VmRSS)
  fifo=$WORK/hold-$name
  out=$fifo.out
  rm -f "$fifo"
  mkfifo "$fifo"
  # The holder keeps the connections until its standard input closes.
  taskset -c "$CLIENT_CORES" "$WS_LOAD" --hold -t "$CLIENT_THREADS" -c "$IDLE_CONNS" -d 300 \
    -u "$(path_of "$name")" "127.0.0.1:$PORT" <"$fifo" >"$out" 2>&1 &
  holder=$!
  started_pids+=("$holder")
  exec 9>"$fifo"
  wait_line "$out" "$holder" '^ready' || true
  grep -q "^ready $IDLE_CONNS\$" "$out" || { cat "$out" >&2; die "$name: the idle connections were not all made"; }
  sleep 2  # let the server settle into idle
  thr=$(status_field "$SERVER_PID" Threads)
  rss=$(status_field "$SERVER_PID" VmRSS)
  exec 9>&-
  wait "$holder" 2>/dev/null || log "$name: $(tail -1 "$out")"
  stop_pid "$SERVER_PID"
  record "idle|$name" "$name idle ($IDLE_CONNS connections)" \
    "$thr0 $thr $rss0 $rss $(awk -v a="$rss" -v b="$rss0" -v n="$IDLE_CONNS" 'BEGIN {printf "%.2f", (a - b) / n}')"
}

ensure_ws
NODE_VERSION=$(node --version)
WS_FOUND=$(node -e 'console.log(require("ws/package.json").version)')

# The library's side runs only where its server answers the upgrade.
servers=()
for name in $SERVERS; do
  if [[ $name == velport ]]; then
    start_server velport "$IDLE_CORES"
    if ! taskset -c "$CLIENT_CORES" "$WS_LOAD" -c 1 -t 1 -n 1 -d 5 -u "$WS_PATH" "127.0.0.1:$PORT" \
      >/dev/null 2>"$WORK/probe.err"; then
      log "velport ($VELPORT_SERVER) has no WebSocket echo on $WS_PATH: $(head -1 "$WORK/probe.err"); skipped"
      stop_pid "$SERVER_PID"
      continue
    fi
    stop_pid "$SERVER_PID"
  fi
  servers+=("$name")
done
((${#servers[@]} > 0)) || die "no server to measure"

log "machine: $(machine)"
log "servers: ${servers[*]}; node $NODE_VERSION, ws $WS_FOUND ($WS_FROM); ws_load: $CLIENT_THREADS threads on $CLIENT_CORES"
for mode in $MODES; do
  case $mode in
    echo)
      for cores in $SERVER_CORES; do
        for ((round = 0; round < ROUNDS; round++)); do
          for depth in $DEPTHS; do
            # Who goes first changes by round: of two runs back to back the
            # second tends to come out faster, whatever the server.
            for name in $(rotate "$round" "${servers[@]}"); do measure_echo "$name" "$cores" "$depth"; done
          done
        done
      done
      ;;
    idle)
      for ((round = 0; round < ROUNDS; round++)); do
        for name in $(rotate "$round" "${servers[@]}"); do measure_idle "$name"; done
      done
      ;;
    *) die "unknown mode $mode (echo, idle)" ;;
  esac
done

# fig KEY N: the median of field N, or "-" when KEY was not measured.
fig() { if [[ -n ${results[$1]:-} ]]; then med "$1" "$2"; else echo -; fi; }

echo
echo "machine: $(machine)"
velport_what="$([[ $VELPORT_SERVER == hello ]] && echo bench/hello_server || echo examples/service) on $WS_PATH"
[[ " ${servers[*]} " == *" velport "* ]] || velport_what+=" (not measured: no echo there)"
echo "velport: $velport_what; node: node $NODE_VERSION, ws $WS_FOUND ($WS_FROM), bench/ws_echo_peer.js"
echo "ws_load: $CLIENT_THREADS threads on cores $CLIENT_CORES; median of $ROUNDS"
if [[ $MODES == *echo* ]]; then
  echo
  echo "echo: $CONNS connections, $SIZE-byte text messages, ${DURATION}s per run; msg/s = echoes a second; ratio = velport / node"
  printf '%-6s %5s | %12s %9s %9s | %12s %9s %9s | %6s\n' cores depth "velport msg/s" "p50 ms" "p99 ms" \
    "node msg/s" "p50 ms" "p99 ms" ratio
  for cores in $SERVER_CORES; do
    for depth in $DEPTHS; do
      a="echo|velport|$cores|$depth" b="echo|node|$cores|$depth" ratio=-
      va=$(fig "$a" 1) vb=$(fig "$b" 1)
      [[ $va != - && $vb != - ]] && ratio=$(awk -v a="$va" -v b="$vb" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf '%-6s %5s | %12s %9s %9s | %12s %9s %9s | %6s\n' "$cores" "$depth" "${va%.*}" "$(fig "$a" 2)" \
        "$(fig "$a" 3)" "${vb%.*}" "$(fig "$b" 2)" "$(fig "$b" 3)" "$ratio"
    done
  done
fi
if [[ $MODES == *idle* ]]; then
  echo
  echo "idle: $IDLE_CONNS connections past the handshake, server on cores $IDLE_CORES;" \
    "threads before / held; KiB/conn = (RSS held - RSS before) / $IDLE_CONNS (each a median of its own)"
  printf '%-8s | %4s %4s | %9s %9s | %8s\n' server thr0 thr "RSS0 MiB" "RSS MiB" KiB/conn
  for name in "${servers[@]}"; do
    k="idle|$name"
    [[ -n ${results[$k]:-} ]] || continue
    printf '%-8s | %4s %4s | %9.1f %9.1f | %8s\n' "$name" "$(med "$k" 1)" "$(med "$k" 2)" \
      "$(awk -v v="$(med "$k" 3)" 'BEGIN {print v / 1024}')" "$(awk -v v="$(med "$k" 4)" 'BEGIN {print v / 1024}')" \
      "$(med "$k" 5)"
  done
fi
exit 0
