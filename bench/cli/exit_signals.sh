#!/usr/bin/env bash
# Signal deaths at exit, on the optimised build: a command that fails at once, run 500 times
# side by side, then 200 rounds of starting the daemon and stopping it (SIGINT and SIGTERM in
# turn) while requests are in flight. Prints every exit status with its count, the kernel's new
# fault lines, and the time each part took; exits 1 on any signal death or unexpected status.
#
#   bench/cli/exit_signals.sh [path/to/tavik]    (default: build/bench/tavik, from
#                                                 `cmake --preset bench && cmake --build --preset bench`)
#   RUNS=… ROUNDS=… change the counts.
#
# The daemons started here must see nobody else's, and nothing may leave loopback: the script
# runs itself in a private network and PID namespace, and refuses to run where it cannot.
set -euo pipefail

if [ -z "${TAVIK_EXIT_NS:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! unshare --net --pid --fork --mount-proc true 2>/dev/null; then
        echo "needs a private network and PID namespace: run as root where unshare works" >&2
        exit 2
    fi
    exec unshare --net --pid --fork --mount-proc env TAVIK_EXIT_NS=1 \
        bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-build/bench/tavik}")
[ -x "$bin" ] || { echo "tavik not found at $bin" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed" >&2; exit 2; }
runs=${RUNS:-500}
rounds=${ROUNDS:-200}
# Beside the build rather than in the shared /tmp, where other programs' clean-ups may reach.
mkdir -p build
work=$(mktemp -d "$PWD/build/exit-signals.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" no_proxy='*' NO_PROXY='*' NO_COLOR=1
mkdir -p "$HOME"
bad=0

kernel_faults() { dmesg 2>/dev/null | grep -E 'general protection fault|segfault at|traps:' || true; }
kernel_faults >"$work/faults.before"
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# --- 1. a command that fails at once -------------------------------------------------------
# `config set-lang xx` runs the update check (nothing answers on the download site's port), then
# refuses its argument: the runtime goes moments after the check ended. Expected: status 1.
echo "== $runs runs of 'tavik config set-lang xx', $(nproc) at a time"
t0=$(now_ms)
seq "$runs" | xargs -P "$(nproc)" -n 1 sh -c '"$0" config set-lang xx >/dev/null 2>&1; echo $?' "$bin" \
    >"$work/statuses"
t1=$(now_ms)
sort -n "$work/statuses" | uniq -c | while read -r n status; do
    if [ "$status" -gt 128 ]; then
        echo "   status $status (signal $((status - 128))): $n"
    else
        echo "   status $status: $n"
    fi
done
echo "   took $((t1 - t0)) ms"
if grep -qvx 1 "$work/statuses"; then bad=1; fi

# --- 2. daemon start and stop with requests in flight --------------------------------------
# Expected: every daemon becomes ready and ends with status 0 after its graceful stop.
echo "== $rounds rounds of 'tavik start --port 0', stopped with requests in flight"
t0=$(now_ms)
: >"$work/daemon_statuses"
for round in $(seq "$rounds"); do
    "$bin" start --port 0 >"$work/daemon.out" 2>&1 &
    pid=$!
    ready=0
    for _ in $(seq 2000); do
        if grep -q "TavikAI daemon ready" "$work/daemon.out"; then ready=1; break; fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.005
    done
    loaders=()
    port=""
    if [ "$ready" = 1 ]; then port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$HOME/.tavik/daemon.lock" 2>/dev/null || true); fi
    if [ -n "$port" ]; then
        # The sign-in read goes through the credential store's workers; the others are plain.
        for path in /health /api/status /api/auth/me /api/config; do
            (while :; do curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port$path" || true; done) &
            loaders+=($!)
        done
        sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"  # stop at a different moment each round
    fi
    if [ $((round % 2)) = 0 ]; then kill -TERM "$pid" 2>/dev/null || true; else kill -INT "$pid" 2>/dev/null || true; fi
    status=0
    wait "$pid" || status=$?
    [ "${#loaders[@]}" = 0 ] || { kill "${loaders[@]}" 2>/dev/null || true; wait "${loaders[@]}" 2>/dev/null || true; }
    if [ -n "$port" ]; then echo "$status" >>"$work/daemon_statuses"; else echo "not-ready:$status" >>"$work/daemon_statuses"; fi
    if [ -z "$port" ] || [ "$status" != 0 ]; then
        bad=1
        echo "   round $round: ready=$ready port=${port:-none} status=$status; last output:"
        tail -n 5 "$work/daemon.out" | sed 's/^/     /'
    fi
done
t1=$(now_ms)
sort "$work/daemon_statuses" | uniq -c | while read -r n status; do
    case "$status" in
        not-ready:*) echo "   never ready or no lock file (status ${status#not-ready:}): $n" ;;
        *) if [ "$status" -gt 128 ]; then echo "   status $status (signal $((status - 128))): $n"; else echo "   status $status: $n"; fi ;;
    esac
done
echo "   took $((t1 - t0)) ms"

# --- the kernel's view ---------------------------------------------------------------------
kernel_faults >"$work/faults.after"
new=$(diff "$work/faults.before" "$work/faults.after" | grep -c '^>' || true)
echo "== new kernel fault lines: $new"
diff "$work/faults.before" "$work/faults.after" | grep '^>' | sed 's/^> /   /' || true
[ "$new" = 0 ] || bad=1
exit "$bad"
