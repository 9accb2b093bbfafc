#!/usr/bin/python3
"""What the daemon's relay of a chat reply stream costs, against reading the cloud's stream itself.

In one run, against one fake cloud on 127.0.0.1:18931 that generates STREAMING events (each
carrying its CLOCK_MONOTONIC write time in nanoseconds as "id"), one client (the same code for
both paths) reads
  direct   the fake's generated stream straight from the fake, then
  relayed  the same stream through POST /api/chat/stream on the daemon,
first at full speed (throughput: events/s, and relayed / direct), then paced at RATE events/s
(latency: receive time minus write time per event; p50, p99 and the relay's added p99). At full
speed the reader is bench/cloud/sse_count.cpp (compiled here with g++ -O2), a process of its own
that only counts, so that it is not what limits either path; the paced reader is Python, which
keeps up at that rate. The daemon's own CPU time and context switches over the relayed
full-speed read say what the relay costs whichever side is slower.

    TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cloud/chat_stream_relay.py [EVENTS] [RATE] [LOG_LEVEL]

Defaults: 200000 events at full speed, 2000 events/s for 10 s paced, daemon at --log-level info.
"""

import http.client
import json
import os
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
from fakes.fake_cloud import FakeCloud, Generate, REST_PORT  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402

MESSAGE = "/kelm/user/chat/message"
DIRECT = "/bench/direct"


def read_stream(port: int, path: str) -> tuple[int, float, list[int]]:
    """Events read, seconds from the first byte to the end, and per event the receive time minus
    the write time in ns."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("POST", path, body=b"{}", headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    assert resp.status == 200, resp.status
    delays: list[int] = []
    start = None
    count = 0
    while True:
        line = resp.readline()
        if not line:
            break
        if line.startswith(b"data: "):
            now = time.monotonic_ns()
            if start is None:
                start = time.monotonic()
            delays.append(now - json.loads(line[6:])["id"])
            count += 1
    conn.close()
    return count, time.monotonic() - (start or time.monotonic()), delays


def read_fast(reader: Path, port: int, path: str) -> tuple[int, float]:
    """Events read at full speed by the counting reader, and seconds from the first byte to the end."""
    out = subprocess.run([str(reader), str(port), path], check=True, capture_output=True, text=True, timeout=300)
    got = json.loads(out.stdout)
    assert got["status"] == 200, got
    return got["events"], got["seconds"]


def daemon_cost(pid: int) -> tuple[float, int]:
    """CPU seconds the daemon has used so far, and its context switches (all threads)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if "ctxt_switches:" in line:
                switches += int(line.split()[1])
    return cpu, switches


def pct(values: list[int], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))] / 1e6


def main() -> int:
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rate = float(sys.argv[2]) if len(sys.argv) > 2 else 2000.0
    log_level = sys.argv[3] if len(sys.argv) > 3 else "info"
    paced = int(rate * 10)
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = Path(tmp) / "home"
        home.mkdir()
        reader = Path(tmp) / "sse_count"
        subprocess.run(["g++", "-O2", "-std=c++20", "-o", str(reader), str(Path(__file__).with_name("sse_count.cpp"))],
                       check=True)
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        d = Daemon(home, ["--log-level", log_level, "start", "--port", "0"], None).wait_ready()
        try:
            results = {}
            for name, port, path in (("direct", REST_PORT, DIRECT), ("relayed", d.port, "/api/chat/stream")):
                cloud.stream("POST", DIRECT if name == "direct" else MESSAGE, [Generate(events)])
                cpu0, cs0 = daemon_cost(d.pid)
                n, secs = read_fast(reader, port, path)
                cpu1, cs1 = daemon_cost(d.pid)
                assert n == events, (name, n)
                results[name] = n / secs
                print(f"{name:7s} full speed: {n} events in {secs:.3f} s = {n / secs:,.0f} events/s")
                if name == "relayed":
                    print(f"        daemon: {(cpu1 - cpu0) / n * 1e6:.2f} us CPU and {(cs1 - cs0) / n:.3f}"
                          " context switches per event")
            print(f"throughput relayed / direct = {results['relayed'] / results['direct']:.3f} (goal >= 0.8)")

            p99 = {}
            for name, port, path in (("direct", REST_PORT, DIRECT), ("relayed", d.port, "/api/chat/stream")):
                cloud.stream("POST", DIRECT if name == "direct" else MESSAGE, [Generate(paced, rate=rate)])
                n, _, delays = read_stream(port, path)
                assert n == paced, (name, n)
                p99[name] = pct(delays, 0.99)
                print(f"{name:7s} paced {rate:.0f}/s: p50={pct(delays, 0.5):.3f} ms p99={p99[name]:.3f} ms")
            print(f"added p99 = {p99['relayed'] - p99['direct']:.3f} ms (goal < 1 ms)")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
