#!/bin/bash
# The local API under load, against nginx on the same cores in the same run:
#  1. GET /health and GET /api/status under wrk at 1, 64 and 1,000 connections: req/s, p50, p99,
#     wrk's timeouts and the requests per CPU-second of the server's processes, the daemon at info
#     level beside nginx (`worker_processes auto`) serving the same bytes as static files; the
#     median of 3 rounds, the two servers alternating within each round, and their ratios;
#  2. a burst of 1,000 simultaneous connects: how long the listen queue holds them (`ss -ltn`
#     sampled every 10 ms), for both;
#  3. the same build at debug level beside info level, GET /health at 64 connections;
#  4. `strace -c -f` over 10,000 keep-alive requests: system calls per request, getpeername among
#     them.
#
#   bench/http/api_core.sh [path/to/tavik] [seconds per wrk run]
#       default: the bench build (`cmake --preset bench && cmake --build --preset bench`), else
#       release, else dev; 2 s
#
# Runs itself inside a private network and PID namespace (as root), so its daemons meet no other
# daemon of the user and nothing leaves loopback. Every wait has a limit.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
secs=${2:-2}
rounds=3
for tool in wrk curl ss python3; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (Debian package nginx-light; scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
# What nginx's workers read: they drop to an unprivileged user when started as root, and the
# work folder is the owner's alone.
www=$(mktemp -d)
chmod 755 "$www"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    rm -rf "$work" "$www"
}
trap cleanup EXIT
export no_proxy='*' NO_PROXY='*' NO_COLOR=1
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_ready_wait
mkdir -p "$work/wrk"

# start_daemon <name> <level>: a daemon with its own HOME; sets `port`.
start_daemon() {
    local home="$work/home-$1"
    mkdir -p "$home"
    HOME="$home" "$bin" --log-level "$2" start --port 0 >"$work/$1.out" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    "$ready_wait" --watch "$work/$1.out" --pid "$daemon_pid" --timeout-ms 30000 >/dev/null || { cat "$work/$1.out" >&2; exit 1; }
    port=$(bench_port "$home/.tavik/daemon.lock")
}

start_daemon info info
tport=$port
tpid=$daemon_pid
start_daemon debug debug
dport=$port
dpid=$daemon_pid

