#!/usr/bin/env bash
# bench/start_uploads.sh [starts]: the program's start to its first 200 (headless, data folder
# present, port 3000) with an empty upload tree and with 10,000 files in it (100 folders two levels
# deep), the second also with eight leftover temporaries planted before each start, which the
# start's sweep removes. Each series is `starts` starts (default 8) after one start that makes the
# data folders; prints every time and the median. Builds Release. Only 127.0.0.1 is targeted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
starts=${1:-8}
port=3000

scripts/build release >/dev/null
bin=$root/build/release/morvat
work=$(mktemp -d)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "start_uploads: port $port is in use; stop the program that holds it" >&2
  exit 1
fi
c++ -std=c++20 -O2 -o "$work/first_reply" bench/first_reply.cc
mkdir -p "$work/app" "$work/appdata"
cp -r "$root/static" "$work/app/static"

# One start to the first 200, then a stop; prints the milliseconds.
start_once() {
  local ms
  read -r ms app_pid < <(cd "$work/app" && env -u DISPLAY -u WAYLAND_DISPLAY \
    LOCALAPPDATA="$work/appdata" "$work/first_reply" "$port" /img2img-lite "$work/app.log" -- "$bin")
  kill -TERM "$app_pid"
  for _ in $(seq 1 200); do [ -d "/proc/$app_pid" ] || break; sleep 0.05; done
  app_pid=""
  echo "$ms"
}

plant_leftovers() {
  local u=$work/app/assets/uploads
  mkdir -p "$work/app/data/tmp"
  : >"$work/app/data/canvases/.c.json.0123456789ab.tmp"
  : >"$work/app/data/.asset_library.json.0123456789ab.tmp"
  : >"$work/app/data/tmp/.canvas-0123456789abcdef.zip"
  : >"$work/app/assets/library/.canvas-0123456789abcdef.part"
  : >"$work/app/assets/output/.0123456789abcdef.part"
  : >"$u/p7/g7/.0123456789abcdef.part"
  : >"$u/p2/.a.txt.0123456789ab.tmp"
  : >"$u/p0/g0/.fedcba9876543210.part"
}

series() {
  local label=$1 plant=$2 times=()
  for _ in $(seq 1 "$starts"); do
    [ "$plant" = 1 ] && plant_leftovers
    times+=("$(start_once)")
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -g)
  local median
  median=$(printf '%s\n' "$sorted" | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}')
  echo "$label: median $median ms; starts: $(printf '%s ' "${times[@]}")"
}

echo "start_uploads: load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_once >/dev/null  # makes the data folders and tags the start pages
series "empty upload tree" 0
for p in $(seq 0 9); do
  for g in $(seq 0 9); do
    mkdir -p "$work/app/assets/uploads/p$p/g$g"
    (cd "$work/app/assets/uploads/p$p/g$g" && seq -f "up_0123456789ab_%03g.png" 0 99 | xargs touch)
  done
done
echo "upload tree: $(find "$work/app/assets/uploads" -type f | wc -l) files"
series "10,000 uploads, eight leftovers each start" 1
left=$(find "$work/app" -name '.*.part' -o -name '.canvas-*' -o -name '.*.tmp' | wc -l)
echo "leftovers after the last start: $left"
