"""`tavik do` against the real daemon and the fake app store: the dry-run report, the choice among
apps that matched well (the full-screen picker under tmux, the numbered list on a pipe), the model
question before a new app is generated, and a generated app's run to its exit status. Then the
asset and version commands (`app create`, `list`, `show`, `save`, `versions`, `version-show`,
`rollback`) end to end."""

from __future__ import annotations

import functools
import json
import re
import shlex
import subprocess
import urllib.parse
from pathlib import Path
from typing import Any

import pytest

from conftest import EN, base_env, call_json, sign_in, tavik_en, tavik_path, wait_for
from fakes.fake_app_store import (APP_CONTENT, APP_CREATE, APP_DETAIL, APP_LIST, VERSION_DETAIL, VERSION_LIST,
                                  VERSION_ROLLBACK)
from pyapp_driver import seed_runtime
from tmux import Tmux

UTC = {"TZ": "UTC"}


def routable_app(name: str, score: float, says: str) -> str:
    return ("import tavik\n"
            f"@tavik.script(name={name!r}, routable=True, standalone=True)\nclass App:\n"
            f"    def handle(self, ctx, text):\n        print({says!r}, flush=True)\n"
            f"    def estimate(self, text):\n        return {score!r}\n")


TIDY = {"11": ("tidy-a", routable_app("tidy-a", 0.95, "a ran")),
        "12": ("tidy-b", routable_app("tidy-b", 0.9, "b ran"))}

REPORT_TOOL = ("import os\nimport tavik\n@tavik.script(name='report-tool', standalone=True)\nclass ReportTool:\n"
               "    def handle(self, ctx, text):\n        print('ok', flush=True)\n        os._exit(2)\n")


pytestmark = pytest.mark.usefixtures("fresh_update_check")


@pytest.fixture
def daemon(tavik_bin, home, daemons, tmpdir_env):
    """The real daemon, signed out, on a seeded runtime."""
    seed_runtime(home)
    return daemons(home, "start", "--port", "0", env=tmpdir_env)


@pytest.fixture
def signed_in(daemon, cloud, account, store):
    return sign_in(daemon, cloud, account, "tok-do")


def install(d, *ids: str) -> None:
    for app_id in ids:
        name, source = TIDY[app_id]
        status, body = call_json(d, "POST", "/api/py-app/sync",
                                 {"appId": app_id, "name": name, "versionId": "v1", "content": source}, timeout=180)
        assert status == 200, body


tavik = functools.partial(tavik_en, env=UTC)


def do_requests(d) -> int:
    return d.output().count("POST /api/do")


# ---- do: dry run, model question, refusals ------------------------------------------------------

def test_dry_run_reports_the_routing_with_one_request(home, daemon):
    r = tavik(home, "do", "--dry-run", "tidy files")
    assert (r.returncode, r.stdout) == (0, "[dry-run] No matching script (best score: 0.00)\n"), r.stderr
    install(daemon, "11")
    r = tavik(home, "do", "--dry-run", "tidy files")
    assert (r.returncode, r.stdout) == (0, "[dry-run] Would run: tidy-a (score: 0.95)\n"), r.stderr
    install(daemon, "12")
    before = do_requests(daemon)
    r = tavik(home, "do", "--dry-run", "tidy files")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["[dry-run] Multiple scripts matched:", "  1. tidy-a  (0.95) [11]",
                                     "  2. tidy-b  (0.90) [12]"]
    assert do_requests(daemon) - before == 1


def test_model_question_and_refusals(home, daemon):
    assert tavik(home, "config", "set-default-model", "m1").returncode == 0
    not_logged_in = "Error: Not logged in. Run 'tavik login' to sign in with email code first. (401 Unauthorized)"
    cases = [
        ([], "\n", ["No matching script. Will generate one using model: m1",
                    "Press Enter to continue, or type a model name to switch: " + not_logged_in]),
        ([], " m9 \n", ["No matching script. Will generate one using model: m1",
                        "Press Enter to continue, or type a model name to switch: Using model: m9", not_logged_in]),
        (["--model", "m2"], "\n", ["No matching script. Will generate one using model: m2",
                                   "Press Enter to continue, or type a model name to switch: " + not_logged_in]),
        (["--no-create"], "", ["Error: No matching script and --no-create is set (404 Not Found)"]),
    ]
    for args, answer, stderr in cases:
        r = tavik(home, "do", *args, "make a qr tool", input=answer)
        assert (r.returncode, r.stdout) == (1, ""), (args, r.stderr)
        assert r.stderr.splitlines() == stderr, args

    r = tavik(home, "do", "  ")
    assert r.returncode == 1
    assert r.stderr.endswith('Error: Please provide an intent (e.g. tavik do "find process on port 3000")\n'), r.stderr
    # An intent typed at the prompt is used as the INTENT would be.
    r = tavik(home, "do", "--no-create", input=" make a qr tool \n")
    assert r.stderr.endswith("Error: No matching script and --no-create is set (404 Not Found)\n"), r.stderr


