"""The daemon's local WebSocket /ws: the handshake checks behind the Host/Origin guard, frames in
both directions fanned out to every client, control frames, the close, and the client messages
that need no agent or cloud link (refused tasks, cancels without work, approvals while signed
out). The client is tests/e2e/helpers/ws_client.py, so every byte on the wire is the test's."""

import re
import socket

import pytest

from ws_client import BINARY, PING, PONG, WsClient, handshake_request, read_head

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def handshake(port, headers=None, method="GET", raw=None):
    """Status, head and body of the reply to one handshake (the connection is then dropped)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw or handshake_request(port, headers, method))
        head, rest = read_head(s)
        text = head.decode("latin-1")
        status = int(text.split(" ", 2)[1])
        length = re.search(r"(?im)^content-length:\s*(\d+)", text)
        body = rest
        while length and len(body) < int(length.group(1)):
            part = s.recv(65536)
            if not part:
                break
            body += part
        return status, text, body.decode()


def lines_of(daemon, part):
    return [line for line in daemon.output().splitlines() if part in line]


@pytest.mark.parametrize("method, headers, status, body", [
    ("GET", {"Sec-WebSocket-Key": None}, 400, "`Sec-WebSocket-Key` header missing"),
    ("POST", {}, 405, "Request method must be `GET`"),
    ("DELETE", {"Upgrade": None}, 405, "Request method must be `GET`"),  # the method is checked first
    ("GET", {"Connection": None}, 400, "Connection header did not include 'upgrade'"),
    ("GET", {"Connection": "keep-alive"}, 400, "Connection header did not include 'upgrade'"),
    ("GET", {"Upgrade": "h2c"}, 400, "`Upgrade` header did not include 'websocket'"),
    ("GET", {"Sec-WebSocket-Version": "8"}, 400, "`Sec-WebSocket-Version` header did not include '13'"),
    ("GET", {"Origin": "http://evil.example"}, 403, ""),
    ("GET", {"Host": "evil.example"}, 403, ""),
    ("GET", {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"}, 101, ""),
    ("GET", {"Origin": "http://localhost:3000"}, 403, ""),
    ("GET", {"Origin": "http://127.0.0.1:18081"}, 403, ""),
    ("GET", {"Origin": "tavik-app://localhost", "Sec-WebSocket-Protocol": "chat, superchat"}, 101, ""),
])
def test_handshake_checks(home, daemons, method, headers, status, body):
    d = daemons(home)
    got, head, text = handshake(d.port, headers, method)
    assert got == status, head
    if status == 101:
        assert re.search(r"(?im)^sec-websocket-accept:", head)
        assert not re.search(r"(?im)^sec-websocket-protocol:", head)
        assert not re.search(r"(?im)^sec-websocket-extensions:", head)
    else:
        assert text == body


def test_handshakes_that_are_no_websocket_opening(home, daemons):
    d = daemons(home)
    good = handshake_request(d.port, {"Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="})
    invalid_key = "`Sec-WebSocket-Key` header is invalid"
    for raw, body in [
        (good.replace(b"HTTP/1.1", b"HTTP/1.0"), "HTTP version must be 1.1 or higher"),
        (good.replace(b"dGhlIHNhbXBsZSBub25jZQ==", b"abc"), invalid_key),
        (good.replace(b"dGhlIHNhbXBsZSBub25jZQ==", b"dGhlIHNhbXBsZSBub25jZQ"), invalid_key),
        (good.replace(b"dGhlIHNhbXBsZSBub25jZQ==", b"dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Key: "
                                                   b"AAAAAAAAAAAAAAAAAAAAAA=="), invalid_key),
    ]:
        assert handshake(d.port, raw=raw)[::2] == (400, body), raw
    assert handshake(d.port, raw=good)[0] == 101


CLOSE = 0x8


# What a client that breaks the protocol gets: a close frame 1002, then the end.
@pytest.mark.parametrize("frame", [
    pytest.param(lambda c: c.close(5000), id="close code 5000"),
    pytest.param(lambda c: c.close(65535), id="close code 65535"),
    pytest.param(lambda c: c.close(999), id="close code 999"),
    pytest.param(lambda c: c.close(2999), id="close code 2999"),
    pytest.param(lambda c: c.sock.sendall(bytes([0x81, 0xFF]) + b"\x80" + bytes(7) + bytes(4)),
                 id="length with its top bit set"),
])
def test_protocol_violations_are_closed_with_1002(home, daemons, frame):
    d = daemons(home)
    c = WsClient(d.port)
    frame(c)
    op, payload = c.recv_frame()
    assert (op, payload[:2]) == (CLOSE, b"\x03\xea")
    with pytest.raises((EOFError, ConnectionError)):
        c.recv_frame()
    c.shutdown()


def test_valid_close_codes_are_answered_with_their_own(home, daemons):
    d = daemons(home)
    for code in (1000, 1011, 1012, 3000, 4999):
        c = WsClient(d.port)
        c.close(code)
        op, payload = c.recv_frame()
        assert (op, payload[:2]) == (CLOSE, code.to_bytes(2, "big")), code
        c.shutdown()


def test_frames_reach_every_client_in_order(home, daemons):
    d = daemons(home)
    with WsClient(d.port) as a, WsClient(d.port) as b:
        a.send_text("not json")
        first = a.recv_json()
        assert first["type"] == "error" and first["message"] and set(first) == {"message", "type"}
        assert b.recv_json() == first
        assert "op=<unknown>" in lines_of(d, "ws frame inbound=local-ws direction=recv")[0]

        # A binary frame, a type of another case and cancels without a usable node write nothing:
        # the next frame both clients see is the answer to the message after them.
        a.send_frame(BINARY, b"\x00\x01")
        for message in ({"type": "Chat"}, {"type": "TASK"}, {"type": "cancel"}, {"type": "cancel", "node_id": 0},
                        {"type": "cancel", "node_id": -1}, {"type": "cancel", "node_id": 2.5},
                        {"type": "cancel", "node_id": 9, "session_id": 1}):
            a.send_json(message)
        with WsClient(d.port) as late:  # connects after the first frame: never sees it
            a.send_json({"type": "task", "agent": "nope", "content": "x", "id": "mine"})
            refused = a.recv_json()
            assert b.recv_json() == refused and late.recv_json() == refused
        assert refused["type"] == "agent_event" and refused["event"] == "error"
        assert refused["data"] == {"message": "Agent 'nope' not found"}
        assert UUID_V4.match(refused["task_id"]) and refused["task_id"] != "mine"

        a.send_json({"type": "approval_response", "id": "ap1", "approved": True, "request_id": "r1"})
        signed_out = {"message": "seed offline: seed client not initialized (not logged in)", "type": "error"}
        assert a.recv_json() == signed_out and b.recv_json() == signed_out

    out = d.output()
    assert out.count("Cancel without node_id, ignored") == 4
    assert "No active dispatches for node node_id=9" in out
    assert "Unknown message type message_type=Chat" in out
    assert "op=binary" not in out


def test_refused_task_for_a_registered_agent_that_is_not_running(home, daemons):
    d = daemons(home)
    if "agents_count=0" in d.output():
        pytest.skip("no agent backends are registered in this build")
    with WsClient(d.port) as a, WsClient(d.port) as b:
        a.send_json({"type": "task", "agent": "codex", "content": "x"})
        frame = a.recv_json()
        assert b.recv_json() == frame
        assert frame["data"] == {"message": "Agent 'codex' is not running"} and UUID_V4.match(frame["task_id"])


def test_ping_and_close(home, daemons):
    d = daemons(home)
    c = WsClient(d.port)
    c.send_frame(PING, b"p")
    assert c.recv_frame() == (PONG, b"p")
    c.close(1000)
    op, payload = c.recv_frame()
    assert op == 0x8 and payload[:2] == b"\x03\xe8"
    c.shutdown()
    order = ["op=ping", "ws close inbound=local-ws direction=recv op=close code=1000", "client receiver completed",
             "client disconnected inbound=local-ws"]
    out = d.output()
    positions = [out.find(part) for part in order]
    assert all(p >= 0 for p in positions) and positions == sorted(positions), out


def test_daemon_stop_ends_open_connections(home, daemons):
    d = daemons(home)
    c = WsClient(d.port)
    assert d.stop() == 0
    with pytest.raises((EOFError, ConnectionError)):
        c.recv_frame()
    assert "client disconnected" in d.output()

