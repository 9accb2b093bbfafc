"""The embedded run driver on its own, run by Debian's python3 over small app scripts: the
failure lines and exit codes, how the app class and its hooks are found and called in both
modes, and the approval callback, which a small aiohttp stub receives in place of the daemon."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import threading
from pathlib import Path
from typing import Optional

import pytest
from aiohttp import web

from conftest import ROOT

DRIVER = ROOT / "src" / "tavik" / "pyapp" / "scripts" / "driver.py"


def run_driver(script: Optional[Path], *, mode: str = "headless", ctx: Optional[str] = None, stdin: str = "",
               env: Optional[dict[str, str]] = None) -> subprocess.CompletedProcess:
    e = {k: v for k, v in os.environ.items() if not k.startswith("TAVIK_")}
    e["TAVIK_MODE"] = mode
    if ctx is not None:
        e["TAVIK_CTX"] = ctx
    e.update(env or {})
    args = ["/usr/bin/python3", str(DRIVER)] + ([str(script)] if script else [])
    return subprocess.run(args, input=stdin, capture_output=True, text=True, env=e, timeout=60)


def app(tmp_path: Path, source: str) -> Path:
    p = tmp_path / "main.py"
    p.write_text(source, encoding="utf-8")
    return p


def test_refusals(tmp_path: Path):
    missing = tmp_path / "nope.py"
    fine = app(tmp_path, "class A:\n    def handle(self, ctx, text): pass\n")
    cases = [
        (None, None, "TAVIK::FAILED::driver.usage::driver.py <script_path>\n", 2),
        (missing, None, f"TAVIK::FAILED::driver.script_missing::script not found: {missing}\n", 2),
        (tmp_path, None, f"TAVIK::FAILED::driver.script_missing::script not found: {tmp_path}\n", 2),
        (fine, "[]", None, 2),
        (fine, '{"user": 5}', None, 2),
        (fine, "not json", None, 2),
        (app(tmp_path, "x = 1\n"), None, "TAVIK::FAILED::driver.load::no @tavik.script class found in user module\n", 1),
    ]
    for script, ctx, out, code in cases:
        got = run_driver(script, ctx=ctx)
        assert got.returncode == code, (script, ctx, got.stdout, got.stderr)
        if out is not None:
            assert got.stdout == out
        else:
            assert got.stdout.startswith("TAVIK::FAILED::driver.ctx_decode::"), got.stdout
            assert got.stdout.count("\n") == 1


def test_class_choice_and_hook_shapes(tmp_path: Path):
    source = """import tavik
from other import Imported  # noqa

@tavik.script(name="b")
class Beta:
    def on_input(self, ctx, text): print("beta")

@tavik.script
class Alpha:
    def on_open(self, ctx): print("open", ctx.user.work_dir, ctx.host.has_gui, ctx.task.run_id)
    def on_input(self, %s): print("input", %s)
    def on_close(self, ctx): print("close")
