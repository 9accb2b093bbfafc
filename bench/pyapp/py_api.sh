#!/bin/sh
# The Python app API under load, in one run:
#  1. stream throughput: a chatty app prints 100,000 lines once its input arrives, followed
#     through GET /api/py-app/stream: events/s at the client (and how many arrived), beside the
#     same loop under the same python piped into `wc -l`;
#  2. callback rate: POST /api/py-app/internal/audit with a live run's headers (guard, body,
#     one audit line each) beside GET /health, under wrk at 1 and 16 connections.
#
#   bench/pyapp/py_api.sh [path/to/tavik] [seconds per wrk run]
#       default: the bench build, else release, else dev; 3 s
#
# Runs itself inside a private network and PID namespace (as root): its daemon meets no other
# daemon of the user and nothing leaves loopback. Every wait has a limit.
set -eu
. "$(dirname "$0")/../common.sh"
bench_private "$0" "$@"
bench_find_tavik "${1:-}"
secs=${2:-3}
bench_need wrk python3
work=$(mktemp -d)
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && bench_stop "$daemon_pid"
    rm -rf "$work"
}
trap cleanup EXIT
export no_proxy='*' NO_PROXY='*' NO_COLOR=1 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
bench_ready_wait

# A runtime in place without an install: the machine's python3 behind a wrapper.
home="$work/home"
mkdir -p "$home/.tavik/pyapp/runtime/python/bin"
printf '#!/bin/sh\nexec /usr/bin/python3 "$@"\n' >"$home/.tavik/pyapp/runtime/python/bin/python3"
chmod +x "$home/.tavik/pyapp/runtime/python/bin/python3"
printf '3.12.7\nseeded\n' >"$home/.tavik/pyapp/runtime/VERSION"
HOME="$home" "$bin" --log-level info start --port 0 >"$work/daemon.out" 2>&1 &
daemon_pid=$!
"$ready_wait" --watch "$work/daemon.out" --pid "$daemon_pid" --timeout-ms 30000 >/dev/null || { cat "$work/daemon.out" >&2; exit 1; }
port=$(bench_port "$home/.tavik/daemon.lock")

/usr/bin/python3 - "$port" "$work" "$secs" <<'PY'
import http.client, json, re, subprocess, sys, time

port, work, secs = int(sys.argv[1]), sys.argv[2], sys.argv[3]
LINES = 100_000
LOOP = f"import sys\nw = sys.stdout.write\nfor i in range({LINES}):\n    w('line %d\\n' % i)\nsys.stdout.flush()\n"
APP = ("import sys, tavik\n@tavik.script\nclass Chatty:\n    def on_input(self, ctx, text):\n"
       + "".join("        " + l + "\n" for l in LOOP.splitlines()))


def call(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, json.dumps(body) if body is not None else None,
                 {"Content-Type": "application/json"} if body is not None else {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    assert r.status == 200, (path, r.status, data)
    return json.loads(data)


call("POST", "/api/py-app/sync", {"appId": "chatty", "name": "C", "versionId": "v1", "content": APP})
run = call("POST", "/api/py-app/run", {"appId": "chatty"})
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
conn.request("GET", f"/api/py-app/stream/{run['runId']}")
stream = conn.getresponse()
buf = b""
while b'"started"' not in buf:
    buf += stream.read1(65536)
start = time.monotonic()
call("POST", "/api/py-app/input", {"runId": run["runId"], "text": "go"})
events, last = 0, f"line {LINES - 1}\"".encode()
deadline = start + 120
tail = b""
while time.monotonic() < deadline:
    chunk = stream.read1(1 << 20)
    if not chunk:
        break
    events += chunk.count(b'"type":"text_delta"')
    tail = (tail + chunk)[-256:]
    if last in tail:
        break
stream_s = time.monotonic() - start
call("POST", "/api/py-app/close", {"runId": run["runId"]})
conn.close()

t0 = time.monotonic()
wc = subprocess.run(f"/usr/bin/python3 -c \"$(cat)\" | wc -l", shell=True, input=LOOP, capture_output=True, text=True,
                    timeout=120)
wc_s = time.monotonic() - t0
print(f"stream: {events} of {LINES} events in {stream_s * 1e3:.0f} ms, {events / stream_s:.0f} events/s; "
      f"python | wc -l: {int(wc.stdout)} lines in {wc_s * 1e3:.0f} ms, {LINES / wc_s:.0f} lines/s; "
      f"ratio {stream_s / wc_s:.2f}")

# Callback rate: a run that stays registered while wrk posts its audit lines.
idle = call("POST", "/api/py-app/run", {"appId": "chatty", "mode": "headless"})
lua = f"""wrk.method = "POST"
wrk.body = '{{"kind":"run_started"}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Tavik-Run-Id"] = "{idle['runId']}"
wrk.headers["X-Tavik-Run-Token"] = "{idle['runToken']}"
"""
open(f"{work}/audit.lua", "w").write(lua)


def wrk(conns, url, script=None):
    args = ["wrk", "-t", "1" if conns == 1 else "4", "-c", str(conns), "-d", f"{secs}s", "--timeout", "5s"]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + [url], capture_output=True, text=True, timeout=int(secs) + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rate, int(non2xx.group(1)) if non2xx else 0


for conns in (1, 16):
    audit, bad = wrk(conns, f"http://127.0.0.1:{port}/api/py-app/internal/audit", f"{work}/audit.lua")
    health, _ = wrk(conns, f"http://127.0.0.1:{port}/health")
    print(f"{conns} connection(s): audit {audit:.0f} req/s ({bad} not 2xx), GET /health {health:.0f} req/s, "
          f"ratio {audit / health:.2f}")
call("POST", "/api/py-app/close", {"runId": idle["runId"]})
PY
