#!/usr/bin/env bash
# HTTPS throughput with HTTP/2: the library's hello server side by side with
# nginx and h2o answering the same way, with the same certificate (made at
# run time) and on the same cores, measured in turn (A B C, B C A, ...)
# with h2load on other cores.
#
# Settings (environment):
#   SERVER_CORES  core sets to serve on, one run each      ("0 0-3")
#   CLIENT_CORES  cores for h2load                          (8-13)
#   CLIENT_THREADS                                          (6)
#   CONNS         connection counts                         (64)
#   STREAMS       concurrent streams per connection (-m)    (10)
#   PROTOS        "h2", "h1" (HTTP/1.1 over TLS), "h2c"      (h2)
#                 (cleartext HTTP/2, prior knowledge: no TLS; nginx
#                 with "listen ... http2", velport with CleartextHTTP2,
#                 h2o on a plain listener)
#   DURATION      seconds per measurement                   (10)
#   WARMUP        seconds of load before measuring          (1)
#   CIPHER        the one TLS 1.3 cipher h2load offers      (TLS_AES_128_GCM_SHA256)
#   ROUNDS        measurements per figure; the median wins  (3)
#   SERVERS       which servers to measure                  ("velport nginx h2o")
#                 (h2o: Debian's h2o 2.2, installed when missing, its body
#                 "hello\n" from a file through its static file handler)
#   BUILD_DIR     release build directory                   (build)
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
set -euo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

SERVER_CORES=${SERVER_CORES:-"0 0-3"}
CLIENT_CORES=${CLIENT_CORES:-8-13}
CLIENT_THREADS=${CLIENT_THREADS:-6}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
PROTOS=${PROTOS:-h2}
DURATION=${DURATION:-10}
WARMUP=${WARMUP:-1}
# One cipher offered, so that the two servers' own preferences (they differ)
# cannot make them encrypt differently.
CIPHER=${CIPHER:-TLS_AES_128_GCM_SHA256}
ROUNDS=${ROUNDS:-3}
SERVERS=${SERVERS:-"velport nginx h2o"}

ensure_tools
ensure_commands h2load:nghttp2-client openssl:openssl
if [[ " $SERVERS " == *" h2o "* ]]; then
  ensure_commands h2o:h2o
  # Installing the package may start its own service (on port 80); this
  # script runs its own instance and leaves any other one alone.
  note_other_h2o
fi
build_release hello_server
[[ -x $HELLO_SERVER ]] || die "no $HELLO_SERVER: build the bench targets first"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

make_cert "$WORK/tls"
CERT=$WORK/tls/cert.pem
KEY=$WORK/tls/key.pem

# run_h2load URL CONNS PROTO: prints "rps mean_ms failed".
run_h2load() {
  local url=$1 conns=$2 proto=$3 out args=()
  [[ $proto == h1 ]] && args+=(--h1)
  [[ $proto != h2c ]] && args+=(--tls13-ciphers="$CIPHER")
  out=$(taskset -c "$CLIENT_CORES" h2load "${args[@]}" -c"$conns" -m"$STREAMS" -t"$CLIENT_THREADS" \
    -D "$DURATION" --warm-up-time="$WARMUP" "$url" 2>&1) || { log "h2load failed: $out"; return 0; }
  local want=$proto got rps mean failed
  [[ $proto == h1 ]] && want=http/1.1
  got=$(awk -F': *' '/^Application protocol:/ {print $2; exit}' <<<"$out")
  [[ $got == "$want" ]] || { log "h2load negotiated '${got:-nothing}', not $want"; return 0; }
  if [[ $proto != h2c ]]; then
    local tls cipher
    tls=$(awk -F': *' '/^TLS Protocol:/ {print $2; exit}' <<<"$out")
    cipher=$(awk -F': *' '/^Cipher:/ {print $2; exit}' <<<"$out")
    [[ $tls == TLSv1.3 && $cipher == "$CIPHER" ]] || log "h2load: negotiated $tls $cipher, not TLSv1.3 $CIPHER"
  fi
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  mean=$(awk '/^time for request:/ {print $6}' <<<"$out")
  failed=$(sed -n 's/^requests:.* \([0-9]*\) failed, \([0-9]*\) errored.*/\1 \2/p' <<<"$out" | awk '{print $1 + $2}')
  [[ -n $rps && -n $mean ]] || { log "could not read h2load's output: $out"; return 0; }
  [[ ${failed:-0} != 0 ]] && log "h2load: $failed requests failed or errored"
  echo "$rps $(wrk_ms "$mean") ${failed:-0}"
}

