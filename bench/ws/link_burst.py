#!/usr/bin/python3
"""A burst from the cloud to the local /ws clients: the fake cloud writes FRAMES RELAY frames on the
daemon's link as fast as it can, and 1 and 100 local clients that read at full speed count what
reaches them. Per client count: how many clients got every frame, in order; the fewest frames a
client got; clients the daemon closed; the rate at which the slowest client got the burst (frames
from the fake's first write to that client's last frame) beside the fake's own writing rate; the
daemon's CPU time (utime + stime) per frame delivered. Several builds may be given: their daemons take turns, round by round. The daemons log
at info, as a user's build does, unless --log says otherwise.

The clients are bench/ws/burst_reader.cpp (compiled here with g++ -O2): one epoll thread for all
of them, in a process of its own, fast enough that the figure is the daemon's.

Run it inside a private network namespace (the fake's port is fixed), on bench builds:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        /usr/bin/python3 bench/ws/link_burst.py [--frames N] [--rounds R] [--clients 1,100] \\
            [NAME=path/to/tavik ...]'

Default: 5000 frames, 3 rounds, 1 and 100 clients, TAVIK_BIN (or build/bench/tavik) as the one build.
"""

from __future__ import annotations

import argparse
import asyncio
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

APPROVAL = {"type": "approval_response", "id": "b", "approved": True, "request_id": "b"}


def relay_frame(i: int) -> str:
    return json.dumps({"type": "RELAY", "fromClientType": "MOBILE", "fromDeviceId": "bench", "encrypted": False,
                       "payload": {"seq": i, "pad": "x" * 60}}, separators=(",", ":"))


def wait_until(predicate, what: str, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what}: not in time")
        time.sleep(0.02)


def burst(cloud, frames: int) -> tuple[float, float]:
    """Writes the burst on the fake's newest link connection; (first write, last write) times."""
    texts = [relay_frame(i) for i in range(frames)]
    with cloud._lock:
        loop, ws, _ = cloud._link_open[-1]

    async def send_all() -> tuple[float, float]:
        start = time.monotonic()
        for text in texts:
            await ws.send_str(text)
        return start, time.monotonic()

    return asyncio.run_coroutine_threadsafe(send_all(), loop).result(600)


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def build_reader(tmp: Path) -> Path:
    out = tmp / "burst_reader"
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", str(out), str(ROOT / "bench" / "ws" / "burst_reader.cpp")],
                   check=True)
    return out


def one_round(binary: str, reader: Path, cloud, clients: int, frames: int, log: str) -> dict:
    from conftest import Daemon  # noqa: E402
    import write_fallback_secret as fallback  # noqa: E402
    from ws_client import WsClient  # noqa: E402

    with tempfile.TemporaryDirectory() as tmp:
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        os.environ["TAVIK_BIN"] = binary
        d = Daemon(home, ["start", "--port", "0"], {"TAVIK_LOG": log}).wait_ready()
        try:
            wait_until(lambda: "seed initialized in IDLE mode" in d.output(), "link start")
            proc = subprocess.Popen([str(reader), str(d.port), str(clients), str(frames), "3000"],
                                    stdout=subprocess.PIPE, text=True)
            assert proc.stdout is not None
            if proc.stdout.readline().strip() != "ready":
                raise SystemExit("the clients did not connect")
            # An approval answer brings the link up (its error or echo frames are not counted).
            before = len(cloud._link_open)
            with WsClient(d.port) as c:
                c.send_json(APPROVAL)
                wait_until(lambda: len(cloud._link_open) > before and "seed WS online" in d.output(), "link online")
            cpu_before = cpu_seconds(d.pid)
            start, written = burst(cloud, frames)
            results = json.loads(proc.stdout.readline())
            cpu = cpu_seconds(d.pid) - cpu_before
            proc.wait(30)
            lagged = d.output().count("ws client fell behind the event broadcast")
            limited = d.output().count("ws client took no frame within the write limit")
        finally:
            d.stop()
    slowest = max(r["last"] for r in results) if results else start
    return {
        "whole": sum(1 for r in results if r["got"] == frames and r["in_order"]),
        "fewest": min(r["got"] for r in results),
        "closed": sum(1 for r in results if r["closed"]),
        "rate": frames / (slowest - start) if slowest > start else 0.0,
        "fake_rate": frames / (written - start),
        "lagged": lagged,
        "cpu_us": cpu * 1e6 / (frames * clients),
        "limited": limited,
    }


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clients", default="1,100")
    parser.add_argument("--log", default="info", help="the daemons' log level (the dev profile's own is debug)")
    parser.add_argument("builds", nargs="*")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds] or [
        ["tavik", os.environ.get("TAVIK_BIN", str(ROOT / "build" / "bench" / "tavik"))]]
    counts = [int(c) for c in args.clients.split(",")]

    from fakes.fake_cloud import FakeCloud, LinkScript  # noqa: E402
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        reader = build_reader(Path(tmp))
        cloud.link(LinkScript())
        for rnd in range(args.rounds):
            for clients in counts:
                for name, binary in builds:
                    r = one_round(binary, reader, cloud, clients, args.frames, args.log)
                    print(f"round {rnd + 1} {name:>6} {clients:3d} client(s): {r['whole']}/{clients} got all "
                          f"{args.frames} in order, fewest {r['fewest']}, closed {r['closed']}; slowest client "
                          f"{r['rate']:,.0f} frames/s, fake wrote {r['fake_rate']:,.0f} frames/s; daemon CPU "
                          f"{r['cpu_us']:.2f} us per frame delivered; "
                          f"lag warnings {r['lagged']}, write limits {r['limited']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
