#!/usr/bin/env bash
# bench/load.sh [seconds] [path]: HTTP load on a small JSON route of a Release build.
# bench/load.sh file: serves a 1 GiB file whole and as two ranges, first cold (its pages dropped
# from the page cache) and then warm, and reports throughput and the server's peak memory.
# bench/load.sh allocs: heap allocations per request on the I/O-thread and the pool route.
# bench/load.sh upstreams [seconds]: GET /api/models of the whole application while 100
# connection tests wait on a slow upstream.
# bench/load.sh modelscope [seconds]: GET /api/config while 50 ModelScope tasks wait on a task
# that stays "RUNNING"; then the memory of storing a 30 MB output image.
# bench/load.sh idle-peers [count]: the whole application while one address other than loopback
# holds `count` (default 1100) idle connections, then a loopback GET /api/app-info timed.
# Builds the engine in Release, starts bench/load_server.cc on 127.0.0.1 (ephemeral port), runs
# wrk with 64 connections for `seconds` (default 10), prints requests/s and latency percentiles,
# then stops the server. Only 127.0.0.1 is ever targeted.
#   path: /bench/json (runs on the I/O thread, default) or /bench/json-pool (worker pool)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
path=${2:-/bench/json}
dir=${MORVAT_BUILD_DIR:-build/release}

# The whole application from a bench program (its arguments after the target) that writes the
# App's port to the file named first once its waiting clients are under way. Sets `port` and
# leaves `pid` running (stopped on exit).
start_bench_app() {
  local target=$1; shift
  MORVAT_TARGETS=$target scripts/build bench >/dev/null
  port_file=$(mktemp)
  "build/bench/bench/$target" "$@" "$port_file" &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$port_file"' EXIT
  for _ in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  port=$(cat "$port_file")
  [ -n "$port" ] || { echo "load.sh: the application did not start" >&2; exit 1; }
}

# The same, and wrk measures `route` meanwhile.
load_beside_waits() {
  local route=$1 label=$2 target=$3; shift 3
  start_bench_app "$target" "$@"
  echo "wrk: 8 connections, 2 threads, ${seconds}s, GET $route while $label"
  wrk -t2 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$port$route"
}

# bench/load.sh upstreams [seconds]: the whole application while 100 connection tests wait on an
# upstream that answers after 10 s; wrk measures GET /api/models meanwhile.
if [ "${1:-}" = upstreams ]; then
  seconds=${2:-10}
  load_beside_waits /api/models "100 connection tests wait" slow_upstream_server
  exit 0
fi

# bench/load.sh modelscope [seconds]: the same with 50 ModelScope tasks waiting on a task that stays
# "RUNNING", then the peak memory of storing a 30 MB output image.
if [ "${1:-}" = modelscope ]; then
  seconds=${2:-10}
  load_beside_waits /api/config "50 ModelScope tasks wait" modelscope_server wait
  build/bench/bench/modelscope_server store 30
  exit 0
fi

# bench/load.sh idle-peers [count]: one machine other than this one holds `count` idle connections
# (every second one has sent half a request line) while GET /api/app-info is asked 50 times from
# 127.0.0.1, each on a new connection. The other machine is 127.0.0.2: the server counts only
# 127.0.0.1 and ::1 as loopback (loopback-only routes refuse 127.0.0.2 like a LAN address), so
# for every connection rule it is a LAN peer, without needing a second machine or a network
# namespace. Prints how many of its connections the server kept and the request times.
if [ "${1:-}" = idle-peers ]; then
  count=${2:-1100}
  start_bench_app slow_upstream_server idle
  python3 - "$port" "$count" <<'PY'
import resource, socket, statistics, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
held = []
for i in range(count):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    try:
        s.connect(("127.0.0.1", port))
        if i % 2:
            s.send(b"GET /api/app-info HTT")
    except OSError:
        pass
    held.append(s)
time.sleep(0.5)

def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False

