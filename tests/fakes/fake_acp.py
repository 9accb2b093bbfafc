"""A stand-in for the ACP agent server, on the dev build's fixed port.

    with FakeAcp() as acp:
        acp.health(503)                              # GET /health (200 unless scripted)
        acp.stream([(0, "data: hello\\n\\n"), (0.2, "event: done\\ndata: {}\\n\\n")])
        acp.stream([(0, "data: a")], drop=True)      # the connection breaks mid-stream
        acp.refuse(500, "oops")                      # POST /api/v1/tasks answered with a status
        ...
        acp.tasks_posted()[0].body                   # the journal of every task request

DELETE /api/v1/tasks/<uuid> answers 200 (or the status given to `cancel_status`).
"""

from __future__ import annotations

import asyncio
import re

from aiohttp import web

from .fake_server import FakeServer, Recorded

ACP_PORT = 18935
TASKS = "/api/v1/tasks"
_TASK_ID = re.compile(r"^/api/v1/tasks/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


class FakeAcp(FakeServer):
    def __init__(self, port: int = ACP_PORT):
        super().__init__(port=port)
        self._cancel_status = 200
        self.health(200)
        self.stream([(0, "event: done\ndata: {}\n\n")])

    def health(self, status: int) -> None:
        self.script("GET", "/health", status=status, body="ok" if status < 300 else "unhealthy")

    def stream(self, chunks: list[tuple[float, str | bytes]], drop: bool = False) -> None:
        """The reply to the next task posts: these pieces with a pause before each, then the end
        of the stream, or a broken connection with `drop`."""
        pieces = [(d, c.encode() if isinstance(c, str) else c) for d, c in chunks]

        async def reply(request: web.Request, rec: Recorded) -> web.StreamResponse:
            resp = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream"})
            resp.enable_chunked_encoding()
            await resp.prepare(request)
            for pause, piece in pieces:
                if pause:
                    await asyncio.sleep(pause)
                await resp.write(piece)
            if drop:
                assert request.transport is not None
                request.transport.close()
                return resp
            await resp.write_eof()
            return resp

        self.add_handler("POST", TASKS, reply)

    def refuse(self, status: int, body: str) -> None:
        async def reply(request: web.Request, rec: Recorded) -> web.StreamResponse:
            return web.Response(status=status, body=body.encode())

        self.add_handler("POST", TASKS, reply)

    def cancel_status(self, status: int) -> None:
        self._cancel_status = status

    def tasks_posted(self) -> list[Recorded]:
        return [r for r in self.requests_to(TASKS) if r.method == "POST"]

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        if request.method == "DELETE" and _TASK_ID.match(request.path):
            rec = Recorded(request.method, request.path, request.rel_url.raw_query_string,
                           [(k.decode("latin-1"), v.decode("latin-1")) for k, v in request.raw_headers],
                           await request.read(), request.rel_url.raw_query_string)
            with self._lock:
                self.requests.append(rec)
            return web.Response(status=self._cancel_status)
        return await super()._handle(request)
