#!/usr/bin/env bash
# Throughput and latency of the demonstration program side by side with
# nginx configured to answer the same way, on the same cores, measured in
# turn (A B, then B A, ...) with wrk on other cores; then the same over a
# Unix socket with the project's own load client.
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each     ("0 0-3")
#   CLIENT_CORES  cores for wrk / loadgen                  (8-13)
#   CLIENT_THREADS                                         (6)
#   CONNS         connection counts                        ("64 256")
#   DURATION      seconds per measurement                  (10)
#   ROUNDS        measurements per figure; the median wins (3; an even
#                 number gives each server the first place equally often)
#   UNIX_CORES    core sets for the Unix-socket runs       ("0-3"; "" skips)
#   SERVERS       which servers to measure                 ("velport nginx")
#   REQUEST       "plain": wrk's own request (a request line and Host);
#                 "browser": the header block a desktop Chrome sends for a
#                 page (browser_header_args in lib.sh, about 930 bytes);
#                 the Unix-socket runs (loadgen) send only the plain one,
#                 so "browser" skips them                (plain)
#   TIME_LIMITS=1 velport as bench/hello_server --time-limits (nginx's
#                 header and keep-alive limits) instead of the
#                 demonstration program, which sets none
#   BUILD_DIR     release build directory                  (build)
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
UNIX_CORES=${UNIX_CORES-0-3}
SERVERS=${SERVERS:-"velport nginx"}
TIME_LIMITS=${TIME_LIMITS:-}
REQUEST=${REQUEST:-plain}
case $REQUEST in
  plain) ;;
  browser)
    [[ -n $UNIX_CORES ]] && log "REQUEST=browser: no Unix-socket runs (loadgen sends only the plain request)"
    UNIX_CORES=
    ;;
  *) die "REQUEST is plain or browser, not '$REQUEST'" ;;
esac

ensure_tools
build_release simple loadgen hello_server
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Latency as wrk prints it ("812.00us", "1.20ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.3f", n }'
}

# run_wrk URL CONNS: prints "rps p50_ms p99_ms".
run_wrk() {
  local out headers=()
  if [[ $REQUEST == browser ]]; then
    local hostport=${1#http://}
    browser_header_args "${hostport%%/*}"
    headers=("${BROWSER_HEADER_ARGS[@]}")
  fi
  out=$(taskset -c "$CLIENT_CORES" wrk -t"$CLIENT_THREADS" -c"$2" -d"${DURATION}s" --latency "${headers[@]}" "$1")
  local rps p50 p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [[ -n $errs ]] && log "wrk: $errs"
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}

# run_loadgen TARGET CONNS: prints "rps p50_ms p99_ms".
run_loadgen() {
  local out
  out=$(taskset -c "$CLIENT_CORES" "$LOADGEN" -t "$CLIENT_THREADS" -c "$2" -d "$DURATION" "$1" || true)
  sed -n 's/^RESULT rps=\([^ ]*\) p50_ms=\([^ ]*\) p99_ms=\([^ ]*\).*/\1 \2 \3/p' <<<"$out"
}

declare -A results  # "server|transport|cores|conns" -> list of "rps p50 p99"

# measure SERVER TRANSPORT CORES CONNS
measure() {
  local server=$1 transport=$2 cores=$3 conns=$4 workers port sock line
  workers=$(count_cpus "$cores")
  port=$(free_port)
  sock=$WORK/$server.sock
  rm -f "$sock"
  if [[ $server == velport ]]; then
    local addr="127.0.0.1:$port" url="http://127.0.0.1:$port/" at=""
    [[ $transport == tcp ]] || { addr="unix?path=$sock" url="http://localhost/" at=$sock; }
    if [[ -n $TIME_LIMITS ]]; then
      start_bg "$WORK/hello_server.log" taskset -c "$cores" "$BUILD_DIR/bench/hello_server" --time-limits "$addr"
      wait_ready "$url" "$at" || { cat "$WORK/hello_server.log" >&2; die "hello_server did not serve on $addr"; }
    else
      start_simple "$cores" "$addr" "$url" "$at"
    fi
  else
    start_nginx "$cores" "$workers" "$port" "$([[ $transport == unix ]] && echo "$sock")"
  fi
  local pid=$BG_PID
  if [[ $transport == tcp ]]; then
    line=$(run_wrk "http://127.0.0.1:$port/" "$conns")
  else
    line=$(run_loadgen "$sock" "$conns")
  fi
  stop_pid "$pid"
  [[ -n $line ]] || die "no result for $server $transport cores $cores, $conns connections"
  record "$server|$transport|$cores|$conns" "$server $transport cores=$cores conns=$conns" "$line"
}


# One line per figure; a server that was not measured shows as "-".
report() {
  local transport=$1 cores conns a b
  printf '\n%-5s %-6s %-6s | %12s %9s %9s | %12s %9s %9s | %6s\n' \
    "$transport" cores conns "velport r/s" "p50 ms" "p99 ms" "nginx r/s" "p50 ms" "p99 ms" ratio
  for cores in $2; do
    for conns in $CONNS; do
      a="velport|$transport|$cores|$conns"
      b="nginx|$transport|$cores|$conns"
      local va=(- - -) vb=(- - -) ratio=-
      [[ -n ${results[$a]:-} ]] && va=("$(med "$a" 1)" "$(med "$a" 2)" "$(med "$a" 3)")
      [[ -n ${results[$b]:-} ]] && vb=("$(med "$b" 1)" "$(med "$b" 2)" "$(med "$b" 3)")
      [[ ${va[0]} != - && ${vb[0]} != - ]] && ratio=$(awk -v a="${va[0]}" -v b="${vb[0]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf '%-5s %-6s %-6s | %12s %9s %9s | %12s %9s %9s | %6s\n' \
        "$transport" "$cores" "$conns" "${va[0]%.*}" "${va[1]}" "${va[2]}" "${vb[0]%.*}" "${vb[1]}" "${vb[2]}" "$ratio"
    done
  done
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; clients: $CLIENT_THREADS threads on $CLIENT_CORES; ${DURATION}s x $ROUNDS rounds"
request_line="request: wrk's own (request line and Host)"
[[ $REQUEST == browser ]] &&
  request_line="request: a desktop browser's page request, 16 header fields, $(browser_request_bytes 127.0.0.1:20000) bytes"
log "$request_line"
for cores in $SERVER_CORES; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      # Who goes first changes by round: of two runs taken back to back the
      # second tends to come out faster, whatever the server.
      # shellcheck disable=SC2086  # $SERVERS is a list of words
      for server in $(rotate $((round - 1)) $SERVERS); do measure "$server" tcp "$cores" "$conns"; done
    done
  done
done
for cores in $UNIX_CORES; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      # shellcheck disable=SC2086
      for server in $(rotate $((round - 1)) $SERVERS); do measure "$server" unix "$cores" "$conns"; done
    done
  done
done

echo
echo "machine: $(machine)"
echo "wrk/loadgen: $CLIENT_THREADS threads on cores $CLIENT_CORES, ${DURATION}s per run, median of $ROUNDS; ratio = velport / nginx"
echo "$request_line"
report tcp "$SERVER_CORES"
[[ -n $UNIX_CORES ]] && report unix "$UNIX_CORES"
exit 0
