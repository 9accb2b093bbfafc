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

from chat_events import ev, streaming
from conftest import base_env, start_with_token, tavik_path, wait_for
from fakes.fake_cloud import Hold, WaitFor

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


@pytest.fixture
def signed_in(home, daemons, cloud):
    """A signed-in user whose daemon runs, and a chat 0 whose branch detail is empty."""
    d = start_with_token(home, daemons, "tok-chat")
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


def test_slash_command_words_and_usage_lines(home, cloud, signed_in):
    said = [
        ("/", None), ("/   ", None), ("/Exit", "unknown command: /Exit; type /help"),
        ("/video stat", "unknown command: /video stat; type /help"),
        ("/video   status", "· no background polling in progress"),
        ("/cd", "· current folderId=0 (/cd <folder_id|..|/>)"), ("/cd ..", "· switched to root folder"),
        ("/cd 1x", "invalid folderId '1x'"), ("/open", "usage: /open <chat_id>"),
        ("/open -4", "invalid chat_id '-4'"), ("/model", "usage: /model <id>"),
        ("/userfile", "· no attachments queued; use /attach <path>"), ("/detach", "usage: /detach <idx|all>"),
        ("/detach all", "- all attachments cleared"), ("/tool", "· no tools enabled; use /tool <id1> [id2...] to enable"),
        ("/params window", "usage: /params <key> <value>  (or /params, /params clear)"),
        ("/new", "· conversation context cleared; the next message starts a new chat."),
        ("/  exit now", "Goodbye!"), ("never read", None),
    ]
    r = piped(home, "".join(line + "\n" for line, _ in said))
    assert r.returncode == 0, r.stderr
    assert banner_and_rest(r.stdout.decode()) == [out for _, out in said if out] + [""]
    assert [q.query for q in cloud.requests_to(DETAIL)] == ["chatId=0"] * 3  # start, /cd .., /new
    assert cloud.requests_to(MESSAGE) == []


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


# ---- at a terminal (tmux) -------------------------------------------------------------------------

TOOL_RESULT = "/kelm/user/chat/message/tool-result"


@pytest.fixture
def term(home, tmp_path, signed_in):
    """Starts `tavik chat` (or another command line) in a tmux pane of its own."""
    from tmux import Tmux
    opened = []

    def start(argv=None, env=None):
        t = Tmux(argv or [str(tavik_path()), "--log-level", "warn", "chat"], base_env(home, env), cwd=str(tmp_path))
        opened.append(t)
        return t

    yield start
    for t in opened:
        t.close()


def contents_after(cloud, count: int, timeout: float = 20) -> list[str]:
    wait_for(lambda: len(cloud.requests_to(MESSAGE)) >= count, timeout, f"{count} turns")
    return [b["content"] for b in bodies(cloud)]


def test_typing_and_pasting(cloud, term):
    t = term()
    t.wait_raw(PROMPT)
    t.paste("a\nb\nc", bracketed=True)
    t.keys("Enter")
    assert contents_after(cloud, 1) == ["a\nb\nc"]
    # In line mode the Enter ends the line that holds the end marker: no empty message follows.
    t.wait_raw(PROMPT, count=2)
    t.paste("l1\nl2\nl3\n", bracketed=False)
    assert contents_after(cloud, 2)[1] == "l1\nl2\nl3"
    t.wait_raw(PROMPT, count=3)
    t.type("x\\")
    t.keys("Enter")
    t.wait_raw(b"\r\033[K.. ")
    t.type("y")
    t.keys("Enter")
    assert contents_after(cloud, 3)[2] == "x\ny"
    t.wait_raw(PROMPT, count=4)
    assert t.raw_bytes().count(b"\r\033[K.. ") == 1
    t.type("one")
    t.keys("Enter")
    time.sleep(0.3)
    t.type("two")
    t.keys("Enter")
    assert contents_after(cloud, 5)[3:] == ["one", "two"]
    time.sleep(0.3)
    assert len(cloud.requests_to(MESSAGE)) == 5