declare -A results  # "server|proto|cores|conns" -> list of "rps mean_ms failed"
declare -A threads  # "proto|cores|conns" -> the most threads velport ran in any round

# measure SERVER PROTO CORES CONNS
measure() {
  local server=$1 proto=$2 cores=$3 conns=$4 port line
  port=$(free_port)
  local scheme=https
  if [[ $proto == h2c ]]; then
    scheme=http
    case $server in
      velport)
        start_bg "$WORK/hello_server.log" taskset -c "$cores" "$HELLO_SERVER" --h2c "127.0.0.1:$port"
        wait_ready "http://127.0.0.1:$port/" || { cat "$WORK/hello_server.log" >&2; die "hello_server did not serve"; }
        ;;
      nginx) start_nginx_h2c "$cores" "$(count_cpus "$cores")" "$port" ;;
      h2o) start_h2o "$cores" "$(count_cpus "$cores")" "$port" ;;
      *) die "unknown server $server" ;;
    esac
  else
    case $server in
      velport)
        start_bg "$WORK/hello_server.log" taskset -c "$cores" "$HELLO_SERVER" --cert "$CERT" --key "$KEY" "127.0.0.1:$port"
        wait_ready_tls "https://127.0.0.1:$port/" || { cat "$WORK/hello_server.log" >&2; die "hello_server did not serve HTTPS"; }
        ;;
      nginx) start_nginx_tls "$cores" "$(count_cpus "$cores")" "$port" "$CERT" "$KEY" ;;
      h2o) start_h2o "$cores" "$(count_cpus "$cores")" "$port" "$CERT" "$KEY" ;;
      *) die "unknown server $server" ;;
    esac
  fi
  local pid=$BG_PID sampler=
  if [[ $server == velport ]]; then
    # The most threads the server ran while loaded.
    (
      most=0
      while [[ -r /proc/$pid/status ]]; do
        t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
        ((${t:-0} > most)) && most=$t && echo "$most" >"$WORK/threads"
        sleep 0.1
      done
    ) &
    sampler=$!
  fi
  line=$(run_h2load "$scheme://127.0.0.1:$port/" "$conns" "$proto")
  if [[ -n $sampler ]]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    local t
    t=$(cat "$WORK/threads" 2>/dev/null || echo 0)
    ((t > ${threads["$proto|$cores|$conns"]:-0})) && threads["$proto|$cores|$conns"]=$t
    rm -f "$WORK/threads"
  fi
  stop_with_children "$pid"
  [[ -n $line ]] || die "no result for $server $proto cores $cores, $conns connections"
  record "$server|$proto|$cores|$conns" "$server $proto cores=$cores conns=$conns" "$line"
}

# med KEY N as in lib.sh, but field 3 (failures) is summed over the rounds.
med_or_sum() {
  if [[ $2 == 3 ]]; then field_values "$1" 3 | awk '{s += $1} END {print s}'; else med "$1" "$2"; fi
}

log "machine: $(machine)"
log "server cores: $SERVER_CORES; h2load: $CLIENT_THREADS threads on $CLIENT_CORES, -m$STREAMS; ${DURATION}s x $ROUNDS rounds"
for cores in $SERVER_CORES; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for conns in $CONNS; do
      for proto in $PROTOS; do
        # shellcheck disable=SC2086  # $SERVERS is a list of words
        for server in $(rotate $((round - 1)) $SERVERS); do measure "$server" "$proto" "$cores" "$conns"; done
      done
    done
  done
