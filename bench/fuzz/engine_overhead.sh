#!/bin/sh
# What the fuzzing engine costs over plain replay, per harness, on the same inputs:
#   replay/s   the test build's replay driver (build/dev/fuzz/fuzz_replay NAME) over the harness's
#              committed corpus, repeated until the run lasts a few seconds;
#   engine/s   the fuzzing build (build/fuzz/fuzz/fuzz_NAME, see fuzz/run.sh) fuzzing for SECONDS
#              from a scratch copy of that corpus: its average executions per second.
# Both include the sanitizers of their build; the test build is unoptimised and the fuzzing build
# is optimised with coverage feedback, so the ratio is that of the two ways CI and a fuzzing run
# take an input, not of the engine alone.
#
#   bench/fuzz/engine_overhead.sh [SECONDS] [NAME...]     (default: 20 s, every harness)
#
# Run it on an otherwise quiet core: `taskset -c 3 bench/fuzz/engine_overhead.sh`.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-20}
[ $# -gt 0 ] && shift
names=${*:-$(sed -n 's/^  \([a-z_0-9]*\)$/\1/p' "$root/fuzz/CMakeLists.txt")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }

printf '%-18s %8s %10s %10s %8s\n' harness inputs replay/s engine/s ratio
for name in $names; do
    replay="$root/build/dev/fuzz/fuzz_replay"
    engine="$root/build/fuzz/fuzz/fuzz_$name"
    corpus="$root/fuzz/corpus/$name"
    for b in "$replay" "$engine"; do
        [ -x "$b" ] || { echo "$b is missing (build the dev preset, and fuzz/run.sh $name 1)" >&2; exit 1; }
    done
    inputs=$(find "$corpus" -type f | wc -l)
    # Repeat the corpus until one replay lasts about two seconds, so start-up weighs little.
    rounds=1
    while :; do
        set --
        i=0
        while [ $i -lt $rounds ]; do set -- "$@" "$corpus"; i=$((i + 1)); done
        t0=$(now_ns)
        ASAN_OPTIONS=detect_leaks=0 "$replay" "$name" "$@" 2>/dev/null
        t1=$(now_ns)
        [ $((t1 - t0)) -ge 2000000000 ] || [ $rounds -ge 4096 ] && break
        rounds=$((rounds * 2))
    done
    replay_rate=$(( inputs * rounds * 1000000000 / (t1 - t0) ))
    rm -rf "$work/corpus" && cp -r "$corpus" "$work/corpus"
    dict=
    [ -f "$root/fuzz/dict/$name.dict" ] && dict="-dict=$root/fuzz/dict/$name.dict"
    engine_rate=$(ASAN_OPTIONS=detect_leaks=1:allocator_release_to_os_interval_ms=-1 \
        "$engine" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/" $dict "$work/corpus" 2>&1 | sed -n 's/^stat::average_exec_per_sec: *//p')
    ratio=$(awk -v a="$replay_rate" -v b="$engine_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-18s %8d %10d %10d %8s\n' "$name" "$inputs" "$replay_rate" "$engine_rate" "$ratio"
done