def test_a_long_pasted_line_arrives_whole(cloud, term):
    line = "".join(chr(ord("a") + i % 26) for i in range(9000))
    t = term()
    t.wait_raw(PROMPT)
    t.paste(line, bracketed=True)
    t.keys("Enter")
    assert contents_after(cloud, 1) == [line]
    t.wait_raw(PROMPT, count=2)
    t.paste(line + "\n", bracketed=False)
    assert contents_after(cloud, 2)[1] == line
    t.wait_raw(PROMPT, count=3)
    # Typing still edits the line: backspace takes back a character.
    t.type("ab")
    t.keys("BSpace")
    t.type("c")
    t.keys("Enter")
    assert contents_after(cloud, 3)[2] == "ac"
    t.wait_raw(PROMPT, count=4)


def test_keys_show_on_the_terminal_while_standard_error_goes_elsewhere(cloud, term, tmp_path):
    err = tmp_path / "err"
    t = term(["sh", "-c", f"{tavik_path()} --log-level warn chat 2>{err}"])
    wait_for(lambda: err.exists() and PROMPT in err.read_bytes(), 20, "the prompt")
    t.type("typed here")
    t.wait_screen("typed here")
    t.keys("Enter")
    assert contents_after(cloud, 1) == ["typed here"]
    assert b"typed here" not in err.read_bytes()


def test_a_paste_that_lost_its_end_marker_ends_at_the_next_line(home, tmp_path, cloud, signed_in):
    from pty_run import PtyRun
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat"], base_env(home), cwd=str(tmp_path))
    run.expect(PROMPT)
    run.send(b"\033[200~pasted\r")  # the start marker, and the end marker never comes
    time.sleep(3)  # well past the second after which the paste counts as stalled
    run.send(b"typed\r")
    assert contents_after(cloud, 1) == ["pasted\ntyped"]
    run.expect(b"\r\033[2K" + PROMPT)  # the reply has begun (its progress line cleared), and the next prompt
    run.send(b"next\r")
    assert contents_after(cloud, 2)[1] == "next"
    # CTRL+D at the prompt, not typed ahead during the reply: the terminal is in line mode then,
    # and the key would reach the next prompt as the kernel keeps it
    run.expect(b"next\n\r\033[2K" + PROMPT)
    run.send(b"\x04")
    assert run.wait(60) == 0


def test_a_reply_cut_by_an_error_is_followed_by_the_error_and_the_prompt(cloud, term):
    cloud.stream("POST", MESSAGE, [streaming("partial reply"), ev("ERROR", {"text": "quota"})])
    t = term()
    t.wait_raw(PROMPT)
    t.type("hi")
    t.keys("Enter")
    t.wait_raw(PROMPT, count=2)
    t.wait_screen(r"> hi\npartial reply\n\[Error\] quota\n>", regex=True)


def test_a_tool_question_takes_the_next_answer(cloud, term, tmp_path):
    (tmp_path / "notes.md").write_text("# hi\n")
    cloud.stream("POST", MESSAGE, [
        ev("PENDING", "r1"),
        ev("FRONTEND_TOOL_CALL", {"id": 42, "toolName": "file.read", "arguments": '{"prompt":"notes.md"}',
                                  "callId": "c1"}),
        WaitFor(TOOL_RESULT, 15), streaming("read it\n")])
    cloud.reply("POST", TOOL_RESULT, data={})
    t = term()
    t.wait_raw(PROMPT)
    t.type("hi")
    t.keys("Enter")
    t.wait_raw(b"[y/N] ")
    time.sleep(0.3)
    assert t.raw_bytes().count(PROMPT) == 1  # no prompt while the question waits
    t.type("y")
    t.keys("Enter")
    raw = t.wait_raw(PROMPT, count=2)
    assert raw.index(b"[y/N] ") < raw.rindex(PROMPT)
    [result] = cloud.requests_to(TOOL_RESULT)
    assert json.loads(result.body)["result"]["data"] == "# hi\n"
    assert contents_after(cloud, 1) == ["hi"]  # the answer did not become a message
    time.sleep(0.3)
    assert len(cloud.requests_to(MESSAGE)) == 1


