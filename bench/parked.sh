#!/usr/bin/env bash
# What handlers that wait on their clients cost the server: many of them
# held waiting by bench/slow_client against bench/parked_server, one
# scenario at a time, each on a fresh server:
#   upload      UPLOADS HTTP/1.1 uploads that send a Content-Length and then
#               one body byte a tick;
#   download    DOWNLOADS HTTP/1.1 downloads that read one byte a tick
#               through a RCVBUF-byte receive buffer, with segments of MSS
#               bytes (see slow_client.cc: with loopback's 64 KiB ones the
#               kernel's TCP memory, not the server, is what runs out);
#   h2upload    H2_CONNS x H2_STREAMS HTTP/2 streams over TLS trickling
#               their bodies, one DATA byte a tick;
#   h2download  as many HTTP/2 streams whose client gives each a window of
#               one byte, and one more a tick;
#   poll        POLLS HTTP/1.1 long-polls waiting on a Chan; /release
#               answers them all at the end.
# For each, while they are held: the server's threads (/proc/PID/status,
# the highest seen; target: loops + 8), its resident memory per waiting
# handler ((VmRSS held - VmRSS before) / N; target 16 KiB), that memory
# split into the handlers' stacks (the Rss of the 256 KiB stack mappings
# in /proc/PID/smaps) and the rest, and less what as many idle connections
# cost (measured on another fresh server: HTTP/1.1 connections that made
# one request, or the HTTP/2 scenario's TLS connections with one answered
# stream each); wrk's p99 on "/" held against alone (target ratio 1.2);
# and how long a fresh client (one curl: connect, TLS for the HTTP/2
# scenarios, one request) takes alone and held. For the polls, also how
# long /release takes to answer all of them.
#
# Settings (environment):
#   SERVER_CORES  cores to serve on; Threads = their number       (0-3)
#   CLIENT_CORES  cores for wrk, curl and the slow clients        (4-7)
#   SCENARIOS     which to run               ("upload download h2upload h2download poll")
#   UPLOADS       HTTP/1.1 uploads held                           (5000)
#   DOWNLOADS     HTTP/1.1 downloads held                         (5000)
#   H2_CONNS      HTTP/2 connections                              (50)
#   H2_STREAMS    HTTP/2 streams per connection                   (100)
#   POLLS         long-polls held                                 (10000)
#   TICK_MS       the slow clients' tick                          (1000)
#   RCVBUF        the downloads' SO_RCVBUF                        (4096)
#   MSS           the downloads' TCP_MAXSEG; 0: loopback's own    (1460)
#   WRK_THREADS   wrk threads on "/"                              (2)
#   WRK_CONNS     wrk connections on "/"                          (16)
#   DURATION      seconds per wrk run                             (5)
#   FRESH_TRIES   curls per fresh-client figure; the median wins  (5)
#   SETTLE        seconds between all waiting and measuring       (3)
#   ROUNDS        measurements per figure; the median wins        (3)
#   BUILD_DIR     release build directory                         (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-4-7}
SCENARIOS=${SCENARIOS:-"upload download h2upload h2download poll"}
UPLOADS=${UPLOADS:-5000}
DOWNLOADS=${DOWNLOADS:-5000}
H2_CONNS=${H2_CONNS:-50}
H2_STREAMS=${H2_STREAMS:-100}
POLLS=${POLLS:-10000}
TICK_MS=${TICK_MS:-1000}
RCVBUF=${RCVBUF:-4096}
MSS=${MSS:-1460}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNS=${WRK_CONNS:-16}
DURATION=${DURATION:-5}
FRESH_TRIES=${FRESH_TRIES:-5}
SETTLE=${SETTLE:-3}
ROUNDS=${ROUNDS:-3}

"$root_dir/scripts/setup.sh"
ensure_commands wrk:wrk curl:curl taskset:util-linux openssl:openssl
build_release parked_server slow_client
PARKED_SERVER=$BUILD_DIR/bench/parked_server
SLOW_CLIENT=$BUILD_DIR/bench/slow_client
LOOPS=$(count_cpus "$SERVER_CORES")
make_cert "$WORK/tls"
# Both ends need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
most=$POLLS
for n in "$UPLOADS" "$DOWNLOADS" $((H2_CONNS * H2_STREAMS)); do ((n > most)) && most=$n; done
(($(ulimit -n) > most + 200)) || die "the descriptor limit ($(ulimit -n)) is too low for $most connections"

