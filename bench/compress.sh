#!/usr/bin/env bash
# Compressing responses on the fly: the library's FileServer wrapped in
# Compress (bench/file_server.cc --compress) side by side with nginx's gzip
# module at the same gzip level, serving the same JSON and HTML files of 4
# to 64 KiB to clients that accept gzip, on one core each, measured in turn
# with wrk on other cores; the library's brotli and zstd figures beside
# them, and the compressed sizes each sends. Beside each rate, the server's
# CPU time per response (user and system, from /proc), which moves less
# than the rate when other work shares the cores.
#
# Settings (environment):
#   SERVER_CORES  core set to serve on                     (0)
#   CLIENT_CORES  cores for wrk                            (8-13)
#   CLIENT_THREADS                                         (6)
#   CONNS         connections                              (64)
#   SIZES         file sizes in KiB                        ("4 16 64")
#   GZIP_LEVEL    gzip level of both servers               (5)
#   DURATION      seconds per measurement                  (5)
#   ROUNDS        measurements per figure; the median wins (3)
#   BUILD_DIR     release build directory                  (build)
#   SERVER_FLAGS  more flags for file_server, e.g. --handoff-after=200000 ("")
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-0}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
CONNS=${CONNS:-64}
SIZES=${SIZES:-"4 16 64"}
GZIP_LEVEL=${GZIP_LEVEL:-5}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SERVER_FLAGS=${SERVER_FLAGS:-}

ensure_tools
build_release file_server
FILE_SERVER=$BUILD_DIR/bench/file_server
[[ -x $FILE_SERVER ]] || die "no $FILE_SERVER: build the bench targets first"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# JSON and HTML as services send them: repeated keys and tags, values and
# words that vary (a fixed seed, so every run compresses the same bytes).
DOCROOT=$WORK/docroot
mkdir -p "$DOCROOT"
files=()
for kib in $SIZES; do
  awk -v n=$((kib * 1024)) 'BEGIN {
    srand(7); s = "["
    for (i = 0; length(s) < n; i++)
      s = s sprintf("{\"id\":%d,\"name\":\"item-%x\",\"price\":%.2f,\"stock\":%d,\"tags\":[\"t%d\",\"t%d\"],\"active\":%s},",
                    i, int(rand() * 1e6), rand() * 1000, int(rand() * 500), int(rand() * 40), int(rand() * 40),
                    rand() < 0.5 ? "true" : "false")
    printf "%s", substr(s, 1, n) }' >"$DOCROOT/${kib}k.json"
  awk -v n=$((kib * 1024)) 'BEGIN {
    srand(11); split("the of and to in is for on with as by at from this that data item page list value user", w, " ")
    s = "<!DOCTYPE html><html><head><title>Items</title></head><body><table>"
    for (i = 0; length(s) < n; i++) {
      t = ""; for (j = 0; j < 6; j++) t = t w[int(rand() * 20) + 1] " "
      s = s sprintf("<tr class=\"row r%d\"><td><a href=\"/items/%d\">%s</a></td><td>%d</td></tr>\n", i % 2, int(rand() * 1e5), t, int(rand() * 1e4))
    }
    printf "%s", substr(s, 1, n) }' >"$DOCROOT/${kib}k.html"
  files+=("${kib}k.json" "${kib}k.html")
done
chmod o+x "$WORK"
chmod -R o+rX "$DOCROOT"

# nginx as lib.sh sets it up, serving $DOCROOT with its gzip module on at
# GZIP_LEVEL for both types (and its usual 20-byte minimum raised to
# the library's 1 KiB, which no file here is under anyway).
start_nginx_gzip() {
  local cores=$1 port=$2
  start_nginx_edited "$cores" 1 "$port" "gzip_comp_level $GZIP_LEVEL;" \
    "s|^\( *\)return 200 \"hello\\\\n\";|\1root $DOCROOT;\n\1types { application/json json; text/html html; }\n\1gzip on;\n\1gzip_comp_level $GZIP_LEVEL;\n\1gzip_types application/json;\n\1gzip_min_length 1024;\n\1gzip_vary on;|"
  wait_ready "http://127.0.0.1:$port/${files[0]}" || { nginx_logs "$port"; die "nginx did not start"; }
}

start_velport_compress() {
  local cores=$1 port=$2
  # shellcheck disable=SC2086 # SERVER_FLAGS: words, as given
  start_bg "$WORK/file_server.log" taskset -c "$cores" "$FILE_SERVER" --compress --gzip-level="$GZIP_LEVEL" \
    $SERVER_FLAGS "$DOCROOT" "127.0.0.1:$port"
  wait_ready "http://127.0.0.1:$port/${files[0]}" || { cat "$WORK/file_server.log" >&2; die "file_server did not start"; }
}

# check_encoded URL NAME CODING: the body comes in CODING and decodes
# (curl's own decoder) to the file; prints the compressed size.
check_encoded() {
  local url=$1 name=$2 coding=$3 got
  got=$(curl -s -D - -o /dev/null -H "Accept-Encoding: $coding" "$url" | tr -d '\r' | awk -F': ' 'tolower($1) == "content-encoding" {print $2}')
  [[ $got == "$coding" ]] || die "$url answers Accept-Encoding: $coding with '${got:-identity}'"
  curl -s --compressed -H "Accept-Encoding: $coding" "$url" | cmp -s - "$DOCROOT/$name" || die "$url ($coding) does not decode to $name"
  curl -s -o /dev/null -w '%{size_download}' -H "Accept-Encoding: $coding" "$url"
}

# cpu_ticks PID: the user and system time PID has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
TICK=$(getconf CLK_TCK)

