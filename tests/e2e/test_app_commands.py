"""`tavik models`, `tavik tools` and the `app` commands: what they send, what they print and how
they end. The exact requests are read from a fake daemon; the commands' own round trips run
against the real daemon and the fake app store."""

from __future__ import annotations

import json
from typing import Any

import pytest

from conftest import EN, base_env, sign_in, tavik_en as tavik, tavik_path
from fakes.fake_app_store import APP_CREATE, APP_CONTENT
from fakes.fake_daemon import FakeDaemon

pytestmark = pytest.mark.usefixtures("fresh_update_check")


@pytest.fixture
def fake_daemon(home):
    with FakeDaemon(home) as d:
        yield d


@pytest.fixture
def signed_in(tavik_bin, home, daemons, cloud, account, store):
    return sign_in(daemons(home, "start", "--port", "0"), cloud, account, "tok-cli")


def body_of(fake, path: str) -> Any:
    reqs = fake.requests_to(path)
    assert len(reqs) == 1, [(r.method, r.query) for r in reqs]
    return json.loads(reqs[0].body) if reqs[0].body else None


# ---- catalogues -----------------------------------------------------------------------------------

def test_models(home, fake_daemon):
    fake_daemon.reply_json("GET", "/api/models/list", {
        "models": [{"id": "gpt-x", "label": "", "free": True, "inputModalities": ["text"]},
                   {"id": "m" * 60, "label": "Long", "inputModalities": ["text", "image"],
                    "outputModalities": ["text"]}],
        "page": 1, "totalPages": 3, "total": 41, "source": "cache"})
    r = tavik(home, "models", "--keyword", " gpt ", "--size", "1000")
    assert r.returncode == 0, r.stderr
    assert fake_daemon.requests_to("/api/models/list")[0].query == "q=gpt&page=1&size=200"
    assert r.stdout.splitlines() == [
        "· models list (keyword= gpt , free=false)",
        "  [M] " + "gpt-x".ljust(48) + " gpt-x  [text→]  ★free",
        "  [M] " + "m" * 60 + " Long  [text,image→text]",
        "· page 1/3 · 41 item(s) · source=cache",
    ]
    fake_daemon.requests.clear()
    r = tavik(home, "models", "--free", "--input-modalities", "text, image", "--page", "0", "--size", "0")
    assert fake_daemon.requests_to("/api/models/list")[0].query == \
        "free=true&inputModalities=text%2C+image&page=1&size=1"

    fake_daemon.reply_json("GET", "/api/models/list", {"error": "signed out"}, status=401)
    r = tavik(home, "models")
    assert (r.returncode, r.stdout) == (1, "")
    assert "signed out (401 Unauthorized)" in r.stderr


def test_tools(home, fake_daemon):
    tools = [{"id": "web_search", "name": "Search", "description": "Looks things up on the WEB"},
             {"id": "calc", "name": "", "category": "frontend", "description": ""},
             {"id": "clock", "name": "Clock"}]
    fake_daemon.reply_json("GET", "/api/chat/tools", {"tools": tools, "success": True})
    r = tavik(home, "tools", "--keyword", "Web")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "· tools list (keyword=Web)",
        "  [REMOTE  ] " + "web_search".ljust(32) + " Search  - Looks things up on the WEB",
        "· 1 tool(s)",
    ]
    r = tavik(home, "tools")
    assert r.stdout.splitlines()[1:] == [
        "  [REMOTE  ] " + "web_search".ljust(32) + " Search  - Looks things up on the WEB",
        "  [FRONTEND] " + "calc".ljust(32) + " calc  - ",
        "  [REMOTE  ] " + "clock".ljust(32) + " Clock",
        "· 3 tool(s)",
    ]
    r = tavik(home, "tools", "--json", "--keyword", "nothing")
    assert json.loads(r.stdout) == {"tools": []}
    # Until the daemon serves the tool list, its refusal is reported like any failed reply.
    fake_daemon.reply_json("GET", "/api/chat/tools", {"errorCode": "api.not_implemented",
                                                      "message": "Not implemented yet", "success": False}, status=501)
    r = tavik(home, "tools")
    assert r.returncode == 1 and "Not implemented yet (501 Not Implemented)" in r.stderr


# ---- create, list, show -------------------------------------------------------------------------

