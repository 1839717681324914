#!/usr/bin/env bash
# Fast requests under a mixed load: wrk on "/" of bench/blocking_server,
# once alone and once while loadgen keeps SLEEPERS requests to
# "/sleep?ms=SLEEP_MS" (or "/spin?ms=SLEEP_MS", see BLOCK) in flight the
# whole time (one per connection, each answered after its handler slept).
# A server whose handlers block nothing but their own request keeps the "/"
# rate and p99 in the second run; one that runs handlers on its event loops
# loses the loops the sleepers hold.
# Prints both runs, their ratios (mixed / alone), the sleepers' own rate
# and the server's highest thread count seen during each run.
# PROTO=h2 does the same over HTTPS with HTTP/2: h2load on "/" with
# STREAMS streams per connection, and h2load as the sleeping client (8
# connections, SLEEPERS/8 streams each); h2load gives no percentiles, so
# the latency shown is its mean.
#
# Settings (environment):
#   SERVER_CORES   core sets to serve on, one run each     ("0-3 0")
#   CLIENT_CORES   cores for wrk                           (8-13)
#   CLIENT_THREADS wrk threads                             (6)
#   SLEEPER_CORES  cores for the sleeping client           (14)
#   PROTO          h1 (wrk, loadgen) or h2 (h2load, TLS)   (h1)
#   CONNS          connections on "/"                      (64)
#   STREAMS        h2: streams per connection on "/"       (10)
#   SLEEPERS       sleeping requests kept in flight        (64)
#   SLEEP_MS       how long each of them sleeps            (50)
#   BLOCK          sleep: they sleep (wait, as on a database); spin: they
#                  keep a core busy that long (a computation)  (sleep)
#   DURATION       seconds per measurement                 (10)
#   ROUNDS         measurements per figure; median wins    (3)
#   BUILD_DIR      release build directory                 (build)
#   SKIP_BUILD=1   use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"0-3 0"}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
SLEEPER_CORES=${SLEEPER_CORES:-14}
PROTO=${PROTO:-h1}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
SLEEPERS=${SLEEPERS:-64}
SLEEP_MS=${SLEEP_MS:-50}
BLOCK=${BLOCK:-sleep}
[[ $BLOCK =~ ^(sleep|spin)$ ]] || die "BLOCK is sleep or spin, not $BLOCK"
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}

# No nginx here: the comparison is the server with itself.
"$root_dir/scripts/setup.sh"
ensure_commands wrk:wrk curl:curl taskset:util-linux
build_release blocking_server loadgen
BLOCKING_SERVER=$BUILD_DIR/bench/blocking_server
server_args=()
scheme=http
case $PROTO in
h1) ;;
h2)
  ensure_commands h2load:nghttp2-client openssl:openssl
  make_cert "$WORK/tls"
  server_args=(--tls "$WORK/tls/cert.pem" "$WORK/tls/key.pem")
  scheme=https
  ;;
*) die "PROTO is h1 or h2, not $PROTO" ;;
esac
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# "case|cores" -> list of "rps p50 lat threads", mixed: + "sleeper_rps sleeper_lat"
# (lat: p99 for h1, the mean for h2)
declare -A results

# sample_threads PID OUT: writes the thread count of PID to OUT twice a
# second until PID ends or the sampler is stopped.
sample_threads() {
  while [[ -r /proc/$1/status ]]; do
    awk '/^Threads:/ {print $2}' "/proc/$1/status" >>"$2" 2>/dev/null || true
    sleep 0.5
  done
}

# h2load_line CORES THREADS CONNS STREAMS SECONDS URL: runs h2load pinned to
# CORES and prints "rps mean_ms mean_ms" (the mean standing in for the
# percentiles h2load does not give); failures go to the log.
h2load_line() {
  local out rps mean failed
  out=$(taskset -c "$1" h2load -t"$2" -c"$3" -m"$4" -D "$5" "$6" 2>&1) || { log "h2load failed: $out"; return 0; }
  [[ $(awk -F': *' '/^Application protocol:/ {print $2; exit}' <<<"$out") == h2 ]] || log "h2load did not speak h2"
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  failed=$(sed -n 's/^requests:.* \([0-9]*\) failed, \([0-9]*\) errored.*/\1 \2/p' <<<"$out" | awk '{print $1 + $2}')
  [[ ${failed:-0} != 0 ]] && log "h2load on $6: $failed requests failed or errored"
  [[ -n $rps && -n $mean ]] || return 0
  echo "$rps $(wrk_ms "$mean") $(wrk_ms "$mean")"
}

