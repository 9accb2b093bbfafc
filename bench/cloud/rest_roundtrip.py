#!/usr/bin/python3
"""Round-trip overhead of one cloud REST call through the daemon.

Runs, in the same process and the same minute, against one fake cloud on 127.0.0.1:18931:
  direct   N keep-alive GETs of the model list path straight to the fake (the reference)
  daemon   N GETs of /api/models/list with a new search text each time (no cache hit), so every
           one makes one cloud REST call through the daemon's pooled connection
and prints the median and p99 of each, the daemon's added median, and the daemon's resident
memory before and after the N distinct searches (each is a page for the model cache to keep, so
with N = 10000 this shows whether the cache stays bounded). Needs a dev-profile build:

    TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cloud/rest_roundtrip.py [N] [LOG_LEVEL]

LOG_LEVEL is the daemon's --log-level (default: the build profile's, debug for dev builds, which
logs every request and reply).
"""

import http.client
import os
import statistics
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
from test_models_list import MODEL_PATH, page_of  # noqa: E402


def timed(conn: http.client.HTTPConnection, target: str, headers: dict | None = None) -> float:
    t0 = time.perf_counter()
    conn.request("GET", target, headers=headers or {})
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
    return (time.perf_counter() - t0) * 1e3


def summary(name: str, ms: list[float]) -> float:
    ms = sorted(ms)
    med = statistics.median(ms)
    print(f"{name:7s} n={len(ms)} median={med:.3f} ms p99={ms[int(len(ms) * 0.99) - 1]:.3f} ms")
    return med


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    log_level = ["--log-level", sys.argv[2]] if len(sys.argv) > 2 else []
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = Path(tmp) / "home"
        home.mkdir()
        store_token(home, "bench-token")
        cloud.reply("GET", MODEL_PATH, data=page_of({"model": "m", "name": "M"}))
        d = Daemon(home, [*log_level, "start", "--port", "0"], None).wait_ready()
        try:
            direct = http.client.HTTPConnection("127.0.0.1", REST_PORT)
            local = http.client.HTTPConnection("127.0.0.1", d.port)
            for i in range(50):  # warm both paths (and the daemon's pooled connection)
                timed(direct, MODEL_PATH + "?page=1&size=30")
                timed(local, f"/api/models/list?q=warm{i}")
            # The direct calls carry the same headers as the daemon's (token, language, the 14
            # device headers), so the fake does the same work for both.
            sent = cloud.requests_to(MODEL_PATH)[-1].headers
            same = {k: v for k, v in sent if k.lower() not in ("host", "content-length", "accept-encoding")}
            rss_before = rss_kib(d.pid)
            a, b = [], []
            for i in range(n):  # interleaved so both see the same machine load
                a.append(timed(direct, f"{MODEL_PATH}?model=x{i}&page=1&size=30", same))
                b.append(timed(local, f"/api/models/list?q=x{i}"))
            assert len(cloud.requests_to(MODEL_PATH)) >= n
            ma, mb = summary("direct", a), summary("daemon", b)
            print(f"added by the daemon: median {mb - ma:.3f} ms")
            rss_after = rss_kib(d.pid)
            print(f"daemon RSS: {rss_before} KiB before, {rss_after} KiB after {n} distinct searches "
                  f"({rss_after - rss_before:+d} KiB)")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