def test_create_against_the_store(home, signed_in, cloud, store):
    r = tavik(home, "app", "create", "--name", " x ", "--description", "", "--folder", "42")
    assert r.returncode == 0, r.stderr
    assert cloud.requests_to(APP_CREATE)[0].body == b'{"description":"","folderId":"42","name":"x","type":"PYTHON"}'
    app_id = next(iter(store.apps))
    assert r.stdout.splitlines() == [f"✓ created app `x` (id={app_id})",
                                     f"  Next: tavik app generate {app_id} --prompt <text>  or  tavik app discuss {app_id}"]
    # Left-out values are asked for; an empty answer leaves the member out.
    r = tavik(home, "app", "create", input="  named  \n\n\n")
    assert r.returncode == 0, r.stderr
    assert json.loads(cloud.requests_to(APP_CREATE)[-1].body) == {"name": "named", "type": "PYTHON"}
    assert "App name: Description (press Enter to skip): Folder ID (press Enter to skip): " in r.stderr


def test_list_signed_out_shows_the_local_block(home, fake_daemon):
    fake_daemon.reply_json("GET", "/api/apps/list", {"errorCode": "apps.not_logged_in", "message": "x",
                                                    "success": False}, status=401)
    fake_daemon.reply_json("GET", "/api/py-app/list", {"entries": [
        {"appId": "7", "name": "Seven", "versionId": "v3", "installStatus": {"kind": "installed"}},
        {"appId": "abcdefghij", "name": "line\nbreak"}]})
    r = tavik(home, "app", "list", "--statuses", "DRAFT,ACTIVE", "--keywords", "a b")
    assert r.returncode == 0, r.stderr
    assert fake_daemon.requests_to("/api/apps/list")[0].query == \
        "page=1&size=50&statuses=DRAFT%2CACTIVE&keywords=a+b"
    assert r.stderr.splitlines() == ["[warn] not logged in; listing locally synced apps only"]
    assert r.stdout.splitlines() == [
        "Remote apps:", "  (none)", "Locally synced (py-app):",
        "  [local]     #7        " + "Seven".ljust(32) + " v=v3 install=installed",
        "  [local]     #abcdefgh… " + "line break".ljust(32) + " v=? install=?",
    ]


def test_list_and_show_against_the_store(home, signed_in, cloud, store):
    app = store.add_app("Notes", content="print(1)\n", description="d" * 250,
                        manifest={"standalone": True, "hooks": ["on_input"], "name": "N"})
    r = tavik(home, "app", "list")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["Remote apps:",
                                     f"  [remote]    #{app['id'].ljust(8)} {'Notes'.ljust(32)} status=DRAFT"]
    r = tavik(home, "app", "show", "Notes")
    assert r.returncode == 0, r.stderr
    version = store.versions[app["id"]][0]
    assert r.stdout.splitlines() == [
        f"App #{app['id']}", "  name       : Notes", "  type       : PYTHON", "  status     : DRAFT",
        "  description: " + "d" * 200 + "…", "  version    : v1", f"  versionId  : {version['id']}",
        "  manifest:", '    standalone    : true', '    hooks         : ["on_input"]',
    ]
    r = tavik(home, "app", "show", "Nope")
    assert r.returncode == 1
    assert "App `Nope` not found or does not belong to current user." in r.stderr


def test_an_error_text_from_a_peer_does_not_drive_the_terminal(home, fake_daemon):
    from pty_run import PtyRun
    fake_daemon.reply_json("GET", "/api/apps/detail", {"message": "bad \x1b]0;PWNED\x07\x1b[2J"}, status=400)
    shown = "Error: bad \ufffd]0;PWNED\ufffd\ufffd[2J (400 Bad Request)\n".encode()
    for stdout_on_pty in (True, False):
        run = PtyRun([str(tavik_path()), "app", "show", "5"], base_env(home, EN), stdout_on_pty=stdout_on_pty)
        assert run.wait(60) == 1
        assert run.pty_bytes.endswith(shown), run.pty_bytes
        assert b"\x1b" not in run.pty_bytes and b"\x07" not in run.pty_bytes
    # Standard error on a pipe: the bytes as they came.
    r = tavik(home, "app", "show", "5")
    assert (r.returncode, r.stderr) == (1, "Error: bad \x1b]0;PWNED\x07\x1b[2J (400 Bad Request)\n")


# ---- save, versions, rollback -------------------------------------------------------------------

