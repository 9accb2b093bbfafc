"""The streamed chat reply and the chat tool endpoints against the fake cloud: the relay of the
cloud's event stream (event by event, awkward bytes, failures, keep-alive, back-pressure, a client
that leaves), the active and stop calls, and the tool list and tool results."""

from __future__ import annotations

import http.client
import json
import os
import time
from pathlib import Path
from typing import Any, Optional

import pytest

from conftest import request, store_token
from fakes.fake_cloud import Abort, FakeCloud, Generate, Hold, Pause, Split, envelope
from own_headers import own_headers


MESSAGE = "/kelm/user/chat/message"
RESUME = "/kelm/user/chat/message/stream/resume"
ACTIVE = "/kelm/user/chat/message/stream/active"
STOP = "/kelm/user/chat/message/stream/stop"
TOOLS = "/kelm/tavik/scope/tools"
TOOL_RESULT = "/kelm/user/chat/message/tool-result"
TOKEN = "tok-1"
NOT_LOGGED_IN = {"errorCode": "auth_required", "message": "Not logged in. Run 'tavik login' to sign in.",
                 "success": False}


def sign_in(home: Path, token: str = TOKEN) -> None:
    store_token(home, token)


def call(daemon, method: str, path: str, body: Any = None, raw: Optional[bytes] = None) -> tuple[int, str]:
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    headers = {"Content-Type": "application/json"} if data is not None else {}
    status, _, reply = request(daemon, method, path, data, headers)
    return status, reply.decode()


class Sse:
    """A client of one local event stream, reading it frame by frame."""

    def __init__(self, daemon, path: str = "/api/chat/stream", body: Any = None, timeout: float = 30):
        self.conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=timeout)
        data = json.dumps({} if body is None else body).encode()
        self.conn.request("POST", path, body=data, headers={"Content-Type": "application/json"})
        self.resp = self.conn.getresponse()

    def frame(self) -> Optional[str]:
        """The next frame ("event: …\\ndata: …\\n\\n" or the keep-alive ":\\n\\n"); None at the end."""
        lines = []
        while True:
            line = self.resp.readline()
            if not line:
                return None
            lines.append(line.decode())
            if line == b"\n":
                return "".join(lines)

    def frames(self) -> list[str]:
        out = []
        while (f := self.frame()) is not None:
            out.append(f)
        return out

    def close(self) -> None:
        self.conn.close()


def frame(name: str, data: str) -> str:
    return f"event: {name}\ndata: {data}\n\n"


def compact(v: Any) -> str:
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


@pytest.fixture
def cloud():
    with FakeCloud() as fake:
        yield fake


@pytest.fixture
def signed_in(home, daemons, cloud):
    """A daemon of a signed-in user whose link has set its REST clients up."""
    sign_in(home)
    d = daemons(home, "start", "--port", "0")
    deadline = time.monotonic() + 10
    while "Seed REST clients initialized" not in d.output() and time.monotonic() < deadline:
        time.sleep(0.02)
    return d


def test_signed_out(home, daemons, cloud):
    d = daemons(home, "start", "--port", "0")
    for method, path in (("POST", "/api/chat/stream"), ("POST", "/api/chat/tool-result"),
                         ("GET", "/api/chat/tools")):
        status, body = call(d, method, path, None if method == "GET" else {})
        assert (status, json.loads(body)) == (401, NOT_LOGGED_IN), path
        assert body == compact(NOT_LOGGED_IN)
    status, body = call(d, "POST", "/api/chat/stream", raw=b"{")
    assert status == 400 and body.startswith("Failed to parse the request body as JSON: "), body
    assert call(d, "GET", "/api/chat/stream/active?chatId=1") == (
        400, "Failed to deserialize query string: missing field `branchName`")
    golden = json.loads((Path(__file__).parent / "golden" / "builtin_tools.json").read_text())
    assert call(d, "GET", "/api/tools") == (200, json.dumps({"tools": golden}, separators=(",", ":"), sort_keys=True))
    assert cloud.requests == []