# The scenario's client mode, handler count, the mode of its idle
# counterpart and the idle connections' count.
scenario() {
  case $1 in
    upload) echo "upload $UPLOADS idle $UPLOADS" ;;
    download) echo "download $DOWNLOADS idle $DOWNLOADS" ;;
    h2upload) echo "h2upload $((H2_CONNS * H2_STREAMS)) h2idle $H2_CONNS" ;;
    h2download) echo "h2download $((H2_CONNS * H2_STREAMS)) h2idle $H2_CONNS" ;;
    poll) echo "poll $POLLS idle $POLLS" ;;
    *) die "unknown scenario $1 (upload download h2upload h2download poll)" ;;
  esac
}

# "scenario|held" -> "thr0 thr rss0 rss stack0 stack maps0 maps other0 other fresh p99 rps release_ms"
# "scenario|alone" -> "p99 rps fresh"; "scenario|idle" -> "rss0 rss"
declare -A results

status_field() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }

# stacks PID: "COUNT RSS_KIB OTHER_RSS_KIB": the handler stacks (readable
# and writable anonymous mappings of the stack size just above a 64 KiB
# inaccessible guard) and the Rss of every other mapping.
stacks() {
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / {
      split($1, r, "-")
      anon = (NF < 6)
      perms = $2
      next
    }
    $1 == "Size:" { size = $2; next }
    $1 == "Rss:" {
      if (anon && perms == "rw-p" && size == 256 && prevPerms == "---p" && prevSize == 64) { n++; st += $2 }
      else other += $2
      prevPerms = perms; prevSize = size
    }
    END { printf "%d %d %d\n", n, st, other }' "/proc/$1/smaps"
}

# fresh_ms URL: the median over FRESH_TRIES of one curl's time (a new
# connection, TLS included, one request) in milliseconds.
fresh_ms() {
  local url=$1 i t times=() args=(-s -o /dev/null -w '%{time_total}' --max-time 10)
  [[ $url == https:* ]] && args+=(-k --http2)
  for ((i = 0; i < FRESH_TRIES; i++)); do
    t=$(taskset -c "$CLIENT_CORES" curl "${args[@]}" "$url") || t=10
    times+=("$(awk -v t="$t" 'BEGIN {printf "%.3f", t * 1000}')")
  done
  median "${times[@]}"
}

# fetch URL: the body, with the scheme's options.
fetch() {
  if [[ $1 == https:* ]]; then curl -sk --max-time 30 "$1"; else curl -s --max-time 30 "$1"; fi
}

# start_server TLS(0|1): a fresh parked_server; sets SERVER_PID and BASE.
start_server() {
  local port args=(--threads "$LOOPS")
  port=$(free_port)
  if [[ $1 == 1 ]]; then
    args+=(--tls "$WORK/tls/cert.pem" "$WORK/tls/key.pem")
    BASE=https://127.0.0.1:$port
  else
    BASE=http://127.0.0.1:$port
  fi
  PORT=$port
  start_bg "$WORK/server.log" taskset -c "$SERVER_CORES" "$PARKED_SERVER" "${args[@]}" "127.0.0.1:$port"
  SERVER_PID=$BG_PID
  if [[ $1 == 1 ]]; then wait_ready_tls "$BASE/"; else wait_ready "$BASE/"; fi ||
    { cat "$WORK/server.log" >&2; die "parked_server did not start"; }
}

# hold MODE N: starts slow_client MODE with N connections or streams,
# held until FD 9 closes, and waits for its "ready" line; sets CLIENT_PID
# and CLIENT_OUT.
hold() {
  local mode=$1 n=$2 fifo
  fifo=$WORK/hold-$mode
  CLIENT_OUT=$fifo.out
  rm -f "$fifo"
  mkfifo "$fifo"
  taskset -c "$CLIENT_CORES" "$SLOW_CLIENT" "$mode" -n "$n" -s "$H2_STREAMS" -i "$TICK_MS" --rcvbuf "$RCVBUF" \
    --mss "$MSS" -d 900 "$PORT" <"$fifo" >"$CLIENT_OUT" 2>&1 &
  CLIENT_PID=$!
  started_pids+=("$CLIENT_PID")
  exec 9>"$fifo"
  wait_line "$CLIENT_OUT" "$CLIENT_PID" '^ready' || { cat "$CLIENT_OUT" >&2; die "slow_client $mode did not get ready"; }
}

# release_hold: the client closes its connections and ends.
release_hold() {
  exec 9>&-
  wait "$CLIENT_PID" 2>/dev/null || true
  grep -q ' 0 ended by the server' "$CLIENT_OUT" || log "$(tail -1 "$CLIENT_OUT")"
}

