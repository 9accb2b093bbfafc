"""The Python app API of a daemon on a seeded runtime (the machine's python3 behind a wrapper, pip
offline): sync, preview, list, get and uninstall; run start; the run's stream, input, status and
lifeline; the internal callbacks behind their run-token guard; and the run token kept out of the
log."""

from __future__ import annotations

import concurrent.futures
import datetime
import http.client
import json
import re
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import request, run_tavik, wait_for
from pyapp_driver import OFFLINE_PIP, pyapp_dir, seed_runtime

ECHO = "import tavik\n@tavik.script(name='A')\nclass A:\n    def on_input(self, ctx, text):\n" \
       "        print('echo:' + text, flush=True)\n"
# Never takes its input, nor lets SIGTERM end it.
STUCK = "import signal, time, tavik\n@tavik.script\nclass S:\n    def on_open(self, ctx):\n" \
        "        signal.signal(signal.SIGTERM, signal.SIG_IGN)\n        print('stuck', flush=True)\n" \
        "        time.sleep(3600)\n    def on_input(self, ctx, text):\n        pass\n"
NOT_STANDALONE = "import tavik\n@tavik.script(standalone=False)\nclass N:\n    def on_input(self, ctx, t):\n        pass\n"
CLI_ONLY = "import tavik\n@tavik.script(hosts=['cli'])\nclass C:\n    def on_input(self, ctx, t):\n        pass\n"
APPROVER = "import tavik\n@tavik.script\nclass P:\n    def on_open(self, ctx):\n" \
           "        ctx.approve('fs.write', description='d')\n        print('approved', flush=True)\n" \
           "    def on_input(self, ctx, t):\n        pass\n"
NEEDS_PIP = "import tavik\n@tavik.script(dependencies=['tinypkg'])\nclass X:\n    def on_input(self, ctx, t):\n" \
            "        pass\n"
ONLY_CLOSE = "import tavik\n@tavik.script\nclass O:\n    def on_close(self, ctx):\n        pass\n"

UNAUTHORIZED = {"errorCode": "pyapp.internal_unauthorized",
                "message": "Internal endpoint unauthorized (missing or mismatched X-Tavik-Run-Id / X-Tavik-Run-Token, "
                           "or non-loopback caller)", "success": False}
UUID4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")


def call(d, method: str, target: str, body: Any = None, headers: Optional[dict[str, str]] = None,
         timeout: float = 120) -> tuple[int, Any]:
    data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
    hdrs = {"Content-Type": "application/json"} if data is not None else {}
    hdrs.update(headers or {})
    status, _, reply = request(d, method, target, data, hdrs, timeout=timeout)
    try:
        return status, json.loads(reply)
    except ValueError:
        return status, reply.decode()


def sync(d, app_id: str, source: str, version: str = "v1", name: str = "A") -> tuple[int, Any]:
    return call(d, "POST", "/api/py-app/sync", {"appId": app_id, "name": name, "versionId": version, "content": source})


def start_run(d, app_id: str, **extra) -> dict:
    status, body = call(d, "POST", "/api/py-app/run", {"appId": app_id, **extra})
    assert status == 200, body
    return body


def close(d, run_id: str) -> tuple[int, Any]:
    return call(d, "POST", "/api/py-app/close", {"runId": run_id})


def plant(home: Path, app_id: str, source: str, manifest: dict) -> None:
    """An app on disk as a sync would leave it, for the daemon to restore at start."""
    app = pyapp_dir(home) / "scripts" / app_id
    (app / "version_v1").mkdir(parents=True)
    (app / "version_v1" / "main.py").write_text(source)
    full = {"name": app_id, "routable": False, "standalone": True, "hosts": [], "hooks": [], "triggers": [],
            "permissions": [], "dependencies": [], "inputSchema": None, "minRequired": [], **manifest}
    (app / "version_v1" / "manifest.json").write_text(json.dumps(full, indent=2))
    (app / "_meta.json").write_text(json.dumps({"currentVersionId": "v1", "syncedAt": "2026-01-01T00:00:00.000Z",
                                                "appName": app_id}, indent=2))


@pytest.fixture
def tmp_env(tmp_path: Path) -> dict[str, str]:
    t = tmp_path / "tmp"
    t.mkdir()
    return {"TMPDIR": str(t), **OFFLINE_PIP}


@pytest.fixture
def daemon(tavik_bin, home, daemons, tmp_env):
    seed_runtime(home)
    plant(home, "onlyclose", ONLY_CLOSE, {"hooks": ["on_close"]})
    return daemons(home, "--log-level", "debug", "start", "--port", "0", env=tmp_env)


