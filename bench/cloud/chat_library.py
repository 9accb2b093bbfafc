#!/usr/bin/python3
"""The chat library routes under load, against one fake cloud on 127.0.0.1:18931, in one run:

  list     N keep-alive GETs of /api/chats/list through the daemon (every one a cloud call: the
           list is not cached), interleaved with N GETs of the same cloud path straight to the fake
           with the daemon's own headers; median and p99 of each and the daemon's added p99
  names    wrk, 64 connections for S seconds, on /api/chats/branch/names?chatId=42 and on
           /api/status: requests/s of each, their ratio, and how many branch-name GETs reached the
           fake (the 800 ms cache allows about one per window plus the fetch time)

The daemon runs at --log-level info (the debug log of every request and reply would dominate).
Needs a dev-profile build, wrk (Debian package wrk), and a private network namespace, since the
fake takes the fixed loopback port:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cloud/chat_library.py [N] [SECONDS]'
"""

import http.client
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import Daemon  # noqa: E402
from fakes.fake_cloud import FakeCloud, REST_PORT  # noqa: E402
from conftest import store_token  # noqa: E402

LIST_PATH = "/kelm/user/chat/folder/reference/list"
NAMES_PATH = "/kelm/user/chat/branch/names"
PAGE = {"content": [{"id": 100 + i, "type": "CHAT", "pinned": i == 0,
                     "chat": {"id": 40 + i, "name": f"chat {i}", "messageCount": 12, "branchCount": 1}}
                    for i in range(20)],
        "number": 1, "totalPages": 1, "totalElements": 20, "size": 50, "first": True, "last": True}


def timed(conn: http.client.HTTPConnection, target: str, headers: dict | None = None) -> float:
    t0 = time.perf_counter()
    conn.request("GET", target, headers=headers or {})
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
    return (time.perf_counter() - t0) * 1e3


def summary(name: str, ms: list[float]) -> tuple[float, float]:
    ms = sorted(ms)
    med, p99 = statistics.median(ms), ms[max(int(len(ms) * 0.99) - 1, 0)]
    print(f"{name:7s} n={len(ms)} median={med:.3f} ms p99={p99:.3f} ms")
    return med, p99


def wrk_rate(url: str, secs: int) -> float:
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{secs}s", url], capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    secs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not shutil.which("wrk"):
        print("wrk is not installed (Debian package wrk)")
        return 1
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = Path(tmp) / "home"
        home.mkdir()
        store_token(home, "bench-token")
        cloud.reply("GET", LIST_PATH, data=PAGE)
        cloud.reply("GET", NAMES_PATH, data=[{"id": 5, "chatId": 42, "name": "main", "messageCount": 3}])
        d = Daemon(home, ["--log-level", "info", "start", "--port", "0"], None).wait_ready()
        try:
            deadline = time.monotonic() + 10
            while "Seed REST clients initialized" not in d.output():
                assert time.monotonic() < deadline, d.output()
                time.sleep(0.02)
            direct = http.client.HTTPConnection("127.0.0.1", REST_PORT)
            local = http.client.HTTPConnection("127.0.0.1", d.port)
            cloud_target = LIST_PATH + "?folderId=0&page=1&size=50"
            for _ in range(50):  # warm both paths (and the daemon's pooled connection)
                timed(direct, cloud_target)
                timed(local, "/api/chats/list")
            sent = cloud.requests_to(LIST_PATH)[-1].headers
            same = {k: v for k, v in sent if k.lower() not in ("host", "content-length", "accept-encoding")}
            a, b = [], []
            for _ in range(n):  # interleaved so both see the same machine load
                a.append(timed(direct, cloud_target, same))
                b.append(timed(local, "/api/chats/list"))
            (ma, pa), (mb, pb) = summary("direct", a), summary("daemon", b)
            print(f"added by the daemon: median {mb - ma:.3f} ms, p99 {pb - pa:.3f} ms")

            cloud.clear()
            names = wrk_rate(d.url("/api/chats/branch/names?chatId=42"), secs)
            fetches = len(cloud.requests_to(NAMES_PATH))
            status = wrk_rate(d.url("/api/status"), secs)
            print(f"64 connections, {secs} s: branch names {names:.0f} req/s, status {status:.0f} req/s, "
                  f"ratio {names / status:.2f}")
            print(f"branch-name GETs at the fake: {fetches} (one per 800 ms window: about {secs / 0.8:.0f})")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
