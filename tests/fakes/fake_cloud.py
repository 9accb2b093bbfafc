"""The fake cloud service for end-to-end tests: the cloud REST API on the fixed loopback port that
the dev build-default text names (`[seed] rest_url = "http://127.0.0.1:18931"`).

    with FakeCloud() as cloud:
        cloud.reply("GET", "/kelm/tavik/scope/model/name/list", data={"content": [...]})
        cloud.reply("GET", "/kelm/user/app/detail", success=False, error_code="E1")
        cloud.script("GET", "/x", status=500, body="oops")              # any raw reply
        cloud.script("GET", "/x", drop=True)                            # connection dropped
        cloud.events("POST", "/kelm/user/app/message",                  # event stream with
                     ["event: a\\ndata: 1\\n\\n"], split=[3], pause=0.05)  # chosen split points
        ...
        req = cloud.requests_to("/kelm/tavik/scope/model/name/list")[0]
        req.query, req.headers, req.body                                # the journal

Every request is journaled (method, path, raw query, headers in received order, body) whether it
was scripted or not; unscripted paths answer 404. Replies of the REST paths use the `Resp`
envelope {requestId, success, timestamp, data, errorCode, errorMessage}. `FakeAccount` is the
account and file service on ACCOUNT_PORT, with its own envelope. Later tests extend these fakes
with the link WebSocket, the object store and the app store.
"""

from __future__ import annotations

import asyncio
import base64
import contextlib
import json
import os
import socket
import threading
import time
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Iterable, Optional, Union

from aiohttp import WSMsgType, web

from fakes.fake_server import FakeServer, Recorded, Scripted

REST_PORT = 18931      # [seed] rest_url of the dev build defaults
ACCOUNT_PORT = 18932   # [lorva] base_url of the dev build defaults
MESSAGE_STATUS_PATH = "/kelm/user/chat/message/status"

_UNSET = object()


def envelope(data: Any = _UNSET, success: bool = True, error_code: Optional[str] = None,
             error_message: Optional[str] = None, request_id: Optional[str] = "req-1",
             timestamp: Optional[int] = None) -> dict:
    """A `Resp` envelope; members left at None are left out (`data` only when not given)."""
    body: dict[str, Any] = {}
    if request_id is not None:
        body["requestId"] = request_id
    body["success"] = success
    body["timestamp"] = int(time.time() * 1000) if timestamp is None else timestamp
    return _with_payload(body, data, error_code, error_message)


def _with_payload(body: dict, data: Any, error_code: Optional[str], error_message: Optional[str]) -> dict:
    if data is not _UNSET:
        body["data"] = data
    if error_code is not None:
        body["errorCode"] = error_code
    if error_message is not None:
        body["errorMessage"] = error_message
    return body


def split_at(text: str | bytes, points: Iterable[int]) -> list[bytes]:
    """`text` cut into pieces at the given byte offsets (to test readers across chunk borders)."""
    data = text.encode() if isinstance(text, str) else text
    pieces, last = [], 0
    for p in sorted(set(points)):
        if 0 < p < len(data):
            pieces.append(data[last:p])
            last = p
    pieces.append(data[last:])
    return pieces


# ---- scripted event streams ---------------------------------------------------------------
# A stream script is a list of steps, played in order:
#   b"..." or "..."   bytes written as they are (bytes can hold invalid UTF-8)
#   Pause(s)          silence for s seconds
#   Split()           a short pause, so the bytes before and after arrive in separate reads
#   Hold()            silence until the peer leaves
#   Abort()           the connection closed in the middle of the body
#   Generate(n, ...)  n STREAMING events, as fast as the socket takes them or at `rate` per second,
#                     each {"id": <CLOCK_MONOTONIC ns at its write>, "text": "<seq> <padding>"}


@dataclass
class Pause:
    seconds: float


@dataclass
class Split:
    seconds: float = 0.05


@dataclass
class Hold:
    pass


@dataclass
class Abort:
    pass


