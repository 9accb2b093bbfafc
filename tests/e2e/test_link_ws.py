"""The cloud link's WebSocket, opened on demand by a local /ws message that needs it (an approval
answer): the handshake and the frame at the fake cloud's `GET /ws/agent`, one connect however many
ask at once, refused and hanging handshakes, frames from the cloud reaching the local clients,
keep-alive and the way back to the heartbeat, and the close at sign-out. Every daemon logs at debug
and is signed in through the store's encrypted fallback file."""

from __future__ import annotations

import json
import threading
import time

import pytest

from conftest import call_json, store_token, wait_for
from fakes.fake_cloud import FakeCloud, LinkScript
from ws_client import WsClient

TOKEN = "tok-ws"
A = {"type": "approval_response", "id": "a1", "approved": True, "request_id": "r1"}
A_FRAME = ('{"type":"REQUEST","payload":{"action":"approval_response","requestId":"r1",'
           '"approvalId":"a1","approved":true}}')
DEVICE_HEADERS = ["Client-Type", "Device-Id", "Device-Model", "Device-Brand", "Device-Arch", "Device-Memory",
                  "Device-Screen", "Device-Fingerprint", "App-Build", "Net-Type", "Net-Carrier", "Timezone",
                  "Locale", "Session-Id"]
ONLINE = "seed WS online (lazy connect succeeded)"
IDLE = "Entering IDLE mode - disconnecting WS, switching to HTTP heartbeat"


@pytest.fixture
def linked(home, daemons, cloud):
    """A signed-in daemon at debug whose link is idle and has sent its first heartbeat (so the
    next one is seconds away)."""
    store_token(home, TOKEN)
    d = daemons(home, "--log-level", "debug", "start", "--port", "0")
    wait_for(lambda: "seed initialized in IDLE mode" in d.output(), what="link start")
    wait_for(lambda: cloud.heartbeats(), what="first heartbeat")
    return d


def count(daemon, text: str) -> int:
    return daemon.output().count(text)


def texts(cloud: FakeCloud) -> list[str]:
    return [f.text for f in cloud.link_received("text")]


def go_online(d, cloud: FakeCloud) -> None:
    """Sends A and waits until the link is online and the fake has the frame."""
    before = count(d, ONLINE)
    with WsClient(d.port) as c:
        c.send_json(A)
        wait_for(lambda: count(d, ONLINE) > before and A_FRAME in texts(cloud), what="link online")


def test_first_request_opens_the_link_with_its_headers(linked, cloud):
    d = linked
    go_online(d, cloud)
    assert texts(cloud) == [A_FRAME]
    [shake] = cloud.link_handshakes()
    assert shake.method == "GET" and shake.path == "/ws/agent"
    assert shake.header("Authorization") == f"Bearer {TOKEN}"
    names = [k for k, _ in shake.headers]
    assert [n for n in names if n in DEVICE_HEADERS] == DEVICE_HEADERS
    assert names.index("Authorization") < names.index("Client-Type")
    assert shake.header("Language") is None and shake.header("App") is None
    out = d.output()
    for line in ("connecting to seed server outbound=seed-ws url=ws://127.0.0.1:18931", "connected to seed server",
                 "seed WS recv loop started", ONLINE):
        assert line in out, line

    # While online the heartbeat stays away (the link's socket carries the presence).
    online_at = time.monotonic()
    wait_for(lambda: count(d, "seed HTTP heartbeat skipped (WS ONLINE)") >= 2, timeout=10, what="skipped beats")
    assert [b for b in cloud.heartbeats() if b.at > online_at] == []


