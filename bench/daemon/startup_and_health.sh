#!/usr/bin/env bash
# Time from exec to "TavikAI daemon ready", then /health latency and throughput under wrk.
# Usage: bench/daemon/startup_and_health.sh [path/to/tavik]   (default: build/bench/tavik,
# from `cmake --preset bench && cmake --build --preset bench`: optimised, every server on loopback)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-build/bench/tavik}")
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME="$work" no_proxy='*'

echo "== start to ready (10 runs)"
total=0
for i in $(seq 10); do
  t0=$(date +%s%N)
  "$bin" start --port 0 >"$work/out" 2>&1 &
  pid=$!
  until grep -q "TavikAI daemon ready" "$work/out"; do sleep 0.001; done
  t1=$(date +%s%N)
  kill -INT "$pid"; wait "$pid" || true
  total=$((total + t1 - t0))
done
echo "mean: $((total / 10 / 1000)) us"

"$bin" start --port 0 >"$work/out" 2>&1 &
pid=$!
until grep -q "TavikAI daemon ready" "$work/out"; do sleep 0.01; done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/.tavik/daemon.lock")
for c in 1 64; do
  echo "== GET /health, $c connection(s), 10 s"
  wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d 10s --latency "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|Latency|99%'
done
