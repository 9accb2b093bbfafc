"""`tavik chat` without --oneshot, end to end: the real daemon and the fake cloud. Piped standard
input checks the rules off a terminal and the exact output; tmux checks what a user at a terminal
sees and how the program leaves the terminal."""

from __future__ import annotations

import json
import os
import re
import select
import subprocess
import time
from pathlib import Path

import pytest

from conftest import base_env, store_token, tavik_path, wait_for

MESSAGE = "/kelm/user/chat/message"
DETAIL = "/kelm/user/chat/branch/detail"
LIST = "/kelm/user/chat/folder/reference/list"
STATUS = "/kelm/user/chat/message/status"

HINT = "Type a message and press Enter. Slash commands: /help. Ctrl+C to exit."
MULTITURN = ("Multi-turn enabled. /new to reset context, /userfile <paths…> to add files, /tool / /params for "
             "runtime knobs, /help for all commands.")
HELP = [
    "slash commands:",
    "  /exit, /quit         exit",
    "  /new, /clear         reset chat context (start a new chat next turn)",
    "  /userfile <p1 p2..>  upload one or more local files as attachments (alias: /attach)",
    "  /userfile            list queued attachments (no args); /userfile clear to remove all",
    "  /detach <idx|all>    remove an attachment",
    "  /tool [id1 id2|clear] list / set / clear enabled tools",
    "  /params [k v|clear]  list / set / clear model params (temperature|nucleus|max-tokens|presence|frequency|knowledge)",
    "  /model <id>          switch model for this session",
    "  /chats [keyword] [--pinned] [--order earliest|default]  list/search folders & chats; /chats next|prev|page <N> to paginate",
    "  /cd <folder_id|..|/>  switch current folderId (0 or / for root)",
    "  /open <chat_id>     switch to an existing chat (attachments & params reset)",
    "  /video status        list message_id(s) being polled in background (video / async tasks)",
    "  /help                show this help",
]
PROMPT = b"\r\033[K> "


def ev(name: str, data) -> str:
    text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"), ensure_ascii=False)
    return f"event: {name}\ndata: {text}\n\n"


def streaming(text: str) -> str:
    return ev("STREAMING", {"id": 1, "text": text})


@pytest.fixture
def signed_in(home, daemons, cloud):
    """A signed-in user whose daemon runs, and a chat 0 whose branch detail is empty."""
    store_token(home, "tok-chat")
    d = daemons(home, "start", "--port", "0")
    wait_for(lambda: "Seed REST clients initialized" in d.output(), 10, "REST clients")
    cloud.reply("GET", DETAIL, data={"id": 0})
    cloud.stream("POST", MESSAGE, [streaming("ok\n")])
    return d


def piped(home: Path, stdin: str, *args: str, cwd=None, env=None, timeout: float = 60):
    return subprocess.run([str(tavik_path()), "--log-level", "warn", "chat", *args], env=base_env(home, env),
                          cwd=cwd, input=stdin.encode(), capture_output=True, timeout=timeout)


def bodies(cloud) -> list[dict]:
    return [json.loads(r.body) for r in cloud.requests_to(MESSAGE)]


def banner_and_rest(out: str) -> list[str]:
    lines = out.split("\n")
    assert re.fullmatch(r"TavikAI Interactive Mode \(port \d+\)", lines[0]), out
    assert lines[1:4] == [HINT, MULTITURN, "---"], out
    return lines[4:]


# ---- piped input ----------------------------------------------------------------------------------

def test_piped_commands_run_one_per_line(home, cloud, signed_in):
    r = piped(home, "/help\n/exit\n")
    assert r.returncode == 0, r.stderr
    assert banner_and_rest(r.stdout.decode()) == HELP + ["Goodbye!", ""]
    assert r.stderr == b"\033[?2004h" + PROMPT + PROMPT + b"\033[?2004l"
    assert cloud.requests_to(MESSAGE) == []
    assert [q.query for q in cloud.requests_to(DETAIL)] == ["chatId=0"]


def test_piped_lines_are_turns_and_a_backslash_continues(home, cloud, signed_in):
    r = piped(home, "a\nb\nx\\\ny\n")
    assert r.returncode == 0, r.stderr
    assert [b["content"] for b in bodies(cloud)] == ["a", "b", "x\ny"]
    assert r.stderr.count(b"\r\033[K.. ") == 1
    assert r.stderr.endswith(b"\033[?2004l")


