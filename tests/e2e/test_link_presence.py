"""The signed-in daemon's presence on the cloud link: the HTTP heartbeat's schedule, headers and
failures against the fake cloud, the relay key read at link start, and sign-in, sign-out and
their races bringing the link up and down as one. Secrets are placed in the store's encrypted
fallback files; every daemon logs at debug."""

from __future__ import annotations

import base64
import json
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any

import pytest

from fakes.fake_cloud import FakeAccount, FakeCloud, relay_payload

sys.path.insert(0, str(Path(__file__).resolve().parent / "helpers"))
import write_fallback_secret as fallback  # noqa: E402
from own_headers import own_headers  # noqa: E402

USER = {"id": 7, "username": "ann"}
MODELS = "/kelm/tavik/scope/model/name/list"
BEAT_HEADERS = ["Authorization", "Language", "App", "Client-Type", "Device-Id", "Device-Model", "Device-Brand",
                "Device-Arch", "Device-Memory", "Device-Screen", "Device-Fingerprint", "App-Build", "Net-Type",
                "Net-Carrier", "Timezone", "Locale", "Session-Id"]
KEY = b"0123456789abcdef0123456789abcdef"


def call(daemon, method: str, path: str, body: Any = None) -> tuple[int, Any]:
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(daemon.url(path), data=data, method=method)
    if body is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def wait_for(predicate, timeout: float = 10) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("condition not met in time")


def store_secret(home: Path, key: str, value: str) -> None:
    fallback.write(home / ".tavik" / "secrets", key, value)


def debug_daemon(daemons, home):
    return daemons(home, "--log-level", "debug", "start", "--port", "0")


@pytest.fixture
def account():
    with FakeAccount() as fake:
        fake.profile(USER)
        fake.logouts()
        yield fake


@pytest.fixture
def cloud():
    with FakeCloud() as fake:
        yield fake


def beats_after(cloud: FakeCloud, t0: float, count: int, timeout: float = 15) -> list:
    wait_for(lambda: len([b for b in cloud.heartbeats() if b.at > t0]) >= count, timeout)
    return [b for b in cloud.heartbeats() if b.at > t0]


def assert_schedule(beats: list, t0: float, offsets: list[float]) -> None:
    """Each wait is timed from the beat before it (a beat's own request time is not the
    schedule's), so each gap is checked, not the sum of them."""
    got = [round(b.at - t0, 2) for b in beats[:len(offsets)]]
    assert len(got) == len(offsets), f"heartbeats at {got}, wanted {offsets}"
    gaps = [b - a for a, b in zip([0.0, *got], got)]
    wanted = [b - a for a, b in zip([0.0, *offsets], offsets)]
    for gap, want in zip(gaps, wanted):
        assert abs(gap - want) <= 0.3, f"heartbeats at {got}, wanted {offsets}"


def test_sign_in_starts_the_heartbeat_and_sign_out_stops_it(daemons, home, account, cloud):
    d = debug_daemon(daemons, home)
    status, _ = call(d, "POST", "/api/auth/token", {"token": "tok-1"})
    t0 = time.monotonic()
    assert status == 200
    beats = beats_after(cloud, t0, 4)
    assert_schedule(beats, t0, [1, 3, 6, 11])
    for beat in beats:
        assert beat.method == "POST" and beat.body == b""
        assert own_headers(beat) == BEAT_HEADERS
        assert beat.header("Authorization") == "Bearer tok-1"
        assert beat.header("App") == "kelm"
    out = d.output()
    for line in ("Seed REST clients initialized",
                 "Entering IDLE mode - disconnecting WS, switching to HTTP heartbeat",
                 "INFO tavik::state: Unified tavik backend registered",
                 "seed HTTP heartbeat loop started",
                 "seed initialized in IDLE mode (HTTP heartbeat); WS will be lazily started on agent task "
                 "ws_url=ws://127.0.0.1:18931",
                 "HTTP heartbeat response next_interval=10000 messages_count=0"):
        assert line in out

    assert call(d, "POST", "/api/auth/logout")[0] == 200
    t1 = time.monotonic()
    assert "seed background task aborted" in d.output()
    assert "disconnected from seed server" in d.output()
    time.sleep(2.5)
    assert [b for b in cloud.heartbeats() if b.at > t1] == []

    # One loop for the new token, on the fresh schedule.
    assert call(d, "POST", "/api/auth/token", {"token": "tok-2"})[0] == 200
    t2 = time.monotonic()
    beats = beats_after(cloud, t2, 3)
    assert_schedule(beats, t2, [1, 3, 6])
    assert {b.header("Authorization") for b in beats} == {"Bearer tok-2"}
    at = [b.at for b in cloud.heartbeats() if b.at > t1]
    assert all(later - earlier >= 0.8 for earlier, later in zip(at, at[1:])), at


