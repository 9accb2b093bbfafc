"""The app store routes against the fake store: the sign-in check, the exact cloud queries and
bodies, the replies and the mapping of cloud failures, the checked content save on a seeded
runtime, and the piped generation and discussion turns."""

from __future__ import annotations

import http.client
import json
import socket
import time
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import request, sign_in, wait_for
from fakes.fake_app_store import (APP_CONTENT, APP_CREATE, APP_DETAIL, APP_LIST, TURN_PATHS, VERSION_CURRENT,
                                  VERSION_DETAIL, VERSION_LIST, VERSION_ROLLBACK)
from fakes.fake_cloud import Abort, Generate, Hold, Split
from pyapp_driver import seed_runtime

NOT_LOGGED_IN = {"errorCode": "apps.not_logged_in",
                 "message": "Not logged in. Run 'tavik login' to sign in with email code first.", "success": False}
GOOD_SOURCE = "import tavik\n@tavik.script(name='N', standalone=True)\nclass N:\n    def on_input(self, ctx, t):\n" \
              "        return t\n"


def call(d, method: str, target: str, body: Any = None) -> tuple[int, Any]:
    data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
    headers = {"Content-Type": "application/json"} if data is not None else {}
    status, _, reply = request(d, method, target, data, headers, timeout=60)
    try:
        return status, json.loads(reply)
    except ValueError:
        return status, reply.decode()


@pytest.fixture
def signed_in(tavik_bin, home, daemons, cloud, account, store, tmpdir_env):
    seed_runtime(home)
    return sign_in(daemons(home, "start", "--port", "0", env=tmpdir_env), cloud, account, "tok-apps")


def only(cloud, path: str):
    reqs = cloud.requests_to(path)
    assert len(reqs) == 1, [(r.method, r.query) for r in reqs]
    return reqs[0]


# ---- signed out ---------------------------------------------------------------------------------

SIGNED_OUT_ROUTES = [
    ("POST", "/api/apps", {"name": "x"}),
    ("GET", "/api/apps/list", None),
    ("GET", "/api/apps/detail?id=1", None),
    ("PUT", "/api/apps/content", {"appId": "1", "content": "x", "changeSummary": "s"}),
    ("GET", "/api/apps/version/list?appId=1", None),
    ("GET", "/api/apps/version/detail?id=1", None),
    ("GET", "/api/apps/version/current?id=1", None),
    ("PUT", "/api/apps/version/rollback", {"appId": "1", "versionId": "2"}),
    ("POST", "/api/apps/message", {"appId": "1", "content": "hi"}),
    ("POST", "/api/apps/discuss", {"appId": "1", "content": "hi"}),
]


def test_signed_out(tavik_bin, home, daemons, cloud, store):
    d = daemons(home, "start", "--port", "0")
    cloud.clear()
    for method, target, body in SIGNED_OUT_ROUTES:
        assert call(d, method, target, body) == (401, NOT_LOGGED_IN), target
    # The body is checked before the sign-in.
    assert call(d, "PUT", "/api/apps/version/rollback", {"appId": "1"})[0] == 422
    assert call(d, "POST", "/api/apps", [1])[0] == 422
    assert call(d, "GET", "/api/apps/detail")[0] == 400
    assert [r.path for r in cloud.requests if r.path.startswith("/kelm/user/app")] == []


# ---- relays -------------------------------------------------------------------------------------

LIST_QUERIES = [
    ("", "appTypes=PYTHON&page=1&size=50"),
    ("?page=0&size=201", "appTypes=PYTHON&page=1&size=200"),
    ("?page=3&size=0&keywords=", "appTypes=PYTHON&page=3&size=1"),
    ("?keywords=a%26size%3D9&statuses=DRAFT,ACTIVE&orderBy=NEWEST",
     "appTypes=PYTHON&page=1&size=50&keywords=a%26size%3D9&statuses=DRAFT%2CACTIVE&orderBy=NEWEST"),
]


