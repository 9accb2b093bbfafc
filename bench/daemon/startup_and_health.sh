#!/bin/sh
# Time from exec to "TavikAI daemon ready" (polled every 1 ms by bench/ready_wait, each run with a
# fresh output file, stopped with SIGTERM), then GET /health latency and throughput under wrk.
# The daemon runs at info level.
# Usage: bench/daemon/startup_and_health.sh [path/to/tavik] [runs]   (default: the bench build, 50)
set -eu
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
runs=${2:-50}
bench_need wrk

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" no_proxy='*' NO_PROXY='*' NO_COLOR=1
mkdir -p "$HOME"
bench_ready_wait

echo "== start to ready ($runs runs)"
i=1
while [ "$i" -le "$runs" ]; do
    "$ready_wait" --stop --out "$work/start-$i.out" -- "$bin" --log-level info start --port 0 >>"$work/ready.txt" || {
        echo "run $i failed:" >&2
        cat "$work/start-$i.out" >&2
        exit 1
    }
    i=$((i + 1))
done
bench_ready_stats "$work/ready.txt" "start to ready"

"$bin" --log-level info start --port 0 >"$work/daemon.out" 2>&1 &
pid=$!
"$ready_wait" --watch "$work/daemon.out" --pid "$pid" >/dev/null
port=$(bench_port "$HOME/.tavik/daemon.lock")
for c in 1 64; do
    echo "== GET /health, $c connection(s), 10 s"
    wrk -t "$(( c < 2 ? 1 : 2 ))" -c "$c" -d 10s --latency "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|Latency|99%'
done
bench_stop "$pid"
pid=
