"""A small scriptable HTTP server on loopback for end-to-end tests.

Each test scripts the replies it wants and reads back the journal of every request received:

    with FakeServer(port=18933) as fake:
        fake.script("GET", "/latest", body="0.10.0")
        ...
        assert fake.requests[0].path == "/latest"

Routes are matched on method and exact path; the last script for a route wins. Unscripted
requests get 404. Later fakes (cloud REST, account service, object store) build on this class by
adding routes of their own with `add_handler`.
"""

from __future__ import annotations

import asyncio
import ssl
import threading
import time
from dataclasses import dataclass, field
from typing import Awaitable, Callable, Optional

from aiohttp import web


@dataclass
class Recorded:
    method: str
    path: str
    query: str  # raw query string, without "?"
    headers: list[tuple[str, str]]  # in received order
    body: bytes
    raw_query: str = ""  # the query exactly as sent ("+" and "%20" kept apart)
    at: float = 0.0  # time.monotonic() when the request's head arrived

    def header(self, name: str) -> Optional[str]:
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


@dataclass
class Scripted:
    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    body: bytes = b""
    delay: float = 0.0  # seconds before the reply starts
    drop: bool = False  # close the connection without replying
    chunks: Optional[list[tuple[float, bytes]]] = None  # streamed body: (delay before, bytes)


Handler = Callable[[web.Request, Recorded], Awaitable[web.StreamResponse]]


class FakeServer:
    def __init__(self, port: int = 0, host: str = "127.0.0.1", ssl_context: Optional[ssl.SSLContext] = None):
        self.host = host
        self.port = port
        self.ssl_context = ssl_context  # serves https when set
        self.requests: list[Recorded] = []
        self._scripts: dict[tuple[str, str], Scripted] = {}
        self._handlers: dict[tuple[str, str], Handler] = {}
        self._lock = threading.Lock()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._runner: Optional[web.AppRunner] = None
        self._thread: Optional[threading.Thread] = None

    # ---- scripting -------------------------------------------------------------------

    def script(self, method: str, path: str, status: int = 200, body: bytes | str = b"",
               headers: Optional[dict[str, str]] = None, delay: float = 0.0, drop: bool = False,
               chunks: Optional[list[tuple[float, bytes | str]]] = None) -> None:
        if isinstance(body, str):
            body = body.encode()
        enc = None if chunks is None else [(d, c.encode() if isinstance(c, str) else c) for d, c in chunks]
        with self._lock:
            self._scripts[(method.upper(), path)] = Scripted(status, dict(headers or {}), body, delay, drop, enc)

    def script_json(self, method: str, path: str, payload, status: int = 200, **kw) -> None:
        import json
        headers = {"Content-Type": "application/json", **kw.pop("headers", {})}
        self.script(method, path, status=status, body=json.dumps(payload), headers=headers, **kw)

    def add_handler(self, method: str, path: str, handler: Handler) -> None:
        with self._lock:
            self._handlers[(method.upper(), path)] = handler

    def requests_to(self, path: str) -> list[Recorded]:
        with self._lock:
            return [r for r in self.requests if r.path == path]

    @property
    def base_url(self) -> str:
        return f"{'https' if self.ssl_context else 'http'}://{self.host}:{self.port}"

    # ---- serving -----------------------------------------------------------------------

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        arrived = time.monotonic()
        body = await request.read()
        rec = Recorded(request.method, request.path, request.rel_url.raw_query_string,
                       list(request.raw_headers and [(k.decode("latin-1"), v.decode("latin-1"))
                                                     for k, v in request.raw_headers]), body,
                       request.rel_url.raw_query_string, arrived)
        key = (request.method, request.path)
        with self._lock:
            self.requests.append(rec)
            handler = self._handlers.get(key)
            scripted = self._scripts.get(key)
        if handler is not None:
            return await handler(request, rec)
        if scripted is None:
            return web.Response(status=404)
        return await self.serve_script(request, scripted)

    def scripted(self, method: str, path: str) -> Optional[Scripted]:
        """The script set for a route, if any (handlers that a script may override ask this)."""
        with self._lock:
            return self._scripts.get((method.upper(), path))

    async def serve_script(self, request: web.Request, scripted: Scripted) -> web.StreamResponse:
        if scripted.delay:
            await asyncio.sleep(scripted.delay)
        if scripted.drop:
            assert request.transport is not None
            request.transport.close()
            return web.Response(status=500)
        if scripted.chunks is None:
            return web.Response(status=scripted.status, body=scripted.body, headers=scripted.headers)
        resp = web.StreamResponse(status=scripted.status, headers=scripted.headers)
        await resp.prepare(request)
        for pause, chunk in scripted.chunks:
            if pause:
                await asyncio.sleep(pause)
            await resp.write(chunk)
        await resp.write_eof()
        return resp

    def start(self) -> "FakeServer":
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            app = web.Application(client_max_size=64 * 1024 * 1024)
            app.router.add_route("*", "/{tail:.*}", self._handle)
            self._runner = web.AppRunner(app, access_log=None, handle_signals=False)
            try:
                loop.run_until_complete(self._runner.setup())
                site = web.TCPSite(self._runner, self.host, self.port, reuse_address=True,
                                   ssl_context=self.ssl_context)
                loop.run_until_complete(site.start())
                sockets = site._server.sockets  # type: ignore[union-attr]
                self.port = sockets[0].getsockname()[1]
            except BaseException as e:  # noqa: BLE001 - reported to the starting thread
                failure.append(e)
                ready.set()
                return
            ready.set()
            loop.run_forever()
            loop.run_until_complete(self._runner.cleanup())
            loop.close()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]
        return self

    def stop(self) -> None:
        # A test may stop its fake early (a peer that goes down); the fixture's stop is then a no-op.
        if self._loop is not None and not self._loop.is_closed():
            self._loop.call_soon_threadsafe(self._loop.stop)
        if self._thread is not None:
            self._thread.join(10)

    def __enter__(self) -> "FakeServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