class Stream:
    """GET /api/py-app/stream/<id> read as it arrives."""

    def __init__(self, d, run_id: str):
        self.conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=60)
        self.conn.request("GET", f"/api/py-app/stream/{run_id}")
        self.reply = self.conn.getresponse()
        self.buffer = b""

    def read_until(self, part: bytes, timeout: float = 30) -> bytes:
        deadline = time.monotonic() + timeout
        while part not in self.buffer:
            assert time.monotonic() < deadline, self.buffer
            chunk = self.reply.read1(65536)
            if not chunk:
                break
            self.buffer += chunk
        return self.buffer

    def read_to_end(self) -> bytes:
        self.buffer += self.reply.read()
        return self.buffer

    def close(self) -> None:
        self.conn.sock.shutdown(socket.SHUT_RDWR)
        self.conn.close()


# ---- the app endpoints ------------------------------------------------------------------------

def test_sync_list_get_and_failures(daemon, home):
    scripts = pyapp_dir(home) / "scripts"
    status, body = sync(daemon, "a1", ECHO)
    entry = body["entry"]
    assert status == 200 and body["success"] is True, body
    assert list(body) == ["entry", "success"]
    assert list(entry) == ["appId", "installStatus", "manifest", "name", "scriptPath", "venvPath", "versionId"]
    assert list(entry["manifest"]) == sorted(entry["manifest"])
    assert (entry["appId"], entry["installStatus"], entry["name"], entry["versionId"]) == \
        ("a1", {"kind": "installed"}, "A", "v1")
    assert (entry["manifest"]["dependencies"], entry["manifest"]["hooks"]) == ([], ["on_input"])
    assert entry["scriptPath"] == str(scripts / "a1" / "version_v1" / "main.py")
    assert entry["venvPath"] == str(scripts / "a1" / "venv")
    assert call(daemon, "GET", "/api/py-app/get/a1") == (200, {"entry": entry, "success": True})
    status, listed = call(daemon, "GET", "/api/py-app/list")
    assert status == 200 and [e for e in listed["entries"] if e["appId"] == "a1"] == [entry]
    assert call(daemon, "GET", "/api/py-app/get/nope") == (404, {
        "errorCode": "pyapp.app_not_found",
        "message": "PyApp not found: appId=nope (run POST /api/py-app/sync first to sync source)", "success": False})

    meta_before = (scripts / "a1" / "_meta.json").read_text()
    status, body = sync(daemon, "a1", "def broken(:\n", version="v2")
    assert (status, body["errorCode"]) == (400, "pyapp.script_compile_failed"), body
    assert sync(daemon, "a1", NOT_STANDALONE, version="v3") == (400, {
        "errorCode": "pyapp.sync_failed", "message": "script is not standalone", "success": False})
    # A file step that fails answers the sync's code, not the step's path.
    (scripts / "a1" / "version_v4" / "main.py").mkdir(parents=True)
    status, body = sync(daemon, "a1", ECHO, version="v4")
    assert (status, body["errorCode"]) == (400, "pyapp.sync_failed"), body
    assert body["message"].startswith(f"write {scripts / 'a1' / 'version_v4' / 'main.py'}: "), body
    # The warning carries the cause the reply shows.
    assert f"WARN tavik::http::py_app: PyApp sync failed error=pyapp.sync_failed: {body['message']} app_id=a1" \
        in daemon.output(), daemon.output()
    assert (scripts / "a1" / "_meta.json").read_text() == meta_before
    assert call(daemon, "GET", "/api/py-app/get/a1") == (200, {"entry": entry, "success": True})
    status, body = sync(daemon, "blocked", ECHO.replace("name='A'", "dependencies=['-r/etc/passwd']"))
    assert (status, body["errorCode"]) == (400, "pyapp.venv_dep_blacklisted"), body

    for bad in ("..", "a/b", "", "a\u0000b"):
        status, body = sync(daemon, bad, ECHO)
        assert status == 400 and body["errorCode"] == "pyapp.sync_failed", (bad, body)
        assert "one path component" in body["message"]
    status, body = sync(daemon, "a2", ECHO, version="../x")
    assert status == 400 and "one path component" in body["message"]
    assert sorted(p.name for p in scripts.iterdir()) == ["a1", "blocked", "onlyclose"]


