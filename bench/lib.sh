# Shared by bench/http, bench/canned and bench/soak: builds the `bench`
# preset, starts tarn-host in a fresh data directory with one user and a
# linked sandbox account, runs wrk, and stops everything it started on exit.
# Servers are pinned to TARN_BENCH_SERVER_CPUS (default 0-2) and wrk to
# TARN_BENCH_WRK_CPUS (default 3-4), so that what is compared shares the
# same cores and the load generator takes none of them.
# Sets: WORK, HOST_PID, HOST_URL, SESSION_TOKEN. TARN_BENCH_HOST_ARGS adds
# flags to `tarn-host serve` (e.g. "--threads 512"); TARN_BENCH_KEEPALIVE sets
# the requests per keep-alive connection of both servers (unset: each its own
# default, 1,000 for both);
# TARN_BENCH_HOST_CPUS pins the host to those cores instead of the server
# cores (a taskset list); TARN_BENCH_PRELOAD runs it with that LD_PRELOAD
# (another allocator). A
# script may define bench_networks_hook FILE to add to the networks file.
# bench_start_host BINARY DIR ARGS starts another host (from another build,
# to compare with) in DIR, on the same cores; it sets HOST_PID, HOST_URL and
# SESSION_TOKEN the same way.

bench_build() {
  scripts/install-deps
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target tarn-host webapi_socialaccount >/dev/null
}

SERVER_CPUS="${TARN_BENCH_SERVER_CPUS:-0-2}"
WRK_CPUS="${TARN_BENCH_WRK_CPUS:-3-4}"
SERVER_CORES="$(taskset -c "$SERVER_CPUS" nproc)"
WRK_CORES="$(taskset -c "$WRK_CPUS" nproc)"

BENCH_PIDS=()
bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${BENCH_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
}

# Waits until the log file $1 holds the host's listening line; prints the URL.
bench_wait_listening() {
  local log="$1" pid="$2" i
  for i in $(seq 1 100); do
    if grep -qo 'listening on http://127\.0\.0\.1:[0-9]*' "$log"; then
      grep -o 'http://127\.0\.0\.1:[0-9]*' "$log" | head -1
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "tarn-host did not start:" >&2
  cat "$log" >&2
  return 1
}

bench_start_host() {
  if [ -z "${WORK:-}" ]; then
    WORK="$(mktemp -d)"
    trap bench_cleanup EXIT
  fi
  local host="${1:-build/bench/host/tarn-host}" dir="$WORK/${2:-host}" password
  password="bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  local accounts="$PWD/service/networks/data/sandbox_accounts.json"
  mkdir -p "$dir/data"
  python3 bench/harness.py networks "$accounts" >"$dir/networks.json"
  if declare -F bench_networks_hook >/dev/null; then bench_networks_hook "$dir/networks.json"; fi
  printf '%s\n' "$password" | "$host" user add bench --password-stdin --data-dir "$dir/data" \
    >/dev/null
  env ${TARN_BENCH_PRELOAD:+LD_PRELOAD="$TARN_BENCH_PRELOAD"} \
    taskset -c "${TARN_BENCH_HOST_CPUS:-$SERVER_CPUS}" "$host" serve --port 0 --data-dir "$dir/data" --access-log off \
    --networks-file "$dir/networks.json" ${TARN_BENCH_KEEPALIVE:+--keep-alive-requests "$TARN_BENCH_KEEPALIVE"} \
    ${TARN_BENCH_HOST_ARGS:-} ${3:-} >"$dir/host.log" 2>&1 &
  HOST_PID=$!
  BENCH_PIDS+=("$HOST_PID")
  HOST_URL="$(bench_wait_listening "$dir/host.log" "$HOST_PID")"
  SESSION_TOKEN="$(python3 bench/harness.py setup "$HOST_URL" bench "$password" "$accounts")"
}

# Resident memory of process $1 in KiB.
bench_rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until $1 (a URL) answers a POST.
bench_wait_http() {
  local i
  for i in $(seq 1 50); do
    curl -s -o /dev/null -X POST "$1" && return 0
    sleep 0.1
  done
  echo "$1 does not answer" >&2
  return 1
}

# bench_wrk TARGET METHOD CONNECTIONS URL SECONDS BODY: one wrk run of POSTs
# of BODY (with the session token, when set), pinned to the wrk cores; its
# figures go as one JSON line to $WORK/results.jsonl.
bench_wrk() {
  local out line threads=$((${3} < WRK_CORES ? ${3} : WRK_CORES))
  out="$(TARN_BODY="$6" TARN_TOKEN="${SESSION_TOKEN:-none}" taskset -c "$WRK_CPUS" \
    wrk -t "$threads" -c "$3" -d "${5}s" -s bench/post.lua "$4")"
  line="$(printf '%s\n' "$out" | sed -n 's/^RESULT //p')"
  [ -n "$line" ] || { printf '%s\n' "$out" >&2; return 1; }
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); r.update(target=sys.argv[2], method=sys.argv[3], connections=int(sys.argv[4])); print(json.dumps(r))' \
    "$line" "$1" "$2" "$3" >>"$WORK/results.jsonl"
  echo "  $1 $2 c=$3: $(printf '%s' "$line" | python3 -c 'import json,sys; r=json.load(sys.stdin); print("%.0f req/s, p99 %.2f ms" % (r["rps"], r["p99_us"] / 1000))')" >&2
}