def child_pid(parent: int, timeout: float = 10) -> int:
    def find():
        try:
            return Path(f"/proc/{parent}/task/{parent}/children").read_text().split()
        except OSError:
            return None
    return int(wait_for(find, timeout, "child process")[0])


def test_leaving_turns_paste_mode_off(cloud, term):
    t = term()
    t.wait_raw(PROMPT)
    t.keys("C-c")
    t.wait_dead()
    assert t.dead_signal() == "2"
    raw = t.raw_bytes()
    assert b"\033[?2004l" in raw[raw.rindex(b"\033[?2004h"):]

    t = term()
    t.wait_raw(PROMPT)
    t.keys("C-d")
    t.wait_dead()
    assert t.dead_status() == "0"
    assert t.raw_bytes().endswith(b"\033[?2004l")

    for sig in ("TERM", "HUP", "INT", "SEGV", "ABRT"):
        t = term(["sh", "-c", f"{tavik_path()} --log-level warn chat; stty -a; cat -v"])
        t.wait_raw(PROMPT)  # out of line mode from before the prompt on
        subprocess.run(["kill", f"-{sig}", str(child_pid(t.pid()))], check=True)
        t.wait_raw(b"\033[?2004l")
        settings = t.wait_screen("icanon")
        assert re.search(r"(?<!-)\bicanon\b", settings) and re.search(r"(?<!-)\becho\b", settings), settings
        time.sleep(0.3)  # cat -v has started reading
        t.paste("zz", bracketed=True)
        t.keys("Enter")
        screen = t.wait_screen("zz")
        assert "^[[200~" not in screen, screen


def test_the_terminals_editing_keys(cloud, term):
    t = term()
    t.wait_raw(PROMPT)
    t.type("abc def")
    t.keys("C-w")
    t.type("X")
    t.wait_screen("> abc X")
    t.keys("Enter")
    assert contents_after(cloud, 1) == ["abc X"]
    t.wait_raw(PROMPT, count=2)
    t.type("abc")
    t.keys("C-u")
    t.type("def")
    t.keys("Enter")
    assert contents_after(cloud, 2)[1] == "def"
    t.wait_raw(PROMPT, count=3)
    # The next key literally: the one place a control character goes into a message.
    t.type("a")
    t.keys("C-v", "C-w")
    t.type("b\tc")
    t.keys("BSpace", "BSpace", "C-r")
    t.wait_screen("^R")
    t.keys("Enter")
    assert contents_after(cloud, 3)[2] == "a\x17b"
    # A wide character and a letter with a combining mark erase as they were drawn.
    t.wait_raw(PROMPT, count=4)
    t.type("日e\u0301x")
    t.keys("BSpace", "BSpace")
    t.type("!")
    t.wait_screen("> 日!")
    t.keys("Enter")
    assert contents_after(cloud, 4)[3] == "日!"
    # A tab erases the columns it took: what is typed next shows right after the letter before it.
    t.wait_raw(PROMPT, count=5)
    t.type("a\tb")
    t.keys("BSpace", "BSpace")
    t.type("c")
    t.wait_screen(r"> ac\s*$", regex=True)
    t.keys("Enter")
    assert contents_after(cloud, 5)[4] == "ac"


def test_keys_typed_during_a_reply_show_after_the_next_prompt(cloud, term):
    cloud.stream("POST", MESSAGE, [streaming("first "), WaitFor("/never", 2), streaming("reply\n")])
    t = term()
    t.wait_raw(PROMPT)
    t.type("hi")
    t.keys("Enter")
    t.wait_screen("first")
    t.type("early")
    screen = t.wait_screen(r"first reply\n+> early", regex=True)
    assert screen.count("early") == 1, screen
    cloud.stream("POST", MESSAGE, [streaming("ok\n")])
    t.keys("Enter")
    assert contents_after(cloud, 2) == ["hi", "early"]


