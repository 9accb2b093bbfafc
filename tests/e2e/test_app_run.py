"""`tavik app run`: the version check and sync through the real daemon and the fake app store,
the run's output and exit status, the interrupt key, `app stop` of a running script, and the
failures. Stream replies the daemon never gives come from a fake daemon."""

from __future__ import annotations

import functools
import json
import re
import signal
import subprocess
import time
from pathlib import Path
from typing import Optional

import pytest

from conftest import EN, base_env, request, sign_in, tavik_en, tavik_path, wait_for
from fakes.fake_app_store import APP_DETAIL, APP_LIST, VERSION_CURRENT, VERSION_DETAIL, FakeAppStore
from fakes.fake_daemon import FakeDaemon
from pyapp_driver import OFFLINE_PIP, pyapp_dir, seed_runtime
from tmux import Tmux

EN_OFFLINE = {**EN, **OFFLINE_PIP}

ECHO = "import tavik\n@tavik.script(name='echo')\nclass E:\n    def on_input(self, ctx, text):\n" \
       "        print(text, flush=True)\n"
EXIT3 = "import os, tavik\n@tavik.script(name='exit3')\nclass X:\n    def on_input(self, ctx, text):\n" \
        "        pass\n    def on_close(self, ctx):\n        os._exit(3)\n"
KILLSELF = "import os, signal, tavik\n@tavik.script(name='killself')\nclass K:\n" \
           "    def on_input(self, ctx, text):\n        pass\n" \
           "    def on_close(self, ctx):\n        os.kill(os.getpid(), signal.SIGKILL)\n"
BOOM = "import tavik\n@tavik.script(name='boom')\nclass B:\n    def on_input(self, ctx, text):\n" \
       "        raise RuntimeError('boom: ' + text)\n"
QUITS = "import sys, tavik\n@tavik.script(name='quits')\nclass Q:\n    def on_input(self, ctx, text):\n" \
        "        if text == 'bye':\n            sys.exit(4)\n        print('got ' + text, flush=True)\n"
STARTED = re.compile(r"▶ started `[^`]*` \(runId=([^)]+)\)")


pytestmark = pytest.mark.usefixtures("fresh_update_check")


@pytest.fixture
def store(store) -> FakeAppStore:
    for app_id, name, source in (("5", "echo", ECHO), ("6", "exit3", EXIT3), ("7", "killself", KILLSELF),
                                 ("9", "boom", BOOM), ("10", "quits", QUITS)):
        store.add_app(name, content=source, id=app_id)
    store.add_app("draft", id="8")
    return store


@pytest.fixture
def daemon(tavik_bin, home, daemons, cloud, account, store, tmpdir_env):
    seed_runtime(home)
    return sign_in(daemons(home, "start", "--port", "0", env={**tmpdir_env, **OFFLINE_PIP}), cloud, account, "tok-cli")


tavik = functools.partial(tavik_en, env=OFFLINE_PIP)


class Running:
    """`tavik app run` in the background, its standard output read line by line."""

    def __init__(self, home: Path, *args: str, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE):
        self.proc = subprocess.Popen([str(tavik_path()), "app", "run", *args], env=base_env(home, EN_OFFLINE),
                                     stdin=stdin, stdout=subprocess.PIPE, stderr=stderr, text=True, bufsize=1)
        self.lines: list[str] = []

    def read_until(self, pattern: str, timeout: float = 120) -> re.Match:
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if m := re.search(pattern, line):
                    return m
            assert time.monotonic() < deadline and self.proc.poll() is None, self.lines
            line = self.proc.stdout.readline()
            if line:
                self.lines.append(line.rstrip("\n"))

    def run_id(self) -> str:
        return self.read_until(STARTED.pattern).group(1)

    def finish(self, timeout: float = 60) -> tuple[int, str, str]:
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, "\n".join(self.lines) + ("\n" if self.lines else "") + out, err


# ---- target resolution and the version check ----------------------------------------------------