# wait_waiting KIND N: until the server counts N waiting handlers of KIND
# (bounded, 120 s).
wait_waiting() {
  local i got=0
  for ((i = 0; i < 1200; i++)); do
    got=$(fetch "$BASE/stats" | awk -v k="$1" '$1 == k {print $2}')
    [[ ${got:-0} -ge $2 ]] && return 0
    sleep 0.1
  done
  die "only ${got:-0} of $2 $1 handlers waiting"
}

# sample_threads PID OUT: the thread count of PID, four times a second.
sample_threads() {
  while [[ -r /proc/$1/status ]]; do
    awk '/^Threads:/ {print $2}' "/proc/$1/status" >>"$2" 2>/dev/null || true
    sleep 0.25
  done
}

# measure_held SCENARIO
measure_held() {
  local name=$1 mode n idlemode conns kind tls=0 alone held thr0 rss0 st0 st sampler thr rss fresh0 fresh
  read -r mode n idlemode conns <<<"$(scenario "$name")"
  [[ $mode == h2* ]] && tls=1
  case $mode in h2upload) kind=upload ;; h2download) kind=download ;; *) kind=$mode ;; esac
  start_server "$tls"
  fresh0=$(fresh_ms "$BASE/")
  alone=$(wrk_line "$CLIENT_CORES" "$WRK_THREADS" "$WRK_CONNS" "$DURATION" "$BASE/")
  [[ -n $alone ]] || die "$name: no wrk result alone"
  sleep 0.5
  thr0=$(status_field "$SERVER_PID" Threads)
  rss0=$(status_field "$SERVER_PID" VmRSS)
  st0=$(stacks "$SERVER_PID")

  hold "$mode" "$n"
  wait_waiting "$kind" "$n"
  sleep "$SETTLE"
  : >"$WORK/threads"
  sample_threads "$SERVER_PID" "$WORK/threads" &
  sampler=$!
  rss=$(status_field "$SERVER_PID" VmRSS)
  st=$(stacks "$SERVER_PID")
  # The whole machine's TCP memory (pages): past the pressure mark the
  # kernel starts dropping segments, whatever the server does.
  local tcpmem pressure
  tcpmem=$(awk '$1 == "TCP:" {print $NF}' /proc/net/sockstat)
  pressure=$(awk '{print $2}' /proc/sys/net/ipv4/tcp_mem)
  ((tcpmem < pressure)) || log "$name: TCP memory at $tcpmem pages, past the kernel's pressure mark ($pressure)"
  fresh=$(fresh_ms "$BASE/")
  held=$(wrk_line "$CLIENT_CORES" "$WRK_THREADS" "$WRK_CONNS" "$DURATION" "$BASE/")
  [[ -n $held ]] || die "$name: no wrk result held"
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  thr=$(sort -n "$WORK/threads" | tail -1)
  local still
  still=$(fetch "$BASE/stats" | awk -v k="$kind" '$1 == k {print $2}')
  [[ $still == "$n" ]] || log "$name: $still of $n handlers still waiting after the measurements"

  local release=-
  if [[ $mode == poll ]]; then
    local t0 t1 i
    t0=$(date +%s%N)
    fetch "$BASE/release" >/dev/null
    for ((i = 0; i < 6000; i++)); do
      grep -q '^answered' "$CLIENT_OUT" && break
      sleep 0.01
    done
    t1=$(date +%s%N)
    grep -q "^answered $n\$" "$CLIENT_OUT" || log "$name: not every poll was answered: $(tail -1 "$CLIENT_OUT")"
    release=$(((t1 - t0) / 1000000))
  fi
  release_hold
  stop_pid "$SERVER_PID"
  # shellcheck disable=SC2086  # the stacks' three figures each
  set -- $st0 $st
  record "$name|held" "$name held ($n)" \
    "$thr0 $thr $rss0 $rss $2 $5 $1 $4 $3 $6 $fresh $(awk '{print $3, $1}' <<<"$held") $release"
  record "$name|alone" "$name alone" "$(awk '{print $3, $1}' <<<"$alone") $fresh0"
}

