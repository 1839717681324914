#!/usr/bin/env bash
# The system calls a request costs: the demonstration program and nginx
# (configured as load.sh configures it) under the same wrk load, each
# counted with perf's syscall tracepoints over the whole run and divided
# by the requests wrk completed. Beside the calls: reads that found
# nothing (EAGAIN), events a wait returned, context switches and the
# processor time of the server's threads, user and kernel.
#
# The counts, not the rate, are what this is for: tracing every call slows
# both servers a little, so the rate printed is not load.sh's.
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each     ("8 8-11")
#   CLIENT_CORES  cores for wrk                            (12-14)
#   CLIENT_THREADS                                         (3)
#   CONNS         connections                              (64)
#   DURATION      seconds per run                          (5)
#   REQUEST       plain or browser, as in load.sh          (browser)
#   SERVERS       which servers                            ("velport nginx")
#   BUILD_DIR     release build directory                  (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"8 8-11"}
CLIENT_CORES=${CLIENT_CORES:-12-14}
CLIENT_THREADS=${CLIENT_THREADS:-3}
CONNS=${CONNS:-64}
DURATION=${DURATION:-5}
REQUEST=${REQUEST:-browser}
SERVERS=${SERVERS:-"velport nginx"}
[[ $REQUEST == plain || $REQUEST == browser ]] || die "REQUEST is plain or browser, not '$REQUEST'"

ensure_tools
command -v perf >/dev/null || apt_install linux-perf
build_release simple
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The calls counted, in the order printed. Reads and writes under any of
# their names: the two servers use different ones.
CALLS=(recvfrom read readv recvmsg sendto write writev sendmsg sendfile64
  epoll_wait epoll_pwait epoll_ctl accept4 close setsockopt ioctl futex
  timerfd_settime clock_gettime nanosleep)

# count_run PIDS URL: runs wrk against URL with every thread of PIDS
# (comma-separated) counted; prints "name=value" lines.
count_run() {
  local pids=$1 url=$2 dir=$WORK/count ev=() c headers=()
  mkdir -p "$dir"
  ev+=(-e raw_syscalls:sys_enter)
  for c in "${CALLS[@]}"; do ev+=(-e "syscalls:sys_enter_$c"); done
  # Reads that found nothing: the errno comes back as the return value.
  for c in recvfrom read; do ev+=(-e "syscalls:sys_exit_$c" --filter 'ret == -11'); done
  if [[ $REQUEST == browser ]]; then
    local hostport=${url#http://}
    browser_header_args "${hostport%%/*}"
    headers=("${BROWSER_HEADER_ARGS[@]}")
  fi
  local before after
  before=$(cpu_of "$pids")
  perf stat -x, "${ev[@]}" -p "$pids" -o "$dir/stat.txt" 2>/dev/null &
  local stat_pid=$!
  # What each wait returned, from its exit event.
  perf record -q -o "$dir/waits.data" -e syscalls:sys_exit_epoll_wait -e syscalls:sys_exit_epoll_pwait \
    -p "$pids" >/dev/null 2>&1 &
  local rec_pid=$!
  sleep 0.5
  taskset -c "$CLIENT_CORES" wrk -t"$CLIENT_THREADS" -c"$CONNS" -d"${DURATION}s" "${headers[@]}" "$url" >"$dir/wrk.txt"
  kill -INT "$stat_pid" "$rec_pid"
  wait "$stat_pid" "$rec_pid" 2>/dev/null || true
  after=$(cpu_of "$pids")
  awk '/requests in/ {print "requests=" $1} /^Requests\/sec:/ {print "rps=" $2}' "$dir/wrk.txt"
  # "count,,event,...": the last part of the event's name; the filtered
  # exits are the EAGAIN reads.
  awk -F, '$3 ~ /sys_exit_/ {sub(/.*sys_exit_/, "", $3); print "eagain_" $3 "=" $1; next}
           $3 ~ /sys_enter/ {sub(/.*:/, "", $3); sub(/^sys_enter_?/, "", $3); print ($3 == "" ? "all" : $3) "=" $1}' \
    "$dir/stat.txt"
  perf script -i "$dir/waits.data" -F trace 2>/dev/null |
    awk '$NF ~ /^0x/ {
           v = 0; h = tolower(substr($NF, 3))
           for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789abcdef", substr(h, i, 1)) - 1
           n++; s += v   # a failed wait (-EINTR) prints as a large number: rare enough to leave in
         } END {print "wait_returns=" n + 0; print "wait_events=" s + 0}'
  paste -d' ' <(tr ' ' '\n' <<<"$before") <(tr ' ' '\n' <<<"$after") |
    awk 'NR == 1 {print "user_ticks=" $2 - $1} NR == 2 {print "sys_ticks=" $2 - $1} NR == 3 {print "ctxsw=" $2 - $1}'
}

