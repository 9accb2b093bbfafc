# Sourced by the benchmark scripts (POSIX sh).
#
#   bench_private "$0" "$@"   runs the calling script again inside a private network and PID
#                             namespace with loopback up (its daemons then meet no other daemon
#                             of the user, and nothing it starts can reach past loopback).
#   bench_find_tavik [path]   sets `bin`: the given path, else the bench build, else release, else
#                             dev (the dev build is sanitized: its figures are not the program's).
#   bench_ready_wait          sets `ready_wait`: the bench build's poller, else one compiled into
#                             $work (which must be set).
#   bench_need tool...        exits 1 naming the first tool that is not installed.
#   bench_cpu_ticks <pid>     processor time (user + system, clock ticks) of the process and of
#                             its children still running (nginx's workers).
#   bench_fresh_update_cache <data dir> <version>
#                             an update check made just now that found <version>, so that no
#                             command waits for the download site.

bench_root=$(cd "$(dirname "$0")/../.." && pwd)

bench_private() {
    if [ -z "${TAVIK_BENCH_PRIVATE:-}" ]; then
        script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
        shift
        exec unshare --net --pid --fork --mount-proc env TAVIK_BENCH_PRIVATE=1 \
            sh -c 'ip link set lo up && exec "$0" "$@"' "$script" "$@"
    fi
}

bench_find_tavik() {
    bin=${1:-}
    if [ -z "$bin" ]; then
        for b in bench release dev; do
            if [ -x "$bench_root/build/$b/tavik" ]; then bin="$bench_root/build/$b/tavik"; break; fi
        done
    fi
    if [ -z "$bin" ] || [ ! -x "$bin" ]; then
        echo "tavik not found (${bin:-no build}); build it with: cmake --preset bench && cmake --build --preset bench" >&2
        exit 1
    fi
    bin=$(realpath "$bin")
    case "$bin" in
        */build/dev/*) echo "(note: $bin is the sanitized dev build)" >&2 ;;
    esac
}

bench_need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
    done
}

bench_cpu_ticks() {
    total=0
    for p in "$1" $(pgrep -P "$1"); do
        f=$(cut -d')' -f2 "/proc/$p/stat" 2>/dev/null) || continue
        set -- $f
        total=$((total + ${12} + ${13}))
    done
    echo "$total"
}

bench_fresh_update_cache() {
    printf '{"latest_version":"%s","checked_at":%s}\n' "$2" "$(date +%s)" >"$1/update-cache.json"
}

bench_ready_wait() {
    ready_wait="$bench_root/build/bench/ready_wait"
    if [ ! -x "$ready_wait" ] || [ "$bench_root/bench/ready_wait.cpp" -nt "$ready_wait" ]; then
        ready_wait="$work/ready_wait"
        c++ -O2 -std=c++20 -o "$ready_wait" "$bench_root/bench/ready_wait.cpp" || {
            echo "could not compile bench/ready_wait.cpp" >&2
            exit 1
        }
    fi
}

# bench_port <lock file>: the port the daemon wrote into its lock file.
bench_port() {
    sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$1"
}

# bench_stop <pid>: SIGTERM to a daemon started by this shell, then its exit, killed after 20 s.
bench_stop() {
    kill -TERM "$1" 2>/dev/null || return 0
    ( sleep 20; kill -KILL "$1" 2>/dev/null ) &
    stop_guard=$!
    wait "$1" 2>/dev/null || true
    kill "$stop_guard" 2>/dev/null || true
    wait "$stop_guard" 2>/dev/null || true
}

# bench_ready_stats <file> <label>: median, mean and spread of the ready_us= figures in <file>.
bench_ready_stats() {
    python3 - "$1" "$2" <<'PY'
import re, statistics, sys
us = [int(m) for m in re.findall(r"ready_us=(\d+)", open(sys.argv[1]).read())]
if not us:
    sys.exit("no figures")
q = statistics.quantiles(us, n=10) if len(us) >= 10 else [min(us)] * 9
print(f"{sys.argv[2]}: median {statistics.median(us) / 1e3:.1f} ms, mean {statistics.mean(us) / 1e3:.1f} ms, "
      f"p10 {q[0] / 1e3:.1f} ms, p90 {q[8] / 1e3:.1f} ms ({len(us)} runs)")
PY
}