def test_queries_as_the_cloud_receives_them(signed_in, cloud, store):
    for local, sent in LIST_QUERIES:
        cloud.clear()
        status, body = call(signed_in, "GET", "/api/apps/list" + local)
        assert status == 200 and body["success"] is True, body
        assert only(cloud, APP_LIST).query == sent
    id_routes = [("/api/apps/detail?id=a%20b%26c", APP_DETAIL, "id=a+b%26c"),
                 ("/api/apps/version/list?appId=7", VERSION_LIST, "appId=7"),
                 ("/api/apps/version/detail?id=v%2F1", VERSION_DETAIL, "id=v%2F1"),
                 ("/api/apps/version/current?id=12", VERSION_CURRENT, "id=12")]
    for local, path, sent in id_routes:
        cloud.clear()
        call(signed_in, "GET", local)
        assert only(cloud, path).query == sent
        assert only(cloud, path).header("Authorization") == "Bearer tok-apps"


def test_relay_replies(signed_in, cloud, store):
    python = store.add_app("Py", type="Python", content="print(1)\n")
    browser = store.add_app("Web", type="BROWSER")
    untyped = store.add_app("None")
    del store.apps[untyped["id"]]["type"]

    status, body = call(signed_in, "GET", f"/api/apps/detail?id={python['id']}")
    assert (status, body) == (200, {"app": store.apps[python["id"]], "success": True})
    for app, shown in ((browser, "BROWSER"), (untyped, "")):
        assert call(signed_in, "GET", f"/api/apps/detail?id={app['id']}") == (400, {
            "errorCode": "apps.browser_not_supported_in_cli",
            "message": f"App `{app['id']}` has type `{shown}`; only PYTHON apps are visible in CLI. "
                       "Use BROWSER apps inside the desktop app.",
            "success": False})

    status, body = call(signed_in, "POST", "/api/apps", {"name": "x", "type": "BROWSER"})
    assert status == 200 and body["app"]["type"] == "PYTHON" and body["app"]["name"] == "x"
    assert json.loads(only(cloud, APP_CREATE).body) == {"name": "x", "type": "PYTHON"}

    store.add_version(python["id"], "print(2)\n", "second")
    first = store.versions[python["id"]][0]
    assert call(signed_in, "PUT", "/api/apps/version/rollback",
                {"appId": python["id"], "versionId": first["id"], "extra": 1}) == (200, {"success": True})
    assert only(cloud, VERSION_ROLLBACK).body == json.dumps(
        {"appId": python["id"], "versionId": first["id"]}, separators=(",", ":")).encode()
    status, body = call(signed_in, "GET", f"/api/apps/version/current?id={python['id']}")
    assert status == 200 and body["snapshot"]["id"] == first["id"]
    status, body = call(signed_in, "GET", f"/api/apps/version/list?appId={python['id']}")
    assert status == 200 and [v["versionNo"] for v in body["versions"]] == [1, 2]
    status, body = call(signed_in, "GET", f"/api/apps/version/detail?id={first['id']}")
    assert status == 200 and body["version"]["content"] == "print(1)\n"
    status, body = call(signed_in, "GET", "/api/apps/list?size=2")
    assert status == 200 and [a["name"] for a in body["page"]["content"]] == ["Py", "Web"]


FAILURES = [
    ("success false", dict(success=False, error_code="E1", error_message="m"),
     502, "apps.list_failed", 'seed API error: code=Some("E1") msg=Some("m")'),
    ("success false, no message", dict(success=False, error_code="E1"),
     502, "apps.list_failed", 'seed API error: code=Some("E1") msg=None'),
    ("no data", dict(), 502, "apps.list_failed", "Empty data field"),
    ("404 envelope", dict(success=False, error_code="E2", error_message="gone", status=404), 404, "E2", "gone"),
    ("404 envelope, empty code", dict(success=False, error_code="", error_message="gone", status=404),
     404, "apps.list_failed", "gone"),
]


@pytest.mark.parametrize("case", [c[0] for c in FAILURES])
def test_cloud_failures(signed_in, cloud, case):
    _, scripted, status, code, message = next(c for c in FAILURES if c[0] == case)
    cloud.reply("GET", APP_LIST, **scripted)
    assert call(signed_in, "GET", "/api/apps/list") == (status, {"errorCode": code, "message": message,
                                                                 "success": False})


def test_cloud_plain_status_and_cloud_down(signed_in, cloud):
    cloud.script("GET", APP_DETAIL, status=503, body="down for a while")
    assert call(signed_in, "GET", "/api/apps/detail?id=1") == (
        503, {"errorCode": "apps.get_failed", "message": "down for a while", "success": False})
    cloud.stop()
    status, body = call(signed_in, "GET", "/api/apps/list")
    assert status == 502 and body["errorCode"] == "apps.list_failed"
    assert body["message"].startswith("seed REST request failed: "), body
    wait_for(lambda: "apps.list failed" in signed_in.output())
    assert any("WARN" in line and "apps.list failed" in line for line in signed_in.output().splitlines())