# measure_idle SCENARIO: what the scenario's connections cost idle, on a
# fresh server warmed up as measure_held's is.
measure_idle() {
  local name=$1 mode n idlemode conns tls=0 rss0 rss
  read -r mode n idlemode conns <<<"$(scenario "$name")"
  [[ $mode == h2* ]] && tls=1
  start_server "$tls"
  fresh_ms "$BASE/" >/dev/null
  wrk_line "$CLIENT_CORES" "$WRK_THREADS" "$WRK_CONNS" "$DURATION" "$BASE/" >/dev/null
  sleep 0.5
  rss0=$(status_field "$SERVER_PID" VmRSS)
  if [[ $idlemode == h2idle ]]; then hold h2idle "$((conns * H2_STREAMS))"; else hold idle "$conns"; fi
  grep -q "^ready $conns\$" "$CLIENT_OUT" || { cat "$CLIENT_OUT" >&2; die "$name: not all idle connections made"; }
  sleep 1
  rss=$(status_field "$SERVER_PID" VmRSS)
  release_hold
  stop_pid "$SERVER_PID"
  record "$name|idle" "$name idle ($conns connections)" "$rss0 $rss"
}

log "machine: $(machine)"
log "server on cores $SERVER_CORES ($LOOPS loops); clients on $CLIENT_CORES; scenarios: $SCENARIOS; $ROUNDS rounds"
for ((round = 0; round < ROUNDS; round++)); do
  # shellcheck disable=SC2086  # a list of words
  for name in $(rotate "$round" $SCENARIOS); do
    measure_held "$name"
    measure_idle "$name"
  done
done

kib() { awk -v a="$1" -v b="$2" -v n="$3" 'BEGIN {printf "%.2f", (a - b) / n}'; }
echo
echo "machine: $(machine)"
echo "parked_server --threads $LOOPS on cores $SERVER_CORES; slow_client, wrk -t$WRK_THREADS -c$WRK_CONNS -d${DURATION}s" \
  "and curl on cores $CLIENT_CORES; tick ${TICK_MS} ms; median of $ROUNDS"
echo "thr: the server's threads before / highest while held (target <= $((LOOPS + 8))); KiB/h: (RSS held - RSS before) / N;"
echo "stacks: handler stack mappings while held; stack, other: the growth per handler in their Rss and elsewhere;"
echo "-idle: KiB/h less what as many idle connections cost"
printf '\n%-10s %6s | %5s %4s | %8s %8s | %6s | %7s %7s %7s | %7s\n' scenario N thr0 thr "RSS0 MiB" "RSS MiB" \
  stacks "KiB/h" stack other "-idle"
for name in $SCENARIOS; do
  read -r mode n idlemode conns <<<"$(scenario "$name")"
  k="$name|held"
  [[ -n ${results[$k]:-} ]] || continue
  rss0=$(med "$k" 3) rss=$(med "$k" 4)
  idle=$(awk -v a="$(med "$name|idle" 2)" -v b="$(med "$name|idle" 1)" 'BEGIN {print a - b}')
  printf '%-10s %6s | %5s %4s | %8.1f %8.1f | %6s | %7s %7s %7s | %7s\n' "$name" "$n" "$(med "$k" 1)" "$(med "$k" 2)" \
    "$(awk -v v="$rss0" 'BEGIN {print v / 1024}')" "$(awk -v v="$rss" 'BEGIN {print v / 1024}')" "$(med "$k" 8)" \
    "$(kib "$rss" "$rss0" "$n")" "$(kib "$(med "$k" 6)" "$(med "$k" 5)" "$n")" \
    "$(kib "$(med "$k" 10)" "$(med "$k" 9)" "$n")" "$(kib "$rss" "$((rss0 + idle))" "$n")"
done
echo
echo "p99 on \"/\" (wrk) alone and held, their ratio (target <= 1.2), r/s held / alone; fresh: one curl alone and held"
printf '\n%-10s | %9s %9s %6s | %7s | %9s %9s | %10s\n' scenario "p99 alone" "p99 held" ratio "r/s" \
  "fresh ms" "held ms" "release ms"
for name in $SCENARIOS; do
  k="$name|held" a="$name|alone"
  [[ -n ${results[$k]:-} ]] || continue
  pa=$(med "$a" 1) ph=$(med "$k" 12) ra=$(med "$a" 2) rh=$(med "$k" 13) rel=-
  [[ $name == poll ]] && rel=$(med "$k" 14)
  printf '%-10s | %9s %9s %6s | %7s | %9s %9s | %10s\n' "$name" "$pa" "$ph" \
    "$(awk -v a="$ph" -v b="$pa" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "$(awk -v a="$rh" -v b="$ra" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "$(med "$a" 3)" "$(med "$k" 11)" "$rel"
done
exit 0
