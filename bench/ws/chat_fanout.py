#!/usr/bin/python3
"""Chat fan-out: the time from a local /ws "chat" with 1 and with 8 models until the fake link has
received every chat_completion of the turn (the fake stamps each frame's arrival with
CLOCK_MONOTONIC, so no polling enters the figure). In the same run, a Python websockets client
connected straight to the fake's link endpoint sends the same frames as the reference: the
difference is what the daemon adds (memory step, frames to the local clients, one send per model
under the link client's lock).

Run it inside a private network namespace (fixed port), best on the bench build (the dev build
is sanitized):

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/ws/chat_fanout.py [TURNS]'

Default: 200 turns per model count.
"""

from __future__ import annotations

import asyncio
import json
import statistics
import sys
import tempfile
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


def completions(cloud: FakeCloud) -> list:
    return [f for f in cloud.link_received("text") if '"action":"chat_completion"' in f.text]


async def wait_count(cloud: FakeCloud, count: int, timeout: float = 30) -> list:
    deadline = time.monotonic() + timeout
    while True:
        got = completions(cloud)
        if len(got) >= count:
            return got
        if time.monotonic() > deadline:
            raise SystemExit(f"only {len(got)} of {count} chat_completion frames arrived")
        await asyncio.sleep(0.0005)


async def drain(ws) -> None:
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass


async def through_daemon(cloud: FakeCloud, port: int, models: int, turns: int) -> list[float]:
    frame = json.dumps({"type": "chat", "session_id": 0, "content": "hi", "models": [f"m{i}" for i in range(models)]})
    times = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None) as ws:
        reader = asyncio.ensure_future(drain(ws))
        for _ in range(turns):
            before = len(completions(cloud))
            start = time.monotonic()
            await ws.send(frame)
            got = await wait_count(cloud, before + models)
            times.append(got[before + models - 1].at - start)
        reader.cancel()
    return times


async def straight(cloud: FakeCloud, sample: list[str], turns: int) -> list[float]:
    times = []
    async with websockets.connect(f"ws://127.0.0.1:{REST_PORT}/ws/agent", max_size=None, ping_interval=None) as ws:
        for _ in range(turns):
            before = len(completions(cloud))
            start = time.monotonic()
            for text in sample:
                await ws.send(text)
            got = await wait_count(cloud, before + len(sample))
            times.append(got[-1].at - start)
    return times


def summary(times: list[float]) -> str:
    ms = sorted(t * 1000 for t in times)
    return f"median {statistics.median(ms):.3f} ms, p90 {ms[int(len(ms) * 0.9)]:.3f} ms"


def main() -> int:
    turns = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        cloud.link(LinkScript())
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        d = Daemon(home, ["start", "--port", "0"]).wait_ready()
        try:
            deadline = time.monotonic() + 15
            while "seed initialized in IDLE mode" not in d.output():
                if time.monotonic() > deadline:
                    raise SystemExit("the link did not start")
                time.sleep(0.05)
            # The first turn brings the link online; it is not measured.
            asyncio.run(through_daemon(cloud, d.port, 1, 1))
            results = {}
            for models in (1, 8):
                linked = asyncio.run(through_daemon(cloud, d.port, models, turns))
                sample = [f.text for f in completions(cloud)[-models:]]
                results[models] = (linked, asyncio.run(straight(cloud, sample, turns)))
        finally:
            d.stop()
    for models, (linked, ref) in results.items():
        print(f"{models} model(s), {turns} turns: through the daemon {summary(linked)}; "
              f"straight to the fake {summary(ref)}; added median "
              f"{(statistics.median(linked) - statistics.median(ref)) * 1000:.3f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
