#!/usr/bin/python3
"""A stand-in for the `tavik` program as the desktop shell uses it: `start --port 0` and `stop -f`.

`start --port 0` serves on 127.0.0.1 (an ephemeral port) and, as the real daemon does, writes
$HOME/.tavik/daemon.lock once it listens and removes it on SIGTERM. It serves GET /health (CORS
for any origin), GET /test/plan (the JSON file named by FAKE_TAVIK_PLAN, {} without one),
GET /test/frame (a page that tries the shell's bridge from its own origin), POST /test/report (each body appended as one line to FAKE_TAVIK_REPORTS), and the probes
GET /probe and GET /ws. `stop -f` kills the lock's pid and removes the lock.
`serve --port N` serves the same routes on a fixed port without any lock (the test page's
fallback when the shell has no daemon address).

Every call (argv, TAVIK_CLIENT_TYPE, time) is appended to FAKE_TAVIK_LOG as one JSON line, and
so is every request served (path and Origin). FAKE_TAVIK_MODE: normal, late-lock=<ms>,
never-lock, exit-at-once, port-as-string, port=70000.

`write_recording_wrapper` makes the other kind of stand-in: a `#!/bin/sh` script that journals
its call the same way (`fake_tavik.py record ...`) and then execs a real `tavik`, so the daemon
it starts is the real program, and /proc/<pid>/exe names `tavik`.
"""

import asyncio
import json
import os
import signal
import sys
import time
from pathlib import Path

from aiohttp import web


def journal(entry: dict) -> None:
    path = os.environ.get("FAKE_TAVIK_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def lock_path() -> Path:
    return Path(os.environ["HOME"]) / ".tavik" / "daemon.lock"


CORS = {"Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*",
        "Access-Control-Allow-Methods": "GET, POST, OPTIONS"}


def logged(handler):
    async def wrapped(request: web.Request):
        journal({"served": request.path, "method": request.method, "origin": request.headers.get("Origin"),
                 "time": time.time()})
        return await handler(request)
    return wrapped


@logged
async def health(request):
    return web.json_response({"status": "ok"}, headers=CORS)


@logged
async def plan(request):
    path = os.environ.get("FAKE_TAVIK_PLAN")
    text = Path(path).read_text(encoding="utf-8") if path and Path(path).exists() else "{}"
    return web.Response(text=text, content_type="application/json", headers=CORS)


@logged
async def report(request):
    if request.method == "OPTIONS":
        return web.Response(headers=CORS)
    body = await request.text()
    path = os.environ.get("FAKE_TAVIK_REPORTS")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(json.loads(body)) + "\n")
    return web.Response(text="", headers=CORS)


FRAME = """<!doctype html><html><body><script>
var result = 'no handler';
var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavik;
var send = function (r) { fetch('/test/report', {method: 'POST', body: JSON.stringify({frame: r})}); };
if (h) {
  h.postMessage(JSON.stringify({token: 'guess', cmd: 'set_window_title', args: {title: 'from frame'}}))
    .then(function (v) { send('answered ' + v); }, function (e) { send('rejected ' + (e && e.message)); });
} else { send('no handler; bridge ' + typeof window.__TAVIK_IPC__); }
</script></body></html>"""


@logged
async def frame(request):
    return web.Response(text=FRAME, content_type="text/html")


@logged
async def probe(request):
    return web.Response(text="probed", headers=CORS)


@logged
async def ws(request):
    sock = web.WebSocketResponse()
    await sock.prepare(request)
    await sock.send_str("hello")
    await sock.close()
    return sock


async def serve(port: int, mode: str) -> None:
    app = web.Application()
    app.router.add_get("/health", health)
    app.router.add_get("/test/plan", plan)
    app.router.add_route("*", "/test/report", report)
    app.router.add_get("/test/frame", frame)
    app.router.add_get("/probe", probe)
    app.router.add_get("/ws", ws)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", port)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]

    stopping = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stopping.set)
    loop.add_signal_handler(signal.SIGINT, stopping.set)

    wrote_lock = False
    if mode != "serve" and mode != "never-lock":
        if mode.startswith("late-lock="):
            await asyncio.sleep(int(mode.split("=", 1)[1]) / 1000)
        port_value = {"port-as-string": str(bound), "port=70000": 70000}.get(mode, bound)
        lock = lock_path()
        lock.parent.mkdir(parents=True, exist_ok=True)
        lock.write_text(json.dumps({"pid": os.getpid(), "port": port_value,
                                    "started_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}, indent=2))
        wrote_lock = True
    await stopping.wait()
    if wrote_lock:
        lock_path().unlink(missing_ok=True)
    await runner.cleanup()


def stop_force() -> int:
    try:
        pid = json.loads(lock_path().read_text())["pid"]
        os.kill(int(pid), signal.SIGKILL)
    except (OSError, ValueError, KeyError, TypeError):
        pass
    lock_path().unlink(missing_ok=True)
    return 0


def write_recording_wrapper(target: Path, real_tavik: Path) -> Path:
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(f"#!/bin/sh\n/usr/bin/python3 '{Path(__file__).resolve()}' record \"$@\"\n"
                      f"exec '{real_tavik}' \"$@\"\n")
    target.chmod(0o755)
    return target


def main(argv: list[str]) -> int:
    if argv[:1] == ["record"]:
        journal({"argv": argv[1:], "client_type": os.environ.get("TAVIK_CLIENT_TYPE"), "mode": "record",
                 "time": time.time()})
        return 0
    mode = os.environ.get("FAKE_TAVIK_MODE", "normal")
    journal({"argv": argv, "client_type": os.environ.get("TAVIK_CLIENT_TYPE"), "mode": mode, "time": time.time()})
    if argv[:3] == ["start", "--port", "0"]:
        if mode == "exit-at-once":
            return 1
        asyncio.run(serve(0, mode))
        return 0
    if argv[:2] == ["serve", "--port"]:
        asyncio.run(serve(int(argv[2]), "serve"))
        return 0
    if argv[:2] == ["stop", "-f"]:
        return stop_force()
    print(f"fake tavik: unsupported arguments {argv}", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
