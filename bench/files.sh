#!/usr/bin/env bash
# Static files: the library's FileServer (bench/file_server.cc) side by side
# with nginx serving the same directory with sendfile on, on the same
# cores, measured in turn with wrk on other cores, for a small and a large
# file.
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each     ("0 0-3")
#   CLIENT_CORES  cores for wrk                            (8-13)
#   CLIENT_THREADS                                         (6)
#   CONNS         connection counts                        (64)
#   FILES         files to fetch, as NAME:BYTES            ("4k.bin:4096 1m.bin:1048576")
#   DURATION      seconds per measurement                  (10)
#   ROUNDS        measurements per figure; the median wins (3)
#   SERVERS       which servers to measure                 ("velport nginx")
#   BUILD_DIR     release build directory                  (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"0 0-3"}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
CONNS=${CONNS:-64}
FILES=${FILES:-"4k.bin:4096 1m.bin:1048576"}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
SERVERS=${SERVERS:-"velport nginx"}

ensure_tools
build_release file_server
FILE_SERVER=$BUILD_DIR/bench/file_server
[[ -x $FILE_SERVER ]] || die "no $FILE_SERVER: build the bench targets first"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The same files for both servers, with bytes that no compression or
# cache of a lucky pattern could help with.
DOCROOT=$WORK/docroot
mkdir -p "$DOCROOT"
for f in $FILES; do head -c "${f#*:}" /dev/urandom >"$DOCROOT/${f%%:*}"; done
# nginx started as root reads the files as an unprivileged worker user.
chmod o+x "$WORK"
chmod -R o+rX "$DOCROOT"
first_file=${FILES%% *}
first_file=${first_file%%:*}

# start_nginx_files CORES WORKERS PORT: nginx as lib.sh sets it up, but
# serving $DOCROOT with sendfile; sets BG_PID.
start_nginx_files() {
  local cores=$1 workers=$2 port=$3
  start_nginx_edited "$cores" "$workers" "$port" "sendfile on;" \
    "s|^\( *\)return 200 \"hello\\\\n\";|\1root $DOCROOT;\n\1sendfile on;|"
  wait_ready "http://127.0.0.1:$port/$first_file" || { nginx_logs "$port"; die "nginx did not start"; }
}

start_velport_files() {
  local cores=$1 port=$2
  start_bg "$WORK/file_server.log" taskset -c "$cores" "$FILE_SERVER" "$DOCROOT" "127.0.0.1:$port"
  wait_ready "http://127.0.0.1:$port/$first_file" || { cat "$WORK/file_server.log" >&2; die "file_server did not start"; }
}

# Both servers must send the file itself, byte for byte.
check_same() {
  local url=$1 name=$2
  curl -s "$url" | cmp -s - "$DOCROOT/$name" || die "$url does not serve $name as it is"
}

declare -A results  # "server|file|cores|conns" -> list of "rps p50 p99"

# measure SERVER CORES CONNS: every file, on one start of the server.
measure() {
  local server=$1 cores=$2 conns=$3 port f name line
  port=$(free_port)
  if [[ $server == velport ]]; then
    start_velport_files "$cores" "$port"
  else
    start_nginx_files "$cores" "$(count_cpus "$cores")" "$port"
  fi
  local pid=$BG_PID
  for f in $FILES; do
    name=${f%%:*}
    check_same "http://127.0.0.1:$port/$name" "$name"
    line=$(wrk_line "$CLIENT_CORES" "$CLIENT_THREADS" "$conns" "$DURATION" "http://127.0.0.1:$port/$name")
    [[ -n $line ]] || die "no result for $server $name cores $cores, $conns connections"
    record "$server|$name|$cores|$conns" "$server $name cores=$cores conns=$conns" "$line"
  done
  stop_pid "$pid"
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; wrk: $CLIENT_THREADS threads on $CLIENT_CORES; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      # shellcheck disable=SC2086  # $SERVERS is a list of words
      for server in $(rotate $((round - 1)) $SERVERS); do measure "$server" "$cores" "$conns"; done
    done
  done
done

echo
echo "machine: $(machine)"
echo "wrk: $CLIENT_THREADS threads on cores $CLIENT_CORES, ${DURATION}s per run, median of $ROUNDS;" \
  "nginx with sendfile on; ratio = velport / nginx"
printf '\n%-8s %-6s %-6s | %12s %9s %9s | %12s %9s %9s | %6s\n' \
  file cores conns "velport r/s" "p50 ms" "p99 ms" "nginx r/s" "p50 ms" "p99 ms" ratio
for f in $FILES; do
  name=${f%%:*}
  for cores in $SERVER_CORES; do
    for conns in $CONNS; do
      a="velport|$name|$cores|$conns"
      b="nginx|$name|$cores|$conns"
      va=(- - -) vb=(- - -) ratio=-
      [[ -n ${results[$a]:-} ]] && va=("$(med "$a" 1)" "$(med "$a" 2)" "$(med "$a" 3)")
      [[ -n ${results[$b]:-} ]] && vb=("$(med "$b" 1)" "$(med "$b" 2)" "$(med "$b" 3)")
      [[ ${va[0]} != - && ${vb[0]} != - ]] && ratio=$(awk -v a="${va[0]}" -v b="${vb[0]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf '%-8s %-6s %-6s | %12s %9s %9s | %12s %9s %9s | %6s\n' \
        "$name" "$cores" "$conns" "${va[0]%.*}" "${va[1]}" "${va[2]}" "${vb[0]%.*}" "${vb[1]}" "${vb[2]}" "$ratio"
    done
  done
done
exit 0
