#!/bin/sh
# Run output through the pumps (0, 1, 5 subscribers) beside the same child piped into wc -l, and
# routing over 1, 10, 50 installed apps beside as many `python -c pass` at once, in one run.
# Needs the bench preset: cmake --preset bench && cmake --build --preset bench
set -eu
cd "$(dirname "$0")/../.."
bin=build/bench/bench/bench_app_runs_bench
[ -x "$bin" ] || { echo "build the bench preset first ($bin missing)" >&2; exit 1; }
out=$(mktemp)
"$bin" --benchmark_format=json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].replace("/iterations:5", "").replace("/real_time", ""): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
wc = runs["BM_ShellWcL"]
print(f"child | wc -l: {wc['real_time']:.0f} ms, {wc['lines_per_s']:.0f} lines/s")
for n in (0, 1, 5):
    r = runs[f"BM_RunOutput/{n}"]
    print(f"run output, {n} subscribers: {r['real_time']:.0f} ms, {r['events_per_s']:.0f} events/s, "
          f"ratio to wc -l {r['real_time'] / wc['real_time']:.2f}")
for n in (1, 10, 50):
    r, p = runs[f"BM_SubprocessRouting/{n}"], runs[f"BM_SpawnPass/{n}"]
    print(f"routing over {n} apps: {r['real_time']:.0f} ms, {n} x python -c pass at once: {p['real_time']:.0f} ms, "
          f"ratio {r['real_time'] / p['real_time']:.2f}, hooks answering in time {r['answered_share']:.0%}")
PY
rm -f "$out"
