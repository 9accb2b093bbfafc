#!/bin/sh
# Installs a runtime from a ~40 MB hand-placed archive and syncs an app cold, each beside the same
# work done by standard tools (sha256sum + tar; py_compile + introspection + venv) in the same run,
# and prints the ratios. Needs the bench preset: cmake --preset bench && cmake --build --preset bench
set -eu
cd "$(dirname "$0")/../.."
bin=build/bench/bench/bench_pyapp_install_bench
[ -x "$bin" ] || { echo "build the bench preset first ($bin missing)" >&2; exit 1; }
out=$(mktemp)
"$bin" --benchmark_format=json >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def t(name): return runs[name]["real_time"]
print(f"install from archive: {t('BM_InstallFromArchive'):.0f} ms, sha256sum + tar -xzf: {t('BM_ShellSha256AndTar'):.0f} ms, "
      f"ratio {t('BM_InstallFromArchive') / t('BM_ShellSha256AndTar'):.2f}")
print(f"cold sync: {t('BM_SyncCold'):.0f} ms, py_compile + introspect + venv from a shell: {t('BM_ShellSync'):.0f} ms, "
      f"ratio {t('BM_SyncCold') / t('BM_ShellSync'):.2f}")
print(f"ensure_venv fast path: {t('BM_VenvFastPath'):.1f} us per call")
PY
rm -f "$out"
