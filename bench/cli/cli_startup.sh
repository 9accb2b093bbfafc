#!/bin/sh
# Start-up cost of the command line and the idle daemon's memory, side by side in one run:
#   - `tavik --version` and `tavik --help` against /bin/true: what the libraries loaded before
#     main, the parse and the localised tree add to a process start;
#   - `tavik status` against curl of the same endpoint of a running daemon;
#   - the VmRSS of that daemon 60 s after it became ready, untouched meanwhile, and the shared
#     libraries it has mapped by then.
# Every command first runs the silent update check; its cache here says the download site was
# asked a moment ago, as on any machine where tavik ran that day, so no command of the run goes
# to the network (nothing would answer inside the namespace), and the figures are those of a
# start that loads no HTTP library.
# A ratio is the median over rounds, each round one short hyperfine run of both commands, so that
# load that comes and goes on a busy machine weighs on both sides of it alike.
#
#   bench/cli/cli_startup.sh [path/to/tavik]
#       default: build/bench/tavik (`cmake --preset bench && cmake --build --preset bench`),
#       else build/release/tavik, else build/dev/tavik
#
# The daemon must not meet other daemons of the user: the script runs itself again inside a
# private network and PID namespace (`unshare`, as root) with loopback up.
set -eu

. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
bench_need hyperfine

rounds=15
runs=20
idle_seconds=60

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home" "$work/runs"
# A private HOME so that no user configuration is read; no proxy for the loopback calls.
export HOME="$home" no_proxy='*' NO_PROXY='*'
mkdir -p "$home/.tavik"
version=$("$bin" --version | sed 's/^tavik //')
bench_fresh_update_cache "$home/.tavik" "$version"

"$bin" start --port 0 >"$work/daemon.out" 2>&1 &
pid=$!
tries=0
until grep -q "TavikAI daemon ready" "$work/daemon.out"; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || { echo "daemon did not become ready:" >&2; cat "$work/daemon.out" >&2; exit 1; }
    sleep 0.01
done
ready_at=$(date +%s)
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$home/.tavik/daemon.lock")
url="http://127.0.0.1:$port/api/status"

# round <name> <command>...: `rounds` hyperfine runs of the given named commands, one JSON each.
round() {
    name=$1
    shift
    i=1
    while [ "$i" -le "$rounds" ]; do
        hyperfine --style none --warmup 3 --runs "$runs" -N --export-json "$work/runs/$name-$i.json" "$@" >/dev/null
        i=$((i + 1))
    done
}

round version --command-name true '/bin/true' --command-name version "$bin --version" \
    --command-name help "$bin --help"

# The daemon has been left alone so far; its memory is read once it has idled long enough.
now=$(date +%s)
[ $((now - ready_at)) -ge "$idle_seconds" ] || sleep $((idle_seconds - (now - ready_at)))
rss_kb=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status")
libs=$(grep -o '/[^ ]*\.so[.0-9]*$' "/proc/$pid/maps" | sort -u | sed 's|.*/||')

"$bin" status >/dev/null || { echo "tavik status failed against the daemon on port $port" >&2; exit 1; }
round status --command-name curl "curl -s -o /dev/null $url" --command-name status "$bin status"

python3 - "$work/runs" "$rounds" "$rss_kb" <<'PY'
import json, statistics, sys
from pathlib import Path

runs, rounds, rss_kb = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def medians(group):
    """Per round, the median time of each command (seconds)."""
    out = []
    for i in range(1, rounds + 1):
        data = json.loads((runs / f"{group}-{i}.json").read_text())
        out.append({r["command"]: r["median"] for r in data["results"]})
    return out

def line(group, name, base, label):
    per_round = medians(group)
    ratio = statistics.median(r[name] / r[base] for r in per_round)
    ms = statistics.median(r[name] for r in per_round) * 1e3
    base_ms = statistics.median(r[base] for r in per_round) * 1e3
    print(f"{name}: {ms:.2f} ms median, {ratio:.2f}x {label} ({base_ms:.2f} ms)")

line("version", "version", "true", "/bin/true")
line("version", "help", "true", "/bin/true")
line("status", "status", "curl", "curl of /api/status")
print(f"idle daemon VmRSS after 60 s: {rss_kb / 1024:.1f} MiB ({rss_kb} kB)")
PY
echo "idle daemon's shared libraries: $(echo "$libs" | wc -l) ($(echo $libs))"