# ---- content save -------------------------------------------------------------------------------

def saved_files(tmpdir_env) -> list[str]:
    return [p.name for p in Path(tmpdir_env["TMPDIR"]).iterdir() if p.name.startswith("tavik-apps-save-")]


def save(d, content: str, summary: str, app_id: str = "1") -> tuple[int, Any]:
    return call(d, "PUT", "/api/apps/content", {"appId": app_id, "content": content, "changeSummary": summary})


def test_content_save_checks(signed_in, cloud, store, tmpdir_env):
    app = store.add_app("Py", content="print(0)\n")
    cases = [
        (GOOD_SOURCE, " \t ", 400, "apps.change_summary_invalid"),
        (GOOD_SOURCE, "中" * 257, 400, "apps.change_summary_invalid"),
        ("import tavik\ndef broken(:\n", "s", 400, "pyapp.script_compile_failed"),
        ("import tavik\n@tavik.script(standalone=False)\nclass N:\n    def handle(self): pass\n", "s", 400,
         "pyapp.not_standalone"),
        ("import tavik\n@tavik.script(standalone=True)\nclass N:\n    def on_close(self): pass\n", "s", 400,
         "pyapp.no_entry_hook"),
    ]
    for content, summary, status, code in cases:
        got_status, body = save(signed_in, content, summary, app["id"])
        assert (got_status, body.get("errorCode")) == (status, code), body
    assert cloud.requests_to(APP_CONTENT) == []

    _, compile_failure = save(signed_in, "def broken(:\n", "s", app["id"])
    assert compile_failure["message"].startswith(f"PyApp `{app['id']}` script manifest validation failed")
    [finding] = compile_failure["details"]
    assert finding["errorCode"] == "pyapp.script_compile_failed"
    assert finding["message"].startswith("Python script compile failed: ")

    status, body = save(signed_in, GOOD_SOURCE, " " + "中" * 256 + "\t\n", app["id"])
    assert status == 200 and body["success"] is True, body
    sent = only(cloud, APP_CONTENT).body
    assert json.loads(sent, object_pairs_hook=lambda pairs: pairs) == [
        ("appId", app["id"]), ("content", GOOD_SOURCE), ("changeSummary", "中" * 256)]
    assert body["version"] == store.versions[app["id"]][-1]
    assert saved_files(tmpdir_env) == []


def test_content_save_cloud_refusal(signed_in, cloud, store, tmpdir_env):
    cloud.reply("PUT", APP_CONTENT, success=False, error_code="QUOTA", error_message="too many", status=409)
    assert save(signed_in, GOOD_SOURCE, "s") == (409, {"errorCode": "QUOTA", "message": "too many",
                                                      "success": False})
    assert saved_files(tmpdir_env) == []


# ---- turn pipes ---------------------------------------------------------------------------------

def raw_turn(d, path: str, body: Any, timeout: float = 30) -> tuple[int, list[tuple[str, str]], bytes, bool]:
    """Status, headers in order, body bytes, and whether the chunked body ended properly."""
    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        try:
            data = r.read()
            complete = True
        except http.client.IncompleteRead as e:
            data, complete = e.partial, False
        return r.status, r.getheaders(), data, complete
    finally:
        conn.close()


def test_turn_body_and_current_content(signed_in, cloud, store):
    app = store.add_app("Py", content="print('current')\n")
    cases = [
        ({"appId": app["id"], "content": "hi"}, {"appId": app["id"], "content": "hi",
                                                 "currentContent": "print('current')\n"}, True),
        ({"appId": app["id"], "includeCurrent": False, "content": "hi"}, {"appId": app["id"], "content": "hi"}, False),
        ({"appId": app["id"], "includeCurrent": "no", "content": "hi"},
         {"appId": app["id"], "content": "hi", "currentContent": "print('current')\n"}, True),
        ({"appId": int(app["id"])}, {"appId": int(app["id"]), "currentContent": "print('current')\n"}, True),
        ({"appId": app["id"], "currentContent": "mine"}, {"appId": app["id"], "currentContent": "mine"}, False),
        ({"appId": "404"}, {"appId": "404"}, True),  # the lookup fails: the turn goes on without it
        ([1, 2], [1, 2], False),
    ]
    for kind in ("message", "discuss"):
        for local, sent, looked_up in cases:
            cloud.clear()
            status, _, _, complete = raw_turn(signed_in, f"/api/apps/{kind}", local)
            assert status == 200 and complete
            assert store.turn_bodies(kind) == [sent], (kind, local)
            assert len(cloud.requests_to(APP_DETAIL)) == (1 if looked_up else 0), (kind, local)
    assert "fetch currentContent failed; SSE proceeds without it" in signed_in.output()


