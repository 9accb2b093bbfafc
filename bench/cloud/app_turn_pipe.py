#!/usr/bin/python3
"""What the daemon's app turn pipe and app store relay cost, against the fake cloud itself.

In one run, against one fake cloud with the fake app store on 127.0.0.1:18931:
  throughput  the fake generates MB megabytes of STREAMING events; one client (the same code for
              both paths) reads them straight from the fake and through POST /api/apps/message:
              MB/s of each and relayed / direct (goal >= 0.9)
  first byte  TURNS short turns each way: time from sending the request to the first body byte,
              p50 and p99, and what the pipe adds
  relay rate  wrk for SECONDS on GET /api/apps/detail at 1 and 16 connections, and on the same GET
              straight to the fake (with no daemon headers: the fake does not check them)

The daemon runs at --log-level info. Needs a dev-profile build, wrk (Debian package wrk), and a
private network namespace, since the fake takes the fixed loopback port:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cloud/app_turn_pipe.py [MB] [TURNS] [SECONDS]'
"""

import http.client
import json
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

from conftest import Daemon  # noqa: E402
from fakes.fake_app_store import APP_DETAIL, TURN_PATHS, FakeAppStore  # noqa: E402
from fakes.fake_cloud import FakeCloud, Generate, REST_PORT  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402

DIRECT = "/bench/direct"
PADDING = 1000
TURN_BODY = json.dumps({"appId": "1", "includeCurrent": False, "content": "go"}).encode()


def read_turn(port: int, path: str) -> tuple[int, float, float]:
    """Body bytes, seconds from the first byte to the end, seconds from sending to the first byte."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    sent = time.monotonic()
    conn.request("POST", path, body=TURN_BODY, headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    first = None
    total = 0
    while True:
        piece = resp.read1(1 << 16)
        if not piece:
            break
        if first is None:
            first = time.monotonic()
        total += len(piece)
    end = time.monotonic()
    conn.close()
    return total, end - (first or end), (first or end) - sent


def pct(values: list[float], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))] * 1e3


def wrk(url: str, connections: int, seconds: int) -> float:
    out = subprocess.run(["wrk", "-t", str(min(connections, 4)), "-c", str(connections), "-d", f"{seconds}s", url],
                         capture_output=True, text=True, check=True).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def main() -> int:
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    turns = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    events = megabytes * 1_000_000 // (PADDING + 60)
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        store = FakeAppStore(cloud)
        app = store.add_app("Bench", content="print(1)\n")
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        d = Daemon(home, ["--log-level", "info", "start", "--port", "0"], None).wait_ready()
        try:
            deadline = time.monotonic() + 20
            while "Seed REST clients initialized" not in d.output() and time.monotonic() < deadline:
                time.sleep(0.05)
            rates = {}
            for name, port, path, cloud_path in (("direct", REST_PORT, DIRECT, DIRECT),
                                                 ("relayed", d.port, "/api/apps/message", TURN_PATHS["message"])):
                cloud.stream("POST", cloud_path, [Generate(events, padding=PADDING)])
                n, secs, _ = read_turn(port, path)
                rates[name] = n / secs / 1e6
                print(f"{name:7s} {n / 1e6:.1f} MB in {secs:.3f} s = {rates[name]:.1f} MB/s")
            print(f"throughput relayed / direct = {rates['relayed'] / rates['direct']:.3f} (goal >= 0.9)")

            small = ['event: STREAMING\ndata: {"text":"x"}\n\n', 'event: COMPLETED\ndata: {}\n\n']
            firsts: dict[str, list[float]] = {"direct": [], "relayed": []}
            cloud.stream("POST", DIRECT, small)
            store.turn("message", small)
            for _ in range(turns):
                for name, port, path in (("direct", REST_PORT, DIRECT), ("relayed", d.port, "/api/apps/message")):
                    firsts[name].append(read_turn(port, path)[2])
            for name, values in firsts.items():
                print(f"{name:7s} first byte over {turns} turns: p50={pct(values, 0.5):.3f} ms "
                      f"p99={pct(values, 0.99):.3f} ms")
            print(f"added first byte: p50={pct(firsts['relayed'], 0.5) - pct(firsts['direct'], 0.5):.3f} ms "
                  f"p99={pct(firsts['relayed'], 0.99) - pct(firsts['direct'], 0.99):.3f} ms")
            cloud.clear()

            if shutil.which("wrk"):
                for c in (1, 16):
                    relayed = wrk(f"http://127.0.0.1:{d.port}/api/apps/detail?id={app['id']}", c, seconds)
                    direct = wrk(f"http://127.0.0.1:{REST_PORT}{APP_DETAIL}?id={app['id']}", c, seconds)
                    print(f"detail at {c:2d} connection(s): relayed {relayed:,.0f} req/s, direct {direct:,.0f} req/s, "
                          f"ratio {relayed / direct:.3f}")
                    cloud.clear()  # the journal of every request would grow without end
            else:
                print("wrk not found: relay rate skipped")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
