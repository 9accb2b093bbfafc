#!/bin/sh
# Daemon start-to-ready with 0 and with 500 installed apps on disk (complete app directories with
# venv and a matching deps_hash.txt): the median of 50 runs each, polled every 1 ms by
# bench/ready_wait, each run with a fresh output file and stopped with SIGTERM; info level.
# Usage: bench/state/restore_startup.sh [path/to/tavik] [runs]   (default: the bench build, 50)
set -eu
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
runs=${2:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export no_proxy='*' NO_PROXY='*' NO_COLOR=1
bench_ready_wait

prepare() {  # prepare <home> <count>
  /usr/bin/python3 - "$1" "$2" <<'PY'
import hashlib, json, sys
from pathlib import Path
home, count = Path(sys.argv[1]), int(sys.argv[2])
scripts = home / ".tavik" / "pyapp" / "scripts"
scripts.mkdir(parents=True, exist_ok=True)
deps = ["numpy>=1.26", "requests>=2"]
digest = hashlib.sha256("\n".join(sorted(set(deps))).encode()).hexdigest()
for i in range(count):
    app = scripts / f"app-{i:04d}"
    ver = app / "version_v1"
    ver.mkdir(parents=True)
    (app / "venv").mkdir()
    (app / "deps_hash.txt").write_text(digest)
    (app / "_meta.json").write_text(json.dumps(
        {"currentVersionId": "v1", "syncedAt": "2025-01-02T03:04:05.678Z", "appName": f"App {i}"}, indent=2))
    (ver / "main.py").write_text("import tavik\n")
    (ver / "manifest.json").write_text(json.dumps(
        {"name": f"app {i}", "routable": True, "standalone": True, "hosts": [], "hooks": ["handle"],
         "triggers": [], "permissions": [], "dependencies": deps, "inputSchema": {"type": "object"},
         "minRequired": []}, indent=2))
PY
}

for count in 0 500; do
    home="$work/home-$count"
    mkdir -p "$home"
    prepare "$home" "$count"
    i=1
    while [ "$i" -le "$runs" ]; do
        out="$work/start-$count-$i.out"
        HOME="$home" "$ready_wait" --stop --out "$out" -- "$bin" --log-level info start --port 0 >>"$work/ready-$count.txt" || {
            echo "run $i with $count apps failed:" >&2
            cat "$out" >&2
            exit 1
        }
        i=$((i + 1))
    done
    recovered=$(sed -n 's/.*recovered=\([0-9]*\).*/\1/p' "$out")
    bench_ready_stats "$work/ready-$count.txt" "$count apps on disk (recovered=${recovered:-0}), start to ready"
done
