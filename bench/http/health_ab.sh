#!/bin/bash
# GET /health of two builds of tavik beside nginx, under `wrk -t4` at 64 and at 1,000 connections:
# req/s, p99 and requests per CPU-second of each server, the three alternated within each round so
# that a load that comes and goes weighs on all alike; the median of the rounds and the ratios to
# nginx per round. Twice: on the whole machine (nginx `worker_processes auto`), then with every
# server on 4 pinned processors (nginx `worker_processes 4`) and wrk on the others.
#
#   bench/http/health_ab.sh A/tavik B/tavik [seconds per wrk run] [rounds]   (default: 3 s, 5)
#
# Runs itself inside a private network and PID namespace (as root); every daemon has its own HOME
# and runs at info level.
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
[ $# -ge 2 ] || { echo "usage: $0 A/tavik B/tavik [seconds] [rounds]" >&2; exit 2; }
bench_need wrk curl python3 taskset
a=$(realpath "$1")
b=$(realpath "$2")
secs=${3:-3}
rounds=${4:-5}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx is not installed (Debian package nginx-light)" >&2; exit 1; }

work=$(mktemp -d)
www=$(mktemp -d)
chmod 755 "$www"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work" "$www"
}
trap cleanup EXIT
export no_proxy='*' NO_PROXY='*' NO_COLOR=1
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_ready_wait
mkdir -p "$work/wrk"
cpus=$(nproc)
pinned="0-3"
others="4-$((cpus - 1))"

# start_daemon <name> <bin> [cpus]: sets `port` and `daemon_pid`.
start_daemon() {
    local home="$work/home-$1" pin=()
    mkdir -p "$home"
    [ -n "${3:-}" ] && pin=(taskset -c "$3")
    HOME="$home" "${pin[@]}" "$2" --log-level info start --port 0 >"$work/$1.out" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
    "$ready_wait" --watch "$work/$1.out" --pid "$daemon_pid" --timeout-ms 30000 >/dev/null || { cat "$work/$1.out" >&2; exit 1; }
    port=$(bench_port "$home/.tavik/daemon.lock")
}

# start_nginx <name> <workers> [cpus]: sets `port` and `nginx_pid`.
start_nginx() {
    local dir="$work/nginx-$1" pin=()
    mkdir -p "$dir/tmp"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes $2;
worker_rlimit_nofile 65536;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  server {
    listen 127.0.0.1:$port;
    location = /health { alias $www/health; default_type "$health_type"; }
  }
}
CONF
    [ -n "${3:-}" ] && pin=(taskset -c "$3")
    "${pin[@]}" "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" &
    nginx_pid=$!
    pids+=("$nginx_pid")
    local tries=0
    until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do
        tries=$((tries + 1))
        [ "$tries" -lt 500 ] || { cat "$dir/error.log" >&2; exit 1; }
        sleep 0.01
    done
}

# run_wrk <file> <conns> <port> <pid> [cpus]
run_wrk() {
    local before pin=()
    [ -n "${5:-}" ] && pin=(taskset -c "$5")
    before=$(bench_cpu_ticks "$4")
    "${pin[@]}" wrk -t 4 -c "$2" -d "${secs}s" --timeout 5s --latency "http://127.0.0.1:$3/health" >"$1" 2>&1 || true
    echo $(($(bench_cpu_ticks "$4") - before)) >"$1.cpu"
}

start_daemon a "$a"; aport=$port apid=$daemon_pid
start_daemon b "$b"; bport=$port bpid=$daemon_pid
curl -sf "http://127.0.0.1:$aport/health" >"$www/health"
chmod 644 "$www/health"
health_type=$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$aport/health")
start_nginx auto auto; nport=$port npid=$nginx_pid
start_daemon pa "$a" "$pinned"; paport=$port papid=$daemon_pid
start_daemon pb "$b" "$pinned"; pbport=$port pbpid=$daemon_pid
start_nginx four 4 "$pinned"; pnport=$port pnpid=$nginx_pid

echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) on $cpus processors; $rounds rounds of ${secs} s"
for r in $(seq "$rounds"); do
    for c in 64 1000; do
        case $((r % 3)) in
            1) order="a b nginx" ;;
            2) order="b nginx a" ;;
            0) order="nginx a b" ;;
        esac
        for s in $order; do
            case $s in
                a) run_wrk "$work/wrk/whole-$r-$c-a" "$c" "$aport" "$apid" ;;
                b) run_wrk "$work/wrk/whole-$r-$c-b" "$c" "$bport" "$bpid" ;;
                nginx) run_wrk "$work/wrk/whole-$r-$c-nginx" "$c" "$nport" "$npid" ;;
            esac
        done
        for s in $order; do
            case $s in
                a) run_wrk "$work/wrk/pinned-$r-$c-a" "$c" "$paport" "$papid" "$others" ;;
                b) run_wrk "$work/wrk/pinned-$r-$c-b" "$c" "$pbport" "$pbpid" "$others" ;;
                nginx) run_wrk "$work/wrk/pinned-$r-$c-nginx" "$c" "$pnport" "$pnpid" "$others" ;;
            esac
        done
    done
done
echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/wrk" "$rounds" <<'PY'
import os, re, statistics, sys
from pathlib import Path

wrk, rounds = Path(sys.argv[1]), int(sys.argv[2])

def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)]

def parse(path):
    t = path.read_text()
    rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
    p99 = re.search(r"^\s+99%\s+(\S+)", t, re.M)
    done = re.search(r"(\d+) requests in", t)
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
    seconds = int(path.with_name(path.name + ".cpu").read_text()) / os.sysconf("SC_CLK_TCK")
    return {"rps": float(rps.group(1)) if rps else 0.0, "p99": ms(p99.group(1)) if p99 else float("nan"),
            "per_cpu": int(done.group(1)) / seconds if done and seconds else float("nan"),
            "bad": int(bad.group(1)) if bad else 0}

med = statistics.median
print(f"{'':<8}{'conns':>6}{'server':>7}{'req/s':>10}{'p99 ms':>8}{'req/CPU-s':>11}"
      f"{'req/s:nginx':>13}{'p99:nginx':>11}{'CPU-s:nginx':>13}")
for where in ("whole", "pinned"):
    for c in (64, 1000):
        runs = {s: [parse(wrk / f"{where}-{r}-{c}-{s}") for r in range(1, rounds + 1)] for s in ("a", "b", "nginx")}
        for s in ("a", "b", "nginx"):
            x, n = runs[s], runs["nginx"]
            ratio = lambda k: med(p[k] / q[k] for p, q in zip(x, n) if q[k])
            bad = sum(p["bad"] for p in x)
            print(f"{where:<8}{c:>6}{s:>7}{med(p['rps'] for p in x):>10.0f}{med(p['p99'] for p in x):>8.2f}"
                  f"{med(p['per_cpu'] for p in x):>11.0f}{ratio('rps'):>13.2f}{ratio('p99'):>11.2f}"
                  f"{ratio('per_cpu'):>13.2f}" + (f"  ({bad} not 2xx)" if bad else ""))
PY
