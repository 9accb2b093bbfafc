"""POST /api/do through the daemon: the refusals and the dry run over HTTP, and the one route by
which a signed-out request reaches create-and-run: a sign-in that lands while the installed apps
are being scored. A fixture app's estimate hook holds the routing until the test, having signed
in, writes a marker file."""

from __future__ import annotations

import json
import socket
import threading
from pathlib import Path
from typing import Any

from conftest import call_json, request, wait_for
from fakes.fake_app_store import APP_CREATE, APP_DETAIL, FakeAppStore
from pyapp_driver import run_op, seed_runtime

GENERATED = ("import tavik\n@tavik.script(name='made', standalone=True)\nclass Made:\n"
             "    def handle(self, ctx, text):\n        print('made for', text)\n")


def waiting_app(started: Path, marker: Path) -> str:
    """An app whose estimate waits (within the router's 2 s) for `marker`, then scores 0.1."""
    return ("import os, time\nimport tavik\n@tavik.script(name='waiter', routable=True)\nclass Waiter:\n"
            "    def handle(self, ctx, text):\n        print('waiter ran')\n"
            "    def estimate(self, text):\n"
            f"        open({str(started)!r}, 'w').close()\n"
            "        deadline = time.monotonic() + 1.9\n"
            f"        while time.monotonic() < deadline and not os.path.exists({str(marker)!r}):\n"
            "            time.sleep(0.01)\n"
            "        return 0.1\n")


def sse_frames(body: bytes) -> list[tuple[str, Any]]:
    """(event name, data) per frame; JSON data decoded, other data as text. Keep-alive comments,
    which a slow step lets through between any two frames, are not frames."""
    out = []
    for frame in body.decode().split("\n\n"):
        lines = [line for line in frame.split("\n") if not line.startswith(":")]
        if not any(lines):
            continue
        name = lines[0][len("event: "):] if lines[0].startswith("event: ") else lines[0]
        data = "\n".join(line[len("data: "):] for line in lines[1:] if line.startswith("data: "))
        try:
            out.append((name, json.loads(data)))
        except ValueError:
            out.append((name, data))
    return out


def post_do(d, body: dict, timeout: float = 120) -> tuple[int, bytes]:
    status, _, data = request(d, "POST", "/api/do", json.dumps(body), {"Content-Type": "application/json"}, timeout)
    return status, data


def test_refusals_and_dry_run_over_http(home: Path, daemons):
    d = daemons(home, "start", "--port", "0")
    assert call_json(d, "POST", "/api/do", {"input": " \u3000 "}) == (400, {
        "errorCode": "do.empty_input", "success": False,
        "message": 'Please provide an intent (e.g. tavik do "find process on port 3000")'})
    status, body = post_do(d, {"input": "anything", "dryRun": True})
    assert status == 200
    assert body == (b'{"action":"create","highCandidates":[],"matchedAppId":null,"matchedName":null,'
                    b'"score":0.0,"success":true,"tier":"miss"}')
    assert call_json(d, "POST", "/api/do", {"input": "anything"})[0] == 401
    assert post_do(d, {"dryRun": True})[0] == 422  # refused before the handler: no input


def test_sign_in_during_routing_creates_and_runs(home: Path, tmp_path: Path, daemons, cloud, account):
    store = FakeAppStore(cloud)
    seed_runtime(home)
    started, marker = tmp_path / "estimating", tmp_path / "signed-in"
    source = tmp_path / "waiter.py"
    source.write_text(waiting_app(started, marker))
    synced, _ = run_op(home, "sync", {"TAVIK_PYAPP_TEST_APP": "waiter", "TAVIK_PYAPP_TEST_NAME": "waiter",
                                      "TAVIK_PYAPP_TEST_VERSION": "1", "TAVIK_PYAPP_TEST_SOURCE": str(source)})
    assert synced == {"ok": True, "status": "Installed"}, synced

    account.profile({"id": 1, "username": "ann"})
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    d = daemons(home, "start", "--port", "0", env={"TMPDIR": str(tmpdir)})
    store.turn("message", ['event: STREAMING\ndata: {"delta":"import tavik"}\n\n',
                           'event: COMPLETED\ndata: {"status":"COMPLETED"}\n\n'])
    cloud.reply("GET", APP_DETAIL, data={"id": "1", "currentContent": GENERATED, "currentVersionId": "5"})

    reply: dict[str, Any] = {}
    asking = threading.Thread(target=lambda: reply.update(zip(("status", "body"), post_do(d, {"input": "make me a thing"}))))
    asking.start()
    wait_for(started.exists, timeout=30, what="the estimate hook")
    assert call_json(d, "POST", "/api/auth/token", {"token": "tok-intent"})[0] == 200
    wait_for(lambda: "Seed REST clients initialized" in d.output(), timeout=15)
    marker.touch()
    asking.join(120)
    assert reply.get("status") == 200, reply

    frames = sse_frames(reply["body"])
    names = [n for n, _ in frames]
    assert frames[0] == ("do_progress", {"name": "make-me-a-thing", "phase": "creating"}), frames
    assert frames[1] == ("do_progress", {"appId": "1", "phase": "generating"})
    assert frames[2] == ("gen_delta", {"delta": "import tavik"})
    assert frames[3] == ("gen_completed", {"status": "COMPLETED"})
    assert frames[4] == ("do_progress", {"appId": "1", "name": "make-me-a-thing", "phase": "installing"})
    assert frames[5] == ("do_progress", {"appId": "1", "name": "make-me-a-thing", "phase": "running"})
    assert names[6] == "started" and names[-1] == "closed", names
    assert ("text_delta", "made for make me a thing") in [(n, f.get("text")) for n, f in frames if isinstance(f, dict)]
    assert frames[-1][1]["exitCode"] == 0

    created = cloud.requests_to(APP_CREATE)
    assert [json.loads(r.body) for r in created] == [{"name": "make-me-a-thing", "regenerateName": True, "type": "PYTHON"}]
    assert store.turn_bodies("message") == [{"appId": "1", "content": "make me a thing", "includeCurrent": False}]
    assert (home / ".tavik" / "pyapp" / "scripts" / "1" / "version_5" / "main.py").read_text() == GENERATED
    assert "POST /api/do → CreateAndRun" in d.output()


