#!/usr/bin/env bash
# Routing latency of `tavik do --dry-run` against `curl` of the same POST /api/do dry-run body in
# the same hyperfine run, with 1 and with 20 installed routable apps (each scoring the intent in
# its estimate hook). The ratio is the command line's own cost, start-up included; the routing
# itself (one estimate run per app) is in both.
#
#   bench/intent/do_dry_run.sh [path/to/tavik] [runs]   (default: the bench build, else release,
#   else dev; 30 runs per command)
set -euo pipefail
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
runs=${2:-30}
bench_need hyperfine curl

work=$(mktemp -d)
export HOME="$work" no_proxy='*' NO_PROXY='*' NO_COLOR=1 TAVIK_LANG=en
stop_daemon() { "$bin" stop -f >/dev/null 2>&1 || true; }
trap 'stop_daemon; rm -rf "$work"' EXIT
mkdir -m 700 "$work/.tavik"
bench_fresh_update_cache "$work/.tavik" 0.2.0
# A runtime in place without a download: the machine's python3 behind a wrapper.
runtime="$work/.tavik/pyapp/runtime"
mkdir -p "$runtime/python/bin"
printf '#!/bin/sh\nexec /usr/bin/python3 "$@"\n' >"$runtime/python/bin/python3"
chmod +x "$runtime/python/bin/python3"
printf '3.12.7\nseeded\n' >"$runtime/VERSION"

"$bin" --log-level warn start --detach --port 0 >/dev/null 2>&1
port=$(bench_port "$work/.tavik/daemon.lock")
# hyperfine -N splits its commands like a shell would (quotes go): the body goes in a file.
printf '{"dryRun":true,"input":"tidy files","noCreate":true}' >"$work/body.json"
json="$work/result.json"

install_app() {  # install_app <id> <score>
    python3 - "$port" "$1" "$2" <<'PY'
import json, sys, urllib.request
port, app_id, score = sys.argv[1], sys.argv[2], float(sys.argv[3])
source = ("import tavik\n"
          f"@tavik.script(name='app-{app_id}', routable=True, standalone=True)\nclass App:\n"
          "    def handle(self, ctx, text):\n        print('ran')\n"
          f"    def estimate(self, text):\n        return {score!r}\n")
req = urllib.request.Request(f"http://127.0.0.1:{port}/api/py-app/sync", method="POST",
                             data=json.dumps({"appId": app_id, "name": f"app-{app_id}", "versionId": "v1",
                                              "content": source}).encode(),
                             headers={"Content-Type": "application/json"})
with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(req, timeout=300) as r:
    assert r.status == 200, r.status
PY
}

measure() {  # measure <label>
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$json" \
        --command-name curl "curl -s --noproxy * -X POST -H Content-Type:application/json -d @$work/body.json -o /dev/null -w %{http_code} http://127.0.0.1:$port/api/do" \
        --command-name do "$bin --log-level error do --dry-run 'tidy files'" >/dev/null
    [ "$(curl -s --noproxy '*' -X POST -H Content-Type:application/json -d @"$work/body.json" -o /dev/null \
        -w '%{http_code}' "http://127.0.0.1:$port/api/do")" = 200 ] || { echo "the dry-run request was refused" >&2; exit 1; }
    python3 - "$json" "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
c, d = r["curl"]["mean"], r["do"]["mean"]
print(f"{sys.argv[2]}: do --dry-run {d * 1e3:.1f} ms mean (sd {r['do']['stddev'] * 1e3:.1f}), "
      f"curl {c * 1e3:.1f} ms, ratio {d / c:.2f}x")
PY
}

install_app 1 0.95
measure "1 app"
for i in $(seq 2 20); do install_app "$i" 0.5; done
measure "20 apps"
