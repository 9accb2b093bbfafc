"""A stand-in for the local daemon, for command-line tests whose replies the real daemon never
gives: a FakeServer on a free loopback port that writes `daemon.lock` naming this process and its
port, so `tavik` commands take it for the running daemon.

    with FakeDaemon(home) as d:
        d.reply_json("POST", "/api/py-app/close", {"exitCode": 2.5})
        run_tavik(home, "app", "stop", "r1")
        d.requests_to("/api/py-app/close")[0].body
"""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any

from fakes.fake_server import FakeServer


class FakeDaemon(FakeServer):
    def __init__(self, home: Path):
        super().__init__(port=0)
        self.home = home

    def start(self) -> "FakeDaemon":
        super().start()
        data = self.home / ".tavik"
        data.mkdir(mode=0o700, exist_ok=True)
        lock = {"pid": os.getpid(), "port": self.port, "started_at": "2026-01-01T00:00:00+00:00"}
        (data / "daemon.lock").write_text(json.dumps(lock, indent=2))
        return self

    def stop(self) -> None:
        (self.home / ".tavik" / "daemon.lock").unlink(missing_ok=True)
        super().stop()

    def reply_json(self, method: str, path: str, payload: Any, status: int = 200) -> None:
        self.script_json(method, path, payload, status=status)