def test_concurrent_syncs_of_one_app_stay_consistent(daemon, home):
    app = pyapp_dir(home) / "scripts" / "race"
    sources = {f"v{i}": ECHO.replace("name='A'", f"name='N{i}'") for i in range(8)}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        replies = list(pool.map(lambda v: sync(daemon, "race", sources[v], version=v), sources))
    assert all(status == 200 for status, _ in replies), replies
    for version, source in sources.items():
        assert (app / f"version_{version}" / "main.py").read_text() == source
        manifest = json.loads((app / f"version_{version}" / "manifest.json").read_text())
        assert manifest["name"] == f"N{version[1:]}"
    current = json.loads((app / "_meta.json").read_text())["currentVersionId"]
    status, body = call(daemon, "GET", "/api/py-app/get/race")
    assert body["entry"]["versionId"] == current
    assert body["entry"]["manifest"]["name"] == f"N{current[1:]}"


def test_preview_and_uninstall(daemon, home, tmp_env):
    status, body = call(daemon, "POST", "/api/py-app/manifest/preview", {"code": "def broken(:\n"})
    assert status == 200 and (body["manifest"], body["success"]) == (None, False), body
    assert [e["errorCode"] for e in body["errors"]] == ["pyapp.script_compile_failed"]
    assert list(body["errors"][0]) == ["errorCode", "message"]
    status, body = call(daemon, "POST", "/api/py-app/manifest/preview", {"code": "import tavik\n@tavik.script\nclass A:\n    pass\n"})
    assert status == 200 and body["success"] is True and body["errors"] == [], body
    assert body["manifest"]["hooks"] == [] and list(body["manifest"]) == sorted(body["manifest"])
    assert list(Path(tmp_env["TMPDIR"]).glob("tavik-preview-*")) == []

    app = pyapp_dir(home) / "scripts" / "a1"
    assert sync(daemon, "a1", ECHO)[0] == 200
    outside = home / "outside"
    outside.mkdir()
    (outside / "keep").write_text("x")
    (app / "link").symlink_to(outside)
    assert call(daemon, "DELETE", "/api/py-app/uninstall", {"appId": "  a1  "}) == (200, {"appId": "a1", "success": True})
    assert not app.exists() and (outside / "keep").exists()
    assert call(daemon, "GET", "/api/py-app/get/a1")[0] == 404
    assert call(daemon, "DELETE", "/api/py-app/uninstall", {"appId": "   "}) == (400, {
        "errorCode": "pyapp.uninstall_bad_request", "message": "appId is required", "success": False})
    status, body = call(daemon, "DELETE", "/api/py-app/uninstall", {"appId": "a1"})
    assert (status, body["errorCode"]) == (404, "pyapp.app_not_found")
    assert call(daemon, "DELETE", "/api/py-app/uninstall", {"appId": ".."})[0] == 400
    assert call(daemon, "POST", "/api/py-app/uninstall", {"appId": "a1"})[0] == 405
    # A directory left without an entry is removed all the same.
    (pyapp_dir(home) / "scripts" / "left").mkdir()
    assert call(daemon, "DELETE", "/api/py-app/uninstall", {"appId": "left"}) == (200, {"appId": "left", "success": True})
    assert "PyApp uninstalled app_id=left had_entry=false removed_dir=true" in daemon.output()


def test_only_our_own_scripts_run_and_a_killed_daemons_leave_nothing(home, daemons, tmp_env, tmp_path):
    """Modules planted in $TMPDIR are never imported by our scripts, and the scripts of a daemon
    that was killed go at the next start; nothing else there is touched."""
    seed_runtime(home)
    tmp = Path(tmp_env["TMPDIR"])
    imported = tmp_path / "imported"
    planted = ["json.py", "inspect.py", "ast.py", "traceback.py"]
    for name in planted:
        (tmp / name).write_text(f"open({str(imported)!r}, 'a').write({name!r} + '\\n')\n")
    for folder in ("tavik-introspect-a1b2c3", "tavik-driver-d4e5f6"):
        (tmp / folder).mkdir(mode=0o700)
        (tmp / folder / "script-x1y2z3.py").write_text("")
    others = ["tavik-updater-notes", "tavik-introspect-notours-7", "tavik-preview-g7h8i9.py"]
    for name in others[:2]:
        (tmp / name).mkdir()
    (tmp / others[2]).write_text("")
    d = daemons(home, "start", "--port", "0", env=tmp_env)
    assert sorted(p.name for p in tmp.iterdir()) == sorted(planted + others)

    source = ("import tavik\n@tavik.script(name='greeter', routable=True)\nclass G:\n"
              "    def handle(self, ctx, text):\n        print('greeted', flush=True)\n"
              "    def on_input(self, ctx, text):\n        print('echo:' + text, flush=True)\n"
              "    def estimate(self, text):\n        return 0.99 if 'greet' in text else 0.0\n")
    assert sync(d, "g1", source)[0] == 200
    status, body = call(d, "POST", "/api/py-app/manifest/preview", {"code": source})
    assert body["success"] is True, body
    run_id = start_run(d, "g1")["runId"]
    stream = Stream(d, run_id)
    assert call(d, "POST", "/api/py-app/input", {"runId": run_id, "text": "hi"})[0] == 200
    stream.read_until(b"echo:hi")
    assert close(d, run_id)[0] == 200
    status, _, done = request(d, "POST", "/api/do", json.dumps({"input": "greet me"}),
                              {"Content-Type": "application/json"}, timeout=120)
    assert status == 200 and b"greeted" in done, done
    assert not imported.exists(), imported.read_text()
    # A run's driver folder goes with the run's last reference, just after its stream ended.
    wait_for(lambda: sorted(p.name for p in tmp.iterdir()) == sorted(planted + others),
             what="no script and no __pycache__ left")