# The same bytes and content type as the daemon's replies, as static files.
ctype() { curl -s -o /dev/null -w '%{content_type}' "$1"; }
curl -sf "http://127.0.0.1:$tport/health" >"$www/health"
curl -sf "http://127.0.0.1:$tport/api/status" >"$www/status"
chmod 644 "$www/health" "$www/status"
health_type=$(ctype "http://127.0.0.1:$tport/health")
status_type=$(ctype "http://127.0.0.1:$tport/api/status")
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
worker_rlimit_nofile 65536;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp; fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nport;
    location = /health { alias $www/health; default_type "$health_type"; }
    location = /api/status { alias $www/status; default_type "$status_type"; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
npid=$!
pids+=("$npid")
tries=0
until curl -sf -o /dev/null "http://127.0.0.1:$nport/health"; do
    tries=$((tries + 1))
    [ "$tries" -lt 500 ] || { echo "nginx did not answer:" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
    sleep 0.01
done
cmp -s <(curl -s "http://127.0.0.1:$nport/api/status") "$www/status" || { echo "nginx serves other bytes" >&2; exit 1; }

# run_wrk <file> <conns> <url> <server pid>: wrk's output in <file>, the server's ticks in <file>.cpu
run_wrk() {
    local threads=1 before
    [ "$2" -ge 64 ] && threads=2
    [ "$2" -ge 1000 ] && threads=4
    before=$(bench_cpu_ticks "$4")
    wrk -t "$threads" -c "$2" -d "${secs}s" --timeout 5s --latency "$3" >"$1" 2>&1 || true
    echo $(($(bench_cpu_ticks "$4") - before)) >"$1.cpu"
}

echo "== 1. throughput and latency: $rounds rounds of ${secs} s per run (machine shared: figures are noisy)"
for r in $(seq "$rounds"); do
    for c in 1 64 1000; do
        for path in health api/status; do
            name=${path//\//_}
            # Alternate who goes first, so that a load that comes and goes weighs on both alike.
            if [ $((r % 2)) -eq 1 ]; then order="tavik nginx"; else order="nginx tavik"; fi
            for server in $order; do
                p=$tport pid=$tpid
                [ "$server" = nginx ] && p=$nport pid=$npid
                run_wrk "$work/wrk/$r-$c-$name-$server.txt" "$c" "http://127.0.0.1:$p/$path" "$pid"
            done
        done
    done
    # Debug beside info, same build, same round.
    run_wrk "$work/wrk/$r-64-debug-tavik.txt" 64 "http://127.0.0.1:$dport/health" "$dpid"
    run_wrk "$work/wrk/$r-64-info-tavik.txt" 64 "http://127.0.0.1:$tport/health" "$tpid"
done

echo "== 2. burst of 1,000 simultaneous connects"
burst_t=$(python3 "$bench_root/bench/http/burst_connect.py" "$tport" 1000)
burst_n=$(python3 "$bench_root/bench/http/burst_connect.py" "$nport" 1000)

echo "== 4. system calls over 10,000 keep-alive requests"
strace_out="$work/strace.txt"
if command -v strace >/dev/null; then
    strace -c -f -p "$tpid" -o "$strace_out" 2>/dev/null &
    strace_pid=$!
    sleep 0.5  # attached to every thread before the first request
    python3 "$bench_root/bench/http/keepalive_requests.py" "$tport" 10000
    kill -INT "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" 2>/dev/null || true
fi

python3 - "$work/wrk" "$rounds" "$burst_t" "$burst_n" "$strace_out" <<'PY'
import os, re, statistics, sys
from pathlib import Path

wrk, rounds = Path(sys.argv[1]), int(sys.argv[2])
burst_t, burst_n, strace_out = sys.argv[3], sys.argv[4], Path(sys.argv[5])

def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)]

def parse(path):
    t = path.read_text()
    rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
    p50 = re.search(r"^\s+50%\s+(\S+)", t, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", t, re.M)
    timeouts = re.search(r"timeout (\d+)", t)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
    done = re.search(r"(\d+) requests in", t)
    cpu = path.with_name(path.name + ".cpu")
    seconds = int(cpu.read_text()) / os.sysconf("SC_CLK_TCK") if cpu.exists() else 0.0
    return {"rps": float(rps.group(1)) if rps else 0.0, "p50": ms(p50.group(1)) if p50 else float("nan"),
            "p99": ms(p99.group(1)) if p99 else float("nan"), "timeouts": int(timeouts.group(1)) if timeouts else 0,
            "bad": int(errors.group(1)) if errors else 0,
            "per_cpu": int(done.group(1)) / seconds if done and seconds else float("nan")}

def med(key, runs):
    return statistics.median(r[key] for r in runs)

def runs(c, name, server):
    return [parse(wrk / f"{r}-{c}-{name}-{server}.txt") for r in range(1, rounds + 1)]

print()
print(f"{'endpoint':<12}{'conns':>6}{'tavik req/s':>13}{'nginx req/s':>13}{'ratio':>7}"
      f"{'tavik p50/p99 ms':>19}{'nginx p50/p99 ms':>19}{'p99 ratio':>10}{'timeouts t/n':>14}"
      f"{'req/CPU-s t/n':>18}{'ratio':>7}")
for c in (1, 64, 1000):
    for name, label in (("health", "/health"), ("api_status", "/api/status")):
        t, n = runs(c, name, "tavik"), runs(c, name, "nginx")
        # Ratios per round (measured side by side), then their median.
        ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(t, n) if b["rps"])
        p99_ratio = statistics.median(a["p99"] / b["p99"] for a, b in zip(t, n) if b["p99"])
        cpu_ratio = statistics.median(a["per_cpu"] / b["per_cpu"] for a, b in zip(t, n) if b["per_cpu"])
        print(f"{label:<12}{c:>6}{med('rps', t):>13.0f}{med('rps', n):>13.0f}{ratio:>7.2f}"
              f"{med('p50', t):>9.2f}/{med('p99', t):<9.2f}{med('p50', n):>9.2f}/{med('p99', n):<9.2f}{p99_ratio:>10.2f}"
              f"{sum(r['timeouts'] for r in t):>7}/{sum(r['timeouts'] for r in n):<6}"
              f"{med('per_cpu', t):>9.0f}/{med('per_cpu', n):<8.0f}{cpu_ratio:>7.2f}")
        bad = sum(r["bad"] for r in t + n)
        if bad:
            print(f"   ({bad} replies were not 2xx)")

dbg, info = runs(64, "debug", "tavik"), runs(64, "info", "tavik")
ratio = statistics.median(a["rps"] / b["rps"] for a, b in zip(dbg, info) if b["rps"])
print(f"\ndebug level /health at 64 connections: {med('rps', dbg):.0f} req/s, info level {med('rps', info):.0f} req/s,"
      f" ratio {ratio:.2f}")
print(f"burst of 1,000 connects: tavik {burst_t}; nginx {burst_n}")

text = strace_out.read_text() if strace_out.exists() else ""
calls = {}
for line in text.splitlines():
    f = line.split()
    # % time, seconds, usecs/call, calls, [errors,] syscall
    if len(f) >= 5 and f[3].isdigit() and f[-1].isidentifier() and f[-1] != "total":
        calls[f[-1]] = int(f[3])
if calls:
    total = sum(calls.values())
    top = ", ".join(f"{k} {v / 10000:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])[:6])
    print(f"strace over 10,000 keep-alive requests: {total / 10000:.2f} system calls per request ({top});"
          f" getpeername {calls.get('getpeername', 0)} in all")
else:
    print("strace: no summary (not attached)")
PY
