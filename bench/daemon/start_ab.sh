#!/bin/sh
# Two builds of tavik side by side, alternated run by run so that load that comes and goes on a
# busy machine weighs on both alike: exec to "TavikAI daemon ready", exec to the first 200 of
# GET /health (bench/ready_wait), and `tavik --version` / `tavik --help` against /bin/true
# (rounds of short hyperfine runs, as in bench/cli/cli_startup.sh). The first 200 is also weighed
# against a `tavik --version` and a /bin/true that bench/ready_wait times to their exit in the
# same loop, right after each start: the same spawn, on the same processors, after the same
# work. (Hyperfine's runs follow each other on a processor that has just run the same program; a
# start meets none of that, and spawned so a --version takes a third to a half longer.) Raw
# figures per run go to the output folder; the medians are printed. Each build has its own HOME
# with a fresh update cache, and the daemons run at info level.
#
#   bench/daemon/start_ab.sh A/tavik B/tavik [runs] [out dir]   (default: 40 runs, a temporary dir)
#
# With APPS=N each home holds N apps with an environment (`python3 -m venv`, pip in it: some 1,500
# files each), as a user's home that has apps does.
set -eu
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
[ $# -ge 2 ] || { echo "usage: $0 A/tavik B/tavik [runs] [out dir]" >&2; exit 2; }
bench_need hyperfine
a=$(realpath "$1")
b=$(realpath "$2")
runs=${3:-40}
work=$(mktemp -d)
out=${4:-$work}
mkdir -p "$out"
trap 'rm -rf "$work"' EXIT
export no_proxy='*' NO_PROXY='*' NO_COLOR=1
bench_ready_wait

apps=${APPS:-0}
if [ "$apps" -gt 0 ]; then
    python3 -m venv "$work/venv" || { echo "python3 -m venv failed (python3-venv)" >&2; exit 1; }
fi
for side in a b; do
    eval "bin=\$$side"
    mkdir -p "$work/home-$side/.tavik"
    k=1
    while [ "$k" -le "$apps" ]; do
        mkdir -p "$work/home-$side/.tavik/pyapp/scripts/app$k"
        cp -a "$work/venv" "$work/home-$side/.tavik/pyapp/scripts/app$k/venv"
        k=$((k + 1))
    done
    bench_fresh_update_cache "$work/home-$side/.tavik" "$("$bin" --version | sed 's/^tavik //')"
done

echo "A = $a"
echo "B = $b"
[ "$apps" -eq 0 ] || echo "$apps apps with an environment in each home"
uptime
i=1
while [ "$i" -le "$runs" ]; do
    for side in a b; do
        eval "bin=\$$side"
        HOME="$work/home-$side" "$ready_wait" --stop --out "$work/out" -- "$bin" --log-level info start --port 0 \
            >>"$out/ready-$side.txt"
        HOME="$work/home-$side" "$ready_wait" --health 3000 --stop --out "$work/out" -- \
            "$bin" --log-level info start --port 3000 >>"$out/health-$side.txt"
        HOME="$work/home-$side" "$ready_wait" --exit --out "$work/out" -- "$bin" --version >>"$out/version-$side.txt"
    done
    "$ready_wait" --exit --out "$work/out" -- /bin/true >>"$out/true.txt"
    i=$((i + 1))
done
i=1
while [ "$i" -le 10 ]; do
    HOME="$work/home-a" hyperfine --style none --warmup 3 --runs 20 -N --export-json "$out/cli-$i.json" \
        --command-name true /bin/true --command-name version-A "$a --version" --command-name version-B "$b --version" \
        --command-name help-A "$a --help" --command-name help-B "$b --help" >/dev/null 2>&1
    i=$((i + 1))
done
uptime

python3 - "$out" <<'PY'
import json, re, statistics, sys
from pathlib import Path
out = Path(sys.argv[1])
def us(name, key):
    return [int(m) for m in re.findall(key + r"=(\d+)", (out / name).read_text())]
def show(label, values):
    q = statistics.quantiles(values, n=10)
    print(f"  {label}: median {statistics.median(values) / 1e3:.2f} ms, p10 {q[0] / 1e3:.2f}, p90 {q[8] / 1e3:.2f} ({len(values)} runs)")
rounds = [{r["command"]: r["median"] for r in json.loads(p.read_text())["results"]} for p in sorted(out.glob("cli-*.json"))]
med = {name: statistics.median(r[name] for r in rounds) * 1e3 for name in rounds[0]}
for side in "ab":
    S = side.upper()
    print(f"{S}:")
    show("start to ready line", us(f"ready-{side}.txt", "ready_us"))
    health = us(f"health-{side}.txt", "health_us")
    show("start to first 200 /health", health)
    ratio_true = statistics.median(r[f"version-{S}"] / r["true"] for r in rounds)
    print(f"  --version: median {med[f'version-{S}']:.2f} ms, {ratio_true:.2f}x /bin/true ({med['true']:.2f} ms); "
          f"--help: {med[f'help-{S}']:.2f} ms")
    print(f"  first 200 / --version (hyperfine): {statistics.median(health) / 1e3 / med[f'version-{S}']:.2f}x")
    version_loop = statistics.median(us(f"version-{side}.txt", "exit_us"))
    true_loop = statistics.median(us("true.txt", "exit_us"))
    print(f"  in the starts' loop: --version {version_loop / 1e3:.2f} ms ({version_loop / true_loop:.2f}x /bin/true, "
          f"{true_loop / 1e3:.2f} ms); first 200 / --version: {statistics.median(health) / version_loop:.2f}x")
PY