def test_a_generated_script_that_fails_gets_the_fix_hint(home, signed_in, cloud, store):
    store.turn("message", ['event: STREAMING\ndata: ' + json.dumps({"delta": REPORT_TOOL}) + '\n\n',
                           'event: COMPLETED\ndata: {"status":"COMPLETED"}\n\n'],
               completes={"appId": "1", "content": REPORT_TOOL})
    r = tavik(home, "do", "--name", "report-tool", "make a report", input="\n")
    assert r.returncode == 2, r.stderr
    assert r.stdout == "ok\n■ script exited (code=2)\n"
    err = r.stderr
    at = [err.index(part) for part in ("Generating script code...\n", REPORT_TOOL, "Installing report-tool...\n",
                                       "Running report-tool...\n")]
    assert at == sorted(at), err
    assert err.endswith("  Tip: use `tavik app discuss 1` to fix code errors with AI assistance.\n"), err
    assert json.loads(cloud.requests_to(APP_CREATE)[0].body)["name"] == "report-tool"


def test_an_installed_app_that_exits_with_zero_gets_no_hint(home, daemon):
    install(daemon, "11")
    r = tavik(home, "do", "tidy files")
    assert (r.returncode, r.stdout) == (0, "a ran\n■ script exited (code=0)\n"), r.stderr
    assert r.stderr == "Running tidy-a...\n"


