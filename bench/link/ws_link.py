#!/usr/bin/python3
"""What the cloud link's WebSocket costs, against one fake cloud on 127.0.0.1:18931.

    relay  FRAMES RESPONSE cloud_agent_event frames pushed by the fake through the daemon's link
           to one local /ws client, beside the same frames pushed by the fake straight to a Python
           websockets client, in one run: frames/s of each at full speed and their ratio; then
           PACED frames at 1000/s each way for the latency (receive time minus the fake's write
           time, CLOCK_MONOTONIC): medians and the link's added median.
    cpu    CPU seconds (utime + stime from /proc/<pid>/stat) over SECONDS of a daemon whose link
           is online but quiet (the fake answering its PINGs; the receive loop's 100 ms slices),
           beside a daemon idle on heartbeats, both signed in side by side, and their ratio.

Run it inside a private network namespace (fixed port), on a dev-profile build:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/link/ws_link.py relay [FRAMES] [PACED]'
    ... bench/link/ws_link.py cpu [SECONDS]

Defaults: 10000 frames, 2000 paced; 60 s.
"""

import asyncio
import json
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

import websockets  # noqa: E402

from conftest import Daemon  # noqa: E402
from fakes.fake_cloud import FakeCloud, LinkScript, REST_PORT  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402

APPROVAL = json.dumps({"type": "approval_response", "id": "b", "approved": True, "request_id": "b"})


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def signed_in_daemon(tmp: str, name: str) -> Daemon:
    home = Path(tmp) / name / "home"
    home.mkdir(parents=True)
    fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
    d = Daemon(home, ["start", "--port", "0"]).wait_ready()
    deadline = time.monotonic() + 15
    while "seed initialized in IDLE mode" not in d.output():
        if time.monotonic() > deadline:
            raise SystemExit("the link did not start")
        time.sleep(0.05)
    return d


def wait_until(predicate, what: str, timeout: float = 15) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"{what}: not in time")
        time.sleep(0.02)


def push(cloud: FakeCloud, count: int, rate) -> None:
    """`count` frames on the fake's newest link connection, each stamped with its write time."""
    with cloud._lock:
        loop, ws, _ = cloud._link_open[-1]

    async def send_all() -> None:
        start = time.monotonic()
        for i in range(count):
            if rate:
                delay = start + i / rate - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
            frame = {"type": "RESPONSE", "requestId": "b1",
                     "payload": {"action": "cloud_agent_event", "requestId": "b1", "event": "text_delta",
                                 "data": {"seq": i, "t": time.monotonic_ns()}}}
            await ws.send_str(json.dumps(frame, separators=(",", ":")))

    asyncio.run_coroutine_threadsafe(send_all(), loop).result(600)


async def receive(url: str, count: int, ready: threading.Event, out: dict, first_message=None) -> None:
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        if first_message:
            await ws.send(first_message)
        ready.set()
        delays, start = [], None
        out["delays"] = delays
        while len(delays) < count:
            try:
                value = json.loads(await ws.recv())
            except websockets.ConnectionClosed as e:
                # The local /ws closes a client that falls behind its broadcast.
                out["closed"] = f"closed after {len(delays)} frames ({e})"
                out["seconds"] = time.monotonic() - (start or time.monotonic())
                return
            t = value.get("data", {}).get("t") if value.get("type") in ("agent_event", "RESPONSE") else None
            if t is None:
                t = value.get("payload", {}).get("data", {}).get("t")
            if t is None:
                continue
            now = time.monotonic_ns()
            start = start or time.monotonic()
            delays.append(now - t)
        out["seconds"] = time.monotonic() - start
        out["delays"] = delays


def one_pass(cloud: FakeCloud, url: str, count: int, rate, first_message=None, connected=None) -> dict:
    ready, out = threading.Event(), {}
    t = threading.Thread(target=lambda: asyncio.run(receive(url, count, ready, out, first_message)))
    t.start()
    ready.wait(15)
    if connected:
        connected()
    push(cloud, count, rate)
    t.join(600)
    return out


def relay(frames: int, paced: int) -> None:
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        d = signed_in_daemon(tmp, "relay")
        try:
            local = f"ws://127.0.0.1:{d.port}/ws"
            direct = f"ws://127.0.0.1:{REST_PORT}/ws/agent"

            def link_up():
                wait_until(lambda: "seed WS online" in d.output() and cloud.link_connected(), "link online")

            results = {}
            for name, rate, count in (("full", None, frames), ("paced", 1000.0, paced)):
                # Through the daemon: the approval answer brings the link up, then the fake pushes.
                linked = one_pass(cloud, local, count, rate, APPROVAL, link_up)
                # Straight: the same client code on a link connection of its own.
                before = len(cloud._link_open)
                straight = one_pass(cloud, direct, count, rate,
                                    connected=lambda: wait_until(lambda: len(cloud._link_open) > before, "direct"))
                results[name] = (linked, straight)
        finally:
            d.stop()
    for name in ("full", "paced"):
        for path, r in zip(("through the link", "straight"), results[name]):
            if "closed" in r:
                print(f"{name}: the client {path} was {r['closed']}")
    linked, straight = results["full"]
    l_rate = len(linked["delays"]) / linked["seconds"]
    s_rate = len(straight["delays"]) / straight["seconds"]
    print(f"full speed, {frames} frames: through the link {l_rate:,.0f} frames/s, "
          f"straight {s_rate:,.0f} frames/s, ratio {l_rate / s_rate:.2f}")
    linked, straight = results["paced"]
    l_med = statistics.median(linked["delays"]) / 1e6
    s_med = statistics.median(straight["delays"]) / 1e6
    print(f"paced 1000/s, {paced} frames: median latency through the link {l_med:.3f} ms, "
          f"straight {s_med:.3f} ms, added {l_med - s_med:.3f} ms")


def cpu(seconds: float) -> None:
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        cloud.link(LinkScript(auto_pong=True))
        daemons = {"online": signed_in_daemon(tmp, "online"), "idle": signed_in_daemon(tmp, "idle")}
        try:
            online = daemons["online"]
            # One approval answer brings the first daemon's link up; the client then leaves.
            asyncio.run(send_once(f"ws://127.0.0.1:{online.port}/ws"))
            wait_until(lambda: "seed WS online" in online.output(), "link online")
            start = {name: cpu_seconds(d.pid) for name, d in daemons.items()}
            time.sleep(seconds)
            used = {name: cpu_seconds(d.pid) - start[name] for name, d in daemons.items()}
            still = "seed WS idle 30s" not in online.output()
        finally:
            for d in daemons.values():
                d.stop()
        pings = len([f for f in cloud.link_received("text") if f.text == '{"type":"PING"}'])
    print(f"over {seconds:.0f} s: online and quiet {used['online']:.3f} CPU s ({pings} PINGs answered, "
          f"{'still online' if still else 'went idle'}), idle on heartbeats {used['idle']:.3f} CPU s")
    if used["idle"] > 0:
        print(f"ratio online / idle: {used['online'] / used['idle']:.2f}")


async def send_once(url: str) -> None:
    async with websockets.connect(url, ping_interval=None) as ws:
        await ws.send(APPROVAL)
        await asyncio.sleep(0.5)


def main() -> int:
    mode = sys.argv[1] if len(sys.argv) > 1 else "relay"
    if mode == "relay":
        relay(int(sys.argv[2]) if len(sys.argv) > 2 else 10000, int(sys.argv[3]) if len(sys.argv) > 3 else 2000)
    elif mode == "cpu":
        cpu(float(sys.argv[2]) if len(sys.argv) > 2 else 60.0)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