def test_a_pasted_line_is_typed_text_without_its_markers(cloud, term):
    t = term()
    t.wait_raw(PROMPT)
    t.paste("hello", bracketed=True)
    t.keys("BSpace")
    t.type("x")
    t.keys("Enter")
    assert contents_after(cloud, 1) == ["hellx"]
    screen = t.wait_screen("> hellx")
    assert "^[[20" not in screen and "[200~" not in screen, screen


def test_ctrl_d_ends_the_chat_wherever_it_is_typed(home, tmp_path, cloud, signed_in):
    from pty_run import PtyRun
    argv = [str(tavik_path()), "--log-level", "warn", "chat"]
    # During start-up, before the first prompt: the chat ends there, and no message has a NUL.
    run = PtyRun(argv, base_env(home), cwd=str(tmp_path))
    run.send(b"\x04")
    assert run.wait(60) == 0
    assert cloud.requests_to(MESSAGE) == []

    # During a reply: the key is not echoed into it, and the chat ends at the next prompt.
    cloud.stream("POST", MESSAGE, [streaming("first "), WaitFor("/never", 2), streaming("reply\n")])
    run = PtyRun(argv, base_env(home), cwd=str(tmp_path))
    run.expect(PROMPT)
    run.send(b"hi\r")
    run.expect(b"first ", on_stdout=True)
    run.send(b"\x04")
    assert run.wait(60) == 0
    assert [b["content"] for b in bodies(cloud)] == ["hi"]
    assert b"^D" not in run.pty_bytes and b"\x04" not in run.pty_bytes


def test_ctrl_d_at_the_tool_question_answers_no(cloud, term, tmp_path, home, signed_in):
    from pty_run import PtyRun
    (tmp_path / "notes.md").write_text("# hi\n")
    cloud.stream("POST", MESSAGE, [
        ev("PENDING", "r1"),
        ev("FRONTEND_TOOL_CALL", {"id": 42, "toolName": "file.read", "arguments": '{"prompt":"notes.md"}',
                                  "callId": "c1"}),
        WaitFor(TOOL_RESULT, 15), streaming("done\n")])
    cloud.reply("POST", TOOL_RESULT, data={})
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat"], base_env(home), cwd=str(tmp_path))
    run.expect(PROMPT)
    run.send(b"hi\r")
    run.expect(b"[y/N] ")
    run.send(b"\x04")
    wait_for(lambda: cloud.requests_to(TOOL_RESULT), 20, "the tool result")
    [result] = cloud.requests_to(TOOL_RESULT)
    assert "# hi" not in result.body.decode()
    run.expect(b"done\n", on_stdout=True)
    cloud.stream("POST", MESSAGE, [streaming("ok\n")])
    run.send(b"next\r")
    assert contents_after(cloud, 2) == ["hi", "next"]
    run.expect(b"next\n")
    time.sleep(0.3)
    run.send(b"\x04")
    assert run.wait(60) == 0


def test_a_stop_and_fg_give_the_shell_its_terminal_and_take_it_back(home, tmp_path, cloud, signed_in):
    from tmux import Tmux
    env = base_env(home)
    t = Tmux(["bash", "--norc", "--noprofile", "-i"], env, cwd=str(tmp_path))
    try:
        t.wait_screen("bash-")
        t.type(f"{tavik_path()} --log-level warn chat")
        t.keys("Enter")
        t.wait_raw(PROMPT)
        t.type("typed before")
        t.wait_screen("> typed before")
        t.keys("C-z")
        t.wait_screen("Stopped")
        t.type("stty -a")
        t.keys("Enter")
        settings = t.wait_screen("icanon")
        assert re.search(r"(?<!-)\bicanon\b", settings) and re.search(r"(?<!-)\becho\b", settings), settings
        t.type("clear; fg")
        t.keys("Enter")
        t.wait_screen("> typed before")
        t.type(" and after")
        t.keys("Enter")
        assert contents_after(cloud, 1) == ["typed before and after"]
        t.wait_raw(PROMPT, count=3)
        line = "".join(chr(ord("a") + i % 26) for i in range(9000))
        t.paste(line, bracketed=True)
        t.keys("Enter")
        assert contents_after(cloud, 2)[1] == line
    finally:
        t.close()


