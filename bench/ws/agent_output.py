#!/usr/bin/python3
"""What the local WebSocket costs an outside agent's output, and what a client that stops
reading costs the daemon's memory. Needs a build with the outside-agent backends; the fake
agent (tests/fakes/fake_agent.py) stands in for `claude`.

    throughput: the agent prints LINES short lines (default 100,000); they arrive as text_delta
                frames at 1 and at 10 clients (Python websockets). The same program's output read
                straight through a pipe is the reference; the ratio is the gateway's cost.
    memory:     the daemon's peak RSS (VmHWM) over a 20,000-frame burst of 1 KiB lines with one
                reading client, and with a reading client beside one that has stopped reading.

Run it in a private network namespace, best on the bench build (the dev build is sanitized):

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/ws/agent_output.py [throughput|memory] [LINES]'
"""

from __future__ import annotations

import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websockets

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

from conftest import Daemon, call_json  # noqa: E402
from ws_client import WsClient  # noqa: E402

FAKE_AGENT = ROOT / "tests" / "fakes" / "fake_agent.py"


def prompt(lines: int, size: int) -> str:
    return json.dumps({"steps": [{"lines": lines, "size": size}]})


def start_daemon(tmp: Path) -> Daemon:
    bin_dir = tmp / "bin"
    bin_dir.mkdir()
    (bin_dir / "claude").symlink_to(FAKE_AGENT)
    home = tmp / "home"
    home.mkdir()
    env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "TAVIK_LOG": "info"}
    d = Daemon(home, ["start", "--port", "0"], env).wait_ready()
    status, reply = call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})
    assert status == 200 and reply.get("success"), reply
    return d


def pipe_reference(lines: int, size: int) -> float:
    """Seconds for the agent's output to be read straight through a pipe."""
    t0 = time.perf_counter()
    proc = subprocess.Popen([str(FAKE_AGENT), "--print", prompt(lines, size)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    count = sum(1 for _ in proc.stdout)
    proc.wait()
    assert count == lines, count
    return time.perf_counter() - t0


async def one_client(port: int, lines: int, size: int, submit: bool, ready: asyncio.Event, go: asyncio.Event):
    """Counts this client's text_delta frames until task_completed (or until it is dropped)."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, compression=None) as ws:
        ready.set()
        await go.wait()
        if submit:
            await ws.send(json.dumps({"type": "task", "agent": "claude_code", "content": prompt(lines, size)}))
        got = 0
        try:
            async for text in ws:
                frame = json.loads(text)
                event = frame.get("event")
                if isinstance(event, dict):
                    if event["event"] == "text_delta":
                        got += 1
                    elif event["event"] == "task_completed":
                        return got, time.perf_counter(), True
        except websockets.ConnectionClosed:
            pass
        return got, time.perf_counter(), False


async def fan_out(port: int, clients: int, lines: int, size: int):
    readies = [asyncio.Event() for _ in range(clients)]
    go = asyncio.Event()
    tasks = [asyncio.create_task(one_client(port, lines, size, i == 0, readies[i], go)) for i in range(clients)]
    for r in readies:
        await r.wait()
    t0 = time.perf_counter()
    go.set()
    results = await asyncio.gather(*tasks)
    return [(got, end - t0, complete) for got, end, complete in results]


def throughput(lines: int) -> None:
    size = 40
    ref = min(pipe_reference(lines, size) for _ in range(3))
    print(f"pipe reference: {lines} lines of {size} bytes in {ref:.3f} s ({lines / ref:,.0f} lines/s)")
    with tempfile.TemporaryDirectory() as tmp:
        d = start_daemon(Path(tmp))
        try:
            for clients in (1, 10):
                results = asyncio.run(fan_out(d.port, clients, lines, size))
                slowest = max(t for _, t, _ in results)
                complete = sum(1 for _, _, c in results if c)
                got = sorted(g for g, _, _ in results)
                print(f"{clients:2d} client(s): last task_completed after {slowest:.3f} s "
                      f"({lines / slowest:,.0f} lines/s, ratio to pipe {slowest / ref:.2f}); "
                      f"{complete}/{clients} got the whole stream, frames per client min {got[0]} max {got[-1]}")
            dropped = d.output().count("ws client fell behind")
            print(f"clients dropped for lag: {dropped}")
        finally:
            d.stop()


def vm_hwm_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def burst(stalled: bool, lines: int) -> tuple[int, int, int]:
    """(VmHWM before, VmHWM after, frames the reading client got) for one burst of 1 KiB lines."""
    with tempfile.TemporaryDirectory() as tmp:
        d = start_daemon(Path(tmp))
        try:
            before = vm_hwm_kib(d.pid)
            stuck = WsClient(d.port, rcvbuf=4096) if stalled else None  # connects, then never reads
            reader = WsClient(d.port, timeout=60)
            reader.send_json({"type": "task", "agent": "claude_code", "content": prompt(lines, 1024)})
            got = 0
            try:
                while True:
                    event = reader.recv_json().get("event")
                    if isinstance(event, dict):
                        if event["event"] == "text_delta":
                            got += 1
                        elif event["event"] == "task_completed":
                            break
            except EOFError:
                time.sleep(2)  # dropped for lag: the burst still runs through the daemon
            after = vm_hwm_kib(d.pid)
            reader.shutdown()
            if stuck:
                stuck.shutdown()
            return before, after, got
        finally:
            d.stop()


def memory(lines: int) -> None:
    for stalled in (False, True):
        before, after, got = burst(stalled, lines)
        who = "a reading client and one that stopped reading" if stalled else "one reading client"
        print(f"{lines} frames of 1 KiB, {who}: VmHWM {before / 1024:.1f} MiB before, {after / 1024:.1f} MiB after "
              f"(+{(after - before) / 1024:.1f} MiB); the reader got {got} frames")


def main() -> int:
    mode = sys.argv[1] if len(sys.argv) > 1 else "throughput"
    if mode == "throughput":
        throughput(int(sys.argv[2]) if len(sys.argv) > 2 else 100_000)
    elif mode == "memory":
        memory(int(sys.argv[2]) if len(sys.argv) > 2 else 20_000)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
