#!/usr/bin/env bash
# bench/start_short_of_threads.sh [program]: starts the program (default build/release/morvat)
# headless in a fresh program folder on port 3000, short of threads, one run after another, and
# prints one line a run: what it did and how long it took.
#   - the n-th thread start of the process failing (n = 1..12), once and from then on, through the
#     preload module built from tests/support/thread_starts.cpp;
#   - a task limit (prlimit --nproc=3..8) as a plain user (made when missing: morvat-replay).
# A run that serves is asked GET /api/app-info (a worker-pool route) and then sent SIGTERM.
# Port 3000 must be free. Needs root for the plain user's runs.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/release/morvat}")
work=$(mktemp -d /tmp/morvat-threads.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
g++ -shared -fPIC -O2 -std=c++20 tests/support/thread_starts.cpp -o "$work/morvat-thread-failures.so" -ldl

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }

# run LABEL COMMAND...: the command runs in a fresh program folder ($folder); prints the line.
run() {
  local label=$1; shift
  folder=$(mktemp -d "$work/run.XXXXXX")
  chmod 777 "$folder"
  mkdir -p "$folder/static"
  echo '<p>start</p>' > "$folder/static/img2img-lite.html"
  chmod -R a+rwX "$folder"
  local t0; t0=$(now)
  (cd "$folder" && exec env -u DISPLAY -u WAYLAND_DISPLAY "$@") > "$folder/out" 2>&1 &
  local pid=$!
  local outcome=""
  for _ in $(seq 1 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      local code=0; wait "$pid" || code=$?
      outcome="ended by itself after $(since "$t0") s, status $code"
      break
    fi
    if [ -f "$folder/data/runtime-state.json" ]; then
      local served; served=$(since "$t0")
      local info; info=$(curl -s -o /dev/null -w '%{http_code}' -m 10 http://127.0.0.1:3000/api/app-info || true)
      local t1; t1=$(now)
      kill -TERM "$pid"
      local code=0; wait "$pid" || code=$?
      outcome="served after $served s (GET /api/app-info: $info); SIGTERM ended it in $(since "$t1") s, status $code"
      break
    fi
    sleep 0.1
  done
  [ -n "$outcome" ] || { kill -KILL "$pid" 2>/dev/null || true; outcome="neither served nor ended in 60 s"; }
  local why; why=$(grep -m1 -o '无法启动线程.*' "$folder/out" || true)
  local marker=kept; [ -f "$folder/data/runtime-state.json" ] || marker=gone
  printf '%s | %s | marker %s | %s\n' "$label" "$outcome" "$marker" "${why:--}"
}

for n in $(seq 1 12); do
  for mode in once on; do
    run "start $n fails ($mode)" env LD_PRELOAD="$work/morvat-thread-failures.so" MORVAT_FAIL_THREAD_START="$n" \
      MORVAT_FAIL_THREAD_MODE="$mode" "$program"
  done
done

if [ "$(id -u)" -eq 0 ]; then
  id morvat-replay >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin morvat-replay
  for limit in 3 4 5 6 7 8; do
    # setpriv replaces itself (runuser would stay as the parent and hold the SIGTERM 2 s).
    run "--nproc=$limit, plain user" setpriv --reuid=morvat-replay --regid=morvat-replay --clear-groups \
      env HOME="$work" prlimit --nproc="$limit:$limit" "$program"
  done
fi