def test_save(home, tmp_path, signed_in, cloud, store):
    app = store.add_app("Notes", content="print(0)\n")
    blank = tmp_path / "blank.py"
    blank.write_text("\n \n")
    r = tavik(home, "app", "save", app["id"], "--file", "-", "--change-summary", "x", input="\n\n")
    assert r.returncode == 1 and "Error: source content is empty" in r.stderr
    r = tavik(home, "app", "save", "Notes", "--file", f" {blank} ", "--change-summary", "x")
    assert r.returncode == 1 and "Error: source content is empty" in r.stderr
    assert cloud.requests_to(APP_CONTENT) == []


def test_save_findings_and_reply(home, fake_daemon):
    fake_daemon.reply_json("PUT", "/api/apps/content", {
        "details": [{"errorCode": "pyapp.script_compile_failed", "message": "Python script compile failed: x"}],
        "errorCode": "pyapp.script_compile_failed", "message": "m", "success": False}, status=400)
    r = tavik(home, "app", "save", "7", "--file", "-", "--change-summary", " fix ", input=" src\n")
    assert r.returncode == 1
    assert body_of(fake_daemon, "/api/apps/content") == {"appId": "7", "changeSummary": "fix", "content": " src\n"}
    assert r.stderr.splitlines()[-2:] == ["✗ manifest validation failed:", "  - Python script compile failed: x"]
    assert "Error:" not in r.stderr

    fake_daemon.reply_json("PUT", "/api/apps/content", {"message": "too long"}, status=400)
    r = tavik(home, "app", "save", "7", "--file", "-", "--change-summary", "x", input="src")
    assert r.returncode == 1 and "too long (400 Bad Request)" in r.stderr
    fake_daemon.reply_json("PUT", "/api/apps/content", {"success": True, "version": {"id": 12}})
    r = tavik(home, "app", "save", "7", "--file", "-", "--change-summary", "x", input="src")
    assert (r.returncode, r.stdout) == (0, "✓ saved new version v12\n")