kept = sum(still_open(s) for s in held)
times = []
for _ in range(50):
    start = time.perf_counter()
    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(b"GET /api/app-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        d = c.recv(65536)
        if not d:
            break
        data += d
    c.close()
    times.append((time.perf_counter() - start) * 1000)
    if not data.startswith(b"HTTP/1.1 200"):
        sys.exit("load.sh: GET /api/app-info failed: %r" % data[:80])
print("idle-peers: %d connections from 127.0.0.2, %d kept open by the server" % (count, kept))
print("GET /api/app-info from 127.0.0.1 (50, a new connection each): min %.2f ms, median %.2f ms, max %.2f ms"
      % (min(times), statistics.median(times), max(times)))
PY
  exit 0
fi

MORVAT_BUILD_DIR="$dir" MORVAT_TARGETS="morvat_http" scripts/build release >/dev/null
libs=()
for l in http platform core; do
  [ -f "$dir/libmorvat_$l.a" ] && libs+=("$dir/libmorvat_$l.a")
done
bin="$dir/load_server"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -Isrc bench/load_server.cc "${libs[@]}" \
  $(pkg-config --libs libpcre2-8 libutf8proc libzip pugixml) \
  -lhttp_parser -lsimdjson -lfmt -lcurl -lssl -lcrypto -pthread -o "$bin"

work=$(mktemp -d)
port_file=$work/port
big=""
preload=""
if [ "$seconds" = file ]; then
  big=$work/big.bin
  # Real blocks on disk (a sparse file would be read as zero pages, never from the disk).
  dd if=/dev/zero of="$big" bs=1M count=1024 conv=fsync status=none
fi
if [ "$seconds" = allocs ]; then
  cc -O2 -shared -fPIC -o "$work/count_allocs.so" bench/count_allocs.c -ldl
  preload=$work/count_allocs.so
fi
MORVAT_ALLOC_COUNT_FILE=$work/allocs LD_PRELOAD=$preload "$bin" "$port_file" $big &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
port=$(cat "$port_file")
[ -n "$port" ] || { echo "load.sh: the server did not start" >&2; exit 1; }

if [ -n "$big" ]; then
  url="http://127.0.0.1:$port/bench/file"
  measure() {
    curl -s -o /dev/null -w "$1 whole file: %{size_download} bytes at %{speed_download} bytes/s\n" "$url"
    curl -s -o /dev/null -H 'Range: bytes=0-268435455,536870912-805306367' \
      -w "$1 two ranges (multipart): %{size_download} bytes at %{speed_download} bytes/s\n" "$url"
  }
  # Cold: the file's pages are dropped from the page cache before each reading.
  dd if="$big" iflag=nocache count=0 status=none
  curl -s -o /dev/null -w 'cold whole file: %{size_download} bytes at %{speed_download} bytes/s\n' "$url"
  dd if="$big" iflag=nocache count=0 status=none
  curl -s -o /dev/null -H 'Range: bytes=0-268435455,536870912-805306367' \
    -w 'cold two ranges (multipart): %{size_download} bytes at %{speed_download} bytes/s\n' "$url"
  # Warm: read once, then measured.
  cat "$big" >/dev/null
  measure warm
  grep -E 'VmHWM|VmRSS' "/proc/$pid/status"
  exit 0
fi

if [ -n "$preload" ]; then
  count() {
    kill -USR2 "$pid"
    sleep 0.2
    cat "$work/allocs"
  }
  for route in /bench/json /bench/json-pool; do
    # One kept-alive connection: curl reuses it for every address of its list.
    # (not `yes | head`: yes ends on SIGPIPE, which pipefail counts as a failure)
    for _ in $(seq 1 2000); do echo "url = http://127.0.0.1:$port$route"; done >"$work/urls"
    curl -s -K "$work/urls" >/dev/null  # warm-up (threads, buffers, caches)
    before=$(count)
    curl -s -K "$work/urls" >/dev/null
    after=$(count)
    echo "$route: $(( (after - before) / 2000 )) allocations per request"
  done
  exit 0
fi

echo "wrk: 64 connections, 4 threads, ${seconds}s, http://127.0.0.1:$port$path"
wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port$path"