def test_target_resolution(home, daemon, cloud, store):
    store.add_app("report", id="20")
    store.add_app("report", id="21")
    r = tavik(home, "app", "run", " 0042 ")
    assert r.returncode == 1
    assert [q.query for q in cloud.requests_to(VERSION_CURRENT)] == ["id=0042"]
    assert cloud.requests_to(APP_LIST) == []

    r = tavik(home, "app", "generate", "report", "--prompt", "x")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        1, "Error: Name `report` matches multiple apps; please use the numeric ID instead.")
    assert store.turn_bodies("message") == []
    r = tavik(home, "app", "run", "Report")
    assert r.stderr.splitlines()[-1] == "Error: App `Report` not found or does not belong to current user."

    r = tavik(home, "app", "run")
    assert (r.returncode, r.stderr) == (1, "App name or ID: Error: App name or ID is required\n")

    request(daemon, "POST", "/api/auth/logout", "{}", {"Content-Type": "application/json"})
    r = tavik(home, "app", "run", "report")
    assert r.stderr.splitlines()[-1] == \
        "Error: Not logged in. Run 'tavik login' to sign in with email code first. (401 Unauthorized)"


def test_sync_once_then_up_to_date_and_the_interrupt(home, daemon, cloud, store):
    run = Running(home, "5")
    run_id = run.run_id()
    assert run.lines[0] == "-> installing / syncing dependencies: echo…"
    run.proc.send_signal(signal.SIGINT)
    code, out, _ = run.finish()
    assert (code, out.splitlines()[-1]) == (130, "■ script exited (code=130)")
    status, _, body = request(daemon, "GET", f"/api/py-app/status/{run_id}")
    assert json.loads(body)["alive"] is False
    assert len(cloud.requests_to(APP_DETAIL)) == 1

    run = Running(home, "5")
    run.run_id()
    assert run.lines[0] == "✓ echo is already up-to-date, skipping sync"
    run.proc.send_signal(signal.SIGTERM)
    code, out, _ = run.finish()
    assert (code, out.splitlines()[-1]) == (143, "■ script exited (code=143)")
    assert len(cloud.requests_to(APP_DETAIL)) == 1


def test_at_a_terminal(home, daemon):
    with Tmux([str(tavik_path()), "app", "run", "5"], base_env(home, EN_OFFLINE)) as t:
        screen = t.wait_screen(r"▶ started `echo` \(runId=([^)]+)\)", regex=True, timeout=120)
        run_id = STARTED.search(screen).group(1)
        assert "-> installing / syncing dependencies: echo…" in screen
        t.type("hello")
        t.keys("Enter")
        # The terminal's own echo of the typed line, then the script's.
        wait_for(lambda: t.screen().splitlines().count("hello") == 2, timeout=20, what="echoed hello")
        t.type(":quit")
        t.keys("Enter")
        t.type("x")
        t.keys("Enter")
        t.wait_screen("x\n")
        t.keys("C-c")
        t.wait_dead()
        lines = t.screen().splitlines()
        # The terminal shows the key as ^C before the closing line.
        assert any(line.endswith("^C■ script exited (code=130)") for line in lines), lines
        assert lines.count("x") == 1, lines
        assert t.dead_status() == "130", t.screen()  # tmux may print its dead-pane line late
    status, _, body = request(daemon, "GET", f"/api/py-app/status/{run_id}")
    assert json.loads(body)["alive"] is False


def test_lines_read_ahead_reach_the_script_in_order(home, daemon):
    run = Running(home, stdin=subprocess.PIPE)
    run.proc.stdin.write("5\nhi\n\nx\r\n")
    run.proc.stdin.flush()
    run.read_until(r"^x$")
    run.proc.send_signal(signal.SIGINT)
    code, out, err = run.finish()
    lines = out.splitlines()
    started = next(i for i, line in enumerate(lines) if STARTED.search(line))
    assert lines[started + 1:] == ["hi", "", "x", "■ script exited (code=130)"]
    assert code == 130 and err.startswith("App name or ID: ")


def test_a_line_whose_handler_raises_leaves_the_run_going(home, daemon):
    # The script's error and traceback reach standard error; the next line is still handled.
    run = Running(home, "9", stdin=subprocess.PIPE, stderr=subprocess.STDOUT)
    run.run_id()
    run.proc.stdin.write("x\ny\n")
    run.proc.stdin.flush()
    run.read_until(r"RuntimeError: boom: y$")
    run.proc.send_signal(signal.SIGINT)
    code, out, _ = run.finish()
    lines = out.splitlines()
    assert lines.index("[on_input] RuntimeError: boom: x") < lines.index("[on_input] RuntimeError: boom: y")
    assert (code, lines[-1]) == (130, "■ script exited (code=130)")
    assert not any(line.startswith("[run] failed") for line in lines)


