#!/usr/bin/env bash
# Fast requests under a mixed load: wrk on "/" of bench/blocking_server,
# once alone and once while loadgen keeps SLEEPERS requests to
# "/sleep?ms=SLEEP_MS" in flight the whole time (one per connection, each
# answered after its handler slept). A server whose handlers block nothing
# but their own request keeps the "/" rate and p99 in the second run; one
# that runs handlers on its event loops loses the loops the sleepers hold.
# Prints both runs, their ratios (mixed / alone), the sleepers' own rate
# and the server's highest thread count seen during each run.
#
# Settings (environment):
#   SERVER_CORES   core sets to serve on, one run each     ("0-3 0")
#   CLIENT_CORES   cores for wrk                           (8-13)
#   CLIENT_THREADS wrk threads                             (6)
#   SLEEPER_CORES  cores for the sleeping client           (14)
#   CONNS          wrk connections                         (64)
#   SLEEPERS       sleeping requests kept in flight        (64)
#   SLEEP_MS       how long each of them sleeps            (50)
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
CONNS=${CONNS:-64}
SLEEPERS=${SLEEPERS:-64}
SLEEP_MS=${SLEEP_MS:-50}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}

# No nginx here: the comparison is the server with itself.
"$root_dir/scripts/setup.sh"
ensure_commands wrk:wrk curl:curl taskset:util-linux
build_release blocking_server loadgen
BLOCKING_SERVER=$BUILD_DIR/bench/blocking_server
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# "case|cores" -> list of "rps p50 p99 threads", mixed: + "sleeper_rps sleeper_p99"
declare -A results

# sample_threads PID OUT: writes the thread count of PID to OUT twice a
# second until PID ends or the sampler is stopped.
sample_threads() {
  while [[ -r /proc/$1/status ]]; do
    awk '/^Threads:/ {print $2}' "/proc/$1/status" >>"$2" 2>/dev/null || true
    sleep 0.5
  done
}

# measure CASE CORES: CASE is "alone" or "mixed".
measure() {
  local kind=$1 cores=$2 port pid line sleeper=-1 sampler threads
  port=$(free_port)
  start_bg "$WORK/server.log" taskset -c "$cores" "$BLOCKING_SERVER" "127.0.0.1:$port"
  pid=$BG_PID
  wait_ready "http://127.0.0.1:$port/" || { cat "$WORK/server.log" >&2; die "blocking_server did not start"; }
  if [[ $kind == mixed ]]; then
    # Longer than wrk's run on both sides, so the sleepers are in flight
    # from before its first request to after its last.
    start_bg "$WORK/sleepers.out" taskset -c "$SLEEPER_CORES" "$LOADGEN" -t 1 -c "$SLEEPERS" \
      -d $((DURATION + 2)) -u "/sleep?ms=$SLEEP_MS" "127.0.0.1:$port"
    sleeper=$BG_PID
    sleep 1
  fi
  : >"$WORK/threads"
  sample_threads "$pid" "$WORK/threads" &
  sampler=$!
  line=$(wrk_line "$CLIENT_CORES" "$CLIENT_THREADS" "$CONNS" "$DURATION" "http://127.0.0.1:$port/")
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  threads=$(sort -n "$WORK/threads" | tail -1)
  if [[ $sleeper != -1 ]]; then
    wait "$sleeper" 2>/dev/null || true
    line+=" ${threads:-0} $(sed -n 's/^RESULT rps=\([^ ]*\) p50_ms=[^ ]* p99_ms=\([^ ]*\).*/\1 \2/p' "$WORK/sleepers.out")"
    grep -q 'errors=0' "$WORK/sleepers.out" || log "sleepers: $(grep RESULT "$WORK/sleepers.out")"
  else
    line+=" ${threads:-0}"
  fi
  stop_pid "$pid"
  [[ $line =~ ^[0-9] ]] || die "no result for $kind on cores $cores"
  record "$kind|$cores" "$kind cores=$cores" "$line"
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; wrk: $CLIENT_THREADS threads, $CONNS connections on $CLIENT_CORES;" \
  "sleepers: $SLEEPERS x ${SLEEP_MS} ms on $SLEEPER_CORES; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 0; round < ROUNDS; round++)); do
    for kind in $(rotate "$round" alone mixed); do measure "$kind" "$cores"; done
  done
done

echo
echo "machine: $(machine)"
echo "wrk -t$CLIENT_THREADS -c$CONNS on cores $CLIENT_CORES on \"/\"; mixed: loadgen keeps $SLEEPERS requests to" \
  "/sleep?ms=$SLEEP_MS in flight (cores $SLEEPER_CORES); ${DURATION}s per run, median of $ROUNDS"
echo "sleepers: their rate and p99 (unhindered: $((SLEEPERS * 1000 / SLEEP_MS)) r/s, p99 just over $SLEEP_MS ms);" \
  "thr: the server's highest thread count"
printf '\n%-6s | %10s %9s %4s | %10s %9s %4s | %9s %9s | %9s %9s\n' cores "alone r/s" "p99 ms" thr "mixed r/s" "p99 ms" thr \
  "sleep r/s" "p99 ms" "r/s ratio" "p99 ratio"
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
