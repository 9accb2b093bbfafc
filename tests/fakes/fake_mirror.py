"""The Python runtime mirror of the dev profile: one fake on each of the four source hosts
(127.0.0.1 is the release host, 127.0.0.2 to 127.0.0.4 the download proxies, all on port 18934),
answering GET on any path with the fixture runtime archive.

    with FakeMirror() as mirror:
        mirror.script(url, "half", "ok")   # first request dropped half way, then the archive
        ...
        assert [r.user_agent for r in mirror.journal] == ["tavik/0.2.0"]

How a URL answers is scripted per URL as a sequence of modes, one per request, the last one
repeating: "ok", "404", "half" (the head promises the whole archive, half is sent, the connection
closes), "wrong" (other bytes of the same length), ("redirect", "/path") and ("slow", seconds).
Unscripted URLs answer "ok".
"""

from __future__ import annotations

import asyncio
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Union

from aiohttp import web

from fakes.fake_server import FakeServer

HOSTS = ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4")
PORT = 18934
FIXTURE = Path(__file__).resolve().parents[1] / "fixtures" / "pyapp-runtime.tar.gz"

Mode = Union[str, tuple]


@dataclass
class MirrorRequest:
    host: str  # the Host header as sent
    path: str
    user_agent: Optional[str]

    @property
    def url(self) -> str:
        return f"http://{self.host}{self.path}"


class _MirrorHost(FakeServer):
    def __init__(self, mirror: "FakeMirror", host: str, port: int):
        super().__init__(port=port, host=host)
        self._mirror = mirror

    async def _handle(self, request: web.Request) -> web.StreamResponse:  # every path is the archive
        return await self._mirror._answer(request)


class FakeMirror:
    def __init__(self, archive: Optional[bytes] = None, hosts: tuple[str, ...] = HOSTS, port: int = PORT):
        self.archive = FIXTURE.read_bytes() if archive is None else archive
        self.port = port
        self.journal: list[MirrorRequest] = []
        self._modes: dict[str, list[Mode]] = {}
        self._lock = threading.Lock()
        self._hosts = [_MirrorHost(self, h, port) for h in hosts]

    def script(self, url: str, *modes: Mode) -> None:
        with self._lock:
            self._modes[url] = list(modes)

    def urls(self) -> list[str]:
        return [r.url for r in self.journal]

    def _next_mode(self, url: str) -> Mode:
        with self._lock:
            modes = self._modes.get(url)
            if not modes:
                return "ok"
            return modes.pop(0) if len(modes) > 1 else modes[0]

    async def _answer(self, request: web.Request) -> web.StreamResponse:
        host = request.headers.get("Host", "")
        path = request.raw_path
        with self._lock:
            self.journal.append(MirrorRequest(host, path, request.headers.get("User-Agent")))
        mode = self._next_mode(f"http://{host}{path}")
        if isinstance(mode, tuple) and mode[0] == "slow":
            await asyncio.sleep(mode[1])
            mode = "ok"
        if mode == "404":
            return web.Response(status=404, text="not here")
        if isinstance(mode, tuple) and mode[0] == "redirect":
            return web.Response(status=302, headers={"Location": mode[1]})
        body = self.archive
        if mode == "wrong":
            body = bytes(len(body))
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/gzip",
                                                       "Content-Length": str(len(body))})
        await resp.prepare(request)
        if mode == "half":
            await resp.write(body[: len(body) // 2])
            await asyncio.sleep(0.05)
            assert request.transport is not None
            request.transport.close()
            return resp
        await resp.write(body)
        await resp.write_eof()
        return resp

    def start(self) -> "FakeMirror":
        for h in self._hosts:
            h.start()
        return self

    def stop(self) -> None:
        for h in self._hosts:
            h.stop()

    def __enter__(self) -> "FakeMirror":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


__all__ = ["FakeMirror", "MirrorRequest", "HOSTS", "PORT", "FIXTURE"]