done

# The response headers each server sends (after the run, on a fresh start),
# since bytes the others leave out are work they don't do.
show_headers() {
  local server port scheme=https proto=${PROTOS%% *} cores=${SERVER_CORES%% *} curl_args=(-sk --http2)
  [[ $proto == h2c ]] && scheme=http curl_args=(-s --http2-prior-knowledge)
  [[ $proto == h1 ]] && curl_args=(-sk --http1.1)
  echo
  echo "response headers ($proto):"
  for server in $SERVERS; do
    port=$(free_port)
    case $server in
      velport)
        if [[ $proto == h2c ]]; then
          start_bg "$WORK/hello_server.log" taskset -c "$cores" "$HELLO_SERVER" --h2c "127.0.0.1:$port"
          wait_ready "http://127.0.0.1:$port/" || true
        else
          start_bg "$WORK/hello_server.log" taskset -c "$cores" "$HELLO_SERVER" --cert "$CERT" --key "$KEY" "127.0.0.1:$port"
          wait_ready_tls "https://127.0.0.1:$port/" || true
        fi
        ;;
      nginx)
        if [[ $proto == h2c ]]; then start_nginx_h2c "$cores" 1 "$port"; else start_nginx_tls "$cores" 1 "$port" "$CERT" "$KEY"; fi
        ;;
      h2o)
        if [[ $proto == h2c ]]; then start_h2o "$cores" 1 "$port"; else start_h2o "$cores" 1 "$port" "$CERT" "$KEY"; fi
        ;;
    esac
    local pid=$BG_PID
    printf '  %-8s %s\n' "$server" "$(curl "${curl_args[@]}" -o /dev/null -D - "$scheme://127.0.0.1:$port/" | tr -d '\r' |
      sed -n '2,$p' | sed '/^$/d' | sed 's/:.*//' | tr '\n' ' ')"
    stop_with_children "$pid"
  done
}

echo
echo "machine: $(machine)"
echo "h2load: $CLIENT_THREADS threads on cores $CLIENT_CORES, -m$STREAMS streams per connection, TLS 1.3 $CIPHER (h2, h1)," \
  "${WARMUP}s warm-up, ${DURATION}s per run, median of $ROUNDS; mean = h2load's mean time per request;" \
  "v/PEER = velport / PEER in requests per second; threads = the most threads velport ran under the load"
# shellcheck disable=SC2086  # $SERVERS is a list of words
peers=$(printf '%s\n' $SERVERS | grep -vx velport || true)
printf '\n%-5s %-6s %-6s' proto cores conns
for server in $SERVERS; do
  printf ' | %12s %9s %6s' "$server r/s" "mean ms" fails
  [[ $server == velport ]] && printf ' %7s' threads
done
[[ " $SERVERS " == *" velport "* ]] && for peer in $peers; do printf ' | %8s' "v/$peer"; done
echo
for proto in $PROTOS; do
  for cores in $SERVER_CORES; do
    for conns in $CONNS; do
      printf '%-5s %-6s %-6s' "$proto" "$cores" "$conns"
      declare -A rps=()
      for server in $SERVERS; do
        key="$server|$proto|$cores|$conns"
        v=(- - -)
        [[ -n ${results[$key]:-} ]] && v=("$(med "$key" 1)" "$(med "$key" 2)" "$(med_or_sum "$key" 3)")
        rps[$server]=${v[0]}
        printf ' | %12s %9s %6s' "${v[0]%.*}" "${v[1]}" "${v[2]}"
        [[ $server == velport ]] && printf ' %7s' "${threads["$proto|$cores|$conns"]:--}"
      done
      if [[ " $SERVERS " == *" velport "* ]]; then
        for peer in $peers; do
          ratio=-
          [[ ${rps[velport]} != - && ${rps[$peer]} != - ]] &&
            ratio=$(awk -v a="${rps[velport]}" -v b="${rps[$peer]}" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
          printf ' | %8s' "$ratio"
        done
      fi
      echo
      unset rps
    done
  done
done
show_headers
exit 0
