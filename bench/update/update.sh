#!/bin/sh
# What `tavik update` and the silent update check cost, against public tools in the same run:
#   - `tavik update` of a 20 MB archive from a local download site (latest-version request,
#     download, signature check, unpack, replace) against `curl -so` of the archive and its
#     signature + `minisign -Vm` + `python3 -m zipfile -e` + `mv` of the same files;
#   - `tavik config get-lang` with a fresh update cache (no request) and with a stale one (one
#     request to the site, which answers at once), against `curl -s` of the latest-version address.
# The site is python3's http.server on the dev profile's download port, serving a folder.
# A ratio is the median over rounds, each round one short hyperfine run of both sides.
#
#   bench/update/update.sh [path/to/tavik]
#       default: build/bench/tavik (`cmake --preset bench && cmake --build --preset bench`), else
#       build/dev/tavik. It must be a dev-profile build: its download site is 127.0.0.1:18933 and
#       its update key is the one made beside it in update-signing/, which signs the archive here.
#
# Runs itself again inside a private network and PID namespace with loopback up.
set -eu

. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"

bin=${1:-}
if [ -z "$bin" ]; then
    for b in bench dev; do
        if [ -x "$bench_root/build/$b/tavik" ]; then bin="$bench_root/build/$b/tavik"; break; fi
    done
fi
bench_find_tavik "$bin"
key_dir=$(dirname "$bin")/update-signing
[ -f "$key_dir/minisign.key" ] || { echo "no update-signing key beside $bin (a dev-profile build makes one)" >&2; exit 1; }
bench_need hyperfine minisign curl python3

rounds=${TAVIK_BENCH_ROUNDS:-5}
runs=${TAVIK_BENCH_RUNS:-5}
version=9.9.9
case $(uname -m) in aarch64 | arm64) triple=aarch64-unknown-linux-gnu ;; *) triple=x86_64-unknown-linux-gnu ;; esac
name="tavik-$version-$triple.zip"

work=$(mktemp -d)
site_pid=
trap '[ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/site/cli/$version" "$work/home/.tavik" "$work/tmp" "$work/prog" "$work/cmp" "$work/runs"
export HOME="$work/home" TMPDIR="$work/tmp" no_proxy='*' NO_PROXY='*' TAVIK_LOG=tavik=warn

# The release: a 20 MB archive (incompressible filler beside the new program), signed.
python3 - "$work/site/cli/$version/$name" "$version" <<'PY'
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    info = zipfile.ZipInfo(f"tavik-{sys.argv[2]}/tavik")
    info.external_attr = 0o100755 << 16
    z.writestr(info, f"#!/bin/sh\necho 'tavik {sys.argv[2]}'\n")
    z.writestr(f"tavik-{sys.argv[2]}/payload.bin", os.urandom(20 * 1024 * 1024))
PY
minisign -S -s "$key_dir/minisign.key" -m "$work/site/cli/$version/$name" </dev/null >/dev/null
printf '%s\n' "$version" >"$work/site/cli/latest"
python3 -m http.server 18933 --bind 127.0.0.1 --directory "$work/site" >"$work/site.log" 2>&1 &
site_pid=$!
url="http://127.0.0.1:18933/cli/$version/$name"
tries=0
until curl -sf -o /dev/null "http://127.0.0.1:18933/cli/latest"; do
    tries=$((tries + 1))
    [ "$tries" -lt 500 ] || { echo "the site did not come up" >&2; exit 1; }
    sleep 0.02
done

# Each run starts from the original program (linked back) and nothing left of the last run.
cat >"$work/reset-tavik" <<EOF2
#!/bin/sh
rm -f "$work/prog/tavik" "$work/prog/tavik.old"
ln "$bin" "$work/prog/tavik" 2>/dev/null || cp "$bin" "$work/prog/tavik"
EOF2
cat >"$work/by-hand" <<EOF2
#!/bin/sh
set -e
cd "$work/cmp"
rm -rf a.zip a.zip.minisig out tavik
curl -so a.zip "$url"
curl -so a.zip.minisig "$url.minisig"
minisign -Vqm a.zip -p "$key_dir/minisign.pub"
python3 -m zipfile -e a.zip out
mv "out/tavik-$version/tavik" tavik
rm -rf out a.zip a.zip.minisig
EOF2
chmod +x "$work/reset-tavik" "$work/by-hand"
sh "$work/reset-tavik"
"$work/prog/tavik" update >/dev/null || { echo "tavik update failed against the local site" >&2; exit 1; }
[ "$("$work/prog/tavik")" = "tavik $version" ] || { echo "the update did not install the new program" >&2; exit 1; }
sh "$work/by-hand"

fresh_cache() { bench_fresh_update_cache "$HOME/.tavik" 0.0.1; }
cat >"$work/stale-cache" <<EOF2
#!/bin/sh
printf '{"latest_version":"0.0.1","checked_at":1}\n' >"$HOME/.tavik/update-cache.json"
EOF2
chmod +x "$work/stale-cache"

i=1
while [ "$i" -le "$rounds" ]; do
    hyperfine --style none --warmup 1 --runs "$runs" -N --export-json "$work/runs/update-$i.json" \
        --prepare "sh $work/reset-tavik" --command-name update "$work/prog/tavik update" \
        --prepare "true" --command-name by-hand "sh $work/by-hand" >/dev/null
    fresh_cache
    hyperfine --style none --warmup 3 --runs $((runs * 4)) -N --export-json "$work/runs/check-$i.json" \
        --prepare "true" --command-name fresh "$bin config get-lang" \
        --prepare "sh $work/stale-cache" --command-name stale "$bin config get-lang" \
        --prepare "true" --command-name curl "curl -s http://127.0.0.1:18933/cli/latest" >/dev/null
    i=$((i + 1))
done

python3 - "$work/runs" "$rounds" <<'PY'
import json, statistics, sys
from pathlib import Path

runs, rounds = Path(sys.argv[1]), int(sys.argv[2])

def per_round(group):
    return [{r["command"]: r["median"] for r in json.loads((runs / f"{group}-{i}.json").read_text())["results"]}
            for i in range(1, rounds + 1)]

def line(group, name, base, label):
    rs = per_round(group)
    ratio = statistics.median(r[name] / r[base] for r in rs)
    ms = statistics.median(r[name] for r in rs) * 1e3
    base_ms = statistics.median(r[base] for r in rs) * 1e3
    print(f"{name}: {ms:.1f} ms median, {ratio:.2f}x {label} ({base_ms:.1f} ms)")

line("update", "update", "by-hand", "curl + minisign -Vm + python3 -m zipfile -e + mv of a 20 MB archive")
line("check", "fresh", "curl", "curl of /cli/latest (config get-lang, fresh cache)")
line("check", "stale", "curl", "curl of /cli/latest (config get-lang, stale cache)")
rs = per_round("check")
print(f"the check's request adds {statistics.median(r['stale'] - r['fresh'] for r in rs) * 1e3:.1f} ms to a command")
PY
