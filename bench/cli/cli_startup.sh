#!/bin/sh
# Start-up cost of the command line: `tavik --version` and `tavik --help` against /bin/true in
# the same hyperfine run, so the ratio is what the parse and the localised tree add to a process
# start. Nothing heavy (ICU, curl, TLS) may be set up before the parse.
#
#   bench/cli/cli_startup.sh [path/to/tavik]     (default: build/release/tavik, else build/dev/tavik)
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-}
if [ -z "$bin" ]; then
    if [ -x "$root/build/release/tavik" ]; then bin="$root/build/release/tavik"; else bin="$root/build/dev/tavik"; fi
fi
[ -x "$bin" ] || { echo "tavik not found at $bin" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(mktemp)
trap 'rm -rf "$home" "$out"' EXIT

# A private HOME so that no user configuration is read; output thrown away.
HOME="$home" hyperfine --warmup 20 --min-runs 200 -N --export-json "$out" \
    --command-name true '/bin/true' \
    --command-name version "$bin --version" \
    --command-name help "$bin --help"

python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["mean"] for x in json.load(open(sys.argv[1]))["results"]}
for name in ("version", "help"):
    print(f"{name}: {r[name] * 1e3:.2f} ms mean, {r[name] / r['true']:.1f}x /bin/true ({r['true'] * 1e3:.2f} ms)")
PY
