"""`tavik chat --oneshot` end to end: the real daemon, the fake cloud and account service, and for
the frontend tools a terminal (pty) with the user's answers and the IP-geolocation fake."""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from chat_events import ev, streaming
from conftest import base_env, run_tavik, start_with_token, tavik_path, wait_for
from fakes.fake_cloud import Abort, FakeAccount, Hold, Pause, WaitFor
from fakes.fake_geolocation import FakeGeolocation
from fakes.fake_object_store import FakeObjectStore
from pty_run import PtyRun

MESSAGE = "/kelm/user/chat/message"
STATUS = "/kelm/user/chat/message/status"
TOOL_RESULT = "/kelm/user/chat/message/tool-result"


@pytest.fixture
def signed_in(home, daemons, cloud):
    """A signed-in user whose daemon runs (started from its own folder, not the test's)."""
    elsewhere = home.parent / "daemon-cwd"
    elsewhere.mkdir()
    cwd = os.getcwd()
    os.chdir(elsewhere)
    try:
        return start_with_token(home, daemons, "tok-chat")
    finally:
        os.chdir(cwd)


def chat(home: Path, *args: str, env=None, cwd=None, timeout: float = 60):
    import subprocess
    return subprocess.run([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", *args],
                          env=base_env(home, env), cwd=cwd, capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def sent_body(cloud) -> dict:
    return json.loads(cloud.requests_to(MESSAGE)[-1].body)


def test_blank_message_and_plain_warning(home, cloud):
    r = run_tavik(home, "--log-level", "warn", "chat", "--oneshot", "   ")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == 'Error: --oneshot requires a message argument; e.g. tavik chat --oneshot "hello"\n'
    assert not (home / ".tavik" / "daemon.lock").exists()
    r = run_tavik(home, "--log-level", "warn", "chat", "--oneshot", "--plain", "hi", timeout=60)
    assert r.stderr.splitlines()[0] == "warning: --plain has no effect in --oneshot mode (single-shot is always line-based)"
    run_tavik(home, "stop", "--all")


def test_one_turn_with_media(home, cloud, signed_in):
    cloud.stream("POST", MESSAGE, [
        ev("PENDING", "r1"), ev("PREPARING", [{"chatId": 0, "branchId": 7}, {"chatId": 12}]),
        ev("REASONING", {"id": 3, "text": "think\nmore"}), streaming("Hel"), streaming("lo 世界\n"),
        ev("COMPLETED", {"id": 42, "status": "processing"}), ev("COMPLETED", {"id": 42, "status": "processing"})])
    cloud.message_status({42: [{"id": 42, "status": "COMPLETED", "creditCount": 3,
                                "fileUrls": [{"url": "http://127.0.0.1:18936/v.mp4"}]}]})
    r = chat(home, "hi")
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, err
    head, _, rest = out.partition("\n\n✓ message #42 ready (")
    assert head == "Hello 世界"
    seconds, _, tail = rest.partition("s, credit=3)\n")
    assert int(seconds) >= 5
    assert tail == '  → http://127.0.0.1:18936/v.mp4\n{"branchId":7,"chatId":12}\n'
    assert "\r\033[2K📡 Processing..." in err
    assert "\r\033[2K\033[90mthink more\033[0m" in err
    assert "⏳ 1 message(s) still processing, waiting for fileUrls..." in err
    assert cloud.requests_to(MESSAGE)[0].body == b'{"content":"hi","folderId":0,"models":["default"]}'
    polls = cloud.requests_to(STATUS)
    assert [p.query for p in polls] == ["id=42"]
    ended = cloud.streams_to(MESSAGE)[0].closed_at or cloud.requests_to(MESSAGE)[0].at
    assert polls[0].at - ended >= 4.9


def test_model_and_parameters(home, cloud, signed_in):
    cloud.stream("POST", MESSAGE, [ev("PREPARING", [{"chatId": 7, "branchId": 3}])])
    r = chat(home, "hi", "-m", "a", "-m", "b", "--temperature", "0.7", "--tool", "web.search", "--use-knowledge",
             "--chat-id", "5")
    assert r.returncode == 0, r.stderr
    assert ("warning: multiple -m specified, using only the first ('a'); multi-model concurrency is not supported "
            "in CLI") in r.stderr.decode()
    assert cloud.requests_to(MESSAGE)[-1].body == (
        b'{"chatId":5,"content":"hi","folderId":0,"models":["a"],"temperature":0.699999988079071,'
        b'"tools":["web.search"],"useKnowledge":true}')
    assert r.stdout.decode().splitlines()[-1] == '{"branchId":3,"chatId":7}'
    assert chat(home, "hi", env={"TAVIK_DEFAULT_MODEL": "m9"}).returncode == 0
    assert sent_body(cloud)["models"] == ["m9"]
    (home / ".tavik" / "config.toml").write_text('default_model = "m8"\n')
    assert chat(home, "hi", env={"TAVIK_DEFAULT_MODEL": ""}).returncode == 0
    assert sent_body(cloud)["models"] == ["m8"]
    (home / ".tavik" / "config.toml").write_text("")
    assert chat(home, "hi").returncode == 0
    assert sent_body(cloud)["models"] == ["anthropic/claude-sonnet-4-20250514"]


def test_failures_that_still_succeed(home, cloud, daemons):
    d = daemons(home, "start", "--port", "0")
    r = chat(home, "hi")
    assert (r.returncode, r.stdout) == (0, b'{"branchId":null,"chatId":null}\n')
    assert r.stderr.decode() == "[Error] Not logged in. Run 'tavik login' to sign in.\n"
    d.kill()


@pytest.mark.parametrize("ending,out,err", [
    (ev("ERROR", {"text": "quota"}), 'part\n{"branchId":null,"chatId":null}\n', "\n[Error] quota\n"),
    (ev("CANCELLED", {}), 'part\n{"branchId":null,"chatId":null}\n', "\n[cancelled]\n"),
])
def test_error_events(home, cloud, signed_in, ending, out, err):
    cloud.stream("POST", MESSAGE, [streaming("part"), ending, streaming("later")])
    r = chat(home, "hi")
    assert r.returncode == 0
    assert r.stdout.decode() == out
    assert r.stderr.decode().endswith(err)


def test_broken_connections(home, cloud, signed_in):
    cloud.stream("POST", MESSAGE, [streaming("pa"), Pause(0.2), Abort()])
    r = chat(home, "hi")
    assert r.returncode == 0
    assert "\n[Error] seed chat SSE read error: " in r.stderr.decode()
    cloud.stream("POST", MESSAGE, [streaming("pa"), Hold()])
    import subprocess
    p = subprocess.Popen([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", "hi"], env=base_env(home),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wait_for(lambda: cloud.streams_to(MESSAGE)[1:] and cloud.streams_to(MESSAGE)[1].bytes_written > 0, 20, "stream")
    time.sleep(0.3)
    signed_in.kill()
    out, err = p.communicate(timeout=30)
    # The first reply piece cleared the progress line; the failure report follows on that line.
    assert p.returncode == 1 and err.decode().startswith("\r\033[2KError: error reading response body"), err


def test_attachments(home, tmp_path, cloud, account, signed_in):
    with FakeObjectStore() as store:
        account.grant(endpoint=store.endpoint, credentials=store.grant_credentials(), user_file_id=77)
        work = tmp_path / "work"
        work.mkdir()
        (work / "a.txt").write_bytes(b"abc")
        cloud.stream("POST", MESSAGE, [ev("PENDING", "r1")])
        r = chat(home, "hi", "--user-file", "a.txt", cwd=work)
        assert r.returncode == 0, r.stderr
        assert "+ attachment #1: a.txt (3 bytes) id=77" in r.stderr.decode()
        assert sent_body(cloud)["userFileIds"] == [77]
        before = len(cloud.requests_to(MESSAGE))
        r = chat(home, "hi", "--user-file", "a.txt", "--user-file", "missing.txt", cwd=work)
        err = r.stderr.decode()
        assert r.returncode == 1
        assert "+ attachment #1: a.txt (3 bytes) id=77\n" in err
        assert err.endswith(f"Error: upload failed: not a regular file: {work}/missing.txt\n"), err
        assert len(cloud.requests_to(MESSAGE)) == before


# ---- frontend tools on a terminal ----

def tool_call(tool: str, arguments: str) -> str:
    return ev("FRONTEND_TOOL_CALL", {"id": 42, "toolName": tool, "arguments": arguments, "callId": "c1"})


def run_tool(home, cloud, tool, arguments, cwd, answer=None, env=None, stdin_devnull=False, pending="r1"):
    cloud.stream("POST", MESSAGE, [ev("PENDING", pending), tool_call(tool, arguments), WaitFor(TOOL_RESULT, 15),
                                   streaming("done\n")])
    cloud.reply("POST", TOOL_RESULT, data={})
    before = len(cloud.requests_to(TOOL_RESULT))
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", "hi"], base_env(home, env),
                 cwd=str(cwd), stdin_devnull=stdin_devnull)
    if answer is not None:
        run.expect(b"[y/N] ")
        run.send(answer)
    assert run.wait(60) == 0, run.pty_bytes
    results = cloud.requests_to(TOOL_RESULT)[before:]
    return run, [json.loads(r.body) for r in results]


def test_file_tool(home, tmp_path, cloud, signed_in):
    work = tmp_path / "w"
    work.mkdir()
    (work / "notes.md").write_text("# hi\n")
    args = json.dumps({"prompt": " notes.md "})
    run, [sent] = run_tool(home, cloud, "file.read", args, work, answer=b"y\n")
    assert "📱 frontend tool calling: file.read…".encode() in run.pty_bytes
    assert f"{work}/notes.md".encode() in run.pty_bytes
    assert sent == {"requestId": "r1", "messageId": 42, "callId": "c1", "result": {
        "data": "# hi\n", "encoding": "utf-8", "fileName": "notes.md", "mimeType": "text/plain", "originalLength": 5,
        "sizeBytes": 5, "truncated": False}}
    assert cloud.requests_to(TOOL_RESULT)[-1].body == (
        b'{"requestId":"r1","messageId":42,"callId":"c1","result":{"data":"# hi\\n","encoding":"utf-8",'
        b'"fileName":"notes.md","mimeType":"text/plain","originalLength":5,"sizeBytes":5,"truncated":false}}')
    run, [sent] = run_tool(home, cloud, "file.read", args, work, answer=b"\n")
    assert sent["result"] == {"code": "file_read_failed", "message": "file.read declined by the user"}
    run, [sent] = run_tool(home, cloud, "file.read", args, work, stdin_devnull=True)
    assert sent["result"] == {"code": "file_read_failed", "message": "file.read declined: no terminal to ask the user"}
    assert b"[y/N]" not in run.pty_bytes


@pytest.mark.parametrize("tool,arguments,result", [
    ("camera", "{}", {"code": "not_supported", "message": "frontend tool 'camera' is not supported by this host"}),
    ("voice.input", "{}", {"code": "voice_input_failed",
                           "message": "voice.input is not supported in CLI (no microphone capture)"}),
])
def test_tools_without_a_question(home, tmp_path, cloud, signed_in, tool, arguments, result):
    run, [sent] = run_tool(home, cloud, tool, arguments, tmp_path)
    assert sent["result"] == result
    assert b"[y/N]" not in run.pty_bytes


def test_repeated_key_and_missing_request_id(home, tmp_path, cloud, signed_in):
    run, [sent] = run_tool(home, cloud, "file.read", '{"prompt":"a","prompt":"b"}', tmp_path)
    assert sent["result"]["code"] == "invalid_arguments"
    cloud.stream("POST", MESSAGE, [ev("PENDING", ""), tool_call("file.read", "{}"), streaming("x\n")])
    before = len(cloud.requests_to(TOOL_RESULT))
    r = chat(home, "hi")
    assert "⚠ frontend tool 'file.read' skipped: missing requestId; reply may be incomplete" in r.stderr.decode()
    time.sleep(0.5)
    assert len(cloud.requests_to(TOOL_RESULT)) == before


@pytest.fixture
def geo(tmp_path):
    with FakeGeolocation(tmp_path) as fake:
        yield fake


@pytest.mark.parametrize("reply,arguments,check", [
    (dict(payload={"ip": "192.0.2.1", "city": "C", "country_name": "N", "country_code": "NC", "latitude": 1.5,
                   "longitude": 2}), "{}", "ok"),
    (dict(status=500, body="oops"), "{}", {"code": "geolocation_failed", "message": "ipapi status: 500 Internal Server Error"}),
    (dict(payload={"latitude": "1.5", "longitude": 2}), "{}", {"code": "geolocation_failed",
                                                               "message": "ipapi returned no coordinates"}),
    (dict(payload={"latitude": 1, "longitude": 2}, delay=3), '{"timeoutMs":300}', "slow"),
    # The service answers 1 s after the request reached it: a lookup error can only come from a
    # client that gave up before that second was over.
    (dict(payload={"latitude": 1, "longitude": 2}, delay=1), '{"timeoutMs":300}', "slow"),
])
def test_location(home, tmp_path, cloud, signed_in, geo, reply, arguments, check):
    geo.reply(**reply)
    started = time.time()
    run, [sent] = run_tool(home, cloud, "geolocation", arguments, tmp_path, answer=b"y\n",
                           env={"SSL_CERT_FILE": str(geo.ca_file)})
    assert b"127.0.0.1:18937" in run.pty_bytes
    result = sent["result"]
    if check == "ok":
        stamp = result.pop("timestamp")
        assert started * 1000 - 1000 <= stamp <= time.time() * 1000 + 1000
        assert result == {"city": "C", "coords": {"accuracy": 50000.0, "latitude": 1.5, "longitude": 2.0},
                          "country": "N", "countryCode": "NC", "ip": "192.0.2.1", "region": None,
                          "source": "127.0.0.1"}
        assert b'"accuracy":50000.0' in cloud.requests_to(TOOL_RESULT)[-1].body
    elif check == "slow":
        assert result["code"] == "geolocation_failed" and result["message"].startswith("ipapi request: "), result
    else:
        assert result == check


def test_no_control_byte_of_a_reply_reaches_the_terminal(home, tmp_path, cloud, signed_in):
    reply = "a\u001b]0;p\u0007b\u001b[2Jc\u009b31md\rOVER\u007fe"
    cloud.stream("POST", MESSAGE, [streaming(reply)])
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", "hi"], base_env(home),
                 cwd=str(tmp_path), stdout_on_pty=True)
    assert run.wait(60) == 0
    r = "\ufffd"
    assert f"a{r}]0;p{r}b{r}[2Jc{r}31md{r}OVER{r}e\n".encode() in run.pty_bytes, run.pty_bytes
    ours = run.pty_bytes.replace(b"\r\x1b[2K", b"")  # standard error's progress line, on the same terminal
    for byte in (b"\x1b", b"\x07", b"\r", b"\x7f", *(bytes([0xC2, c]) for c in range(0x80, 0xA0))):
        assert byte not in ours, byte
    # Redirected to a file, the reply's bytes are kept exactly.
    out = tmp_path / "out"
    with out.open("wb") as f:
        done = subprocess.run([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", "hi"],
                              env=base_env(home), stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.PIPE, timeout=60)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes().startswith(reply.encode() + b"\n{")  # the ids follow as JSON


def test_terminal_output_is_neutralised(home, tmp_path, cloud, signed_in):
    reply = "a\u001b]0;x\u0007b\n"
    cloud.stream("POST", MESSAGE, [streaming(reply)])
    run = PtyRun([str(tavik_path()), "--log-level", "warn", "chat", "--oneshot", "hi"], base_env(home, {"NO_COLOR": None}),
                 cwd=str(tmp_path), stdout_on_pty=True)
    assert run.wait(60) == 0
    assert "a\ufffd]0;x\ufffdb".encode() in run.pty_bytes
    assert b"\x1b]" not in run.pty_bytes and b"\x1b[1;" not in run.pty_bytes
    r = chat(home, "hi", env={"NO_COLOR": None})
    assert r.stdout.startswith(reply.encode())