def test_versions_and_rollback(home, signed_in, cloud, store):
    app = store.add_app("Notes", content="a\r\nb\n")
    store.add_version(app["id"], "second\n", "fix it")
    first, second = store.versions[app["id"]]
    r = tavik(home, "app", "versions", app["id"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"Versions of app #{app['id']}:"
    assert lines[2].startswith(f"  v2     id={second['id'].ljust(8)} ") and lines[2].endswith("  fix it")
    r = tavik(home, "app", "version-show", first["id"])
    assert r.stdout.splitlines()[-3:] == ["  content (first 20 lines):", "      1│ a", "      2│ b"]

    r = tavik(home, "app", "rollback", app["id"], "--version", first["id"], input="n\n")
    assert (r.returncode, r.stdout) == (0, f"Confirm rollback to version {first['id']}? [y/N] Cancelled.\n")
    assert cloud.requests_to("/kelm/user/app/version/rollback") == []
    r = tavik(home, "app", "rollback", app["id"], "--version", first["id"], input=" YES \n")
    assert r.returncode == 0 and r.stdout.endswith(f"✓ rolled back to version {first['id']}\n")
    assert store.apps[app["id"]]["currentVersionId"] == first["id"]


# ---- generate, stop, uninstall ------------------------------------------------------------------

def test_generate_against_the_store(home, signed_in, store):
    app = store.add_app("Notes", content="print(0)\n")
    store.turn("message", ['event: PENDING\ndata: r1\n\n', 'event: STREAMING\ndata: {"text":"Hel"}\n\n',
                           'event: STREAMING\ndata: {"delta":"lo"}\n\n', 'event: COMPLETED\ndata: {"versionId":4}\n\n'])
    r = tavik(home, "app", "generate", app["id"], "--prompt", " hi ")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "-> starting AI code generation (mode=auto)…\nHello\n✓ generation completed\n"
    assert store.turn_bodies("message") == [{"appId": app["id"], "content": "hi", "currentContent": "print(0)\n",
                                             "editMode": "AUTO", "reasoningEffort": "MEDIUM"}]

    store.turn("message", ['event: FAILED\ndata: {"message":"boom"}\n\n'])
    r = tavik(home, "app", "generate", app["id"], "--prompt", "hi", "--mode", "Patch", "--tool", "a", "--tool", "b")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "[gen] failed: boom" and "Error:" not in r.stderr
    sent = store.turn_bodies("message")[-1]
    assert (sent["editMode"], sent["tools"]) == ("PATCH", ["a", "b"])


def test_generate_refused_and_attachment_failure(home, fake_daemon):
    fake_daemon.reply_json("POST", "/api/files/upload-by-path", {"errorCode": "api.not_implemented",
                                                                 "message": "Not implemented yet",
                                                                 "success": False}, status=501)
    fake_daemon.reply_json("POST", "/api/apps/message", {"message": "app not found"}, status=404)
    r = tavik(home, "app", "generate", "7", "--prompt", "hi", "--user-file", "/tmp/a.txt")
    assert r.returncode == 1
    assert r.stderr.splitlines() == ["upload failed: Not implemented yet",
                                     "[gen] failed: HTTP 404 Not Found: app not found"]
    assert "userFileIds" not in body_of(fake_daemon, "/api/apps/message")


STOP_CASES = [({"exitCode": 3}, "3"), ({"exitCode": -1}, "-1"), ({"exitCode": 2.5}, "0"), ({"exitCode": "3"}, "0"),
              ({"exitCode": None, "exit_code": 4}, "0"), ({"exit_code": 4}, "4"), ({"data": {"exitCode": 5}}, "0")]


def test_stop(home, fake_daemon):
    for reply, code in STOP_CASES:
        fake_daemon.reply_json("POST", "/api/py-app/close", reply)
        r = tavik(home, "app", "stop", " r1 ")
        assert (r.returncode, r.stdout) == (0, f"■ script exited (code={code})\n"), reply
    assert json.loads(fake_daemon.requests_to("/api/py-app/close")[0].body) == {"runId": "r1"}
    fake_daemon.reply_json("POST", "/api/py-app/close", {}, status=404)
    r = tavik(home, "app", "stop", "r1")
    assert r.returncode == 1 and "close failed (404 Not Found)" in r.stderr


def test_uninstall(home, fake_daemon):
    r = tavik(home, "app", "uninstall", "--all", " ")
    assert r.returncode == 1 and "Error: --all and <target> cannot be used together" in r.stderr
    assert fake_daemon.requests == []

    fake_daemon.reply_json("GET", "/api/apps/list", {"page": {"content": [{"id": 9, "name": "Nine"}]}})
    fake_daemon.reply_json("GET", "/api/apps/detail", {"app": {"name": "Nine!"}})
    for answer, removed in ((" Y \n", True), ("yes\n", False), ("\n", False)):
        fake_daemon.requests.clear()
        r = tavik(home, "app", "uninstall", "Nine", input=answer)
        assert r.stdout.startswith("Uninstall local app `Nine!` (id=9)? ")
        assert bool(fake_daemon.requests_to("/api/py-app/uninstall")) == removed
        assert r.stdout.endswith("[已取消]\n") != removed
    fake_daemon.reply_json("DELETE", "/api/py-app/uninstall", {"message": "busy"}, status=500)
    r = tavik(home, "app", "uninstall", "foo", "--yes")
    assert r.returncode == 1 and "Uninstall failed: busy" in r.stderr
    assert body_of(fake_daemon, "/api/py-app/uninstall") == {"appId": "foo"}

    fake_daemon.reply_json("GET", "/api/py-app/list", {"entries": [{"appId": "a", "name": "A"}, {"appId": "b"}]})
    r = tavik(home, "app", "uninstall", "--all", "--yes")
    assert r.returncode == 0
    assert r.stdout.splitlines() == ["  a  A", "  b  b", "✓ uninstalled 0/2 local app(s)"]
    assert r.stderr.count("Uninstall failed: busy (500 Internal Server Error)") == 2


def test_stop_and_uninstall_against_the_daemon(home, tavik_bin, daemons):
    daemons(home, "start", "--port", "0")
    # An unknown run is the daemon's own refusal.
    r = tavik(home, "app", "stop", "r1")
    assert r.returncode == 1
    assert "Error: Run instance not found or already finished: runId=r1 (404 Not Found)" in r.stderr
    # Nothing was ever synced: nothing to remove, and that is no failure.
    r = tavik(home, "app", "uninstall", "42", "--yes")
    assert r.returncode == 0
    assert r.stdout == "No local install data found for app `42`; it may never have been synced or was already removed.\n"
    r = tavik(home, "app", "uninstall", "--all", "--yes")
    assert (r.returncode, r.stdout) == (0, "No locally installed Python apps found.\n")