# ---- run start --------------------------------------------------------------------------------

def test_run_start_refusals_and_a_valid_start(daemon, home):
    assert sync(daemon, "a1", ECHO)[0] == 200
    assert sync(daemon, "cli", CLI_ONLY)[0] == 200
    cases = [
        ({"appId": "a1", "mode": "Headless"}, 400, "pyapp.invalid_mode",
         "Invalid run mode `Headless`; only desktop_foreground / headless are supported"),
        ({"appId": "cli"}, 400, "pyapp.host_not_allowed", "Host `desktop` is not in the allowed hosts list of this PyApp"),
        ({"appId": "onlyclose"}, 400, "pyapp.no_entry_hook",
         "PyApp `onlyclose` defines no entry hook (on_message / main / etc.)"),
        ({"appId": "nope"}, 404, "pyapp.app_not_found",
         "PyApp not found: appId=nope (run POST /api/py-app/sync first to sync source)"),
    ]
    for body, status, code, message in cases:
        assert call(daemon, "POST", "/api/py-app/run", body) == (status, {
            "errorCode": code, "message": message, "success": False}), body
    assert call(daemon, "POST", "/api/py-app/run", {"appId": "cli", "host": "cli", "mode": "headless"})[0] == 200

    status, _, raw = request(daemon, "POST", "/api/py-app/run", json.dumps({"appId": "a1"}),
                             {"Content-Type": "application/json"})
    assert status == 200
    reply = json.loads(raw)
    assert list(reply) == ["mode", "runId", "runToken", "success"]
    assert raw.decode().index('"mode"') < raw.decode().index('"runId"') < raw.decode().index('"runToken"')
    assert reply["mode"] == "desktop_foreground" and reply["success"] is True
    assert UUID4.fullmatch(reply["runId"]) and UUID4.fullmatch(reply["runToken"]) and reply["runId"] != reply["runToken"]
    assert close(daemon, reply["runId"])[0] == 200


def test_failed_install_and_a_sync_during_the_rebuild(daemon, home):
    status, body = sync(daemon, "x", NEEDS_PIP)
    assert status == 200 and body["entry"]["installStatus"]["kind"] == "failed", body
    failed = {"errorCode": "pyapp.install_failed",
              "message": "PyApp `x` venv is not installed yet; complete the first sync first", "success": False}
    assert call(daemon, "POST", "/api/py-app/run", {"appId": "x"}) == (400, failed)
    # A second start rebuilds again; a sync of v2 sent meanwhile waits for it and then wins. (Had
    # the sync come first, the start would run v2 instead: the environment is built for the
    # version registered when the start holds the app.)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        run = pool.submit(call, daemon, "POST", "/api/py-app/run", {"appId": "x"})
        time.sleep(0.3)
        synced = pool.submit(sync, daemon, "x", ECHO, "v2")
        ran = run.result()
        assert synced.result()[0] == 200
    assert ran == (400, failed) or ran[0] == 200, ran
    if ran[0] == 200:
        assert close(daemon, ran[1]["runId"])[0] == 200
    status, body = call(daemon, "GET", "/api/py-app/get/x")
    assert (body["entry"]["versionId"], body["entry"]["installStatus"]) == ("v2", {"kind": "installed"})
    assert (body["entry"]["manifest"]["dependencies"], body["entry"]["manifest"]["name"]) == ([], "A")
    assert "PyApp ensure venv returned non-Installed app_id=x" in daemon.output()


