"""The cloud app store for end-to-end tests, held in memory and served on a FakeCloud's port.

    with FakeCloud() as cloud:
        store = FakeAppStore(cloud)
        app = store.add_app("Notes", content="print(1)\\n")           # -> {"id": "1", ...}
        store.turn("message", ["event: STREAMING\\ndata: {}\\n\\n", Abort()])
        store.turn("discuss", [...], completes={"appId": "1", "content": "new"})
        cloud.reply("GET", APP_LIST, success=False, error_code="E1")   # a script wins over the store
        ...
        store.versions["1"], cloud.requests_to(APP_CONTENT)[0].body   # state and journal

Every reply is a `Resp` envelope built from the state. The store's routes give way to any
`reply`/`script` set on the same route (error envelopes, plain statuses, delays, drops). The two
turn routes play scripted event streams (see fake_cloud's Step) and are journaled like any
request; a turn scripted with `completes` adds a version once its stream has played to the end.
"""

from __future__ import annotations

import json
import threading
import time
from typing import Any, Optional

from aiohttp import web

from fakes.fake_cloud import FakeCloud, Step, envelope
from fakes.fake_server import Recorded

APP_CREATE = "/kelm/user/app"
APP_LIST = "/kelm/user/app/list"
APP_DETAIL = "/kelm/user/app/detail"
APP_CONTENT = "/kelm/user/app/content"
VERSION_LIST = "/kelm/user/app/version/list"
VERSION_DETAIL = "/kelm/user/app/version/detail"
VERSION_CURRENT = "/kelm/user/app/version/current"
VERSION_ROLLBACK = "/kelm/user/app/version/rollback"
TURN_PATHS = {"message": "/kelm/user/app/message", "discuss": "/kelm/user/app/discuss"}


def _json_reply(payload: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, body=json.dumps(payload, ensure_ascii=False).encode(),
                        content_type="application/json")


def _not_found(what: str) -> web.Response:
    return _json_reply(envelope(success=False, error_code="NOT_FOUND", error_message=f"{what} not found"), 404)