def test_turn_bytes_and_headers(signed_in, store):
    text = 'event: STREAMING\ndata: {"text":"é中"}\n\n: comment\n\nevent: COMPLETED\ndata: {}\n\n'
    data = text.encode()
    cut = data.index("中".encode()) + 1  # inside the character
    store.turn("message", [data[:cut], Split(), data[cut:]],
               headers={"Content-Type": "text/event-stream; charset=utf-8", "X-Other": "1"})
    status, headers, body, complete = raw_turn(signed_in, "/api/apps/message", {"appId": "a1", "content": "hi"})
    assert (status, body, complete) == (200, data, True)
    named = [(k.lower(), v) for k, v in headers if k.lower() in ("content-type", "cache-control", "x-accel-buffering",
                                                                 "x-other")]
    assert named == [("content-type", "text/event-stream; charset=utf-8"), ("cache-control", "no-cache"),
                     ("x-accel-buffering", "no")]

    store.turn("discuss", [bytes([b]) for b in data])  # one byte per write
    status, _, body, complete = raw_turn(signed_in, "/api/apps/discuss", {"appId": "a1"})
    assert (status, body, complete) == (200, data, True)


def test_turn_refused_and_cut(signed_in, cloud, store):
    cloud.script("POST", TURN_PATHS["message"], status=429, body="busy")
    assert call(signed_in, "POST", "/api/apps/message", {"appId": "a1", "content": "hi"}) == (
        429, {"errorCode": "apps.message_stream_failed", "message": "busy", "success": False})

    store.turn("discuss", ["event: STREAMING\ndata: {}\n\n", Split(), Abort()])
    status, _, body, complete = raw_turn(signed_in, "/api/apps/discuss", {"appId": "a1"})
    assert status == 200 and body == b"event: STREAMING\ndata: {}\n\n" and not complete

    cloud.stop()
    status, body = call(signed_in, "POST", "/api/apps/discuss", {"appId": "a1", "includeCurrent": False})
    assert status == 502 and body["errorCode"] == "apps.discuss_stream_failed"
    assert body["message"].startswith("seed open_discussion_stream failed: ")
    # A body without an app id: the warning carries no app_id field at all.
    assert call(signed_in, "POST", "/api/apps/discuss", {"content": "hi"})[0] == 502
    warns = [line for line in signed_in.output().splitlines() if "apps.discuss stream failed" in line]
    assert len(warns) == 2 and warns[0].endswith(" app_id=a1") and "app_id" not in warns[1], warns


def test_client_that_leaves_drops_the_cloud_stream(signed_in, cloud, store):
    store.turn("message", ["event: STREAMING\ndata: {}\n\n", Hold()])
    sock = socket.create_connection(("127.0.0.1", signed_in.port), timeout=10)
    body = json.dumps({"appId": "a1", "includeCurrent": False}).encode()
    sock.sendall(b"POST /api/apps/message HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                 b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    got = b""
    while b"event: STREAMING" not in got:
        got += sock.recv(4096)
    left_at = time.monotonic()
    sock.close()
    journal = wait_for(lambda: next((j for j in cloud.streams_to(TURN_PATHS["message"]) if j.closed_at), None),
                       timeout=10, what="cloud stream closed")
    assert journal.closed_at - left_at < 2


def test_completed_generation_sets_the_version(signed_in, store):
    app = store.add_app("Py", content="print(0)\n")
    store.turn("message", ['event: COMPLETED\ndata: {"versionId":"x"}\n\n'],
               completes={"appId": app["id"], "content": "print('generated')\n"})
    status, _, _, complete = raw_turn(signed_in, "/api/apps/message", {"appId": app["id"], "content": "go"})
    assert status == 200 and complete
    assert store.apps[app["id"]]["currentContent"] == "print('generated')\n"
    assert len(store.versions[app["id"]]) == 2