def test_a_slow_reader_of_do_neither_slows_nor_kills_the_app(home, daemon, tmp_path):
    """The output piped into a reader of 1.5 MB/s: the app prints 20 MB and does its work at its
    own pace, long before the headless run's stop would have killed it."""
    marker = tmp_path / "done"
    source = ("import sys, tavik\n@tavik.script(name='bulk', routable=True, standalone=True)\nclass App:\n"
              "    def handle(self, ctx, text):\n        for i in range(20000):\n"
              "            sys.stdout.write('%08d%s\\n' % (i, 'x' * 1016))\n"
              f"        sys.stdout.flush()\n        open({str(marker)!r}, 'w').write('done')\n"
              "    def estimate(self, text):\n        return 0.95\n")
    status, body = call_json(daemon, "POST", "/api/py-app/sync",
                             {"appId": "21", "name": "bulk", "versionId": "v1", "content": source}, timeout=180)
    assert status == 200, body
    reader = ("import sys, time\nstart, n = time.monotonic(), 0\n"
              "while chunk := sys.stdin.buffer.read1(16384):\n    n += len(chunk)\n"
              "    time.sleep(max(0.0, n / 1_500_000 - (time.monotonic() - start)))\n"
              "    last = chunk\nsys.stdout.buffer.write(last[-200:])\n")
    do = subprocess.Popen([str(tavik_path()), "do", "print the bulk"], env=base_env(home, {**EN, **UTC}),
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    tail = subprocess.run(["/usr/bin/python3", "-c", reader], stdin=do.stdout, capture_output=True, timeout=120)
    do.stdout.close()
    assert do.wait(30) == 0
    assert marker.read_text() == "done", "the app's work was done"
    assert tail.stdout.endswith("■ script exited (code=0)\n".encode()), tail.stdout


# ---- do: choosing among apps that matched well ---------------------------------------------------

@pytest.fixture
def tmux(home):
    """Starts programs in terminals of their own (helpers/tmux.py), closed when the test ends."""
    started: list[Tmux] = []

    def start(*argv: str) -> Tmux:
        t = Tmux(argv, base_env(home, {**EN, **UTC}))
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


def selected_line(screen: str) -> str:
    return next(line for line in screen.splitlines() if "❯" in line)


def test_picker_on_a_terminal(home, daemon, tmux):
    install(daemon, "11", "12")
    t = tmux(str(tavik_path()), "do", "tidy files")
    screen = t.wait_screen("↑↓ select  Enter confirm  Esc cancel", timeout=60)
    lines = screen.splitlines()
    assert lines[:4] == ["Multiple scripts matched, please choose:", " ❯ tidy-a  (0.95)", "   tidy-b  (0.90)",
                         "↑↓ select  Enter confirm  Esc cancel"], screen
    t.keys("Up")
    wait_for(lambda: selected_line(t.screen()) == " ❯ tidy-b  (0.90)", what="Up to the last entry")
    t.keys("Down")
    wait_for(lambda: selected_line(t.screen()) == " ❯ tidy-a  (0.95)", what="Down back to the first")
    t.keys("Down", "Enter")
    t.wait_dead(timeout=60)
    screen = t.screen(history=True)
    assert t.dead_status() == "0", screen
    assert "Multiple scripts matched" not in screen, screen  # the main screen is back
    shown = [line for line in screen.splitlines() if line and not line.startswith("Pane is dead")]
    assert shown == ["Running tidy-b...", "b ran", "■ script exited (code=0)"], screen


def test_picker_cancel_gives_the_terminal_back(home, daemon, tmux):
    install(daemon, "11", "12")
    t = tmux("sh")
    t.keys("echo earlier-line", "Enter")
    t.wait_screen("earlier-line\n", timeout=60)
    t.keys(f"{shlex.quote(str(tavik_path()))} do 'tidy files'; echo status=$?", "Enter")
    t.wait_screen("↑↓ select  Enter confirm  Esc cancel", timeout=60)
    t.keys("Escape")
    screen = t.wait_screen("status=1", timeout=60)
    assert "Error: cancelled\nstatus=1" in screen, screen
    assert "earlier-line" in screen
    t.keys("stty -a", "Enter")
    settings = t.wait_screen("icanon", timeout=60)
    assert re.search(r"(?<![-\w])icanon\b", settings) and re.search(r"(?<![-\w])echo\b", settings), settings


def test_numbered_choice_on_a_pipe(home, daemon):
    install(daemon, "11", "12")
    r = tavik(home, "do", "tidy files", input="0\n3\na\n\n+2\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["Multiple scripts matched, please choose:", "  1. tidy-a  (0.95)",
                                     "  2. tidy-b  (0.90)", "b ran", "■ script exited (code=0)"]
    assert r.stderr.count("Enter number (1~2): ") == 5
    assert r.stderr.count("Invalid choice, enter 1~2\n") == 4
    assert r.stderr.endswith("Running tidy-b...\n"), r.stderr

    r = tavik(home, "do", "tidy files", input="0\n")
    assert (r.returncode, r.stderr.count("Invalid choice, enter 1~2\n")) == (1, 1), r.stderr
    assert r.stderr.endswith("Error: end of input\n"), r.stderr
    assert "Running" not in r.stderr


# ---- app create, list, show ---------------------------------------------------------------------

def test_list_signed_out_then_signed_in(home, daemon, cloud, account):
    install(daemon, "11", "12")
    rows = ["  [local]     #11       tidy-a                           v=v1 install=installed",
            "  [local]     #12       tidy-b                           v=v1 install=installed"]
    r = tavik(home, "app", "list")
    assert r.returncode == 0, r.stderr
    assert r.stderr == "[warn] not logged in; listing locally synced apps only\n"
    assert r.stdout.splitlines() == ["Remote apps:", "  (none)", "Locally synced (py-app):", *rows]

    r = tavik(home, "app", "list", "--json")
    assert r.returncode == 0 and r.stdout.startswith('{\n  "local": {'), r.stdout
    both = json.loads(r.stdout)
    assert list(both) == ["local", "remote"] and both["remote"] is None
    assert [e["appId"] for e in both["local"]["entries"]] == ["11", "12"]

    sign_in(daemon, cloud, account, "tok-do")
    long_name = "表" * 40
    cloud.reply("GET", APP_LIST, data={"content": [{"id": 11, "name": "tidy-a", "status": "ACTIVE"},
                                                   {"id": "13", "name": long_name}], "totalElements": 2})
    r = tavik(home, "app", "list")
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    assert r.stdout.splitlines() == ["Remote apps:",
                                     "  [installed] #11       tidy-a                           status=ACTIVE",
                                     "  [remote]    #13       " + "表" * 32 + "… status=UNKNOWN",
                                     "Locally synced (py-app):", *rows]


def test_create_and_show(home, signed_in, cloud, store):
    cloud.reply("POST", APP_CREATE, data={"id": 77, "name": "x"})
    r = tavik(home, "app", "create", "--name", " x ", "--folder", "42", "--description", "")
    assert r.returncode == 0, r.stderr
    assert cloud.requests_to(APP_CREATE)[0].body == b'{"description":"","folderId":"42","name":"x","type":"PYTHON"}'
    assert r.stdout.splitlines() == ["✓ created app `x` (id=77)",
                                     "  Next: tavik app generate 77 --prompt <text>  or  tavik app discuss 77"]

    cloud.reply("GET", APP_DETAIL, data={"id": 11, "name": "tidy-a", "type": "PYTHON", "status": "ACTIVE",
                                         "currentVersionId": "57", "manifest": {"routable": False, "name": "n"}})
    cloud.reply("GET", VERSION_DETAIL, data={"id": "57", "versionNo": 3})
    r = tavik(home, "app", "show", "11")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["App #11", "  name       : tidy-a", "  type       : PYTHON",
                                     "  status     : ACTIVE", "  version    : v3", "  versionId  : 57",
                                     "  manifest:", "    routable      : false"]


# ---- app save -----------------------------------------------------------------------------------

def test_save(home, tmp_path, signed_in, cloud):
    broken, not_standalone = tmp_path / "broken.py", tmp_path / "plain.py"
    broken.write_text("import tavik\ndef broken(:\n")
    not_standalone.write_text("import tavik\n@tavik.script(standalone=False)\nclass N:\n"
                              "    def handle(self, ctx, t): pass\n")
    r = tavik(home, "app", "save", "5", "--file", str(broken), "--change-summary", "x")
    assert r.returncode == 1
    lines = r.stderr.splitlines()
    assert lines[0] == "✗ manifest validation failed:" and lines[1].startswith("  - Python script compile failed: "), lines
    assert not any(line.startswith("Error:") for line in lines), lines

    r = tavik(home, "app", "save", "5", "--file", str(not_standalone), "--change-summary", "x")
    assert r.returncode == 1
    assert r.stderr.endswith("Error: PyApp `5` is not declared standalone=true; local direct-run is not allowed "
                             "(400 Bad Request)\n"), r.stderr

    r = tavik(home, "app", "save", "5", "--file", "-", "--change-summary", "x", input="\n  \n\n")
    assert r.returncode == 1 and r.stderr.endswith("Error: source content is empty\n"), r.stderr
    assert cloud.requests_to(APP_CONTENT) == []

    source = ("import tavik\r\n@tavik.script(name='five', standalone=True)\r\nclass Five:\r\n"
              "    def handle(self, ctx, text):\r\n        print(text)\r\n\r\n\r\n")
    cloud.reply("PUT", APP_CONTENT, data={"id": 58})
    ok = tmp_path / "ok.py"
    ok.write_bytes(source.encode())
    with ok.open("rb") as stdin:  # the bytes as they are: no newline translation on the way
        p = subprocess.run([str(tavik_path()), "app", "save", "5", "--file", " - ", "--change-summary", "  fix  "],
                           env=base_env(home, {**EN, **UTC}), stdin=stdin, capture_output=True, timeout=120)
    assert (p.returncode, p.stdout.decode()) == (0, "✓ saved new version v58\n"), p.stderr
    sent = json.loads(cloud.requests_to(APP_CONTENT)[0].body)
    assert sent["content"] == source and sent["changeSummary"] == "fix"


# ---- app versions, version-show, rollback ------------------------------------------------------

def test_versions_and_rollback(home, signed_in, cloud):
    cloud.reply("GET", VERSION_LIST, data=[{"versionNo": 3, "id": 57, "createdAt": 0, "changeSummary": "init"},
                                           {"id": "abc", "createdAt": "yesterday", "changeSummary": None,
                                            "message": "fix"}])
    r = tavik(home, "app", "versions", "5")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["Versions of app #5:", "  v3     id=57       1970-01-01 00:00:00  init",
                                     "  v?     id=abc      yesterday  "]

    content = "".join(f"line {n}\n" for n in range(1, 26))
    cloud.reply("GET", VERSION_DETAIL, data={"versionNo": 3, "id": 57, "createdAt": 0, "changeSummary": "init",
                                             "content": content})
    r = tavik(home, "app", "version-show", " 57 ")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["Version v3", "  id       : 57", "  createdAt: 1970-01-01 00:00:00",
                                     "  message  : init", "  content (first 20 lines):",
                                     *[f"    {n:>3}│ line {n}" for n in range(1, 21)]]
    assert urllib.parse.parse_qs(cloud.requests_to(VERSION_DETAIL)[-1].query) == {"id": ["57"]}
    r = tavik(home, "app", "version-show", "1&id=2")
    assert r.returncode == 0, r.stderr
    assert urllib.parse.parse_qs(cloud.requests_to(VERSION_DETAIL)[-1].query) == {"id": ["1&id=2"]}

    cloud.reply("PUT", VERSION_ROLLBACK, data={"id": "9"})
    r = tavik(home, "app", "rollback", "5", "--version", "9", input="no\n")
    assert (r.returncode, r.stdout) == (0, "Confirm rollback to version 9? [y/N] Cancelled.\n")
    assert cloud.requests_to(VERSION_ROLLBACK) == []
    r = tavik(home, "app", "rollback", "5", "--version", "9", input=" YES \n")
    assert (r.returncode, r.stdout) == (0, "Confirm rollback to version 9? [y/N] ✓ rolled back to version 9\n"), \
        r.stderr
    assert cloud.requests_to(VERSION_ROLLBACK)[0].body == b'{"appId":"5","versionId":"9"}'