def routable_app(name: str, word: str, body: str) -> str:
    """An app that claims every intent holding `word`, and no other."""
    return ("import os, sys, time\nimport tavik\n"
            f"@tavik.script(name={name!r}, routable=True, standalone=True)\nclass App:\n"
            f"    def handle(self, ctx, text):\n{body}"
            f"    def estimate(self, text):\n        return 0.99 if {word!r} in text else 0.0\n")


def test_a_matched_app_runs_headless_and_a_dropped_stream_ends_its_run(home: Path, tmp_path: Path, daemons):
    seed_runtime(home)
    token_file = tmp_path / "token"
    d = daemons(home, "start", "--port", "0")
    apps = {"greeter": routable_app("greeter", "greet", "        print('hello', text, flush=True)\n"),
            "sleeper": routable_app("sleeper", "sleep", f"        open({str(token_file)!r}, 'w').write("
                                    "os.environ['TAVIK_RUN_ID'] + ' ' + os.environ['TAVIK_RUN_TOKEN'])\n"
                                    "        time.sleep(60)\n")}
    for app_id, source in apps.items():
        status, body = call_json(d, "POST", "/api/py-app/sync",
                                 {"appId": app_id, "name": app_id, "versionId": "v1", "content": source})
        assert status == 200, body

    status, body = post_do(d, {"input": "greet me"})
    assert status == 200
    frames = sse_frames(body)
    run_id = frames[0][1]["runId"]
    assert frames[0] == ("do_progress", {"name": "greeter", "phase": "running", "runId": run_id}), frames
    names = [n for n, _ in frames]
    assert names[1] == "started" and "text_delta" in names and names[-1] == "closed", names
    assert frames[-1][1]["exitCode"] == 0
    assert call_json(d, "GET", f"/api/py-app/status/{run_id}") == (200, {"alive": False, "runId": run_id,
                                                                         "success": True})

    # The client leaves right after "running": the run goes with it.
    with socket.create_connection(("127.0.0.1", d.port), timeout=60) as s:
        payload = json.dumps({"input": "sleep now"}).encode()
        s.sendall(b"POST /api/do HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\n\r\n%s" % (len(payload), payload))
        seen = b""
        while b'"phase":"running"' not in seen:
            chunk = s.recv(4096)
            assert chunk, seen
            seen += chunk
        wait_for(lambda: token_file.exists() and token_file.read_text(), timeout=60, what="the sleeper's token")
    sleeper_run, token = token_file.read_text().split()
    wait_for(lambda: call_json(d, "GET", f"/api/py-app/status/{sleeper_run}")[1].get("alive") is False,
             timeout=7, what="the sleeper's end")
    assert children_of(d.proc.pid) == []
    status, _, _ = request(d, "POST", "/api/py-app/internal/progress", '{"percent":1}',
                           {"Content-Type": "application/json", "X-Tavik-Run-Id": sleeper_run,
                            "X-Tavik-Run-Token": token})
    assert status == 403


def children_of(pid: int) -> list[str]:
    tasks = Path(f"/proc/{pid}/task")
    return [c for t in tasks.iterdir() for c in (t / "children").read_text().split()]


def test_a_client_that_keeps_up_gets_every_line_of_a_long_run(home: Path, daemons):
    seed_runtime(home)
    d = daemons(home, "start", "--port", "0")
    lines = 20_000
    source = routable_app("counter", "count", f"        for i in range({lines}):\n            print('line', i)\n")
    status, body = call_json(d, "POST", "/api/py-app/sync",
                             {"appId": "counter", "name": "counter", "versionId": "v1", "content": source})
    assert status == 200, body

    status, body = post_do(d, {"input": "count for me"})
    assert status == 200
    frames = sse_frames(body)
    texts = [f["text"] for n, f in frames if n == "text_delta"]
    assert len(texts) == lines, (len(texts), [n for n, _ in frames[:3]], [n for n, _ in frames[-3:]])
    assert texts == [f"line {i}" for i in range(lines)]
    assert frames[-1][0] == "closed" and frames[-1][1]["exitCode"] == 0, frames[-1]