def test_reply_asking_for_one_second_resets_the_schedule(daemons, home, cloud):
    store_secret(home, "auth_token", "tok-3")
    cloud.heartbeat({"nextInterval": 1000, "messages": []})
    cloud.heartbeat({"nextInterval": 5000})
    debug_daemon(daemons, home)
    t0 = time.monotonic()
    beats = beats_after(cloud, t0, 3)
    # 1 s, then 1 s again (reset), then the table's 2 s: 5000 sets nothing.
    assert_schedule(beats, t0, [1, 2, 4])


def test_heartbeat_failures(daemons, home, cloud):
    store_secret(home, "auth_token", "tok-4")
    cloud.heartbeat(status=500, body="")
    cloud.heartbeat(status=200, body="pong")
    cloud.heartbeat(status=401, body="")
    d = debug_daemon(daemons, home)
    t0 = time.monotonic()
    beats_after(cloud, t0, 3)
    wait_for(lambda: "seed HTTP heartbeat auth failed, stopping loop" in d.output())
    out = d.output()
    assert "seed HTTP heartbeat failed error=Connection failed: Heartbeat failed: 500 Internal Server Error" in out
    assert "seed HTTP heartbeat failed error=Invalid response: " in out
    assert ("seed HTTP heartbeat auth failed, stopping loop "
            "error=Authentication failed: Heartbeat unauthorized: HTTP 401") in out
    # The loop is over: the step would have brought the next beat 5 s later.
    time.sleep(6)
    assert len(cloud.heartbeats()) == 3


def test_sign_out_during_a_heartbeat_logs_no_failure(daemons, home, account, cloud):
    store_secret(home, "auth_token", "tok-6")
    cloud.heartbeat(delay=5)
    d = debug_daemon(daemons, home)
    wait_for(lambda: len(cloud.heartbeats()) == 1)
    assert call(d, "POST", "/api/auth/logout")[0] == 200
    assert "seed background task aborted" in d.output()
    assert " WARN " not in d.output()


def test_a_signed_in_daemon_leaves_nothing_behind_at_exit(daemons, home, account, cloud):
    # The test build checks for leaks at exit when asked to; other builds ignore the setting.
    store_secret(home, "auth_token", "tok-7")
    d = daemons(home, "start", "--port", "0", env={"ASAN_OPTIONS": "detect_leaks=1"})
    wait_for(lambda: len(cloud.heartbeats()) >= 1)
    assert call(d, "POST", "/api/auth/logout")[0] == 200
    assert call(d, "POST", "/api/auth/token", {"token": "tok-8"})[0] == 200
    wait_for(lambda: any(b.header("Authorization") == "Bearer tok-8" for b in cloud.heartbeats()))
    assert d.stop() == 0
    assert "LeakSanitizer" not in d.output()


@pytest.mark.parametrize("key,expected", [
    (None, None),
    (base64.b64encode(KEY).decode(), "Relay encryption enabled"),
    (base64.b64encode(KEY).decode() + "\n", "Relay encryption enabled"),
    (base64.b64encode(KEY[:16]).decode(),
     "Invalid encryption key, using plaintext error=AES-256 key must be 32 bytes, got 16"),
    (base64.b64encode(KEY).decode().rstrip("="), "Invalid encryption key, using plaintext error=Invalid base64 length"),
    # The length is judged before the characters.
    (base64.b64encode(KEY).decode()[:42] + "-", "Invalid encryption key, using plaintext error=Invalid base64 length"),
])
def test_relay_key_read_at_link_start(daemons, home, cloud, key, expected):
    store_secret(home, "auth_token", "tok-5")
    if key is not None:
        store_secret(home, "encryption_key", key)
    d = debug_daemon(daemons, home)
    wait_for(lambda: "seed initialized in IDLE mode" in d.output())
    out = d.output()
    if expected is None:
        assert "Relay encryption enabled" not in out and "Invalid encryption key" not in out
    else:
        assert expected in out
    # The link starts either way.
    wait_for(lambda: len(cloud.heartbeats()) >= 1)


