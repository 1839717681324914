#!/usr/bin/env bash
# What a graceful stop under load loses: hello_server --count under wrk,
# SIGTERM part-way through, then the server's count of requests that
# reached its handler set against wrk's count of responses.
#
#   lost   = handled - responses: requests the server read and never
#            answered (want 0);
#   races  = wrk's read errors - lost: requests sent on a kept-alive
#            connection that the shutdown had just closed as idle, never
#            read by the server (the client retries those elsewhere);
#   after  = wrk's connect and write errors: its tries once the server had
#            gone (nothing listens, or a connection the server closed).
#
# Settings (environment):
#   RUNS       runs                              (5)
#   CONNS      wrk connections                   (64)
#   THREADS    wrk threads                       (4)
#   DURATION   wrk's run, seconds                (6)
#   STOP_AFTER seconds before SIGTERM            (2)
#   TLS=1      serve HTTPS (HTTP/1.1 to wrk) from a throw-away certificate
#   BUILD_DIR, SKIP_BUILD=1 as in load.sh
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

RUNS=${RUNS:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
DURATION=${DURATION:-6}
STOP_AFTER=${STOP_AFTER:-2}
TLS=${TLS:-0}

ensure_tools
build_release hello_server
HELLO=$BUILD_DIR/bench/hello_server
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tls_args=()
scheme=http
if [[ $TLS == 1 ]]; then
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
  tls_args=(--cert "$WORK/cert.pem" --key "$WORK/key.pem")
  scheme=https
fi

printf '%-4s %10s %10s %6s %6s %8s\n' run handled responses lost races after
total_lost=0
for ((run = 1; run <= RUNS; run++)); do
  port=$(free_port)
  start_bg "$WORK/server.log" "$HELLO" --count "${tls_args[@]}" "127.0.0.1:$port"
  server=$BG_PID
  curl_tls=()
  [[ $TLS == 1 ]] && curl_tls=(-k)
  for ((i = 0; i < 200; i++)); do
    [[ $(curl "${curl_tls[@]}" -s -o /dev/null -w '%{http_code}' --max-time 1 "$scheme://127.0.0.1:$port/" 2>/dev/null) == 200 ]] && break
    sleep 0.05
  done
  wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "$scheme://127.0.0.1:$port/" >"$WORK/wrk.log" 2>&1 &
  client=$!
  sleep "$STOP_AFTER"
  kill -TERM "$server"
  wait "$server" || die "hello_server exited with $?: $(cat "$WORK/server.log")"
  wait "$client" || true
  # The one readiness probe above is a request too.
  handled=$(sed -n 's/^hello_server: handled \([0-9]*\) requests$/\1/p' "$WORK/server.log")
  handled=$((handled - 1))
  responses=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$WORK/wrk.log")
  read_errors=$(sed -n 's/.*read \([0-9]*\).*/\1/p' "$WORK/wrk.log")
  connect_errors=$(sed -n 's/.*Socket errors: connect \([0-9]*\).*/\1/p' "$WORK/wrk.log")
  write_errors=$(sed -n 's/.*write \([0-9]*\).*/\1/p' "$WORK/wrk.log")
  lost=$((handled - responses))
  races=$((${read_errors:-0} - lost))
  total_lost=$((total_lost + lost))
  printf '%-4s %10s %10s %6s %6s %8s\n' "$run" "$handled" "$responses" "$lost" "$races" \
    $((${connect_errors:-0} + ${write_errors:-0}))
done
log "requests read and not answered over $RUNS runs: $total_lost"
