#!/usr/bin/env bash
# bench/load.sh [seconds] [path]: HTTP load on a small JSON route of a Release build.
# bench/load.sh file: serves a 1 GiB file whole and as two ranges and reports throughput and the
# server's peak resident memory.
# bench/load.sh upstreams [seconds]: GET /api/models of the whole application while 100
# connection tests wait on a slow upstream.
# Builds the engine in Release, starts bench/load_server.cc on 127.0.0.1 (ephemeral port), runs
# wrk with 64 connections for `seconds` (default 10), prints requests/s and latency percentiles,
# then stops the server. Only 127.0.0.1 is ever targeted.
#   path: /bench/json (runs on the I/O thread, default) or /bench/json-pool (worker pool)
set -euo pipefail
cd "$(dirname "$0")/.."

# bench/load.sh upstreams [seconds]: the whole application while 100 connection tests wait on an
# upstream that answers after 10 s; wrk measures GET /api/models meanwhile.
if [ "${1:-}" = upstreams ]; then
  seconds=${2:-10}
  MORVAT_TARGETS=slow_upstream_server scripts/build bench >/dev/null
  port_file=$(mktemp)
  build/bench/bench/slow_upstream_server "$port_file" 100 10 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$port_file"' EXIT
  for _ in $(seq 1 100); do
    [ -s "$port_file" ] && break
    sleep 0.1
  done
  port=$(cat "$port_file")
  [ -n "$port" ] || { echo "load.sh: the application did not start" >&2; exit 1; }
  echo "wrk: 8 connections, 2 threads, ${seconds}s, GET /api/models while 100 connection tests wait"
  wrk -t2 -c8 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/models"
  exit 0
fi

seconds=${1:-10}
path=${2:-/bench/json}
dir=${MORVAT_BUILD_DIR:-build/release}

MORVAT_BUILD_DIR="$dir" MORVAT_TARGETS="morvat_http" scripts/build release >/dev/null
libs=()
for l in http platform core; do
  [ -f "$dir/libmorvat_$l.a" ] && libs+=("$dir/libmorvat_$l.a")
done
bin="$dir/load_server"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -DNDEBUG -ffp-contract=off -Isrc bench/load_server.cc "${libs[@]}" \
  $(pkg-config --libs libpcre2-8 libutf8proc libzip pugixml) \
  -lhttp_parser -lfmt -lcurl -lssl -lcrypto -pthread -o "$bin"

port_file=$(mktemp)
big=""
if [ "$seconds" = file ]; then
  big=$(mktemp)
  truncate -s 1G "$big"
fi
"$bin" "$port_file" $big &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$port_file" $big' EXIT
for _ in $(seq 1 100); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
port=$(cat "$port_file")
[ -n "$port" ] || { echo "load.sh: the server did not start" >&2; exit 1; }

if [ -n "$big" ]; then
  url="http://127.0.0.1:$port/bench/file"
  curl -s -o /dev/null -w 'whole file: %{size_download} bytes at %{speed_download} bytes/s\n' "$url"
  curl -s -o /dev/null -H 'Range: bytes=0-268435455,536870912-805306367' \
    -w 'two ranges (multipart): %{size_download} bytes at %{speed_download} bytes/s\n' "$url"
  grep -E 'VmHWM|VmRSS' "/proc/$pid/status"
  exit 0
fi

echo "wrk: 64 connections, 4 threads, ${seconds}s, http://127.0.0.1:$port$path"
wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port$path"
