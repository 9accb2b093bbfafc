#!/usr/bin/python3
"""How fast `tavik chat --oneshot` takes in a chat reply, against curl reading the same stream.

One fake cloud on 127.0.0.1:18931 generates about MEGABYTES MB of STREAMING events (each event's
text a sequence number and filler, no line feed). In the same run one daemon (at LOG_LEVEL)
relays that stream, in rounds (each path first in every other round), to
  tavik   `tavik chat --oneshot hi`, standard output to /dev/null, and to
  curl    `curl -sN` posting the body the client sends to POST /api/chat/stream on the daemon.
Each path is timed from its process start to its exit; the bytes are what the daemon relayed
(curl's download size; the client reads the same stream). The figure is tavik bytes/s divided by
curl bytes/s (goal >= 0.8), the median of ROUNDS rounds.

Run it inside a private network namespace (fixed port), best on the bench build (the dev build
is sanitized):

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cli/chat_stream.py [MEGABYTES] [ROUNDS] [LOG_LEVEL]'

Defaults: 10 MB, 5 rounds, daemon at --log-level info.
"""

from __future__ import annotations

import json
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
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

from conftest import Daemon, base_env, tavik_path  # noqa: E402
from fakes.fake_cloud import FakeCloud, Generate  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402

MESSAGE = "/kelm/user/chat/message"
# What the client sends for `chat --oneshot hi` with no model set (the profile's default model).
BODY = b'{"content":"hi","folderId":0,"models":["default"]}'
PADDING = 200  # filler bytes per event: about 260 bytes an event on the wire


def events_for(megabytes: float) -> int:
    sample = f'event: STREAMING\ndata: {{"id":{time.monotonic_ns()},"text":"{100000} {"x" * PADDING}"}}\n\n'
    return max(1, int(megabytes * 1_000_000 / len(sample)))


def run_tavik(home: Path, log_level: str) -> float:
    start = time.monotonic()
    r = subprocess.run([str(tavik_path()), "--log-level", log_level, "chat", "--oneshot", "hi"],
                       env=base_env(home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=600)
    secs = time.monotonic() - start
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    return secs


def run_curl(home: Path, port: int) -> tuple[float, int]:
    start = time.monotonic()
    r = subprocess.run(["curl", "-sN", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}",
                        "-H", "Content-Type: application/json", "--data-binary", BODY.decode(),
                        f"http://127.0.0.1:{port}/api/chat/stream"],
                       env=base_env(home), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    secs = time.monotonic() - start
    assert r.returncode == 0, (r.returncode, r.stderr)
    return secs, int(r.stdout)


def main() -> int:
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    log_level = sys.argv[3] if len(sys.argv) > 3 else "info"
    if shutil.which("curl") is None:
        print("curl not found", file=sys.stderr)
        return 1
    events = events_for(megabytes)
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        d = Daemon(home, ["--log-level", log_level, "start", "--port", "0"], None).wait_ready()
        try:
            deadline = time.monotonic() + 15
            while "Seed REST clients initialized" not in d.output() and time.monotonic() < deadline:
                time.sleep(0.05)
            cloud.stream("POST", MESSAGE, [Generate(events, padding=PADDING)])
            offered = 0
            ratios = []
            for i in range(rounds):
                # Alternate which path goes first, so a warming or busy machine favours neither.
                if i % 2:
                    tavik_secs = run_tavik(home, log_level)
                    curl_secs, relayed = run_curl(home, d.port)
                else:
                    curl_secs, relayed = run_curl(home, d.port)
                    tavik_secs = run_tavik(home, log_level)
                assert all(json.loads(r.body) == json.loads(BODY) for r in cloud.requests_to(MESSAGE))
                assert all(s.finished for s in cloud.streams), "a reader left before the end of the stream"
                offered = cloud.streams[-1].bytes_written
                curl_rate, tavik_rate = relayed / curl_secs, relayed / tavik_secs
                ratios.append(tavik_rate / curl_rate)
                print(f"round {i + 1}: {relayed:,} bytes relayed; curl {curl_secs:.3f} s = {curl_rate / 1e6:.1f} MB/s, "
                      f"tavik {tavik_secs:.3f} s = {tavik_rate / 1e6:.1f} MB/s, ratio {ratios[-1]:.3f}")
            print(f"{events} events, {offered:,} bytes offered by the fake cloud per stream, daemon at {log_level}")
            print(f"tavik bytes/s / curl bytes/s = {statistics.median(ratios):.3f} (median of {rounds}; goal >= 0.8)")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