def test_a_script_that_ends_on_its_own_ends_the_command(home, daemon):
    r = tavik(home, "app", "run", "10", input="hi\nbye\nnever\n")
    lines = r.stdout.splitlines()
    assert lines[-2:] == ["got hi", "■ script exited (code=4)"], r.stdout
    assert r.returncode == 4, r.stderr


@pytest.mark.parametrize("app_id, code", [("6", 3), ("7", 137)])
def test_stop_a_running_script(home, daemon, app_id, code):
    run = Running(home, app_id)
    run_id = run.run_id()
    r = tavik(home, "app", "stop", f" {run_id} ")
    assert (r.returncode, r.stdout) == (0, f"■ script exited (code={code})\n"), r.stderr
    status, out, _ = run.finish()
    assert (status, out.splitlines()[-1]) == (code, f"■ script exited (code={code})")
    r = tavik(home, "app", "stop", "nope")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        1, "Error: Run instance not found or already finished: runId=nope (404 Not Found)")


def test_run_failures(home, daemon, cloud, store):
    r = tavik(home, "app", "run", "8")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        1, "Error: app `8` has no current version; run `tavik app save` first")

    # Installed, then gone from the server: the local copy is removed too.
    run = Running(home, "5")
    run.run_id()
    run.proc.send_signal(signal.SIGINT)
    assert run.finish()[0] == 130
    assert (pyapp_dir(home) / "scripts" / "5").is_dir()
    store.add_version("5", ECHO + "# v2\n", "v2")
    cloud.reply("GET", APP_DETAIL, success=False, error_code="entity_not_found", error_message="gone", status=400)
    r = tavik(home, "app", "run", "5")
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        1, "Error: App `5` no longer exists on the server (may have been deleted). Local install data has been "
           "cleaned up. Run `tavik app list` to see the latest apps.")
    assert not (pyapp_dir(home) / "scripts" / "5").exists()


def test_an_id_that_is_no_path_component(home, daemon, cloud, store):
    store.add_app("evil", content=ECHO, id="a/b")
    r = tavik(home, "app", "run", "evil")
    assert r.returncode == 1
    assert [q.query for q in cloud.requests_to(APP_DETAIL)] == ["id=a%2Fb"]
    assert r.stderr.splitlines()[-1].startswith("Error: [run] failed: ")
    assert r.stderr.splitlines()[-1].endswith("(400 Bad Request)")
    assert not (pyapp_dir(home) / "scripts" / "a").exists()


# ---- stream replies through a fake daemon -------------------------------------------------------

@pytest.fixture
def fake_daemon(home):
    with FakeDaemon(home) as d:
        d.reply_json("GET", "/api/apps/version/current", {"snapshot": {"currentVersionId": 42}})
        d.reply_json("GET", "/api/apps/detail", {"app": {"name": "F", "currentVersionId": "v1", "content": "x"}})
        d.reply_json("POST", "/api/py-app/sync", {"success": True})
        d.reply_json("POST", "/api/py-app/run", {"runId": "r/1"})
        d.reply_json("POST", "/api/py-app/close", {"exitCode": 0})
        yield d


def stream(d: FakeDaemon, *chunks: str, status: int = 200) -> None:
    d.script("GET", "/api/py-app/stream/r/1", status=status, headers={"Content-Type": "text/event-stream"},
             chunks=[(0.0, c) for c in chunks])


CLOSED = [({"exitCode": 256}, "256", 1), ({"exitCode": -1}, "-1", 255), ({"exitCode": 4294967297}, "1", 1),
          ({"exitCode": 3.5}, "0", 0), ({"exitCode": "3"}, "0", 0), ({"exitCode": None}, "0", 0),
          ({"exit_code": 7}, "7", 7)]


def test_closing_codes_and_statuses(home, fake_daemon):
    for payload, shown, status in CLOSED:
        stream(fake_daemon, "data: " + json.dumps({"type": "closed", **payload}) + "\n\n")
        r = tavik(home, "app", "run", "5")
        assert (r.returncode, r.stdout.splitlines()[-1]) == (status, f"■ script exited (code={shown})"), payload
    assert json.loads(fake_daemon.requests_to("/api/py-app/close")[0].body) == {"runId": "r/1"}
    assert json.loads(fake_daemon.requests_to("/api/py-app/run")[0].body) == {
        "appId": "5", "host": "desktop", "mode": "desktop_foreground"}