# wrk_coded CODING URL PID: wrk_line's figures with Accept-Encoding:
# CODING, and the microseconds of CPU that PID spent per response.
wrk_coded() {
  local out rps p50 p99 errs reqs t0 t1
  t0=$(cpu_ticks "$3")
  out=$(taskset -c "$CLIENT_CORES" wrk -t"$CLIENT_THREADS" -c"$CONNS" -d"${DURATION}s" --latency \
    -H "Accept-Encoding: $1" "$2")
  t1=$(cpu_ticks "$3")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  errs=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  [[ -n $errs ]] && log "wrk: $errs"
  [[ -n $rps && -n $p50 && -n $p99 && ${reqs:-0} -gt 0 ]] || return 0
  echo "$rps $(wrk_ms "$p50") $(wrk_ms "$p99") $(awk -v d=$((t1 - t0)) -v n="$reqs" -v hz="$TICK" \
    'BEGIN {printf "%.1f", d * 1e6 / hz / n}')"
}

declare -A results  # "server|coding|file" -> list of "rps p50 p99"
declare -A sizes    # "server|coding|file" -> compressed bytes

# measure SERVER: every file in each of the server's codings, on one start.
measure() {
  local server=$1 port name coding line codings url cpu
  port=$(free_port)
  if [[ $server == velport ]]; then
    start_velport_compress "$SERVER_CORES" "$port"
    codings="gzip br zstd"
  else
    start_nginx_gzip "$SERVER_CORES" "$port"
    codings="gzip"
  fi
  local pid=$BG_PID
  # nginx's time is its worker's, the master's child.
  cpu=$pid
  [[ $server == nginx ]] && cpu=$(pgrep -P "$pid" | head -1)
  [[ -n $cpu ]] || die "no worker process of $server"
  for name in "${files[@]}"; do
    url="http://127.0.0.1:$port/$name"
    for coding in $codings; do
      sizes["$server|$coding|$name"]=$(check_encoded "$url" "$name" "$coding")
      line=$(wrk_coded "$coding" "$url" "$cpu")
      [[ -n $line ]] || die "no result for $server $coding $name"
      record "$server|$coding|$name" "$server $coding $name" "$line"
    done
  done
  stop_pid "$pid"
}

log "machine: $(machine)"
log "server core: $SERVER_CORES; wrk: $CLIENT_THREADS threads, $CONNS connections on $CLIENT_CORES; ${DURATION}s x $ROUNDS rounds"
for ((round = 1; round <= ROUNDS; round++)); do
  for server in $(rotate $((round - 1)) velport nginx); do measure "$server"; done
done

fig() {  # fig KEY FIELD: the median, or "-"
  if [[ -n ${results[$1]:-} ]]; then med "$1" "$2"; else echo -; fi
}
echo
echo "machine: $(machine)"
echo "one server core ($SERVER_CORES), one nginx worker; wrk: $CLIENT_THREADS threads, $CONNS connections on" \
  "cores $CLIENT_CORES, ${DURATION}s per run, median of $ROUNDS; gzip level $GZIP_LEVEL on both; ratio = velport / nginx"
printf '\n%-9s | %10s %10s %6s | %10s %10s | %8s %8s %8s %8s %8s\n' \
  file "v gzip r/s" "n gzip r/s" ratio "v br r/s" "v zstd r/s" identity "v gzip" "n gzip" "v br" "v zstd"
for name in "${files[@]}"; do
  vg=$(fig "velport|gzip|$name" 1) ng=$(fig "nginx|gzip|$name" 1)
  ratio=-
  [[ $vg != - && $ng != - ]] && ratio=$(awk -v a="$vg" -v b="$ng" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-9s | %10s %10s %6s | %10s %10s | %8s %8s %8s %8s %8s\n' "$name" "${vg%.*}" "${ng%.*}" "$ratio" \
    "$(fig "velport|br|$name" 1 | sed 's/\..*//')" "$(fig "velport|zstd|$name" 1 | sed 's/\..*//')" \
    "$(stat -c %s "$DOCROOT/$name")" "${sizes["velport|gzip|$name"]:-}" "${sizes["nginx|gzip|$name"]:-}" \
    "${sizes["velport|br|$name"]:-}" "${sizes["velport|zstd|$name"]:-}"
done
echo
echo "p50 / p99 ms:"
for name in "${files[@]}"; do
  printf '%-9s  velport gzip %s / %s   nginx gzip %s / %s   velport br %s / %s   velport zstd %s / %s\n' "$name" \
    "$(fig "velport|gzip|$name" 2)" "$(fig "velport|gzip|$name" 3)" "$(fig "nginx|gzip|$name" 2)" \
    "$(fig "nginx|gzip|$name" 3)" "$(fig "velport|br|$name" 2)" "$(fig "velport|br|$name" 3)" \
    "$(fig "velport|zstd|$name" 2)" "$(fig "velport|zstd|$name" 3)"
done
echo
echo "server CPU (user + system) per response, microseconds; n/v = nginx / velport (above 1: velport spends less):"
printf '%-9s | %8s %8s %6s | %8s %8s\n' file "v gzip" "n gzip" "n/v" "v br" "v zstd"
for name in "${files[@]}"; do
  vc=$(fig "velport|gzip|$name" 4) nc=$(fig "nginx|gzip|$name" 4)
  ratio=-
  [[ $vc != - && $nc != - ]] && ratio=$(awk -v a="$nc" -v b="$vc" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  printf '%-9s | %8s %8s %6s | %8s %8s\n' "$name" "$vc" "$nc" "$ratio" "$(fig "velport|br|$name" 4)" \
    "$(fig "velport|zstd|$name" 4)"
done
exit 0