def test_tools_params_and_model(home, cloud, signed_in):
    r = piped(home, "\n".join([
        "/tool web.search  x", "/params window 500", "/params reasoning hıgh", "/params Temperature 1",
        "/params knowledge yes", "/params temperature nan", "/model m7", "hello", "/params clear", "/params",
        "/exit"]) + "\n")
    assert r.returncode == 0, r.stderr
    out = banner_and_rest(r.stdout.decode())
    assert out[:6] == [
        "· tools updated: web.search, x",
        "· param 'window' set to 500",
        "· param 'reasoning' set to hıgh",
        "unknown param key 'Temperature'; supported: temperature | nucleus | max-tokens | presence | frequency | "
        "knowledge | reasoning | message-window | image-ratio | image-size | audio-voice | audio-format | "
        "video-ratio | video-resolution | video-duration | video-audio",
        "invalid value for 'knowledge': yes",
        "· param 'temperature' set to nan",
    ]
    assert out[6] == "· model switched to m7 (effective from next turn)"
    assert out[-11:] == [
        "· params reset to defaults",
        "· params:",
        "  temperature=-  nucleus=-  max-tokens=-",
        "  presence=-  frequency=-",
        "  reasoning=-  message-window=-",
        "  image-ratio=-  image-size=-",
        "  audio-voice=-  audio-format=-",
        "  video-ratio=-  video-resolution=-  video-duration=-  video-audio=-",
        "  knowledge=off  tools=[web.search, x]",
        "Goodbye!",
        "",
    ]
    raw = cloud.requests_to(MESSAGE)[0].body
    for part in (b'"messageWindowSize":100', b'"reasoningEffort":"HIGH"', b'"temperature":null',
                 b'"tools":["web.search","x"]', b'"models":["m7"]'):
        assert part in raw, raw


def test_browsing_chats_and_folders(home, cloud, signed_in):
    cloud.reply("GET", LIST, data={
        "content": [{"id": 1, "type": "CHAT", "chat": {"id": 12, "name": "Budget Q3"}}],
        "totalElements": 1, "totalPages": 3, "number": 1, "size": 50})
    r = piped(home, "\n".join([
        "/chats budget report --pinned --order earliest", "/chats page 4", "/chats --limit 5", "/chats next",
        "/cd +7", "/open 12", "hi", "/cd -1", "/open 0", "/exit"]) + "\n")
    assert r.returncode == 0, r.stderr
    out = banner_and_rest(r.stdout.decode())
    lists = cloud.requests_to(LIST)
    assert len(lists) == 2
    assert lists[0].raw_query == "folderId=0&name=budget+report&pinned=true&orderBy=EARLIEST&page=1&size=50"
    assert "page=2" in lists[1].raw_query.split("&")
    assert out[0] == "· chats list (folderId=0, order=EARLIEST)"
    assert "Budget Q3" in out[1]
    hint = "hint: /chats next | /chats prev | /chats page <N> to paginate"
    at = out.index(hint)
    assert out[at + 1:at + 3] == ["invalid page '4', expected 1..3", "unknown command: --limit; type /help"]
    assert "· switched to folder folderId=7" in out
    assert "· switched to chat chat_id=12 (attachments & params reset)" in out
    assert out[-4:] == ["invalid folderId '-1'", "invalid chat_id '0'", "Goodbye!", ""]
    assert [q.query for q in cloud.requests_to(DETAIL)] == ["chatId=0", "chatId=0&folderId=7", "chatId=12"]
    [body] = bodies(cloud)
    assert (body["chatId"], body["folderId"], "branchId" in body) == (12, 7, False)


def test_branch_parameters_replace_the_options(home, cloud, signed_in):
    cloud.reply("GET", DETAIL, data={"id": 1, "models": ["m2"], "temperature": 0.2})
    cloud.stream("POST", MESSAGE, [ev("PREPARING", [{"chatId": 9, "branchId": 3}]), streaming("ok\n")])
    r = piped(home, "one\ntwo\n", "--chat-id", "5", "--temperature", "1.5")
    assert r.returncode == 0, r.stderr
    assert [q.query for q in cloud.requests_to(DETAIL)] == ["chatId=5"]
    first, second = (r.body for r in cloud.requests_to(MESSAGE))
    assert b'"chatId":5' in first and b'"models":["m2"]' in first and b"branchId" not in first
    assert b'"temperature":0.20000000298023224' in first
    assert b'"branchId":3' in second and b'"chatId":5' in second
    assert r.stderr.decode().count("· session ready (chatId=5 branchId=3)\n") == 1

    cloud.script("GET", DETAIL, status=500, body="down")
    r = piped(home, "three\n", "--temperature", "1.5")
    err = r.stderr.decode()
    assert re.search(r"(^|\n)\[Error\] branch/detail status=\d{3} ", err), err
    assert b'"temperature":1.5' in cloud.requests_to(MESSAGE)[-1].body