def test_basic_stream_and_what_the_cloud_receives(signed_in, cloud):
    cloud.stream("POST", MESSAGE, ['event: PENDING\ndata: r-1\n\n', 'event: STREAMING\ndata: {"id":3,"text":"Hi"}\n\n',
                                   'event: COMPLETED\ndata: {"id":3,"status":"DONE"}\n\n'])
    s = Sse(signed_in, body={"b": 1, "a": 2})
    assert s.resp.status == 200
    assert s.resp.getheader("Content-Type") == "text/event-stream"
    assert s.resp.getheader("Cache-Control") == "no-cache"
    assert s.frames() == [
        frame("PENDING", "r-1"),
        frame("STREAMING", '{"audio":null,"id":3,"images":null,"text":"Hi"}'),
        frame("COMPLETED", '{"creditCount":null,"id":3,"milliCount":null,"status":"DONE"}'),
    ]
    s.close()
    sent = cloud.requests_to(MESSAGE)[0]
    assert sent.body == b'{"a":2,"b":1}'
    names = [k for k, _ in sent.headers if k.lower() not in ("host", "content-length")]
    assert names == ["Content-Type", "Accept", "App", "Language", "Authorization"]
    assert [sent.header(n) for n in names] == ["application/json", "text/event-stream", "kelm", "en",
                                               f"Bearer {TOKEN}"]

    s = Sse(signed_in, body=5)
    assert s.frames()[0] == frame("PENDING", "r-1")
    assert cloud.requests_to(MESSAGE)[1].body == b"5"

    cloud.stream("POST", RESUME, ['event: CANCELLED\ndata: {"id":-5}\n\n'])
    s = Sse(signed_in, "/api/chat/stream/resume", {"chatId": -5, "branchName": "main"})
    assert s.frames() == [frame("CANCELLED", '{"id":-5}')]
    assert cloud.requests_to(RESUME)[0].body == b'{"branchName":"main","chatId":-5}'


def test_awkward_input(signed_in, cloud):
    euro = "€".encode()
    cloud.stream("POST", MESSAGE, [
        b"event: PENDING\r\ndata: r-1\r\n\r\n",
        b'event: STREAMING\ndata: {"id":1,"text":"a' + euro[:1], Split(), euro[1:] + b'b"}\n\n',
        b'event: STREAMING\ndata: {"id":2,"text":"x\xffy"}\n\n',
        b'event: TOOL_CALLING\ndata: {"id":3,"text":"one"}\ndata: {"id":3,"text":"two"}\n\n',
        b'data: {"id":9,"text":"orphan"}\n\n',
        b'event: FOO\ndata: {"id":4}\n\n',
        b"event: pending\ndata: r-2\n\n",
        b"event: ERROR\ndata: {}\n\n",
        b'event: STREAMING\ndata: {"id":5,"text":"","images":["a",1,"b"]}\n\n',
        b'event: COMPLETED\ndata: {"id":6,"status":"DONE"}',
    ])
    s = Sse(signed_in)
    assert s.frames() == [
        frame("PENDING", "r-1"),
        frame("STREAMING", '{"audio":null,"id":1,"images":null,"text":"a€b"}'),
        frame("STREAMING", '{"audio":null,"id":2,"images":null,"text":"x\ufffdy"}'),
        frame("TOOL_CALLING", '{"id":3,"text":"one"}'),
        frame("TOOL_CALLING", '{"id":3,"text":"two"}'),
        frame("ERROR", '{"id":0,"text":"Unknown error"}'),
        frame("STREAMING", '{"audio":null,"id":5,"images":["a","b"],"text":""}'),
    ]
    log = signed_in.output()
    warnings = [line for line in log.splitlines() if "ignored unknown SSE event" in line]
    assert any("FOO" in w for w in warnings) and any("pending" in w for w in warnings), warnings


def transport_error(frames: list[str]) -> str:
    assert len(frames) == 1 and frames[0].startswith("event: TRANSPORT_ERROR\ndata: "), frames
    return json.loads(frames[0].split("data: ", 1)[1])["message"]


@pytest.mark.parametrize("script, expected", [
    ({"status": 500, "body": '{"success":false,"errorMessage":"quota"}'}, "quota"),
    ({"status": 502, "body": "bad"}, "seed chat SSE failed: status=502 Bad Gateway body=bad"),
    ({"steps": ["event: PENDING\ndata: r\n\n", Pause(0.1), Abort()]}, "seed chat SSE read error: "),
    ({"steps": ["x" * (9 * 1024 * 1024)]}, "seed chat SSE read error: line longer than 8388608 bytes"),
], ids=["envelope", "plain-502", "aborted", "no-line-feed"])
def test_cloud_failures(signed_in, cloud, script, expected):
    if "steps" in script:
        cloud.stream("POST", MESSAGE, script["steps"])
    else:
        cloud.script("POST", MESSAGE, status=script["status"], body=script["body"])
    frames = Sse(signed_in).frames()
    if expected.endswith(": "):
        frames = [f for f in frames if not f.startswith("event: PENDING")]
        assert transport_error(frames).startswith(expected)
    else:
        assert transport_error(frames) == expected