def test_callers_at_the_same_moment_share_one_connect(linked, cloud):
    d = linked
    with WsClient(d.port) as a, WsClient(d.port) as b:
        start = threading.Barrier(2)

        def send(client):
            start.wait()
            client.send_json(A)

        threads = [threading.Thread(target=send, args=(c,)) for c in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wait_for(lambda: len(texts(cloud)) == 2, what="both frames")
    assert texts(cloud) == [A_FRAME, A_FRAME]
    assert len(cloud.link_handshakes()) == 1
    assert count(d, ONLINE) == 1


@pytest.mark.parametrize("script, message", [
    (LinkScript("hang"), "seed offline: seed connect failed: Request timeout"),
    (LinkScript("refuse", 401),
     "seed offline: seed connect failed: Authentication failed: WS handshake unauthorized: HTTP 401"),
    (LinkScript("refuse", 403),
     "seed offline: seed connect failed: Authentication failed: WS handshake unauthorized: HTTP 403"),
    (LinkScript("refuse", 429), "seed offline: seed connect failed: Rate limit exceeded"),
], ids=["hang", "401", "403", "429"])
def test_a_connect_that_fails_reaches_every_client_and_the_next_request_tries_again(linked, cloud, script, message):
    d = linked
    cloud.link(script)
    with WsClient(d.port, timeout=30) as a, WsClient(d.port, timeout=30) as b:
        a.send_json(A)
        expected = {"message": message, "type": "error"}
        assert a.recv_json() == expected and b.recv_json() == expected
    if script.mode == "hang":
        assert "seed connect timeout (10s)" in d.output()
    failed_at = time.monotonic()
    wait_for(lambda: [x for x in cloud.heartbeats() if x.at > failed_at], timeout=15, what="heartbeat after failure")

    cloud.link(LinkScript())
    go_online(d, cloud)
    assert len(cloud.link_handshakes()) == 2
    assert texts(cloud) == [A_FRAME]


def test_frames_from_the_cloud_reach_the_local_clients(linked, cloud):
    d = linked
    go_online(d, cloud)
    pushed = [
        ({"type": "RESPONSE", "requestId": "q1",
          "payload": {"action": "chat_chunk", "requestId": "q1", "delta": "Hel"}},
         {"delta": "Hel", "finish_reason": None, "request_id": "q1", "type": "chunk"}),
        ({"type": "RESPONSE", "requestId": "q1",
          "payload": {"action": "chat_completion_done", "requestId": "q1", "messageId": 42, "syncVersion": 7,
                      "usage": {"promptTokens": 10, "completionTokens": 5}}},
         {"credit_count": None, "message_id": 42, "request_id": "q1", "sync_version": 7, "type": "done",
          "usage": {"completionTokens": 5, "promptTokens": 10}}),
        ({"type": "RELAY", "fromClientType": "MOBILE", "fromDeviceId": "d", "encrypted": False, "payload": {"a": 1}},
         {"from_client_type": "MOBILE", "from_device_id": "d", "payload": {"a": 1}, "type": "relay"}),
        ({"type": "RESPONSE", "requestId": "q2",
          "payload": {"action": "approval_result", "requestId": "q2", "approvalId": "a1", "approved": True}},
         {"approval_id": "a1", "approved": True, "resolved_by": None, "type": "approval_result"}),
    ]
    with WsClient(d.port) as c:
        for frame, event in pushed:
            cloud.link_push("text", json.dumps(frame))
            assert c.recv_json() == event
    recv_lines = [line for line in d.output().splitlines() if "ws frame outbound=seed-ws direction=recv" in line]
    assert [line.split(" op=")[1].split(" ")[0] for line in recv_lines] == ["RESPONSE", "RESPONSE", "RELAY", "RESPONSE"]



def test_every_frame_of_a_burst_reaches_each_client_that_reads_at_full_speed(linked, cloud):
    """5,000 frames written by the cloud with nothing between them: clients that keep reading get
    each one, in order, and keep their connections."""
    d = linked
    go_online(d, cloud)
    frames = 5000
    burst = [("text", json.dumps({"type": "RELAY", "fromClientType": "MOBILE", "fromDeviceId": "d", "encrypted": False,
                                  "payload": {"seq": i}})) for i in range(frames)]
    with WsClient(d.port, timeout=60) as a, WsClient(d.port, timeout=60) as b:
        got: dict[str, list] = {"a": [], "b": []}

        def read(name, client):
            for _ in range(frames):
                got[name].append(client.recv_json()["payload"]["seq"])

        readers = [threading.Thread(target=read, args=(name, c)) for name, c in (("a", a), ("b", b))]
        for t in readers:
            t.start()
        cloud.link_push_all(burst)
        for t in readers:
            t.join(120)
        assert got["a"] == list(range(frames)) and got["b"] == list(range(frames))
        a.send_json({"type": "cancel"})  # still connected: the next message is handled
        wait_for(lambda: "Cancel without node_id, ignored" in d.output(), what="message after the burst")
    out = d.output()
    assert "fell behind" not in out and "write limit" not in out

def test_a_quiet_link_pings_and_goes_back_to_the_heartbeat_when_unanswered(linked, cloud):
    d = linked
    cloud.link(LinkScript(auto_pong=True))
    go_online(d, cloud)
    # Answered PINGs count as messages: the link outlives the idle limit.
    wait_for(lambda: len([t for t in texts(cloud) if t == '{"type":"PING"}']) >= 2, timeout=40, what="two pings")
    assert count(d, "seed keepalive ping sent") >= 2
    assert "seed WS idle 30s" not in d.output()

    cloud.link(LinkScript(auto_pong=False))
    wait_for(lambda: "seed WS idle 30s, entering IDLE mode" in d.output(), timeout=40, what="idle switch")
    idle_at = time.monotonic()
    wait_for(lambda: cloud.link_received("close"), what="close frame")
    assert cloud.link_received("close")[-1].code is None
    wait_for(lambda: [b for b in cloud.heartbeats() if b.at > idle_at], timeout=10, what="heartbeat after idle")


@pytest.mark.parametrize("action, lines", [
    (("close", 4000), ["Idle timeout from server (close code 4000), entering IDLE mode"]),
    (("close", 4001), ["Connection replaced by new connection (close code 4001)"]),
    (("close", 1000), ["Unexpected close code, marking disconnected code=1000"]),
    (("close_raw",), ["ws closed outbound=seed-ws direction=recv op=close code=1006"]),
    (("text", '{"type":"Pong"}'), ["failed to parse ws message", "seed WS recv error, switching to IDLE"]),
    (("binary", b"\x00\x01"), ["seed WS connection closed, switching to IDLE"]),
], ids=["4000", "4001", "1000", "no-code", "bad-text", "binary"])
def test_the_end_of_a_session_goes_back_to_the_heartbeat(linked, cloud, action, lines):
    d = linked
    go_online(d, cloud)
    idle_before = count(d, IDLE)
    cloud.link_push(*action)
    wait_for(lambda: count(d, IDLE) > idle_before, what="idle switch")
    out = d.output()
    for line in lines:
        assert line in out, "\n".join(l for l in out.splitlines() if "ws" in l.lower() or "IDLE" in l)
    assert out.index(lines[-1]) < out.rindex(IDLE)
    idle_at = time.monotonic()
    wait_for(lambda: [b for b in cloud.heartbeats() if b.at > idle_at], what="heartbeat after idle")

    go_online(d, cloud)
    assert len(cloud.link_handshakes()) == 2


def test_a_ping_from_the_cloud_is_answered_and_the_link_stays(linked, cloud):
    d = linked
    go_online(d, cloud)
    cloud.link_push("ping")
    wait_for(lambda: cloud.link_received("pong"), what="pong")
    time.sleep(0.5)
    assert cloud.link_connected()
    assert "switching to IDLE" not in d.output()


def test_sign_out_closes_the_link(linked, cloud, account):
    d = linked
    account.logouts()
    go_online(d, cloud)
    assert call_json(d, "POST", "/api/auth/logout")[0] == 200
    out_at = time.monotonic()
    wait_for(lambda: cloud.link_received("close"), what="close frame")
    assert "disconnected from seed server" in d.output()
    time.sleep(3)
    assert [b for b in cloud.heartbeats() if b.at > out_at] == []
    assert len(cloud.link_handshakes()) == 1
    with WsClient(d.port) as c:
        c.send_json(A)
        assert c.recv_json() == {"message": "seed offline: seed client not initialized (not logged in)",
                                 "type": "error"}
    assert len(cloud.link_handshakes()) == 1