# ---- stream, input, status ----------------------------------------------------------------------

def test_stream_input_close_and_status(daemon):
    assert sync(daemon, "a1", ECHO)[0] == 200
    run_id = start_run(daemon, "a1")["runId"]
    stream = Stream(daemon, run_id)
    assert stream.reply.status == 200 and stream.reply.getheader("content-type") == "text/event-stream"
    assert stream.read_until(b"\n\n").startswith(f'data: {{"type":"started","runId":"{run_id}"}}\n\n'.encode())
    assert call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "hi"}) == (200, {"success": True})
    line = f'data: {{"type":"text_delta","runId":"{run_id}","channel":"stdout","text":"echo:hi"}}\n\n'.encode()
    stream.read_until(line)
    status, body = call(daemon, "GET", f"/api/py-app/status/{run_id}")
    assert body == {"alive": True, "appId": "a1", "mode": "desktop_foreground", "runId": run_id, "success": True}
    assert close(daemon, run_id) == (200, {"exitCode": 0, "success": True})
    rest = stream.read_to_end()
    assert rest.endswith(f'data: {{"type":"closed","runId":"{run_id}","exitCode":0}}\n\n'.encode()), rest
    assert call(daemon, "GET", f"/api/py-app/status/{run_id}") == (200, {"alive": False, "runId": run_id, "success": True})
    status, body = call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "hi"})
    assert (status, body["errorCode"]) == (404, "pyapp.run_not_found")
    assert call(daemon, "GET", f"/api/py-app/stream/{run_id}")[0] == 404


def test_input_to_an_app_that_never_reads(daemon):
    assert sync(daemon, "stuck", STUCK)[0] == 200
    run_id = start_run(daemon, "stuck")["runId"]
    stream = Stream(daemon, run_id)
    stream.read_until(b"stuck")
    status, body = call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "x" * (200 * 1024)})
    assert (status, body) == (500, {"errorCode": "pyapp.runner_failed", "message": "write stdin payload: timed out",
                                    "success": False})
    # Not behind the stuck write: the close stops the child (SIGTERM ignored, so SIGKILL).
    assert close(daemon, run_id) == (200, {"exitCode": 137, "success": True})
    stream.close()


def test_the_one_exit_code_of_a_run_that_ended_on_its_own(daemon):
    ends = "import os, signal, sys, tavik\n@tavik.script\nclass E:\n    def on_input(self, ctx, text):\n" \
           "        if text == 'exit': sys.exit(3)\n        os.kill(os.getpid(), signal.SIGKILL)\n"
    assert sync(daemon, "ends", ends)[0] == 200
    for text, code in (("exit", 3), ("kill", 137)):
        run_id = start_run(daemon, "ends")["runId"]
        stream = Stream(daemon, run_id)
        stream.read_until(b"started")
        assert call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": text})[0] == 200
        closed = f'data: {{"type":"closed","runId":"{run_id}","exitCode":{code}}}\n\n'.encode()
        assert closed in stream.read_until(closed)
        assert call(daemon, "GET", f"/api/py-app/status/{run_id}") == (200, {"alive": False, "runId": run_id,
                                                                             "success": True})
        assert close(daemon, run_id) == (200, {"exitCode": code, "success": True})
        assert stream.read_to_end().count(b'"type":"closed"') == 1


def test_input_after_a_timed_out_one_and_after_the_end(daemon):
    # Each line as its length and first letter, after a sleep that outlasts the first input's time.
    counts = "import time, tavik\n@tavik.script\nclass C:\n    def on_open(self, ctx):\n        time.sleep(7)\n" \
             "    def on_input(self, ctx, text):\n        print(len(text), text[:1], flush=True)\n"
    assert sync(daemon, "counts", counts)[0] == 200
    run_id = start_run(daemon, "counts")["runId"]
    stream = Stream(daemon, run_id)
    assert call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "a" * 1_000_000}) == (500, {
        "errorCode": "pyapp.runner_failed", "message": "write stdin payload: timed out", "success": False})
    assert call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "small"}) == (200, {"success": True})
    stream.read_until(b'"text":"5 s"')
    lines = [json.loads(f[len(b"data: "):])["text"] for f in stream.buffer.split(b"\n\n") if b"text_delta" in f]
    assert lines == ["1000000 a", "5 s"]
    assert close(daemon, run_id)[0] == 200

    # A headless script that has ended: the write itself fails, and says why.
    assert sync(daemon, "gone", "import tavik\n@tavik.script\nclass G:\n    def handle(self, ctx, t):\n"
                                "        pass\n")[0] == 200
    gone = start_run(daemon, "gone", mode="headless")["runId"]
    broken = (500, {"errorCode": "write stdin payload", "message": "Broken pipe (os error 32)", "success": False})
    wait_for(lambda: call(daemon, "POST", "/api/py-app/input", {"runId": gone, "text": "x"}) == broken,
             timeout=30, what="a failed write to the ended script")
    assert close(daemon, gone) == (200, {"exitCode": 0, "success": True})


