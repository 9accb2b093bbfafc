#!/usr/bin/env bash
# What the command line adds on top of the daemon:
#  1. `tavik status` against a running daemon, measured against `curl` of the same
#     GET /api/status in the same hyperfine run (the ratio is process start, parse, lock-file read,
#     request and pretty JSON);
#  2. a cold client command: no daemon running, so the command starts one in the background and
#     waits until the lock file names a port that answers (the daemon logs its ready line then);
#     measured against `tavik start --detach` and a plain foreground start up to its ready line.
#
#   bench/dispatch/daemon_control.sh [path/to/tavik] [runs]   (default: the bench build, from
#   `cmake --preset bench && cmake --build --preset bench`, else release, else dev; 50 runs of the
#   foreground start, polled every 1 ms by bench/ready_wait)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
runs=${2:-50}
bench_need hyperfine curl

work=$(mktemp -d)
export HOME="$work" no_proxy='*' NO_PROXY='*' NO_COLOR=1
stop_daemon() { "$bin" stop -f >/dev/null 2>&1 || true; }
trap 'stop_daemon; rm -rf "$work"' EXIT
mkdir -m 700 "$work/.tavik"
bench_ready_wait
# A fresh update check, so that no command waits for the download site.
fresh_cache() { bench_fresh_update_cache "$work/.tavik" 0.2.0; }
fresh_cache
json="$work/result.json"

echo "== tavik status vs curl /api/status (running daemon)"
"$bin" --log-level info start --detach --port 0 >/dev/null 2>&1
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$work/.tavik/daemon.lock")
hyperfine -N --warmup 20 --min-runs 200 --export-json "$json" \
    --command-name curl "curl -s --noproxy * http://127.0.0.1:$port/api/status" \
    --command-name status "$bin --log-level error status"
python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
c, s = r["curl"]["mean"], r["status"]["mean"]
print(f"status: {s * 1e3:.2f} ms mean (sd {r['status']['stddev'] * 1e3:.2f}), curl: {c * 1e3:.2f} ms, ratio {s / c:.2f}x")
PY
stop_daemon

echo "== cold client command (daemon spawned and waited for) vs start --detach"
# The client command stands for every command that talks to the daemon: ensure_daemon is all it
# does before its own request. Its exit status is not what is measured.
hyperfine -N -i --warmup 2 --runs 30 --export-json "$json" \
    --prepare "$bin stop -f" \
    --command-name cold_client "$bin --log-level error whoami" \
    --command-name start_detach "$bin --log-level info start --detach --port 0"
stop_daemon

for i in $(seq "$runs"); do
  "$ready_wait" --stop --out "$work/start-$i.out" -- "$bin" --log-level info start --port 0 >>"$work/ready.txt" || {
    echo "foreground start $i failed:" >&2
    cat "$work/start-$i.out" >&2
    exit 1
  }
done
python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for name in ("cold_client", "start_detach"):
    m = r[name]["mean"]
    print(f"{name}: {m * 1e3:.1f} ms mean (sd {r[name]['stddev'] * 1e3:.1f}, min {r[name]['min'] * 1e3:.1f})")
PY
bench_ready_stats "$work/ready.txt" "foreground start to ready line"
