#!/usr/bin/env bash
# bench/compare.sh [seconds]: the application side by side with nginx on this machine.
# Builds Release, starts the application headless (its own data folders in a temporary folder,
# port 3000) and nginx (one worker, sendfile on, 127.0.0.1 on a free port) serving the same files,
# and prints each figure with its ratio to nginx:
#   small JSON at 4 and 32 connections on an I/O-thread route and on a pool route,
#   a 4 MiB file at 8 connections (best of three wrk rounds of `seconds`, default 5, each),
#   start to first 200 (a usual start, and the first one in an empty folder), idle resident memory, and resident memory after sixteen 8 MB bodies.
# nginx comes from the Debian package: when it is not installed, the package is downloaded with
# apt-get and unpacked into ~/.cache/morvat-bench (nothing is installed system-wide, no service
# starts). Only 127.0.0.1 is ever targeted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
port=3000

scripts/build release >/dev/null
bin=$root/build/release/morvat
work=$(mktemp -d)
chmod 755 "$work"  # nginx started by root serves as an unprivileged user
app_pid=""
nginx_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ----- nginx ---------------------------------------------------------------------------------
nginx_bin=$(command -v nginx || true)
if [ -z "$nginx_bin" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/morvat-bench
  nginx_bin=$cache/root/usr/sbin/nginx
  if [ ! -x "$nginx_bin" ]; then
    echo "compare: fetching the nginx package into $cache"
    mkdir -p "$cache/debs" "$cache/root"
    (cd "$cache/debs" && apt-get download -qq nginx >/dev/null 2>&1)
    dpkg-deb -x "$(ls "$cache"/debs/nginx_*.deb | head -n1)" "$cache/root"
  fi
fi

# ----- the bench programs ----------------------------------------------------------------------
c++ -std=c++20 -O2 -o "$work/first_reply" bench/first_reply.cc
c++ -std=c++20 -O2 -pthread -o "$work/post_bodies" bench/post_bodies.cc

# ----- shared content --------------------------------------------------------------------------
# The application runs from a copy of the program folder's pages so that nothing it writes lands
# in the checkout; its user data folder is that copy (a development build).
mkdir -p "$work/app" "$work/appdata" "$work/www"
cp -r "$root/static" "$work/app/static"
mkdir -p "$work/app/output"
head -c $((4 << 20)) /dev/urandom >"$work/app/output/bench-4m.bin"
cp "$work/app/output/bench-4m.bin" "$work/www/bench-4m.bin"
# Read both copies once so that neither side pays for the first read.
cat "$work/app/output/bench-4m.bin" "$work/www/bench-4m.bin" >/dev/null

# ----- start ---------------------------------------------------------------------------------
if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "compare: port $port is in use; stop the program that holds it" >&2
  exit 1
fi
start_app() {
  read -r app_start app_pid < <(cd "$work/app" && env -u DISPLAY -u WAYLAND_DISPLAY \
    LOCALAPPDATA="$work/appdata" "$work/first_reply" "$port" /img2img-lite "$work/app.log" -- "$bin")
}
# The first start in an empty folder creates the data folders and tags the start pages; a user's
# usual start finds them. Both are timed; the usual one is compared with nginx.
start_app
app_first_start=$app_start
kill -TERM "$app_pid"
for _ in $(seq 1 100); do [ -d "/proc/$app_pid" ] || break; sleep 0.05; done
start_app
marker=$work/app/data/runtime-state.json
for _ in $(seq 1 100); do [ -s "$marker" ] && break; sleep 0.05; done
instance=$(sed -n 's/.*"instance_id": *"\([^"]*\)".*/\1/p' "$marker")
[ -n "$instance" ] || { echo "compare: the application wrote no runtime marker" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 1
app_rss=$(awk '/VmRSS/ {print $2}' "/proc/$app_pid/status")

# The same small JSON the application answers, as a file for nginx.
curl -fsS "http://127.0.0.1:$port/__runtime/$instance" >"$work/www/runtime.json"
curl -fsS "http://127.0.0.1:$port/api/user-preferences" >"$work/www/preferences.json"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 38080)
mkdir -p "$work/nginx-tmp"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
error_log $work/nginx-error.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
read -r nginx_start nginx_pid < <("$work/first_reply" "$nginx_port" /runtime.json "$work/nginx.log" -- \
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log")
sleep 1
nginx_rss=0
for p in $nginx_pid $(pgrep -P "$nginx_pid" || true); do
  nginx_rss=$((nginx_rss + $(awk '/VmRSS/ {print $2}' "/proc/$p/status")))
done

# ----- load ----------------------------------------------------------------------------------
# Best requests/s (or transfer/s) of three wrk rounds.
best() {
  local conns=$1 url=$2 field=$3 best=0 value
  for _ in 1 2 3; do
    value=$(wrk -t"$(( conns < 4 ? conns : 4 ))" -c"$conns" -d"${seconds}s" "$url" |
      awk -v f="$field" '
        function bytes(v) { u = substr(v, length(v) - 1); n = v + 0
          if (u == "GB") return n * 1073741824; if (u == "MB") return n * 1048576
          if (u == "KB") return n * 1024; return n }
        f == "req" && /^Requests\/sec/ { print $2 }
        f == "bytes" && /^Transfer\/sec/ { printf "%.0f\n", bytes($2) }')
    awk -v a="$value" -v b="$best" 'BEGIN { exit !(a > b) }' && best=$value
  done
  echo "$best"
}

row() {  # name, this, nginx, unit, higher-is-better (1) or lower (0)
  awk -v n="$1" -v a="$2" -v b="$3" -v u="$4" -v hi="$5" 'BEGIN {
    r = (b > 0) ? a / b : 0
    printf "| %s | %s %s | %s %s | %s |\n", n, a, u, b, u, hi ? sprintf("%.2f", r) : sprintf("%.1fx", r) }'
}

echo "| work | this | nginx | ratio |"
echo "| --- | --- | --- | --- |"
app=http://127.0.0.1:$port
ngx=http://127.0.0.1:$nginx_port
for c in 4 32; do
  row "small JSON, $c connections, I/O-thread route" \
    "$(best "$c" "$app/__runtime/$instance" req)" "$(best "$c" "$ngx/runtime.json" req)" "req/s" 1
  row "small JSON, $c connections, pool route" \
    "$(best "$c" "$app/api/user-preferences" req)" "$(best "$c" "$ngx/preferences.json" req)" "req/s" 1
done
mb() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1e6 }'; }
row "4 MiB file, 8 connections" "$(mb "$(best 8 "$app/output/bench-4m.bin" bytes)")" \
  "$(mb "$(best 8 "$ngx/bench-4m.bin" bytes)")" "MB/s" 1
row "start to first 200 (headless)" "$app_start" "$nginx_start" "ms" 0
row "first start in an empty folder (headless)" "$app_first_start" "$nginx_start" "ms" 0
row "idle RSS (headless)" "$(awk -v k="$app_rss" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$nginx_rss" 'BEGIN { printf "%.1f", k / 1024 }')" "MiB" 0

# Sixteen 8 MB bodies (refused by validation), then memory once the server is idle again.
"$work/post_bodies" "$port" /api/user-preferences 16 8000000
sleep 1
after=$(awk '/VmRSS/ {print $2}' "/proc/$app_pid/status")
echo
echo "after sixteen 8 MB bodies: RSS $(awk -v k="$after" 'BEGIN { printf "%.1f", k / 1024 }') MiB (peak $(awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$app_pid/status") MiB)"