def test_a_stopping_daemon_closes_its_runs(home, daemons, tmp_env, tmp_path):
    seed_runtime(home)
    d = daemons(home, "start", "--port", "0", env=tmp_env)
    marker = tmp_path / "closed"
    source = ("import tavik\n@tavik.script\nclass A:\n    def on_open(self, ctx):\n        print('open', flush=True)\n"
              "    def on_input(self, ctx, text):\n        pass\n    def on_close(self, ctx):\n"
              f"        open({str(marker)!r}, 'a').write(ctx.task.run_id + '\\n')\n")
    assert sync(d, "a1", source)[0] == 200
    runs = [start_run(d, "a1")["runId"], start_run(d, "a1", mode="headless")["runId"]]
    stream = Stream(d, runs[0])
    stream.read_until(b"open")
    assert d.stop(signal.SIGTERM) == 0
    assert sorted(marker.read_text().split()) == sorted(runs)
    assert stream.read_to_end().endswith(f'data: {{"type":"closed","runId":"{runs[0]}","exitCode":0}}\n\n'.encode())


def test_a_foreground_app_that_redirects_its_output_keeps_running(daemon, tmp_path):
    log = tmp_path / "app.log"
    source = ("import os, tavik\n@tavik.script\nclass R:\n    def on_open(self, ctx):\n"
              f"        fd = os.open({str(log)!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)\n"
              "        os.dup2(fd, 1)\n        os.dup2(fd, 2)\n        print('opened', flush=True)\n"
              "    def on_input(self, ctx, text):\n        print('input ' + text, flush=True)\n"
              "    def on_close(self, ctx):\n        print('closed', flush=True)\n")
    assert sync(daemon, "redirects", source)[0] == 200
    run_id = start_run(daemon, "redirects")["runId"]
    stream = Stream(daemon, run_id)
    wait_for(lambda: log.exists() and "opened" in log.read_text(), timeout=30, what="on_open")
    time.sleep(3)  # its pipes ended long ago
    assert call(daemon, "GET", f"/api/py-app/status/{run_id}")[1]["alive"] is True
    assert call(daemon, "POST", "/api/py-app/input", {"runId": run_id, "text": "hi"}) == (200, {"success": True})
    wait_for(lambda: "input hi" in log.read_text(), timeout=30, what="on_input")
    assert "closed" not in log.read_text()
    assert close(daemon, run_id) == (200, {"exitCode": 0, "success": True})
    assert log.read_text() == "opened\ninput hi\nclosed\n"
    assert stream.read_to_end().endswith(f'data: {{"type":"closed","runId":"{run_id}","exitCode":0}}\n\n'.encode())


def test_a_slow_reader_neither_slows_the_run_nor_loses_silently(daemon, tmp_path):
    """A run printing 45 MB, read at 1 MB/s: the app is done while its reader is still near the
    start, and the reader's loss is a warning once."""
    marker = tmp_path / "done"
    source = ("import sys, tavik\n@tavik.script\nclass B:\n    def handle(self, ctx, text):\n"
              "        for i in range(40000):\n            sys.stdout.write('%08d%s\\n' % (i, 'x' * 1016))\n"
              f"        sys.stdout.flush()\n        open({str(marker)!r}, 'w').write('done')\n")
    assert sync(daemon, "bulk", source)[0] == 200
    run_id = start_run(daemon, "bulk", mode="headless")["runId"]
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=60)
    conn.request("GET", f"/api/py-app/stream/{run_id}")
    reply = conn.getresponse()
    start, taken = time.monotonic(), 0
    while not marker.exists():
        chunk = reply.read1(16384)
        assert chunk, "the stream ended before the app did"
        taken += len(chunk)
        time.sleep(max(0.0, taken / 1_000_000 - (time.monotonic() - start)))
    assert taken < 45_000_000 // 2, "the app was done long before its reader"
    assert close(daemon, run_id) == (200, {"exitCode": 0, "success": True})
    rest = reply.read()
    conn.close()
    assert rest.endswith(f'data: {{"type":"closed","runId":"{run_id}","exitCode":0}}\n\n'.encode())
    assert daemon.output().count("WARN tavik::http::py_app: run stream reader fell behind, events lost") == 1


