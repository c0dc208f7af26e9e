#!/usr/bin/env bash
# bench/all.sh [log]: every benchmark and load script in one run, for the figures in
# docs/performance.md. Figures are only worth keeping from a quiet machine (no build or test
# running): the load average is printed before each part so a busy run shows itself.
# Only 127.0.0.1 is ever targeted.
set -euo pipefail
cd "$(dirname "$0")/.."
log=${1:-bench-all.log}
scripts/build release >/dev/null
scripts/build bench >/dev/null
part() {
  echo
  echo "=== $* (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" || echo "=== failed: $*"
}
{
  part build/bench/bench/morvat_bench
  part build/bench/bench/update_bench
  part bench/load.sh
  part bench/load.sh 10 /bench/json-pool
  part bench/load.sh file
  part bench/load.sh allocs
  part bench/load.sh upstreams
  part bench/load.sh modelscope
  if grep -q 'idle-peers ]' bench/load.sh; then part bench/load.sh idle-peers; fi
  part bench/compare.sh
  part bench/start_uploads.sh
  if [ -x bench/compare_json.sh ]; then part bench/compare_json.sh; fi
} 2>&1 | tee "$log"
