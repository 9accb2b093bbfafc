#!/usr/bin/env bash
# Throughput and p99 latency of GET /health and GET /api/status at 1 and 64 connections under wrk,
# with nginx serving a static JSON file on loopback in the same run as the reference.
# Usage: bench/http/api_core.sh [path/to/tavik] [seconds]   (default: build/release/tavik, 10)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-build/release/tavik}")
secs=${2:-10}
work=$(mktemp -d)
pid=""; npid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null || true
  [ -n "$npid" ] && kill "$npid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" no_proxy='*'
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }

"$bin" start --port 0 >"$work/out" 2>&1 &
pid=$!
until grep -q "TavikAI daemon ready" "$work/out"; do sleep 0.01; done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/.tavik/daemon.lock")

targets=("tavik /health|http://127.0.0.1:$port/health" "tavik /api/status|http://127.0.0.1:$port/api/status")

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
if [ -x "$nginx_bin" ]; then
  mkdir -p "$work/nginx/www" "$work/nginx/tmp"
  curl -s "http://127.0.0.1:$port/api/status" >"$work/nginx/www/status.json"
  nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    location / { root $work/nginx/www; default_type application/json; }
  }
}
CONF
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  npid=$!
  until curl -sf "http://127.0.0.1:$nport/status.json" >/dev/null; do sleep 0.05; done
  targets+=("nginx static JSON|http://127.0.0.1:$nport/status.json")
else
  echo "(nginx not installed: the reference row is skipped)"
fi

printf '%-20s %5s %12s %10s %10s\n' target conns req/s p50 p99
for c in 1 64; do
  for t in "${targets[@]}"; do
    name=${t%%|*}; url=${t#*|}
    res=$(wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d "${secs}s" --latency "$url")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$res")
    p50=$(awk '$1=="50%" {print $2}' <<<"$res")
    p99=$(awk '$1=="99%" {print $2}' <<<"$res")
    printf '%-20s %5s %12s %10s %10s\n' "$name" "$c" "$rps" "$p50" "$p99"
  done
done