def test_cloud_not_listening_bad_token_and_empty_body(home, daemons):
    sign_in(home)
    d = daemons(home, "start", "--port", "0")
    assert transport_error(Sse(d).frames()).startswith("seed chat SSE request failed: ")
    with FakeCloud() as cloud:
        cloud.stream("POST", MESSAGE, [])
        assert Sse(d).frames() == []
        sign_in(home, "a\r\nX-Evil: 1")
        assert transport_error(Sse(d).frames()).startswith("build request failed: ")
        assert len(cloud.requests_to(MESSAGE)) == 1


def test_keep_alive_during_silence(signed_in, cloud):
    cloud.stream("POST", MESSAGE, ["event: PENDING\ndata: r\n\n", Pause(17), 'event: CANCELLED\ndata: {"id":1}\n\n'])
    s = Sse(signed_in)
    assert s.frame() == frame("PENDING", "r")
    start = time.monotonic()
    assert s.frame() == ":\n\n"
    assert 12 < time.monotonic() - start < 17
    assert s.frame() == frame("CANCELLED", '{"id":1}')


def test_back_pressure_loses_nothing(home, daemons, cloud):
    sign_in(home)
    d = daemons(home, "--log-level", "info", "start", "--port", "0")
    count, padding = 12_500, 8_000  # about 100 MB
    cloud.stream("POST", MESSAGE, [Generate(count, padding=padding)])
    s = Sse(d, timeout=60)
    first = s.frame()
    assert first is not None and first.startswith("event: STREAMING")
    time.sleep(5)
    j = cloud.streams_to(MESSAGE)[0]
    assert j.bytes_written < 40 * 1024 * 1024, j.bytes_written
    assert j.blocked, "the fake's writes should wait for the relay"
    last_id = json.loads(first.split("data: ", 1)[1])["id"]
    expected_seq = 1
    while (f := s.frame()) is not None:
        event = json.loads(f.split("data: ", 1)[1])
        assert event["id"] > last_id
        assert event["text"].split(" ")[0] == str(expected_seq)
        last_id = event["id"]
        expected_seq += 1
    assert expected_seq == count


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_client_that_leaves_frees_the_cloud_connection(signed_in, cloud):
    cloud.stream("POST", MESSAGE, ["event: PENDING\ndata: r\n\n", Hold()])

    def round_trip() -> None:
        s = Sse(signed_in)
        assert s.frame() == frame("PENDING", "r")
        s.close()
        left = time.monotonic()
        n = len(cloud.streams)
        deadline = left + 5
        while cloud.streams[n - 1].closed_at is None and time.monotonic() < deadline:
            time.sleep(0.01)
        closed = cloud.streams[n - 1].closed_at
        assert closed is not None and closed - left < 2, "the cloud connection stayed open"

    # What stays open anyway comes first: the link's heartbeat client, which connects about 1 s
    # after the sign-in and then keeps its connection, and (after a round on each of them) the
    # connection pools of the daemon's event loops, one loop per processor it may run on, which
    # take the connections in turns of eight.
    deadline = time.monotonic() + 5
    while len(cloud.heartbeats()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    for _ in range(8 * len(os.sched_getaffinity(signed_in.pid))):
        round_trip()
    baseline = open_fds(signed_in.pid)
    for _ in range(50):
        round_trip()
    deadline = time.monotonic() + 5
    while open_fds(signed_in.pid) > baseline and time.monotonic() < deadline:
        time.sleep(0.05)
    assert open_fds(signed_in.pid) <= baseline
    assert cloud.requests_to(STOP) == []


def test_active_and_stop(signed_in, cloud):
    cloud.reply("GET", ACTIVE, data={"active": False})
    status, body = call(signed_in, "GET", "/api/chat/stream/active?chatId=5&branchName=a%20b%26c")
    assert (status, body) == (200, '{"active":false,"messageIds":[],"requestId":null,"success":true}')
    sent = cloud.requests_to(ACTIVE)[0]
    assert sent.raw_query == "chatId=5&branchName=a+b%26c"
    assert own_headers(sent) == ["App", "Language", "Authorization"]
    cloud.reply("GET", ACTIVE, data={"active": True, "requestId": "r-9", "messageIds": [4, -1]})
    assert json.loads(call(signed_in, "GET", "/api/chat/stream/active?chatId=5&branchName=m")[1]) == {
        "active": True, "messageIds": [4, -1], "requestId": "r-9", "success": True}
    cloud.reply("GET", ACTIVE, data=None)
    assert call(signed_in, "GET", "/api/chat/stream/active?chatId=5&branchName=m") == (
        502, '{"errorCode":"seed_unreachable","message":"Empty data field","success":false}')
    cloud.script("GET", ACTIVE, status=500, body="x")
    status, body = call(signed_in, "GET", "/api/chat/stream/active?chatId=5&branchName=m")
    assert (status, json.loads(body)["message"]) == (
        502, "check_active_stream failed: status=500 Internal Server Error body=x")

    for reply, expected in [
        ({"body": ""}, (200, '{"messageId":-1,"success":true}')),
        ({"body": '{"success":false}'},
         (502, '{"errorCode":"seed_unreachable","message":"stop_message_stream failed: {\\"success\\":false}",'
               '"success":false}')),
        ({"body": '{"success":false,"errorMessage":"gone"}'},
         (502, '{"errorCode":"seed_unreachable","message":"stop_message_stream failed: gone","success":false}')),
        ({"body": "<html>"}, (200, '{"messageId":-1,"success":true}')),
        ({"body": "no", "status": 404},
         (502, '{"errorCode":"seed_unreachable","message":"stop_message_stream failed: status=404 Not Found body=no",'
               '"success":false}')),
    ]:
        cloud.script("PUT", STOP, status=reply.get("status", 200), body=reply["body"])
        assert call(signed_in, "PUT", "/api/chat/stream/stop?messageId=-1") == expected, reply
    sent = cloud.requests_to(STOP)[0]
    assert (sent.raw_query, sent.body) == ("id=-1", b"")
    assert own_headers(sent) == ["App", "Language", "Authorization"]


def test_chat_tools_and_tool_results(signed_in, cloud):
    cloud.reply("GET", TOOLS, data=[{"tool": "t1", "name": "N", "type": "FRONTEND"},
                                    {"tool": "t2", "name": "M", "type": "frontend"}])
    status, body = call(signed_in, "GET", "/api/chat/tools")
    entry = {"description": "", "disabled": False, "requireApproval": False}
    assert (status, body) == (200, json.dumps({"tools": [
        {"category": "frontend", **entry, "id": "t1", "name": "N", "type": "FRONTEND"},
        {"category": "remote", **entry, "id": "t2", "name": "M", "type": "frontend"}]},
        sort_keys=True, separators=(",", ":")))
    cloud.reply("GET", TOOLS, data=None)
    assert call(signed_in, "GET", "/api/chat/tools") == (
        502, '{"errorCode":"chat.tools_failed","message":"Empty data field","success":false}')
    cloud.script_json("GET", TOOLS, {"success": False, "errorCode": "X", "errorMessage": "Y"}, status=401)
    assert call(signed_in, "GET", "/api/chat/tools") == (401, '{"errorCode":"X","message":"Y","success":false}')

    cloud.reply("POST", TOOL_RESULT, data={})
    assert call(signed_in, "POST", "/api/chat/tool-result", {"requestId": "r", "messageId": 7, "callId": "c"}) == (
        200, '{"success":true}')
    assert cloud.requests_to(TOOL_RESULT)[0].body == b'{"requestId":"r","messageId":7,"callId":"c","result":null}'
    assert call(signed_in, "POST", "/api/chat/tool-result",
                {"requestId": " ", "messageId": -3, "callId": "c", "result": {"ok": [1]}})[0] == 200
    assert cloud.requests_to(TOOL_RESULT)[1].body == b'{"requestId":" ","messageId":-3,"callId":"c","result":{"ok":[1]}}'
    refused = (400, '{"error":"requestId/messageId/callId required","success":false}')
    for raw in [b'{"requestId":"r","messageId":1.0,"callId":"c"}', b'{"requestId":"r","messageId":"7","callId":"c"}',
                b'{"requestId":"r","messageId":0,"callId":"c"}', b'{"requestId":5,"messageId":7,"callId":"c"}',
                b'{"requestId":"r","messageId":9223372036854775808,"callId":"c"}', b'[1]']:
        assert call(signed_in, "POST", "/api/chat/tool-result", raw=raw) == refused, raw
    assert len(cloud.requests_to(TOOL_RESULT)) == 2
    cloud.reply("POST", TOOL_RESULT, data=None)
    status, body = call(signed_in, "POST", "/api/chat/tool-result", {"requestId": "r", "messageId": 7, "callId": "c"})
    assert (status, json.loads(body)["errorCode"]) == (502, "chat.tool_result_failed")
