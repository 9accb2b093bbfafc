"""`tavik app discuss` through the real daemon and the fake app store: the app's stored
parameters, the REPL commands, both kinds of turn and the exit sequence."""

from __future__ import annotations

from pathlib import Path

import pytest

from conftest import EN, base_env, sign_in, tavik_en, tavik_path
from tmux import Tmux
from fakes.fake_app_store import APP_DETAIL, FakeAppStore

COMPLETED = [b'event: COMPLETED\ndata: {}\n\n']

pytestmark = pytest.mark.usefixtures("fresh_update_check")


@pytest.fixture
def store(store) -> FakeAppStore:
    store.add_app("rep", content="print(1)\n", id="5", model="m2", temperature=0.2, tools=["t1"], editMode="patch")
    return store


@pytest.fixture
def daemon(tavik_bin, home, daemons, cloud, account, store):
    return sign_in(daemons(home, "start", "--port", "0"), cloud, account, "tok-cli")


def discuss(home: Path, *args: str, input: str):
    return tavik_en(home, "app", "discuss", *args, input=input)


SCRIPT = "/mode Full\n/include yes\n/effort max\n/params\nhello\n/gen\n/EXIT\n"


def test_a_piped_session(home, daemon, store):
    store.turn("discuss", [b'event: STREAMING\ndata: {"text":"the reply"}\n\n'] + COMPLETED)
    store.turn("message", COMPLETED)
    r = discuss(home, "5", "--temperature", "1.5", "--tool", "x", input=SCRIPT)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:4] == ["── AI discuss mode: rep (type /help for commands, /exit to quit) ──",
                         "Edit mode switched to FULL", "Usage: /include <on|off>",
                         "Unknown reasoning effort `MAX`; valid: minimal / low / medium / high / xhigh / none"]
    listing_end = lines.index("  edit-mode=FULL  tools=[t1]")
    assert lines[listing_end + 1:] == ["the reply", "-> starting AI code generation (mode=FULL)…",
                                       "✓ generation completed",
                                       "Unknown command `/EXIT`; type /help to see available commands",
                                       "── exited discuss mode ──"]
    assert r.stderr.startswith("\x1b[?2004h") and r.stderr.endswith("\x1b[?2004l")
    assert r.stderr.count("discuss> ") == SCRIPT.count("\n") + 1

    turn = store.turn_bodies("discuss")[0]
    assert {k: turn[k] for k in ("content", "model", "temperature", "tools", "editMode")} == {
        "content": "hello", "model": "m2", "temperature": 0.20000000298023224, "tools": ["t1"], "editMode": "FULL"}
    assert store.turn_bodies("message")[0]["content"] == "Generate the App based on the discussion above."


def test_the_options_stay_when_the_detail_fails(home, daemon, cloud, store):
    cloud.reply("GET", APP_DETAIL, success=False, error_code="E", error_message="down", status=500)
    store.turn("discuss", COMPLETED)
    r = discuss(home, "5", "--temperature", "1.5", "--tool", "x", input="hello\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == "── AI discuss mode: 5 (type /help for commands, /exit to quit) ──"
    turn = store.turn_bodies("discuss")[0]
    assert (turn["temperature"], turn["tools"]) == (1.5, ["x"])
    assert "model" not in turn


def test_the_interrupt_key_at_the_prompt(home, daemon):
    with Tmux([str(tavik_path()), "app", "discuss", "5"], base_env(home, EN)) as t:
        t.wait_screen("discuss>")
        t.keys("C-c")
        t.wait_dead()
        assert t.raw_bytes().endswith(b"\x1b[?2004l")
        assert t.dead_signal() in ("2", "SIGINT", "INT"), t.dead_signal()


def test_the_prompt_edits_with_the_terminals_keys_and_ctrl_d_leaves(home, daemon, store):
    store.turn("discuss", COMPLETED)
    with Tmux([str(tavik_path()), "app", "discuss", "5"], base_env(home, EN)) as t:
        t.wait_screen("discuss>")
        t.type("hello wrld")
        t.keys("C-w")
        t.type("world")
        t.keys("Enter")
        t.wait_raw(b"discuss> ", count=2)
        assert [b["content"] for b in store.turn_bodies("discuss")] == ["hello world"]
        t.keys("C-d")
        t.wait_dead()
        assert t.dead_status() == "0"
        assert "exited discuss mode" in t.screen()