def test_a_daemon_that_dies_mid_reply_is_found_again(home, tmp_path, cloud, signed_in):
    from pty_run import PtyRun
    cloud.stream("POST", MESSAGE, [streaming("partial"), Hold()])
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat"], base_env(home), cwd=str(tmp_path))
    run.expect(PROMPT)
    run.send(b"hi\r")
    run.expect(b"partial", on_stdout=True)
    signed_in.kill()
    run.expect(b"[Error]")
    run.expect(PROMPT + b"", timeout=30)
    cloud.stream("POST", MESSAGE, [streaming("from a new daemon\n")])
    run.send(b"again\r")
    run.expect(b"from a new daemon", on_stdout=True, timeout=30)
    assert run.out_bytes.startswith(b"") and b"partial\n" in run.out_bytes
    assert b"Connection refused" not in run.pty_bytes
    run.send(b"\x04")
    assert run.wait(60) == 0


# ---- a conversation fed line by line --------------------------------------------------------------

class Conversation:
    """`tavik chat` with standard input on a pipe the test writes to as it goes, its output read
    as it comes."""

    def __init__(self, home: Path, *args: str, cwd=None):
        self.proc = subprocess.Popen([str(tavik_path()), "--log-level", "warn", "chat", *args], env=base_env(home),
                                     cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""

    def send(self, line: str) -> None:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def _pump(self, timeout: float) -> None:
        streams = [s for s in (self.proc.stdout, self.proc.stderr) if not s.closed]
        ready, _, _ = select.select(streams, [], [], timeout)
        for s in ready:
            data = os.read(s.fileno(), 65536)
            if s is self.proc.stdout:
                self.out += data
            else:
                self.err += data

    def wait(self, pattern: bytes, on_err: bool = False, count: int = 1, timeout: float = 30) -> bytes:
        deadline = time.monotonic() + timeout
        while (self.err if on_err else self.out).count(pattern) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"{pattern!r} not seen; stdout {self.out!r}; stderr {self.err!r}")
            self._pump(0.1)
        return self.err if on_err else self.out

    def prompts(self) -> int:
        return self.err.count(PROMPT)

    def close(self) -> int:
        out, err = self.proc.communicate(timeout=30)  # closes standard input: the end of input
        self.out += out
        self.err += err
        return self.proc.returncode


def test_attachments_and_background_media(home, tmp_path, cloud, account, signed_in):
    from fakes.fake_object_store import FakeObjectStore
    work = tmp_path / "work"
    work.mkdir()
    (work / "a.txt").write_bytes(b"abc")
    (work / "b.txt").write_bytes(b"hello")
    with FakeObjectStore() as store:
        account.grant(endpoint=store.endpoint, credentials=store.grant_credentials(), user_file_id=77)
        c = Conversation(home, cwd=work)
        c.wait(PROMPT, on_err=True)
        c.send("/userfile a.txt missing.txt b.txt")
        c.wait(b"+ attachment #2: b.txt (5 bytes) id=77\n")
        assert c.out.endswith(b"---\n+ attachment #1: a.txt (3 bytes) id=77\n+ attachment #2: b.txt (5 bytes) id=77\n")
        assert f"upload failed: not a regular file: {work}/missing.txt\n".encode() in c.err
        for line in ("/detach 0", "/detach +1", "/userfile"):
            c.send(line)
        c.wait(b"  [1] b.txt (5 bytes) id=77\n")
        assert c.out.endswith(b"invalid index '0'; available: 1..2\n- attachment removed: a.txt\n"
                              b"current attachments (1):\n  [1] b.txt (5 bytes) id=77\n")
        c.send("one")
        c.send("two")
        c.wait(PROMPT, on_err=True, count=7)
        assert [b.get("userFileIds") for b in bodies(cloud)] == [[77], None]

    cloud.stream("POST", MESSAGE, [ev("COMPLETED", {"id": 42, "status": "processing"}),
                                   ev("COMPLETED", {"id": 7, "status": "PROCESSING"})])
    cloud.message_status({42: [{"id": 42, "status": "COMPLETED", "creditCount": 2,
                                "fileUrls": [{"url": "http://127.0.0.1:18936/v.mp4"}]}],
                          7: [{"id": 7, "status": "PROCESSING"}]})
    c.send("three")
    c.wait(PROMPT, on_err=True, count=8)
    polling = "still processing, polling in background... (use /video status to inspect)"
    err = c.err.decode()
    assert err.index(f"⏳ message #42 {polling}\n") < err.index(f"⏳ message #7 {polling}\n")
    c.send("/video status")
    c.wait(b"  message #42  elapsed ")
    assert re.search(r"· background polling \(2\):\n  message #7  elapsed \d+s\n  message #42  elapsed \d+s\n$",
                     c.out.decode()), c.out
    c.wait("\r\033[2K✓ message #42 ready (".encode(), on_err=True, timeout=30)
    c.wait("  → http://127.0.0.1:18936/v.mp4\n".encode(), on_err=True)
    c.send("/video")
    c.wait(b"elapsed", count=3)
    assert re.search(r"· background polling \(1\):\n  message #7  elapsed \d+s\n$", c.out.decode()), c.out
    assert c.close() == 0