def test_tavik_stop_lets_a_headless_app_close(home, daemons, tmp_env, tmp_path):
    seed_runtime(home)
    d = daemons(home, "start", "--port", "0", env=tmp_env)
    marker = tmp_path / "closed"
    source = ("import sys, tavik\n@tavik.script\nclass A:\n    def on_open(self, ctx):\n"
              "        print('open', flush=True)\n    def on_input(self, ctx, text):\n        pass\n"
              f"    def on_close(self, ctx):\n        open({str(marker)!r}, 'w').write('closed')\n")
    assert sync(d, "a1", source)[0] == 200
    run_id = start_run(d, "a1", mode="headless")["runId"]
    Stream(d, run_id).read_until(b"open")
    pid = json.loads((home / ".tavik" / "daemon.lock").read_text())["pid"]
    stop = run_tavik(home, "stop", env={**tmp_env, "TAVIK_LANG": "en"})
    assert stop.returncode == 0, stop.stdout + stop.stderr
    assert stop.stdout.splitlines()[-1] == f"✓ Daemon stopped (PID {pid})", stop.stdout
    assert marker.read_text() == "closed", "its on_close ran before the daemon was gone"
    assert d.proc.wait(10) == 0


def test_lifeline_and_keep_alive(daemon):
    assert sync(daemon, "a1", ECHO)[0] == 200
    dropped = start_run(daemon, "a1")["runId"]
    returned = start_run(daemon, "a1")["runId"]
    headless = start_run(daemon, "a1", mode="headless")["runId"]
    never_followed = start_run(daemon, "a1")["runId"]
    for run_id in (dropped, returned, headless):
        s = Stream(daemon, run_id)
        s.read_until(b"started")
        s.close()
    time.sleep(5)
    back = Stream(daemon, returned)
    idle = Stream(daemon, headless)
    back.read_until(b"started")
    idle.read_until(b"started")
    # The keep-alive comes after 15 s of silence; by then the dropped run's 10 s have run out.
    assert idle.read_until(b":\n\n", timeout=25).endswith(b":\n\n")
    alive = {r: call(daemon, "GET", f"/api/py-app/status/{r}")[1]["alive"]
             for r in (dropped, returned, headless, never_followed)}
    assert alive == {dropped: False, returned: True, headless: True, never_followed: True}
    assert f"PyApp lifeline expired (no subscriber after grace), auto-closing run_id={dropped}" in daemon.output()
    assert daemon.output().count("PyApp lifeline expired") == 1
    for r in (returned, headless, never_followed):
        assert close(daemon, r)[0] == 200
    back.read_to_end()
    idle.read_to_end()


def test_a_foreign_pages_request_for_a_stream_does_not_follow_the_run(daemon):
    # What an <img> of a run's stream on another site sends: no Origin, but where it comes from.
    assert sync(daemon, "a1", ECHO)[0] == 200
    run_id = start_run(daemon, "a1")["runId"]
    status, _ = call(daemon, "GET", f"/api/py-app/stream/{run_id}", headers={"Sec-Fetch-Site": "cross-site"})
    assert status == 403
    # Had it reached the stream, its going away would have left the run without a follower.
    time.sleep(12)
    assert call(daemon, "GET", f"/api/py-app/status/{run_id}")[1]["alive"] is True
    assert "PyApp lifeline expired" not in daemon.output()
    assert close(daemon, run_id)[0] == 200


# ---- the internal callbacks -------------------------------------------------------------------

