#!/usr/bin/env bash
# bench/compare_json.sh [rounds]: JSON-heavy routes of the application side by side with a peer on
# FastAPI and uvicorn doing the same with Python's json module (bench/compare_json_peer.py).
# Rows: PUT and GET of a 10,000-node canvas, the canvas list over 300 canvases of 40 nodes, and a
# JSON body holding a 40 MB data URL refused by validation (a list where a name is expected).
# Each figure is the median of `rounds` (default 5) requests with curl after one untimed request;
# prints both and the ratio.
# The peer's Debian packages (python3-fastapi, python3-uvicorn) are installed when missing.
# The peer runs on the system Python (/usr/bin/python3), where those packages live. Only 127.0.0.1
# is ever targeted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${1:-5}
port=3000

for p in python3-fastapi python3-uvicorn; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null
  fi
done

scripts/build release >/dev/null
bin=$root/build/release/morvat
work=$(mktemp -d)
app_pid=""
peer_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
  echo "compare_json: port $port is in use; stop the program that holds it" >&2
  exit 1
fi
c++ -std=c++20 -O2 -o "$work/first_reply" bench/first_reply.cc
mkdir -p "$work/app" "$work/appdata" "$work/peer"
cp -r "$root/static" "$work/app/static"
read -r _ app_pid < <(cd "$work/app" && env -u DISPLAY -u WAYLAND_DISPLAY \
  LOCALAPPDATA="$work/appdata" "$work/first_reply" "$port" /img2img-lite "$work/app.log" -- "$bin")
peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 bench/compare_json_peer.py "$peer_port" "$work/peer" >"$work/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$peer_port/api/canvases" 2>/dev/null && break
  sleep 0.1
done

# The bodies: canvases as the page sends them, and the data URL.
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def canvas(n):
    nodes = [{"id": "node-%d" % i, "type": "image" if i % 3 else "text", "x": i * 37.5, "y": -i * 12.25,
              "width": 320, "height": 240, "title": "节点 %d" % i, "prompt": "a sofa in a bright room, 沙发 %d" % i,
              "data": {"url": "/output/img_%08d.png" % i, "seed": 1000003 * i, "tags": ["sofa", "客厅"],
                       "params": {"steps": 30, "cfg": 7.5, "sampler": "euler"}}} for i in range(n)]
    connections = [{"id": "c-%d" % i, "from": "node-%d" % i, "to": "node-%d" % (i + 1)} for i in range(n - 1)]
    return {"title": "bench", "icon": "layers", "nodes": nodes, "connections": connections,
            "viewport": {"x": 0, "y": 0, "scale": 1}, "logs": [], "settings": {}, "base_updated_at": 0}
with open(work + "/big.json", "w") as f: json.dump(canvas(10000), f, ensure_ascii=False)
with open(work + "/small.json", "w") as f: json.dump(canvas(40), f, ensure_ascii=False)
with open(work + "/dataurl.json", "w") as f:
    f.write('{"data": "data:image/png;base64,' + "QUJD" * (10 << 20) + '", "name": ["not", "a", "name"]}')
PY

create() {  # base URL -> id of a new canvas
  curl -fsS -H 'Content-Type: application/json' -d '{"title":"bench"}' "$1/api/canvases" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["canvas"]["id"])'
}
put() { curl -fsS -o /dev/null -X PUT -H 'Content-Type: application/json' --data-binary "@$3" "$1/api/canvases/$2"; }

# Median of `rounds` timings (ms) of a curl request, after one untimed request that warms both
# sides alike.
median_ms() {
  local t
  curl -sS -o /dev/null "$@"
  for _ in $(seq 1 "$rounds"); do
    t=$(curl -sS -o /dev/null -w '%{time_total}' "$@")
    echo "$t"
  done | sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] * 1000 }'
}

row() {  # name, this (ms), peer (ms): the ratio is how many times the program is ahead
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
    printf "| %s | %s ms | %s ms | %.1fx |\n", n, a, b, (a > 0) ? b / a : 0 }'
}

app=http://127.0.0.1:$port
peer=http://127.0.0.1:$peer_port
for side in "$app" "$peer"; do
  for _ in $(seq 1 300); do put "$side" "$(create "$side")" "$work/small.json"; done
done
app_big=$(create "$app")
peer_big=$(create "$peer")
put "$app" "$app_big" "$work/big.json"
put "$peer" "$peer_big" "$work/big.json"

echo "| same work, same machine, one run | this program | Python peer | program ahead by |"
echo "| --- | --- | --- | --- |"
put_args=(-X PUT -H 'Content-Type: application/json' --data-binary "@$work/big.json")
row "PUT /api/canvases/{id}, 10,000 nodes ($(du -k "$work/big.json" | cut -f1) KiB body)" \
  "$(median_ms "${put_args[@]}" "$app/api/canvases/$app_big")" \
  "$(median_ms "${put_args[@]}" "$peer/api/canvases/$peer_big")"
row "GET /api/canvases/{id} of that canvas" \
  "$(median_ms "$app/api/canvases/$app_big")" "$(median_ms "$peer/api/canvases/$peer_big")"
row "GET /api/canvases, 300 canvases of 40 nodes" \
  "$(median_ms "$app/api/canvases")" "$(median_ms "$peer/api/canvases")"
url_args=(-H 'Content-Type: application/json' --data-binary "@$work/dataurl.json")
status=$(curl -sS -o /dev/null -w '%{http_code}' "${url_args[@]}" "$app/api/ai/upload-base64")
peer_status=$(curl -sS -o /dev/null -w '%{http_code}' "${url_args[@]}" "$peer/api/ai/upload-base64")
row "40 MB data URL in a JSON body, refused ($status / $peer_status)" \
  "$(median_ms "${url_args[@]}" "$app/api/ai/upload-base64")" \
  "$(median_ms "${url_args[@]}" "$peer/api/ai/upload-base64")"