@dataclass
class Generate:
    count: int
    rate: Optional[float] = None  # events per second; None: as fast as the socket takes them
    padding: int = 0              # bytes of filler in each event's text


@dataclass
class WaitFor:
    """Silence until a request to `path` has been journaled since this stream opened (a tool
    result the cloud waits for), at most `timeout` seconds; the stream then goes on either way."""
    path: str
    timeout: float = 20.0


Step = Union[bytes, str, Pause, Split, Hold, Abort, Generate, WaitFor]


@dataclass
class StreamJournal:
    """What the fake saw of one stream it served (times are time.monotonic())."""
    path: str
    opened_at: float = 0.0
    bytes_written: int = 0
    events_generated: int = 0
    blocked_at: list[float] = field(default_factory=list)  # each write that waited for the peer
    blocked: bool = False      # a write is waiting for the peer right now
    closed_at: Optional[float] = None  # when the fake noticed that the peer had left
    finished: bool = False     # the script ran to its end


_BLOCKED_AFTER = 0.2  # a write that waits this long counts as blocked


def _peer_gone(request: web.Request) -> bool:
    t = request.transport
    return t is None or t.is_closing()


def relay_payload(plain: str | bytes, key: bytes) -> str:
    """An encrypted relay payload as the user's other devices send it: base64 of a random 12-byte
    nonce, the AES-256-GCM ciphertext of `plain` and its 16-byte tag (no associated data)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    data = plain.encode() if isinstance(plain, str) else plain
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, data, None)).decode()


HEARTBEAT_PATH = "/ws/heartbeat"
APP_SNAPSHOTS_PATH = "/kelm/user/app/version/snapshots"
APP_DETAIL_PATH = "/kelm/user/app/detail"

QUIET_HEARTBEAT = {"nextInterval": 10000, "messages": []}


# ---- the link WebSocket -------------------------------------------------------------------
# `GET /ws/agent` on the REST port (the dev build puts ws_url and rest_url both there). Each
# connection follows the script set last:
#   LinkScript("accept", actions=[...])   upgrade, then play the actions; answer each PING text
#                                         with a PONG while the script set last has auto_pong
#   LinkScript("refuse", status=401)      answer the upgrade with that status
#   LinkScript("hang")                    read the upgrade request and never answer
#   LinkScript("drop")                    close the connection without answering
#   LinkScript("silent")                  upgrade, then answer nothing at all (no PONG, no replies)
# Replies: LinkScript(replies={"chat_completion": [{"action": "chat_error", "error": "e", ...}]})
# answers every REQUEST of that action with one RESPONSE frame per payload, each carrying the
# request's requestId (in the frame and in the payload); the script set last decides.
# Actions (also pushed to the open connection with `link_push`, or many at once with `link_push_all`):
#   ("text", str), ("binary", bytes), ("ping",), ("pong",), ("close", code), ("close_raw",) a close
#   frame without code written as raw bytes, ("drop",) the TCP connection cut, ("pause", seconds).
# The journal: the upgrade requests are in `requests` (path /ws/agent, headers in received order,
# .at their arrival); every frame received is a LinkFrame in `link_frames`, and the payloads of the
# REQUEST frames among them, parsed, in `link_requests(action)`.

LINK_PATH = "/ws/agent"
LINK_PONG = '{"type":"PONG","nextInterval":10000}'


@dataclass
class LinkScript:
    mode: str = "accept"
    status: int = 0
    actions: list = field(default_factory=list)
    auto_pong: bool = False
    replies: dict = field(default_factory=dict)


@dataclass
class LinkFrame:
    connection: int            # 0 for the first connection upgraded
    kind: str                  # "text", "binary", "ping", "pong", "close"
    text: str = ""
    code: Optional[int] = None  # close: None for a frame without code
    at: float = 0.0             # time.monotonic()


class LinkWebSocket:
    """The link side of FakeCloud (see the block comment above)."""

    def _init_link(self) -> None:
        self.link_frames: list[LinkFrame] = []
        self._link_script = LinkScript()
        self._link_open: list[tuple[asyncio.AbstractEventLoop, web.WebSocketResponse, web.Request]] = []
        self._link_count = 0
        self.add_handler("GET", LINK_PATH, self._link)  # type: ignore[attr-defined]

    def link(self, script: LinkScript) -> None:
        with self._lock:  # type: ignore[attr-defined]
            self._link_script = script

    def link_handshakes(self) -> list:
        return self.requests_to(LINK_PATH)  # type: ignore[attr-defined]

    def link_received(self, kind: Optional[str] = None) -> list[LinkFrame]:
        with self._lock:  # type: ignore[attr-defined]
            return [f for f in self.link_frames if kind is None or f.kind == kind]

    def link_requests(self, action: Optional[str] = None) -> list[dict]:
        """The payload of every REQUEST frame received, in arrival order (of one action, if named)."""
        out = []
        for f in self.link_received("text"):
            try:
                frame = json.loads(f.text)
            except ValueError:
                continue
            if isinstance(frame, dict) and frame.get("type") == "REQUEST" and isinstance(frame.get("payload"), dict):
                if action is None or frame["payload"].get("action") == action:
                    out.append(frame["payload"])
        return out

    def link_connected(self) -> bool:
        with self._lock:  # type: ignore[attr-defined]
            return bool(self._link_open)

    def link_push(self, *action) -> None:
        """Plays one action on the newest open connection and waits until it is written."""
        with self._lock:  # type: ignore[attr-defined]
            if not self._link_open:
                raise AssertionError("no link connection open")
            loop, ws, request = self._link_open[-1]
        asyncio.run_coroutine_threadsafe(self._link_action(ws, request, action), loop).result(10)

    def link_push_all(self, actions: list, timeout: float = 60) -> None:
        """Plays the actions one after the other, with nothing between them (a burst), on the newest
        open connection and waits until the last is written."""
        with self._lock:  # type: ignore[attr-defined]
            if not self._link_open:
                raise AssertionError("no link connection open")
            loop, ws, request = self._link_open[-1]

        async def play() -> None:
            for action in actions:
                await self._link_action(ws, request, action)

        asyncio.run_coroutine_threadsafe(play(), loop).result(timeout)

    def stop(self) -> None:
        """Drops the open link connections first: the server's clean-up would wait for them."""
        with self._lock:  # type: ignore[attr-defined]
            still_open = list(self._link_open)
        for loop, _, request in still_open:
            if request.transport is not None:
                loop.call_soon_threadsafe(request.transport.abort)
        super().stop()  # type: ignore[misc]

    def _link_record(self, frame: LinkFrame) -> None:
        with self._lock:  # type: ignore[attr-defined]
            self.link_frames.append(frame)

    async def _link_action(self, ws: web.WebSocketResponse, request: web.Request, action: tuple) -> None:
        kind = action[0]
        if kind == "text":
            await ws.send_str(action[1])
        elif kind == "binary":
            await ws.send_bytes(action[1])
        elif kind == "ping":
            await ws.ping(b"")
        elif kind == "pong":
            await ws.pong(b"")
        elif kind == "close":
            # The frame alone: ws.close() would race the reading handler, whose end closes with 1000.
            assert ws._writer is not None
            await ws._writer.close(action[1], b"")
        elif kind == "close_raw":
            assert request.transport is not None
            request.transport.write(b"\x88\x00")
        elif kind == "drop":
            assert request.transport is not None
            request.transport.abort()
        elif kind == "pause":
            await asyncio.sleep(action[1])
        else:
            raise TypeError(f"unknown link action {action!r}")

    async def _link_reply(self, ws: web.WebSocketResponse, text: str) -> None:
        """Answers a REQUEST with the replies scripted (last) for its action."""
        with self._lock:  # type: ignore[attr-defined]
            script = self._link_script
        if script.mode == "silent" or not script.replies:
            return
        try:
            frame = json.loads(text)
        except ValueError:
            return
        if not isinstance(frame, dict) or frame.get("type") != "REQUEST" or not isinstance(frame.get("payload"), dict):
            return
        request_id = frame["payload"].get("requestId")
        for payload in script.replies.get(frame["payload"].get("action"), []):
            await ws.send_str(json.dumps({"type": "RESPONSE", "requestId": request_id,
                                          "payload": {**payload, "requestId": request_id}}))

    async def _link(self, request: web.Request, rec) -> web.StreamResponse:
        with self._lock:  # type: ignore[attr-defined]
            script = self._link_script
        if script.mode == "refuse":
            return web.Response(status=script.status)
        if script.mode in ("hang", "drop"):
            assert request.transport is not None
            if script.mode == "drop":
                request.transport.close()
            while not request.transport.is_closing():
                await asyncio.sleep(0.05)
            return web.Response(status=500)

        ws = web.WebSocketResponse(autoping=False, autoclose=True, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        loop = asyncio.get_running_loop()
        with self._lock:  # type: ignore[attr-defined]
            index = self._link_count
            self._link_count += 1
            self._link_open.append((loop, ws, request))

        async def play() -> None:
            for action in script.actions:
                await self._link_action(ws, request, action)

        player = asyncio.ensure_future(play())
        try:
            while True:
                msg = await ws.receive()
                now = time.monotonic()
                if msg.type == WSMsgType.TEXT:
                    self._link_record(LinkFrame(index, "text", msg.data, at=now))
                    with self._lock:  # type: ignore[attr-defined]
                        # the script set last, so a test can stop answering
                        answer = self._link_script.auto_pong and self._link_script.mode != "silent"
                    if answer and msg.data == '{"type":"PING"}':
                        await ws.send_str(LINK_PONG)
                    await self._link_reply(ws, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self._link_record(LinkFrame(index, "binary", at=now))
                elif msg.type == WSMsgType.PING:
                    self._link_record(LinkFrame(index, "ping", at=now))
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    self._link_record(LinkFrame(index, "pong", at=now))
                elif msg.type == WSMsgType.CLOSE:
                    self._link_record(LinkFrame(index, "close", code=msg.data or None, at=now))
                    break
                else:  # closing, closed or error: the connection is over
                    break
        finally:
            player.cancel()
            with self._lock:  # type: ignore[attr-defined]
                self._link_open = [o for o in self._link_open if o[1] is not ws]
        return ws


async def _in_one_segment(request: web.Request, resp: web.Response) -> web.Response:
    """Sends a small reply whole, as one TCP segment, the way a server of the cloud answers a
    heartbeat. aiohttp writes the head and the body apart, and the daemon, already waiting, would
    wake once for each (the idle-CPU benchmark counts those wake-ups)."""
    sock = request.transport.get_extra_info("socket") if request.transport else None
    if sock is None:
        return resp
    try:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    except OSError:
        return resp  # the connection is going: aiohttp ends the exchange as for any reply
    try:
        await resp.prepare(request)
        await resp.write_eof()
    except ConnectionError:
        pass  # the daemon hung up meanwhile: aiohttp's own writing of the reply ends the same way
    finally:
        with contextlib.suppress(OSError):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)
    return resp


class FakeCloud(LinkWebSocket, FakeServer):
    """Besides the REST paths: `POST /ws/heartbeat` answers bare JSON (no envelope) from a queue of
    scripted replies, and `QUIET_HEARTBEAT` once the queue is empty.

        cloud.heartbeat({"nextInterval": 1000, "messages": []})   # the next reply
        cloud.heartbeat(status=401)                                # then this one
        cloud.heartbeat(body="text", delay=15)                     # raw body, late
        beats = cloud.heartbeats()                                 # journal; .at = arrival
    """

    def __init__(self, port: int = REST_PORT):
        super().__init__(port=port)
        self.streams: list[StreamJournal] = []
        self._streams_lock = threading.Lock()
        self._beats: deque[Scripted] = deque()
        self.add_handler("POST", HEARTBEAT_PATH, self._heartbeat)
        self._init_link()

    def stream(self, method: str, path: str, steps: list[Step], status: int = 200,
               headers: Optional[dict[str, str]] = None) -> None:
        """Scripts an event stream played step by step (see Step); each stream served is journaled
        in `streams`."""
        hdrs = {"Content-Type": "text/event-stream", "Cache-Control": "no-cache", **(headers or {})}

        async def handler(request: web.Request, rec: Recorded) -> web.StreamResponse:
            j = StreamJournal(path, opened_at=time.monotonic())
            with self._streams_lock:
                self.streams.append(j)
            resp = web.StreamResponse(status=status, headers=hdrs)
            try:
                await resp.prepare(request)
                for step in steps:
                    if not await self._play(request, resp, j, step):
                        break
                else:
                    j.finished = True
                    await resp.write_eof()
            except (ConnectionError, asyncio.CancelledError):
                pass
            finally:
                if j.closed_at is None and (not j.finished or _peer_gone(request)):
                    j.closed_at = time.monotonic()
            return resp

        self.add_handler(method, path, handler)

    def streams_to(self, path: str) -> list[StreamJournal]:
        with self._streams_lock:
            return [j for j in self.streams if j.path == path]

    async def _write(self, resp: web.StreamResponse, j: StreamJournal, data: bytes) -> None:
        task = asyncio.ensure_future(resp.write(data))
        done, _ = await asyncio.wait({task}, timeout=_BLOCKED_AFTER)
        if not done:
            j.blocked_at.append(time.monotonic())
            j.blocked = True
            try:
                await task
            finally:
                j.blocked = False
        else:
            task.result()
        j.bytes_written += len(data)

    async def _silence(self, request: web.Request, j: StreamJournal, seconds: Optional[float]) -> bool:
        """Waits, watching the transport; False when the peer left meanwhile."""
        deadline = None if seconds is None else time.monotonic() + seconds
        while deadline is None or time.monotonic() < deadline:
            if _peer_gone(request):
                j.closed_at = time.monotonic()
                return False
            step = 0.02 if deadline is None else max(0.0, min(0.02, deadline - time.monotonic()))
            await asyncio.sleep(step)
        return True

    async def _play(self, request: web.Request, resp: web.StreamResponse, j: StreamJournal, step: Step) -> bool:
        if isinstance(step, (bytes, str)):
            await self._write(resp, j, step.encode() if isinstance(step, str) else step)
            return True
        if isinstance(step, (Pause, Split)):
            return await self._silence(request, j, step.seconds)
        if isinstance(step, Hold):
            return await self._silence(request, j, None)
        if isinstance(step, Abort):
            assert request.transport is not None
            request.transport.abort()
            return False
        if isinstance(step, Generate):
            return await self._generate(request, resp, j, step)
        if isinstance(step, WaitFor):
            deadline = time.monotonic() + step.timeout
            while (not any(r.at >= j.opened_at for r in self.requests_to(step.path))
                   and time.monotonic() < deadline):
                if _peer_gone(request):
                    j.closed_at = time.monotonic()
                    return False
                await asyncio.sleep(0.02)
            return True
        raise TypeError(f"unknown stream step {step!r}")

    async def _generate(self, request: web.Request, resp: web.StreamResponse, j: StreamJournal,
                        g: Generate) -> bool:
        pad = "x" * g.padding
        last_id = 0
        seq = 0
        start = time.monotonic()
        while seq < g.count:
            if _peer_gone(request):
                j.closed_at = time.monotonic()
                return False
            if g.rate is None:
                batch = min(g.count - seq, max(1, 16384 // (g.padding + 64)))
            else:
                due = int((time.monotonic() - start) * g.rate) + 1
                batch = min(g.count, due) - seq
                if batch <= 0:
                    await asyncio.sleep(max(0.0, (seq / g.rate) - (time.monotonic() - start)))
                    continue
            now = time.monotonic_ns()
            parts = []
            for _ in range(batch):
                last_id = max(now, last_id + 1)
                parts.append(f'event: STREAMING\ndata: {{"id":{last_id},"text":"{seq} {pad}"}}\n\n')
                seq += 1
            await self._write(resp, j, "".join(parts).encode())
            j.events_generated = seq
        return True

    def heartbeat(self, reply: Any = None, status: int = 200, body: Optional[str] = None, delay: float = 0.0,
                  drop: bool = False) -> None:
        """Queues one heartbeat reply: `reply` as JSON, or `body` as given."""
        text = body if body is not None else json.dumps(QUIET_HEARTBEAT if reply is None else reply)
        with self._lock:
            self._beats.append(Scripted(status, {"Content-Type": "application/json"}, text.encode(), delay, drop))

    def heartbeats(self) -> list:
        return self.requests_to(HEARTBEAT_PATH)

    async def _heartbeat(self, request: web.Request, rec) -> web.StreamResponse:
        with self._lock:
            beat = self._beats.popleft() if self._beats else None
        if beat is None:
            return await _in_one_segment(request, web.json_response(QUIET_HEARTBEAT))
        if beat.delay:
            await asyncio.sleep(beat.delay)
        if beat.drop:
            assert request.transport is not None
            request.transport.close()
            return web.Response(status=500)
        return await _in_one_segment(request, web.Response(status=beat.status, body=beat.body, headers=beat.headers))

    def reply(self, method: str, path: str, data: Any = _UNSET, success: bool = True,
              error_code: Optional[str] = None, error_message: Optional[str] = None, status: int = 200,
              **kw) -> None:
        """Scripts an envelope reply (the last script for a route wins)."""
        self.script_json(method, path, envelope(data, success, error_code, error_message), status=status, **kw)

    def reply_raw_json(self, method: str, path: str, payload: Any, status: int = 200, **kw) -> None:
        """Scripts a JSON body exactly as given (no envelope added)."""
        self.script(method, path, status=status, body=json.dumps(payload, separators=(",", ":")),
                    headers={"Content-Type": "application/json", **kw.pop("headers", {})}, **kw)

    def events(self, method: str, path: str, events: list[str], split: Iterable[int] = (), pause: float = 0.0,
               status: int = 200, headers: Optional[dict[str, str]] = None) -> None:
        """Scripts an event stream: the events joined, cut at `split` (byte offsets of the whole
        text), each piece sent after `pause` seconds."""
        text = "".join(events)
        chunks = [(pause, piece) for piece in split_at(text, split)]
        self.script(method, path, status=status,
                    headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache", **(headers or {})},
                    chunks=chunks)

    # ---- the user's apps, as the preflight before an intent run reads them ----

    def app_snapshots(self, items: list[dict], under_data: bool = False) -> None:
        """Scripts GET /kelm/user/app/version/snapshots: the items under `data.items` when
        `under_data`, else under `items`."""
        data = {"data": {"items": items}} if under_data else {"items": items}
        self.reply("GET", APP_SNAPSHOTS_PATH, data=data)

    def app_details(self, details: dict[str, Any], failing: Iterable[str] = ()) -> None:
        """Serves GET /kelm/user/app/detail?id=<id> from `details` (the envelope's data per id);
        an id in `failing`, or one without a detail, gets a failed envelope (errorCode APP_DETAIL).
        Takes the place of a plain `reply` scripted for that path."""
        table = dict(details)
        refused = set(failing)

        async def handler(request: web.Request, rec) -> web.StreamResponse:
            app_id = request.query.get("id", "")
            if app_id in refused or app_id not in table:
                body = envelope(success=False, error_code="APP_DETAIL", error_message=f"no detail for {app_id}")
            else:
                body = envelope(table[app_id])
            return web.json_response(body)

        self.add_handler("GET", APP_DETAIL_PATH, handler)

    def clear(self) -> None:
        with self._lock:
            self.requests.clear()

    # ---- the status of chat messages whose media is still being made ----

    def message_status(self, statuses: dict[int, list[dict]]) -> None:
        """Serves GET /kelm/user/chat/message/status?id=<id>: the envelope's data is the next of
        that id's scripted records (the last one repeats); an unknown id gets a failed envelope."""
        queues = {k: list(v) for k, v in statuses.items()}

        async def handler(request: web.Request, rec) -> web.StreamResponse:
            try:
                key = int(request.query.get("id", ""))
            except ValueError:
                key = None
            queue = queues.get(key) if key is not None else None
            if not queue:
                return web.json_response(envelope(success=False, error_code="NOT_FOUND", error_message="no such message"))
            data = queue.pop(0) if len(queue) > 1 else queue[0]
            return web.json_response(envelope(data))

        self.add_handler("GET", MESSAGE_STATUS_PATH, handler)


def lorva_envelope(data: Any = _UNSET, success: bool = True, error_code: Optional[str] = None,
                   error_message: Optional[str] = None) -> dict:
    """The account service's envelope {success, data, errorCode, errorMessage}; members left at
    None are left out (`data` only when not given)."""
    return _with_payload({"success": success}, data, error_code, error_message)


class FakeAccount(FakeServer):
    """The account and file service on the fixed loopback port of the dev build defaults
    (`[lorva] base_url = "http://127.0.0.1:18932"`).

        with FakeAccount() as account:
            account.profile({"username": "ann"})               # GET /qorm/user/profile
            account.signin("tok-9")                            # PUT …/signin/email/verifying/code
            account.reply("POST", CODE_PATH, data=None)        # any envelope
    """

    CODE_PATH = "/qorm/user/signin/email/verifying/code"
    PROFILE_PATH = "/qorm/user/profile"
    LOGOUT_PATH = "/qorm/user/account/logout"
    LOGOUT_ALL_PATH = "/qorm/user/account/logout/all"

    def __init__(self, port: int = ACCOUNT_PORT):
        super().__init__(port=port)

    def reply(self, method: str, path: str, data: Any = _UNSET, success: bool = True,
              error_code: Optional[str] = None, error_message: Optional[str] = None, status: int = 200,
              **kw) -> None:
        self.script_json(method, path, lorva_envelope(data, success, error_code, error_message), status=status, **kw)

    def profile(self, user: Any, **kw) -> None:
        self.reply("GET", self.PROFILE_PATH, data=user, **kw)

    def signin(self, token: str) -> None:
        self.reply("PUT", self.CODE_PATH, data={"value": token})

    def code_sent(self) -> None:
        self.reply("POST", self.CODE_PATH, data={})

    def logouts(self) -> None:
        self.reply("DELETE", self.LOGOUT_PATH, data={})
        self.reply("DELETE", self.LOGOUT_ALL_PATH, data={})

    # ---- uploads ----
    UPLOAD_TOKEN_PATH = "/qorm/file/tavik/uploading/token"
    UPLOAD_CONFIRM_PATH = "/qorm/file/uploading/confirm"

    def grant(self, endpoint: Any = _UNSET, bucket: Any = "bkt", credentials: Any = _UNSET,
              oss_key: Any = "u/1/a.txt", port_id: Any = 7, user_file_id: Any = _UNSET, data: Any = _UNSET,
              **kw) -> None:
        """The upload grant. A member given as None is sent as null, one left at _UNSET (or not
        passed, for those without a default) is left out; `data` replaces the whole file record."""
        grant: dict[str, Any] = {}
        for name, value in (("bucket", bucket), ("endpoint", endpoint), ("credentials", credentials)):
            if value is not _UNSET:
                grant[name] = value
        if data is _UNSET:
            data = {}
            for name, value in (("ossKey", oss_key), ("portId", port_id), ("userFileId", user_file_id)):
                if value is not _UNSET:
                    data[name] = value
        grant["data"] = data
        self.reply("POST", self.UPLOAD_TOKEN_PATH, data=grant, **kw)

    def confirmed(self, value: Any = 99, **kw) -> None:
        """The confirmation: {"value": value}, or `data=None` and the like through **kw."""
        if "data" in kw:
            self.reply("PUT", self.UPLOAD_CONFIRM_PATH, **kw)
        else:
            self.reply("PUT", self.UPLOAD_CONFIRM_PATH, data={"value": value}, **kw)
