#!/usr/bin/env bash
# What the per-connection user check costs: GET /health req/s under wrk at 64 connections, the
# daemon as built against the same build with the check compiled out (tavik_no_user_check of the
# bench preset), measured in one run, rounds alternating between the two.
# Usage: bench/http/same_user_check.sh [build dir] [seconds] [rounds]   (default: build/bench, 5, 7)
# Many short rounds, since a busy machine varies more between runs than the check costs.
# Starts daemons: run it inside a private network and PID namespace, e.g.
#   unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && bench/http/same_user_check.sh'
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build/bench}")
secs=${2:-5}
rounds=${3:-7}
conns=64
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
for b in tavik tavik_no_user_check; do
  [ -x "$build/$b" ] || { echo "$build/$b missing: cmake --preset bench && cmake --build --preset bench"; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export no_proxy='*'

# start <name> <binary>: a daemon with its own HOME; prints its port.
start() {
  mkdir -p "$work/$1"
  HOME="$work/$1" "$2" start --port 0 >"$work/$1.out" 2>&1 &
  pids+=($!)
  until grep -q "TavikAI daemon ready" "$work/$1.out"; do sleep 0.01; done
  sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/$1/.tavik/daemon.lock"
}
port_on=$(start on "$build/tavik")
port_off=$(start off "$build/tavik_no_user_check")

# Both must answer; as another user (when we may act as one) the check must show in one only: the
# checked build closes such a connection at accept, so curl gets no reply at all (000).
curl -sf "http://127.0.0.1:$port_on/health" >/dev/null
curl -sf "http://127.0.0.1:$port_off/health" >/dev/null
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null -w '%{http_code}' "$1"; }
  [ "$(nobody "http://127.0.0.1:$port_on/health")" = 000 ] || { echo "the checked build served another user"; exit 1; }
  [ "$(nobody "http://127.0.0.1:$port_off/health")" = 200 ] || { echo "the build without the check refused"; exit 1; }
fi

# rps <port> [wrk args...]
rps() {
  local port=$1; shift
  wrk -t 2 -c "$conns" -d "${secs}s" "$@" "http://127.0.0.1:$port/health" | awk '/Requests\/sec/ {print $2}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# compare <title> [wrk args...]
compare() {
  local title=$1; shift
  local on=() off=() a b r
  echo "$title"
  printf '  %-6s %14s %14s\n' round 'check on' 'check off'
  for r in $(seq "$rounds"); do
    # Alternate which goes first, so drift of the machine falls on both.
    if (( r % 2 )); then a=$(rps "$port_on" "$@"); b=$(rps "$port_off" "$@"); else b=$(rps "$port_off" "$@"); a=$(rps "$port_on" "$@"); fi
    on+=("$a"); off+=("$b")
    printf '  %-6s %14s %14s\n' "$r" "$a" "$b"
  done
  local m_on m_off
  m_on=$(median "${on[@]}"); m_off=$(median "${off[@]}")
  printf '  %-6s %14s %14s\n' median "$m_on" "$m_off"
  awk -v a="$m_on" -v b="$m_off" 'BEGIN {printf "  ratio on/off: %.3f\n", a / b}'
}

compare "GET /health req/s, $conns keep-alive connections (goal: ratio >= 0.98)"
# The worst case for a check made once per connection: every request on a new one.
compare "GET /health req/s, $conns clients, a new connection per request" -H "Connection: close"
