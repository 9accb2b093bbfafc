#!/bin/sh
# The generation parser over 100,000 STREAMING events in 1-byte and 16 KiB chunks, beside a plain
# memchr split with lossy decoding of the same bytes in the same run, and their ratios.
# Needs the bench preset: cmake --preset bench && cmake --build --preset bench
set -eu
cd "$(dirname "$0")/../.."
bin=${1:-build/bench/bench/bench_generate_stream_bench}
[ -x "$bin" ] || { echo "build the bench preset first ($bin missing)" >&2; exit 1; }
out=$(mktemp)
"$bin" --benchmark_format=json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].replace("/real_time", ""): b for b in json.load(open(sys.argv[1]))["benchmarks"]}
for chunk in (1, 16384):
    g, m = runs[f"BM_GenerateStream/{chunk}"], runs[f"BM_MemchrLossySplit/{chunk}"]
    print(f"{chunk}-byte chunks: parser {g['real_time']:.1f} ms ({g['events_per_s']:.0f} events/s), "
          f"memchr + lossy decode {m['real_time']:.1f} ms, ratio {g['real_time'] / m['real_time']:.2f}")
PY
rm -f "$out"