# cpu_of PIDS: "utime stime context-switches" summed over every thread of
# the processes (ticks of the clock; switches voluntary and not).
cpu_of() {
  local pid t u=0 s=0 x=0 f
  for pid in ${1//,/ }; do
    for t in /proc/"$pid"/task/*; do
      # After the parenthesised name (which may hold spaces): the state,
      # then utime and stime as the 12th and 13th fields.
      f=$(sed 's/.*) //' "$t/stat" 2>/dev/null | awk '{print $12, $13}') || continue
      [[ -n $f ]] || continue
      u=$((u + ${f% *})) s=$((s + ${f#* }))
      x=$((x + $(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null || echo 0)))
    done
  done
  echo "$u $s $x"
}

declare -A val
# measure SERVER CORES: one run, its figures in val["SERVER|CORES|name"].
measure() {
  local server=$1 cores=$2 port pids line
  port=$(free_port)
  if [[ $server == velport ]]; then
    start_simple "$cores" "127.0.0.1:$port" "http://127.0.0.1:$port/"
    pids=$BG_PID
  else
    start_nginx "$cores" "$(count_cpus "$cores")" "$port"
    # The workers serve; the master only waits for them.
    pids=$(pgrep -P "$BG_PID" | paste -sd,)
  fi
  local pid=$BG_PID
  while IFS= read -r line; do val["$server|$cores|${line%%=*}"]=${line#*=}; done < <(count_run "$pids" "http://127.0.0.1:$port/")
  stop_pid "$pid"
  log "$server cores=$cores: ${val[$server|$cores|rps]:-?} r/s under tracing (load average $(cut -d' ' -f1 /proc/loadavg))"
}

per() { awk -v a="${1:-0}" -v b="${2:-0}" -v p="${3:-3}" 'BEGIN {if (b > 0) printf "%.*f", p, a / b; else printf "-"}'; }

log "machine: $(machine)"
for cores in $SERVER_CORES; do
  # shellcheck disable=SC2086  # $SERVERS is a list of words
  for server in $SERVERS; do measure "$server" "$cores"; done
done

tick=$(getconf CLK_TCK)
echo
echo "machine: $(machine)"
echo "wrk -t$CLIENT_THREADS -c$CONNS on cores $CLIENT_CORES, ${DURATION}s, request: $REQUEST; figures per request unless said"
for cores in $SERVER_CORES; do
  printf '\ncores %-22s' "$cores"
  for server in $SERVERS; do printf ' %12s' "$server"; done
  echo
  row() {
    local label=$1 key=$2 prec=${3:-3} server
    printf '%-28s' "$label"
    for server in $SERVERS; do
      printf ' %12s' "$(per "${val[$server|$cores|$key]:-0}" "${val[$server|$cores|requests]:-0}" "$prec")"
    done
    echo
  }
  printf '%-28s' "requests (r/s traced)"
  for server in $SERVERS; do printf ' %12s' "${val[$server|$cores|requests]:-0} (${val[$server|$cores|rps]%.*})"; done
  echo
  row "system calls, all" all
  for c in "${CALLS[@]}"; do
    any=0
    for server in $SERVERS; do [[ ${val[$server|$cores|$c]:-0} != 0 ]] && any=1; done
    [[ $any == 1 ]] && row "  $c" "$c" 4
  done
  row "reads that found nothing" eagain_recvfrom 4
  printf '%-28s' "events a wait returned"
  for server in $SERVERS; do printf ' %12s' "$(per "${val[$server|$cores|wait_events]:-0}" "${val[$server|$cores|wait_returns]:-0}" 1)"; done
  echo
  row "context switches" ctxsw 4
  printf '%-28s' "cpu us user / kernel"
  for server in $SERVERS; do
    r=${val[$server|$cores|requests]:-0}
    printf ' %12s' "$(per "$((${val[$server|$cores|user_ticks]:-0} * 1000000 / tick))" "$r" 2)/$(per "$((${val[$server|$cores|sys_ticks]:-0} * 1000000 / tick))" "$r" 2)"
  done
  echo
done
exit 0
