#!/bin/sh
# Time from exec to "TavikAI daemon ready" (polled every 1 ms by bench/ready_wait, each run with a
# fresh output file, stopped with SIGTERM); time from exec to the first 200 of GET /health (tried
# every 100 us), beside `tavik --version` (hyperfine, and timed to its exit by bench/ready_wait
# right after each start, as bench/daemon/start_ab.sh does); then GET /health latency and throughput
# under wrk. The daemon runs at info level; the update cache says the download site was asked a
# moment ago, so no run waits for the network (nothing would answer inside the namespace).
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
mkdir -p "$HOME/.tavik"
bench_ready_wait
bench_need hyperfine
bench_fresh_update_cache "$HOME/.tavik" "$("$bin" --version | sed 's/^tavik //')"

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

# The namespace is private: port 3000 is this script's alone.
echo "== start to first 200 from /health ($runs runs), and tavik --version"
i=1
while [ "$i" -le "$runs" ]; do
    "$ready_wait" --health 3000 --stop --out "$work/health-$i.out" -- "$bin" --log-level info start --port 3000 \
        >>"$work/health.txt" || {
        echo "run $i failed:" >&2
        cat "$work/health-$i.out" >&2
        exit 1
    }
    "$ready_wait" --exit --out "$work/version.out" -- "$bin" --version >>"$work/version-loop.txt"
    "$ready_wait" --exit --out "$work/version.out" -- /bin/true >>"$work/true-loop.txt"
    i=$((i + 1))
done
sed 's/health_us=/ready_us=/' "$work/health.txt" >"$work/health-as-ready.txt"
bench_ready_stats "$work/health-as-ready.txt" "start to first 200"
hyperfine --style none --warmup 5 --runs "$runs" -N --export-json "$work/version.json" "$bin --version" >/dev/null
python3 - "$work" <<'PY'
import json, re, statistics, sys
work = sys.argv[1]
def med_us(name, key):
    return statistics.median(int(m) for m in re.findall(key + r"=(\d+)", open(f"{work}/{name}").read()))
version_ms = json.load(open(f"{work}/version.json"))["results"][0]["median"] * 1e3
health_ms = med_us("health.txt", "health_us") / 1e3
loop_ms, true_ms = med_us("version-loop.txt", "exit_us") / 1e3, med_us("true-loop.txt", "exit_us") / 1e3
print(f"tavik --version (hyperfine): median {version_ms:.2f} ms; start to first 200 / --version: {health_ms / version_ms:.2f}x")
print(f"tavik --version in the starts' loop: median {loop_ms:.2f} ms ({loop_ms / true_ms:.2f}x /bin/true, {true_ms:.2f} ms); "
      f"start to first 200 / --version: {health_ms / loop_ms:.2f}x")
PY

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
