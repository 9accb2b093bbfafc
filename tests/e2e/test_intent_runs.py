"""POST /api/do through the daemon: the refusals and the dry run over HTTP, and the one route by
which a signed-out request reaches create-and-run: a sign-in that lands while the installed apps
are being scored. A fixture app's estimate hook holds the routing until the test, having signed
in, writes a marker file."""

from __future__ import annotations

import json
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
    """(event name, data) per frame; JSON data decoded, other data as text."""
    out = []
    for frame in body.decode().split("\n\n"):
        if not frame:
            continue
        lines = frame.split("\n")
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