def test_stream_output_and_endings(home, fake_daemon):
    stream(fake_daemon, 'data: {"type":"started"}\n', 'data: {"type":"text_delta","text":"out"}\n',
           'data: {"type":"text_delta","channel":"stderr","text":"err"}\n', "event: closed\n", "data: {}\n")
    r = tavik(home, "app", "run", "5", "--input", " 42 ")
    assert r.returncode == 0
    assert r.stdout == "-> installing / syncing dependencies: F…\n▶ started `F` (runId=r/1)\nout\n" \
                       "■ script exited (code=0)\n"
    assert r.stderr == "err\n"
    assert json.loads(fake_daemon.requests_to("/api/py-app/run")[0].body)["input"] == 42
    assert json.loads(fake_daemon.requests_to("/api/py-app/sync")[0].body) == {
        "appId": "5", "name": "F", "versionId": "v1", "content": "x"}

    # A body that ends without closed ends the run with 0; failed with 1 after its line.
    for chunks, status, err in (([], 0, ""), (['data: {"type":"failed"}\n'], 1, "[run] failed: script failed\n")):
        stream(fake_daemon, *chunks)
        r = tavik(home, "app", "run", "5", "--input", "hello")
        assert (r.returncode, r.stderr, r.stdout.splitlines()[-1]) == (status, err, "■ script exited (code=" +
                                                                        str(status) + ")")
    assert json.loads(fake_daemon.requests_to("/api/py-app/run")[-1].body)["input"] == "hello"

    fake_daemon.requests.clear()
    stream(fake_daemon, "no such run", status=404)
    r = tavik(home, "app", "run", "5")
    assert (r.returncode, r.stderr) == (1, "Error: stream subscribe failed: 404 Not Found no such run\n")
    assert fake_daemon.requests_to("/api/py-app/close") == []


# ---- uninstall --------------------------------------------------------------------------------

def install(home: Path, app_id: str) -> None:
    run = Running(home, app_id)
    run.run_id()
    run.proc.send_signal(signal.SIGINT)
    assert run.finish()[0] == 130


def test_uninstall_conflict_before_any_daemon(home):
    for target in ("foo", "  "):
        r = tavik(home, "app", "uninstall", "--all", target)
        assert (r.returncode, r.stderr) == (1, "Error: --all and <target> cannot be used together\n")
    assert not (home / ".tavik" / "daemon.lock").exists()


def test_uninstall_one_and_all(home, daemon, cloud, store):
    install(home, "5")
    app_dir = pyapp_dir(home) / "scripts" / "5"
    question = "Uninstall local app `echo` (id=5)? This will remove local scripts and venv data. [y/N] "
    r = tavik(home, "app", "uninstall", "5", input="yes\n")
    assert (r.returncode, r.stdout) == (0, question + "[已取消]\n")
    assert app_dir.is_dir()
    r = tavik(home, "app", "uninstall", "5", input=" Y \n")
    assert (r.returncode, r.stdout) == (0, question + "✓ local app `5` uninstalled\n")
    assert not app_dir.exists()
    r = tavik(home, "app", "uninstall", "5", "-y")
    assert (r.returncode, r.stdout) == (0, "No local install data found for app `5`; it may never have been synced "
                                           "or was already removed.\n")

    install(home, "6")
    all_question = "Uninstall the following 1 local app(s)? This will remove all scripts and venv data. [y/N] "
    r = tavik(home, "app", "uninstall", "--all", input="n\n")
    assert (r.returncode, r.stdout) == (0, "  6  exit3\n" + all_question + "[已取消]\n")
    r = tavik(home, "app", "uninstall", "--all", "-y")
    assert (r.returncode, r.stdout) == (0, "  6  exit3\n✓ local app `6` uninstalled\n✓ uninstalled 1/1 local app(s)\n")
    r = tavik(home, "app", "uninstall", "--all")
    assert (r.returncode, r.stdout) == (0, "No locally installed Python apps found.\n")

    request(daemon, "POST", "/api/auth/logout", "{}", {"Content-Type": "application/json"})
    r = tavik(home, "app", "uninstall", "foo", input="y\n")
    assert r.stdout.startswith("Uninstall local app `foo` (id=foo)? ")
    assert r.returncode == 0
