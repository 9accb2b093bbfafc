#!/usr/bin/python3
"""How fast `tavik app generate` takes in a generation stream, against curl reading the same stream.

One fake cloud on 127.0.0.1:18931 (with the fake app store) plays a turn of about MEGABYTES MB of
STREAMING events, each with 200 characters of text ending in a line feed, then COMPLETED; it writes
them in pieces of PIECE bytes (1 and 16384 by default, given as a comma list). In the same run one
daemon at --log-level info relays it, in rounds (each path first in every other round), to
  tavik  `tavik app generate 5 --prompt x`, standard output to /dev/null, and to
  curl   `curl -sN` posting the body the command sends to POST /api/apps/message on the daemon.
Each path is timed from its process start to its exit; the figure is curl's time divided by
tavik's (the rate ratio), the median of ROUNDS rounds. A second size (a quarter) shows whether
time grows linearly with size. One-byte pieces are played at a hundredth of the size (a fake that
writes a byte at a time, about 7 KB/s, is itself the limit); the daemon relays what it has read.

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=$PWD/build/bench/tavik /usr/bin/python3 bench/cli/app_generate.py [MEGABYTES] [ROUNDS] [PIECES]'

Defaults: 10 MB, 3 rounds, pieces 1,16384.
"""

from __future__ import annotations

import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from signed_in import base_env, signed_in_home, start_daemon, tavik_path  # noqa: E402

from fakes.fake_app_store import TURN_PATHS, FakeAppStore  # noqa: E402
from fakes.fake_cloud import FakeCloud  # noqa: E402

ENV = {"TAVIK_LANG": "en", "NO_COLOR": "1"}


def turn_text(megabytes: float) -> bytes:
    line = "x" * 199 + "\\n"
    event = f'event: STREAMING\ndata: {{"text":"{line}"}}\n\n'.encode()
    count = max(1, int(megabytes * 1_000_000 / len(event)))
    return b'event: PENDING\ndata: {}\n\n' + event * count + b'event: COMPLETED\ndata: {"versionId":42}\n\n'


def pieces(text: bytes, size: int) -> list[bytes]:
    return [text[i:i + size] for i in range(0, len(text), size)]


def run(argv: list[str], env: dict[str, str]) -> float:
    start = time.monotonic()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       timeout=900)
    secs = time.monotonic() - start
    assert r.returncode == 0, (argv[:3], r.returncode, r.stderr[-2000:])
    return secs


def main() -> int:
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    piece_sizes = [int(p) for p in (sys.argv[3] if len(sys.argv) > 3 else "1,16384").split(",")]
    if shutil.which("curl") is None:
        print("curl not found", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = signed_in_home(tmp)
        store = FakeAppStore(cloud)
        store.add_app("gen", content="print(1)\n", id="5")
        d = start_daemon(home, ENV)
        env = base_env(home, ENV)
        tavik = [str(tavik_path()), "--log-level", "warn", "app", "generate", "5", "--prompt", "x"]
        try:
            # The body the command sends, read back from the fake, is what curl posts.
            store.turn("message", [turn_text(0.001)])
            run(tavik, env)
            body = cloud.requests_to(TURN_PATHS["message"])[-1].body.decode()
            curl = ["curl", "-sN", "--noproxy", "*", "-o", "/dev/null", "-H", "Content-Type: application/json",
                    "--data-binary", body, f"http://127.0.0.1:{d.port}/api/apps/message"]
            print(f"daemon at info, {rounds} rounds, medians (time from process start to exit):")
            for size in piece_sizes:
                full = megabytes if size >= 1024 else megabytes / 100
                for mb in (full / 4, full):
                    text = turn_text(mb)
                    store.turn("message", pieces(text, size))
                    times: dict[str, list[float]] = {"tavik": [], "curl": []}
                    for i in range(rounds):
                        for name in (("tavik", "curl") if i % 2 else ("curl", "tavik")):
                            times[name].append(run(tavik if name == "tavik" else curl, env))
                    t, c = statistics.median(times["tavik"]), statistics.median(times["curl"])
                    print(f"  {len(text) / 1e6:6.2f} MB in {size:5d}-byte pieces: tavik {t:.3f} s "
                          f"({len(text) / t / 1e6:.1f} MB/s), curl {c:.3f} s ({len(text) / c / 1e6:.1f} MB/s), "
                          f"rate ratio {c / t:.2f}")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