def test_held_messages_reach_the_router(daemons, home, cloud):
    # Until the local WebSocket exists the router's broadcasts are seen through its log lines.
    store_secret(home, "auth_token", "tok-8")
    store_secret(home, "encryption_key", base64.b64encode(KEY).decode())
    good = relay_payload('{"b":2}', KEY)
    raw = bytearray(base64.b64decode(relay_payload('{"b":2}', KEY)))
    raw[-1] ^= 1
    held = [
        {"type": "RELAY", "fromClientType": "MOBILE", "fromDeviceId": "d", "payload": good, "createdAt": 1},
        {"type": "RELAY", "fromClientType": "MOBILE", "payload": base64.b64encode(bytes(raw)).decode(), "createdAt": 2},
        {"type": "relay", "payload": {"a": 1}, "createdAt": 3},
        {"type": "SYSTEM", "payload": {"event": "session_updated", "sessionId": 5, "syncVersion": 7,
                                       "updatedBy": "u"}, "createdAt": 4},
        {"type": "SYSTEM"},  # not a held message: left out
    ]
    cloud.heartbeat({"nextInterval": 10000, "messages": held})
    d = debug_daemon(daemons, home)
    wait_for(lambda: "Session updated notification (UI only)" in d.output())
    out = d.output()
    assert "seed HTTP heartbeat got pending messages count=4" in out
    assert "PONG received next_interval=10000 messages_count=4" in out
    assert "payload decrypted op=decrypt" in out
    assert "failed to decrypt RELAY payload, discarding op=decrypt error=Decryption failed: " in out
    assert "Failed to decrypt offline RELAY payload error=Decryption failed: " in out
    assert "Unknown offline message type msg_type=relay" in out
    assert out.count("Processing offline RELAY message") == 1  # the tampered one went no further
    # Messages reset the step: the next heartbeat follows a second later.
    first = cloud.heartbeats()[0].at
    wait_for(lambda: len(cloud.heartbeats()) >= 2)
    assert abs(cloud.heartbeats()[1].at - first - 1) <= 0.3


def tokens_seen(account: FakeAccount, cloud: FakeCloud, d, q: str) -> tuple[str, str]:
    """The Bearer that /api/auth/me and the model list use now."""
    before = len(account.requests_to(FakeAccount.PROFILE_PATH))
    assert call(d, "GET", "/api/auth/me")[0] == 200
    profile = account.requests_to(FakeAccount.PROFILE_PATH)[before:][-1].header("Authorization")
    # The link comes up in the background after the sign-in's reply: until its REST clients are in
    # place the list falls back (each try asks anew: the list is cached per query).
    for attempt in range(100):
        status, body = call(d, "GET", f"/api/models/list?q={q}x{attempt}z")
        assert status == 200
        if body["source"] != "fallback":
            break
        time.sleep(0.05)
    model = [r for r in cloud.requests_to(MODELS) if f"{q}x{attempt}z" in r.query][-1].header("Authorization")
    return profile, model


def parallel(*calls) -> None:
    threads = [threading.Thread(target=c) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)


def test_racing_sign_ins_and_sign_outs_leave_one_token(daemons, home, account, cloud):
    cloud.reply("GET", MODELS, data={"content": [], "totalElements": 0})
    d = daemons(home)
    # Checking the next heartbeat costs a second, so only some rounds wait for it.
    for rnd in range(15):
        tokens = [f"t{rnd}-{i}" for i in range(4)]
        parallel(*[lambda t=t: call(d, "POST", "/api/auth/token", {"token": t}) for t in tokens])
        stored = fallback.decrypt((home / ".tavik" / "secrets" / "auth_token.enc").read_bytes())
        assert stored in tokens
        assert tokens_seen(account, cloud, d, f"p{rnd}") == (f"Bearer {stored}", f"Bearer {stored}")
        if rnd % 5 == 4:
            t0 = time.monotonic()
            assert beats_after(cloud, t0, 1)[0].header("Authorization") == f"Bearer {stored}"

    for rnd in range(20):
        token = f"s{rnd}"
        parallel(lambda: call(d, "POST", "/api/auth/token", {"token": token}),
                 lambda: call(d, "POST", "/api/auth/logout"))
        secret = home / ".tavik" / "secrets" / "auth_token.enc"
        if secret.exists():
            assert fallback.decrypt(secret.read_bytes()) == token
            assert tokens_seen(account, cloud, d, f"r{rnd}") == (f"Bearer {token}", f"Bearer {token}")
            if rnd % 5 == 4:
                t0 = time.monotonic()
                assert beats_after(cloud, t0, 1)[0].header("Authorization") == f"Bearer {token}"
        else:
            assert call(d, "GET", "/api/auth/me") == (401, {"error": "not logged in", "success": False})
            before = len(cloud.requests_to(MODELS))
            status, body = call(d, "GET", f"/api/models/list?q=r{rnd}")
            assert status == 200 and body["source"] == "fallback"
            assert len(cloud.requests_to(MODELS)) == before
            if rnd % 5 == 4:
                t0 = time.monotonic()
                time.sleep(1.5)
                assert [b for b in cloud.heartbeats() if b.at > t0] == []