@pytest.mark.parametrize("env", [{}, {"NO_COLOR": None}])
def test_controls_from_the_cloud_do_not_reach_the_terminal(cloud, term, env):
    cloud.stream("POST", MESSAGE, [streaming("a\u001b]0;pwned\u0007b\u001b[2Jc\n")])
    cloud.reply("GET", LIST, data={"content": [{"id": 1, "type": "CHAT", "chat": {"id": 5, "name": "x\u001b[31my"}}],
                                   "totalPages": 1, "number": 1})
    t = term(env=env)
    t.wait_raw(PROMPT)
    title = t.format("#{pane_title}")
    t.type("hi")
    t.keys("Enter")
    t.wait_screen("a\ufffd]0;pwned\ufffdb\ufffd[2Jc")
    t.wait_raw(PROMPT, count=2)
    t.type("/chats")
    t.keys("Enter")
    screen = t.wait_screen("x\ufffd[31my")
    assert "TavikAI Interactive Mode" in screen  # nothing cleared the screen
    assert t.format("#{pane_title}") == title
    styled = t.screen(styled=True)
    assert "\033[31m" not in styled, styled


STYLED_REPLY = "## T\n- a `b` http://x.y)\n```py\n# c\n```\nend"


@pytest.mark.parametrize("args,env,styled", [
    ((), {"NO_COLOR": None}, True),
    ((), {"NO_COLOR": ""}, True),
    ((), {"NO_COLOR": "1"}, False),
    (("--no-color",), {"NO_COLOR": None}, False),
])
def test_replies_are_styled_on_a_terminal(home, tmp_path, cloud, signed_in, args, env, styled):
    from pty_run import PtyRun
    cloud.stream("POST", MESSAGE, [streaming(STYLED_REPLY)])
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat", *args, "hi"], base_env(home, env),
                 cwd=str(tmp_path), stdout_on_pty=True)
    run.expect(b"> hi\n")
    run.expect(PROMPT)
    run.send(b"\x04")
    assert run.wait(60) == 0
    after = run.pty_bytes.split(b"> hi\n", 1)[1]
    # Standard error (the same terminal) only clears its progress line before the first piece.
    reply = after[:after.index(PROMPT)].decode()
    code = "\033[48;5;236;38;5;250m"
    if styled:
        assert reply == ("\r\033[2K"
                         "\033[1;36m## T\033[0m\n"
                         "\033[33m- \033[0ma \033[7m`b`\033[0m \033[4;34mhttp://x.y\033[0m)\n"
                         f"{code}```py\033[0m\n{code}# c\033[0m\n{code}```\033[0m\n"
                         "end\033[0m\n"), repr(reply)
    else:
        assert reply == "\r\033[2K" + STYLED_REPLY + "\n", repr(reply)
