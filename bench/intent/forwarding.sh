#!/bin/sh
# Run events at the client: an installed app prints 100,000 short lines, once asked for through
# POST /api/do (routing, headless run, intent stream) and once started with POST /api/py-app/run
# and followed through GET /api/py-app/stream/{id}, against one daemon in the same run. Prints
# events/s for each and their ratio. Runs itself in a private network and PID namespace.
#
#   bench/intent/forwarding.sh [path/to/tavik]
set -eu
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
work=$(mktemp -d)
trap 'kill "$daemon" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
/usr/bin/python3 "$bench_root/bench/intent/forwarding_plant.py" "$work/home"
HOME="$work/home" TMPDIR="$work/home/tmp" no_proxy='*' "$bin" start --port 0 >"$work/daemon.log" 2>&1 &
daemon=$!
/usr/bin/python3 "$bench_root/bench/intent/forwarding_client.py" "$work/home" "$work/daemon.log"