class FakeAppStore:
    def __init__(self, cloud: FakeCloud):
        self.cloud = cloud
        self.apps: dict[str, dict] = {}             # by app id, in creation order
        self.versions: dict[str, list[dict]] = {}   # by app id, oldest first
        self._ids = 0
        self._lock = threading.Lock()
        routes = {
            ("POST", APP_CREATE): self._create,
            ("GET", APP_LIST): self._list,
            ("GET", APP_DETAIL): self._detail,
            ("PUT", APP_CONTENT): self._content,
            ("GET", VERSION_LIST): self._version_list,
            ("GET", VERSION_DETAIL): self._version_detail,
            ("GET", VERSION_CURRENT): self._version_current,
            ("PUT", VERSION_ROLLBACK): self._rollback,
        }
        for (method, path), fn in routes.items():
            cloud.add_handler(method, path, self._overridable(method, path, fn))
        for kind in TURN_PATHS:
            self.turn(kind, [self._default_turn_text()])

    # ---- state ---------------------------------------------------------------------------

    def _next_id(self) -> str:
        self._ids += 1
        return str(self._ids)

    def add_app(self, name: str, type: str = "PYTHON", content: Optional[str] = None, **extra: Any) -> dict:
        """An app of the store; with `content`, its first version too."""
        with self._lock:
            app = {"id": self._next_id(), "name": name, "type": type, "status": "DRAFT", **extra}
            self.apps[app["id"]] = app
            self.versions[app["id"]] = []
        if content is not None:
            self.add_version(app["id"], content, "initial")
        return app

    def add_version(self, app_id: str, content: str, summary: str) -> dict:
        with self._lock:
            app = self.apps[app_id]
            history = self.versions[app_id]
            version = {"id": self._next_id(), "appId": app_id, "versionNo": len(history) + 1, "content": content,
                       "changeSummary": summary, "createdAt": int(time.time() * 1000)}
            history.append(version)
            self._make_current(app, version)
            return dict(version)

    @staticmethod
    def _make_current(app: dict, version: dict) -> None:
        app["currentContent"] = version["content"]
        app["currentVersionId"] = version["id"]
        app["currentVersion"] = {"id": version["id"], "versionNo": version["versionNo"]}

    def _find_version(self, version_id: str) -> Optional[dict]:
        for history in self.versions.values():
            for v in history:
                if v["id"] == version_id:
                    return v
        return None

    # ---- turns -----------------------------------------------------------------------------

    @staticmethod
    def _default_turn_text() -> str:
        return 'event: STREAMING\ndata: {"text":"ok"}\n\nevent: COMPLETED\ndata: {"status":"COMPLETED"}\n\n'

    def turn(self, kind: str, steps: list[Step], status: int = 200, headers: Optional[dict[str, str]] = None,
             completes: Optional[dict] = None) -> None:
        """Scripts the event stream of the next turns of `kind` ("message" or "discuss"). With
        `completes` {"appId", "content"[, "changeSummary"]}, a stream played to its end adds that
        version to the app."""
        path = TURN_PATHS[kind]
        self.cloud.stream("POST", path, steps, status=status, headers=headers)
        played = self.cloud._handlers[("POST", path)]  # the stream just registered

        async def handler(request: web.Request, rec: Recorded) -> web.StreamResponse:
            resp = await played(request, rec)
            journal = self.cloud.streams_to(path)[-1]
            if completes is not None and journal.finished:
                self.add_version(completes["appId"], completes["content"], completes.get("changeSummary", "generated"))
            return resp

        self.cloud.add_handler("POST", path, self._overridable("POST", path, handler))

    def turn_bodies(self, kind: str) -> list[Any]:
        return [json.loads(r.body) for r in self.cloud.requests_to(TURN_PATHS[kind])]

    # ---- routes ------------------------------------------------------------------------------

    def _overridable(self, method: str, path: str, fn):
        async def handler(request: web.Request, rec: Recorded) -> web.StreamResponse:
            scripted = self.cloud.scripted(method, path)
            if scripted is not None:
                return await self.cloud.serve_script(request, scripted)
            return await fn(request, rec)
        return handler

    async def _create(self, request: web.Request, rec: Recorded) -> web.Response:
        body = json.loads(rec.body or b"{}")
        extra = {k: v for k, v in body.items() if k not in ("name", "type")}
        app = self.add_app(body.get("name", ""), type=body.get("type", "PYTHON"), **extra)
        return _json_reply(envelope(data=app))

    async def _list(self, request: web.Request, rec: Recorded) -> web.Response:
        q = request.query
        page, size = int(q.get("page", "1")), int(q.get("size", "50"))
        keywords = q.get("keywords")
        statuses = q.get("statuses", "").split(",") if q.get("statuses") else None
        with self._lock:
            apps = [dict(a) for a in self.apps.values()
                    if (not keywords or keywords in a["name"]) and (statuses is None or a["status"] in statuses)]
        content = apps[(page - 1) * size: page * size]
        pages = max(1, (len(apps) + size - 1) // size)
        return _json_reply(envelope(data={"content": content, "totalElements": len(apps), "totalPages": pages,
                                          "number": page, "size": size}))

    async def _detail(self, request: web.Request, rec: Recorded) -> web.Response:
        with self._lock:
            app = self.apps.get(request.query.get("id", ""))
            app = dict(app) if app else None
        return _json_reply(envelope(data=app)) if app else _not_found("app")

    async def _content(self, request: web.Request, rec: Recorded) -> web.Response:
        body = json.loads(rec.body)
        if body.get("appId") not in self.apps:
            return _not_found("app")
        return _json_reply(envelope(data=self.add_version(body["appId"], body["content"], body["changeSummary"])))

    async def _version_list(self, request: web.Request, rec: Recorded) -> web.Response:
        with self._lock:
            history = self.versions.get(request.query.get("appId", ""))
            listed = [{k: v for k, v in ver.items() if k != "content"} for ver in history] if history is not None else None
        return _json_reply(envelope(data=listed)) if listed is not None else _not_found("app")

    async def _version_detail(self, request: web.Request, rec: Recorded) -> web.Response:
        with self._lock:
            version = self._find_version(request.query.get("id", ""))
            version = dict(version) if version else None
        return _json_reply(envelope(data=version)) if version else _not_found("version")

    async def _version_current(self, request: web.Request, rec: Recorded) -> web.Response:
        with self._lock:
            app = self.apps.get(request.query.get("id", ""))
            version = self._find_version(app.get("currentVersionId", "")) if app else None
            # The snapshot names the current version as the app record does.
            version = {**version, "currentVersionId": version["id"]} if version else None
        return _json_reply(envelope(data=version)) if version else _not_found("current version")

    async def _rollback(self, request: web.Request, rec: Recorded) -> web.Response:
        body = json.loads(rec.body)
        with self._lock:
            app = self.apps.get(body.get("appId", ""))
            version = self._find_version(body.get("versionId", ""))
            if app is None or version is None or version["appId"] != app["id"]:
                return _not_found("version")
            self._make_current(app, version)
            return _json_reply(envelope(data=dict(version)))