"""
    (tmp_path / "other.py").write_text("import tavik\n@tavik.script\nclass Imported:\n    def handle(self, c, t): pass\n")
    ctx = json.dumps({"user": {"workDir": "/w"}, "host": {"hasGui": True}, "task": {"runId": "r1"}})
    shapes = {
        "ctx, text": ("type(ctx).__name__, repr(text)", "input Ctx 'a'", "input Ctx 'b'"),
        "text": ("repr(text)", "input 'a'", "input 'b'"),
        "*args": ("type(args[0]).__name__, repr(args[1])", "input Ctx 'a'", "input Ctx 'b'"),
    }
    for params, (printed, first, second) in shapes.items():
        script = app(tmp_path, source % (params, printed))
        got = run_driver(script, mode="desktop_foreground", ctx=ctx, stdin="a\nb\n")
        assert got.returncode == 0, got.stderr
        assert got.stdout.splitlines() == ["open /w True r1", first, second, "close"], params


def test_foreground_input_error_does_not_end_the_loop(tmp_path: Path):
    script = app(tmp_path, "class A:\n    def on_input(self, text):\n        if text == 'bad': raise ValueError('no')\n"
                           "        print('ok', text)\n")
    got = run_driver(script, mode="desktop_foreground", stdin="bad\ngood\n")
    assert got.returncode == 0
    assert got.stdout == "ok good\n"
    assert got.stderr.startswith("[on_input] ValueError: no\n")


def test_headless(tmp_path: Path):
    cases = [
        ("class A:\n    def handle(self, ctx, text): print(repr(text))\n", {"a": 1}, "", ['\'{"a": 1}\''], 0),
        ("class A:\n    def handle(self, ctx, text): print(repr(text))\n", None, "", ["''"], 0),
        ("class A:\n    def handle(self, ctx, text): print(repr(text))\n", "é", "", ["'é'"], 0),
        # No handle: the whole input is one text.
        ("class A:\n    def on_open(self, ctx): print('open')\n    def on_input(self, text): print(repr(text))\n"
         "    def on_close(self, ctx): print('close')\n", None, "x\ny\n", ["open", "'x\\ny\\n'", "close"], 0),
        ("import sys\nclass A:\n    def handle(self, ctx, text): sys.exit(7)\n", None, "", [], 7),
    ]
    for source, task_input, stdin, lines, code in cases:
        ctx = json.dumps({"task": {"input": task_input}})
        got = run_driver(app(tmp_path, source), ctx=ctx, stdin=stdin)
        assert got.returncode == code, got.stderr
        assert got.stdout.splitlines() == lines


def test_failure_line(tmp_path: Path):
    # A BaseException that is no exit request (KeyboardInterrupt) is a failure like any other.
    cases = [
        ("headless", "handle(self, ctx, text)", "RuntimeError('boom')", "", "boom"),
        ("headless", "handle(self, ctx, text)", "KeyboardInterrupt('stop')", "", "stop"),
        ("desktop_foreground", "on_input(self, text)", "KeyboardInterrupt('stop')", "go\n", "stop"),
    ]
    for mode, hook, raised, stdin, text in cases:
        script = app(tmp_path, f"class A:\n    def {hook}:\n        raise {raised}\n"
                               "    def on_close(self, ctx): print('closed')\n")
        got = run_driver(script, mode=mode, stdin=stdin)
        assert got.returncode == 1, (raised, got.stderr)
        lines = got.stdout.split("\n")
        assert lines[0] == "closed"
        assert lines[1].startswith(f"TAVIK::FAILED::driver.runtime::{text} | Traceback "), lines
        assert raised.replace("('", ": ").rstrip("')") in lines[1]
        assert lines[2:] == [""], "the failure is one line"


def test_background_thread_failure(tmp_path: Path):
    source = ("import threading\nclass A:\n    def handle(self, ctx, text):\n        self.work()\n"
              "    def on_input(self, text):\n        self.work()\n"
              "    def work(self):\n        t = threading.Thread(target=lambda: 1 / 0, name='worker')\n"
              "        t.start(); t.join(); print('main done')\n")
    headless = run_driver(app(tmp_path, source))
    assert headless.returncode == 1
    assert headless.stdout.splitlines() == ["TAVIK::FAILED::driver.thread_error::ZeroDivisionError: division by zero",
                                            "main done"]
    assert "Exception in thread worker:" in headless.stderr
    foreground = run_driver(app(tmp_path, source), mode="desktop_foreground", stdin="go\n")
    assert foreground.returncode == 1
    assert foreground.stdout.splitlines() == ["main done"]


class CallbackStub:
    """The daemon's internal API as the driver sees it: records each POST and answers {}."""

    def __init__(self) -> None:
        self.seen: list[tuple[str, dict[str, str], bytes]] = []
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.ready.wait(10)

    def _serve(self) -> None:
        asyncio.set_event_loop(self.loop)

        async def handle(request: web.Request) -> web.Response:
            self.seen.append((request.path, dict(request.headers), await request.read()))
            return web.json_response({"success": True})

        application = web.Application()
        application.router.add_post("/api/py-app/internal/audit", handle)
        self.runner = web.AppRunner(application)
        self.loop.run_until_complete(self.runner.setup())
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        self.loop.run_until_complete(site.start())
        self.port = site._server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    def close(self) -> None:
        asyncio.run_coroutine_threadsafe(self.runner.cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def stub():
    s = CallbackStub()
    yield s
    s.close()


def test_approve_posts_an_audit_record(tmp_path: Path, stub: CallbackStub):
    script = app(tmp_path, """class A:
    def handle(self, ctx, text):
        print(ctx.approve("fs.write", description="d", x=1))
        try:
            ctx.delegate("x")
        except RuntimeError as e:
            print(e)
""")
    env = {"TAVIK_DAEMON_BASE": f"http://127.0.0.1:{stub.port}", "TAVIK_RUN_TOKEN": "tok", "TAVIK_RUN_ID": "run-9"}
    for proxy in (None, "http://127.0.0.1:9"):  # a dead proxy must not matter for the loopback base
        extra = dict(env)
        if proxy:
            extra.update({"http_proxy": proxy, "HTTP_PROXY": proxy, "no_proxy": "", "NO_PROXY": ""})
        got = run_driver(script, env=extra)
        assert got.returncode == 0, got.stderr
        assert got.stdout.splitlines() == ["True", "delegate not allowed in standalone mode"]
        assert got.stderr == ""
    assert len(stub.seen) == 2
    for path, headers, body in stub.seen:
        assert path == "/api/py-app/internal/audit"
        assert headers["X-Tavik-Run-Token"] == "tok"
        assert headers["X-Tavik-Run-Id"] == "run-9"
        assert headers["Content-Type"] == "application/json"
        assert json.loads(body) == {"action": {"level": "WARN", "verb": "fs.write", "x": 1}, "description": "d",
                                    "kind": "approve_standalone"}


def test_approve_without_a_daemon_still_returns_true(tmp_path: Path):
    script = app(tmp_path, "class A:\n    def handle(self, ctx, text): print(ctx.approve('net.http'))\n")
    cases = [
        ({}, "[tavik] audit upload failed: daemon callback unavailable: missing TAVIK_* env vars\n"),
        ({"TAVIK_DAEMON_BASE": "http://127.0.0.1:9", "TAVIK_RUN_TOKEN": "t", "TAVIK_RUN_ID": "r"},
         "[tavik] audit upload failed: daemon callback /api/py-app/internal/audit unreachable: "),
    ]
    for env, err in cases:
        got = run_driver(script, env=env)
        assert got.returncode == 0
        assert got.stdout == "True\n"
        assert got.stderr.startswith(err), got.stderr
