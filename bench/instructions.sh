#!/usr/bin/env bash
# User-space instructions per request, counted by callgrind: the library's
# hello server (bench/hello_server) runs under valgrind; after a warm-up
# the counters are zeroed, h2load sends exactly REQUESTS requests, and the
# instructions counted since, divided by REQUESTS, are printed for plain
# HTTP/1.1 (h2load --h1), the same with a desktop browser's header block
# and for HTTPS HTTP/2 (TLS 1.3 AES-128-GCM). The
# count covers every thread of the server and nothing of the kernel; it
# moves little from run to run, where throughput moves by 10-20 %.
#
# Settings (environment):
#   PROTOS     which of these to count                    ("h1 h1browser h2")
#              h1: h2load's own request (request line, Host, User-Agent);
#              h1browser: h1 with a desktop browser's page request, 16
#              fields, about 930 bytes (browser_header_args in lib.sh, as
#              load.sh REQUEST=browser sends it); h2: HTTPS HTTP/2;
#              h2browser: h2 with the browser's fields
#   REQUESTS   requests counted                           (20000)
#   CONNS      h2load connections                         (16)
#   STREAMS    h2: concurrent streams per connection (-m) (10)
#   CORES      cores for the server (valgrind runs it on one thread at a time)  (0)
#   DUMP_DIR   keep each counted dump there, for callgrind_annotate  (none)
#   BUILD_DIR  release build directory                    (build)
#   SKIP_BUILD=1 use the binaries already in BUILD_DIR
#   SERVER     another server of bench/ to count, plain HTTP only (hello_server)
#   SERVER_ARGS its flags before the address, e.g. SERVER=observed_server
#              SERVER_ARGS="--metrics --request-id" PROTOS=h1       (none)
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

PROTOS=${PROTOS:-"h1 h1browser h2"}
REQUESTS=${REQUESTS:-20000}
CONNS=${CONNS:-16}
STREAMS=${STREAMS:-10}
CORES=${CORES:-0}

ensure_tools
ensure_commands valgrind:valgrind h2load:nghttp2-client
SERVER=${SERVER:-hello_server}
read -r -a server_args <<<"${SERVER_ARGS:-}"
build_release "$SERVER"
SERVER_BIN=$BUILD_DIR/bench/$SERVER
[[ -x $SERVER_BIN ]] || die "no $SERVER_BIN: build the bench targets first"
make_cert "$WORK/tls"

# count PROTO: prints the instructions per request
count() {
  local proto=$1 port url out args=()
  [[ $proto =~ ^(h1|h1browser|h2|h2browser)$ ]] || die "unknown protocol $proto"
  port=$(free_port)
  out=$WORK/callgrind.$proto
  if [[ $proto == h2* ]]; then
    args=(--cert "$WORK/tls/cert.pem" --key "$WORK/tls/key.pem")
    url="https://127.0.0.1:$port/"
  else
    url="http://127.0.0.1:$port/"
  fi
  start_bg "$WORK/server.$proto.log" taskset -c "$CORES" valgrind --tool=callgrind --callgrind-out-file="$out.%p" \
    "$SERVER_BIN" "${server_args[@]}" "${args[@]}" "127.0.0.1:$port"
  local pid=$BG_PID i
  for ((i = 0; i < 600; i++)); do
    curl -sk -o /dev/null --max-time 2 "$url" 2>/dev/null && break
    sleep 0.1
  done
  local load=(h2load -c "$CONNS" -t 2)
  if [[ $proto == h2* ]]; then
    load+=(-m "$STREAMS" --tls13-ciphers=TLS_AES_128_GCM_SHA256)
  else
    load+=(--h1)
  fi
  case $proto in
    h1browser) browser_header_args "127.0.0.1:$port" h2load && load+=("${BROWSER_HEADER_ARGS[@]}") ;;
    h2browser) browser_header_args "127.0.0.1:$port" h2 && load+=("${BROWSER_HEADER_ARGS[@]}") ;;
  esac
  "${load[@]}" -n 2000 "$url" >/dev/null 2>&1 || die "h2load warm-up failed"
  callgrind_control -z "$pid" >/dev/null 2>&1
  "${load[@]}" -n "$REQUESTS" "$url" >"$WORK/h2load.$proto" 2>&1 || die "h2load failed"
  grep -q "$REQUESTS succeeded" "$WORK/h2load.$proto" || die "not every request succeeded: $(cat "$WORK/h2load.$proto")"
  callgrind_control -d "$pid" >/dev/null 2>&1
  stop_pid "$pid"
  # The dump made after the zeroing is the one with the highest number.
  local dump
  dump=$(ls -v "$out.$pid".* 2>/dev/null | tail -n 1)
  [[ -n $dump ]] || die "callgrind wrote no dump"
  [[ -z ${DUMP_DIR:-} ]] || cp "$dump" "$DUMP_DIR/callgrind.$proto"
  awk -v n="$REQUESTS" '/^(summary|totals):/ { printf "%.0f\n", $2 / n; exit }' "$dump"
}

printf '%-10s %12s   (%s requests, %s connections)\n' proto "instr/req" "$REQUESTS" "$CONNS"
for p in $PROTOS; do
  printf '%-10s %12s\n' "$p" "$(count "$p")"
done
