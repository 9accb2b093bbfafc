#!/usr/bin/env bash
# Daemon start-to-ready with 0 and with 500 installed apps on disk (complete app directories with
# venv and a matching deps_hash.txt), mean of 10 runs each.
# Usage: bench/state/restore_startup.sh [path/to/tavik]   (default: build/bench/tavik, from
# `cmake --preset bench && cmake --build --preset bench`)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath "${1:-build/bench/tavik}")
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
export no_proxy='*' NO_COLOR=1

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
  total=0
  for i in $(seq 10); do
    t0=$(date +%s%N)
    HOME="$home" "$bin" start --port 0 >"$work/out" 2>&1 &
    pid=$!
    until grep -q "TavikAI daemon ready" "$work/out"; do sleep 0.001; done
    t1=$(date +%s%N)
    kill -INT "$pid"; wait "$pid" || true
    pid=
    total=$((total + t1 - t0))
  done
  recovered=$(sed -n 's/.*recovered=\([0-9]*\).*/\1/p' "$work/out")
  echo "== $count apps on disk (recovered=${recovered:-0}): start to ready mean $((total / 10 / 1000)) us"
done