# measure CASE CORES: CASE is "alone" or "mixed".
measure() {
  local kind=$1 cores=$2 port pid line sleeper=-1 sampler threads
  port=$(free_port)
  start_bg "$WORK/server.log" taskset -c "$cores" "$BLOCKING_SERVER" "${server_args[@]}" "127.0.0.1:$port"
  pid=$BG_PID
  local url=$scheme://127.0.0.1:$port
  if [[ $PROTO == h1 ]]; then wait_ready "$url/"; else wait_ready_tls "$url/"; fi ||
    { cat "$WORK/server.log" >&2; die "blocking_server did not start"; }
  if [[ $kind == mixed ]]; then
    # Longer than the fast client's run on both sides, so the sleepers are
    # in flight from before its first request to after its last.
    if [[ $PROTO == h1 ]]; then
      start_bg "$WORK/sleepers.out" taskset -c "$SLEEPER_CORES" "$LOADGEN" -t 1 -c "$SLEEPERS" \
        -d $((DURATION + 2)) -u "/$BLOCK?ms=$SLEEP_MS" "127.0.0.1:$port"
    else
      start_bg "$WORK/sleepers.out" h2load_line "$SLEEPER_CORES" 1 8 $((SLEEPERS / 8)) $((DURATION + 2)) \
        "$url/$BLOCK?ms=$SLEEP_MS"
    fi
    sleeper=$BG_PID
    sleep 1
  fi
  : >"$WORK/threads"
  sample_threads "$pid" "$WORK/threads" &
  sampler=$!
  if [[ $PROTO == h1 ]]; then
    line=$(wrk_line "$CLIENT_CORES" "$CLIENT_THREADS" "$CONNS" "$DURATION" "$url/")
  else
    line=$(h2load_line "$CLIENT_CORES" "$CLIENT_THREADS" "$CONNS" "$STREAMS" "$DURATION" "$url/")
  fi
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  threads=$(sort -n "$WORK/threads" | tail -1)
  line+=" ${threads:-0}"
  if [[ $sleeper != -1 ]]; then
    wait "$sleeper" 2>/dev/null || true
    if [[ $PROTO == h1 ]]; then
      grep -q 'errors=0' "$WORK/sleepers.out" || log "sleepers: $(grep RESULT "$WORK/sleepers.out")"
      line+=" $(sed -n 's/^RESULT rps=\([^ ]*\) p50_ms=[^ ]* p99_ms=\([^ ]*\).*/\1 \2/p' "$WORK/sleepers.out")"
    else
      line+=" $(awk '/^[0-9]/ {print $1, $3}' "$WORK/sleepers.out")"
      grep -v '^[0-9]' "$WORK/sleepers.out" >&2 || true
    fi
  fi
  stop_pid "$pid"
  [[ $line =~ ^[0-9] ]] || die "no result for $kind on cores $cores"
  record "$kind|$cores" "$PROTO $kind cores=$cores" "$line"
}

log "machine: $(machine)"
log "$PROTO; server cores: $SERVER_CORES; on \"/\": $CLIENT_THREADS threads, $CONNS connections on $CLIENT_CORES;" \
  "sleepers: $SLEEPERS x ${SLEEP_MS} ms on $SLEEPER_CORES; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 0; round < ROUNDS; round++)); do
    for kind in $(rotate "$round" alone mixed); do measure "$kind" "$cores"; done
  done
done

echo
echo "machine: $(machine)"
if [[ $PROTO == h1 ]]; then
  echo "wrk -t$CLIENT_THREADS -c$CONNS on cores $CLIENT_CORES on \"/\"; mixed: loadgen keeps $SLEEPERS requests to" \
    "/$BLOCK?ms=$SLEEP_MS in flight (cores $SLEEPER_CORES); ${DURATION}s per run, median of $ROUNDS; lat: p99"
else
  echo "HTTPS, HTTP/2: h2load -t$CLIENT_THREADS -c$CONNS -m$STREAMS on cores $CLIENT_CORES on \"/\"; mixed: h2load" \
    "-c8 -m$((SLEEPERS / 8)) on /$BLOCK?ms=$SLEEP_MS (cores $SLEEPER_CORES); ${DURATION}s per run, median of $ROUNDS;" \
    "lat: h2load's mean"
fi
echo "sleepers: their rate and latency (unhindered: $((SLEEPERS * 1000 / SLEEP_MS)) r/s, just over $SLEEP_MS ms);" \
  "thr: the server's highest thread count"
printf '\n%-6s | %10s %9s %4s | %10s %9s %4s | %9s %9s | %9s %9s\n' cores "alone r/s" "lat ms" thr "mixed r/s" "lat ms" \
  thr "sleep r/s" "lat ms" "r/s ratio" "lat ratio"
for cores in $SERVER_CORES; do
  a="alone|$cores" m="mixed|$cores"
  ar=$(med "$a" 1) ap=$(med "$a" 3) at=$(med "$a" 4)
  mr=$(med "$m" 1) mp=$(med "$m" 3) mt=$(med "$m" 4) sr=$(med "$m" 5) sp=$(med "$m" 6)
  printf '%-6s | %10.0f %9s %4s | %10.0f %9s %4s | %9.0f %9s | %9s %9s\n' "$cores" "$ar" "$ap" "$at" "$mr" "$mp" "$mt" \
    "$sr" "$sp" \
    "$(awk -v a="$mr" -v b="$ar" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')" \
    "$(awk -v a="$mp" -v b="$ap" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
done
exit 0