def curl(d, path: str, headers: dict[str, str], body: Optional[str] = None, interface: Optional[str] = None,
         method: str = "POST") -> tuple[int, Any]:
    args = ["curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-X", method]
    if interface:
        args += ["--interface", interface]
    for k, v in headers.items():
        args += ["-H", f"{k}: {v}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(args + [d.url(path)], capture_output=True, text=True, timeout=30, check=True).stdout
    text, _, code = out.rpartition("\n")
    try:
        return int(code), json.loads(text)
    except ValueError:
        return int(code), text


def test_guard_and_callbacks(daemon, home):
    assert sync(daemon, "a1", ECHO)[0] == 200
    run = start_run(daemon, "a1")
    other = start_run(daemon, "a1")
    run_id, token = run["runId"], run["runToken"]
    good = {"X-Tavik-Run-Id": run_id, "X-Tavik-Run-Token": token}
    audit = "/api/py-app/internal/audit"
    refusals = [
        ({}, "missing X-Tavik-Run-Id"),
        ({"X-Tavik-Run-Id": run_id}, "missing X-Tavik-Run-Token"),
        ({"X-Tavik-Run-Id": run_id, "X-Tavik-Run-Token": token + "x"}, "token mismatch"),
        ({"X-Tavik-Run-Id": run_id, "X-Tavik-Run-Token": other["runToken"]}, "token mismatch"),
    ]
    for headers, warning in refusals:
        # Invalid JSON: the body is never read for a refused call.
        assert curl(daemon, audit, headers, "{nope") == (403, UNAUTHORIZED), headers
        assert f"WARN tavik::http::py_app::internal: PyApp internal call {warning}" in daemon.output()
    lower = {"x-tavik-run-id": run_id, "x-tavik-run-token": token}
    assert curl(daemon, audit, lower, '{"kind":"run_failed","error":"e"}') == (200, {"success": True})
    assert curl(daemon, audit, good, '{"kind":"run_started"}', interface="127.0.0.2") == (200, {"success": True})
    assert curl(daemon, audit, good, '{"kind":"RUN_STARTED"}') == (400, {
        "errorCode": "pyapp.audit_invalid_kind",
        "message": "Invalid audit kind `RUN_STARTED`; supported: run_started / run_finished / run_failed / "
                   "approve_standalone", "success": False})
    assert curl(daemon, "/api/py-app/internal/ctx/user", good, method="GET") == (501, {
        "errorCode": "pyapp.internal_not_implemented",
        "message": "Internal endpoint `/api/py-app/internal/ctx/user` is not implemented in this milestone "
                   "(planned for the next milestone)", "success": False})
    assert curl(daemon, "/api/py-app/internal/ctx/user", {}, method="GET")[0] == 403
    assert curl(daemon, "/api/py-app/internal/progress", good, '{"percent":250}') == (200, {"success": True})
    assert curl(daemon, "/api/py-app/internal/progress", good, '{}')[0] == 422
    for level, shown in (("WARNING", "INFO"), ("Error", "ERROR")):
        body = json.dumps({"message": f"from {level}\nINFO tavik: forged", "level": level})
        assert curl(daemon, "/api/py-app/internal/log", good, body) == (200, {"success": True})
        assert f"{shown} tavik::pyapp::script: from {level}\\nINFO tavik: forged run_id={run_id} " \
               f"target_module=tavik::pyapp::script" in daemon.output()
    assert f"PyApp progress run_id={run_id} percent=250 label=" in daemon.output()

    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    lines = [json.loads(line) for line in (pyapp_dir(home) / "audit" / "a1" / f"{day}.jsonl").read_text().splitlines()]
    assert list(lines[0]) == ["timestamp", "runId", "scriptId", "kind", "error"]
    assert (lines[0]["runId"], lines[0]["scriptId"], lines[0]["kind"], lines[0]["error"]) == (run_id, "a1", "run_failed", "e")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", lines[0]["timestamp"])
    assert [line["kind"] for line in lines] == ["run_failed", "run_started"]
    assert not (pyapp_dir(home) / "audit" / run_id).exists()

    assert close(daemon, run_id)[0] == 200
    assert curl(daemon, audit, good, '{"kind":"run_started"}') == (403, UNAUTHORIZED)
    assert close(daemon, other["runId"])[0] == 200

    # The driver's own approval callback.
    assert sync(daemon, "approver", APPROVER)[0] == 200
    approving = start_run(daemon, "approver")["runId"]
    s = Stream(daemon, approving)
    s.read_until(b"approved")
    assert close(daemon, approving)[0] == 200
    s.read_to_end()
    approvals = (pyapp_dir(home) / "audit" / "approver" / f"{day}.jsonl").read_text().splitlines()
    assert [json.loads(line)["kind"] for line in approvals] == ["approve_standalone"]
    assert json.loads(approvals[0])["action"] == {"level": "WARN", "verb": "fs.write"}

    # Nothing of either token reached the log file, at debug level with every request logged.
    log_file = home / ".tavik" / "logs" / f"tavik.{day}.log"
    wait_for(lambda: "PyApp audit recorded" in log_file.read_text(), what="audit line in the log file")
    logged = log_file.read_text()
    assert token not in logged and other["runToken"] not in logged and token not in daemon.output()
