#!/usr/bin/python3
"""How fast `tavik app run` passes on a script's output, against curl reading the run's stream.

A fixture app prints LINES lines when it opens and then exits. In the same run, against one fake
cloud on 127.0.0.1:18931 (the app's current version) and one daemon at --log-level info, each
round times, alternating which goes first,
  tavik  `tavik app run 5` with standard output to a pipe that is read and counted, and
  curl   POST /api/py-app/run of the same app, then `curl -sN` of /api/py-app/stream/<runId>,
from the start to the end of the run (both include the script's own start-up). The figure is the
lines per second of each and their ratio (tavik ÷ curl), the median of ROUNDS rounds, with the
number of lines each received (the run's stream drops what a lagging reader cannot take).

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=$PWD/build/bench/tavik /usr/bin/python3 bench/cli/app_run_output.py [LINES] [ROUNDS]'

Defaults: 100000 lines, 3 rounds.
"""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from signed_in import base_env, signed_in_home, start_daemon, tavik_path  # noqa: E402

from fakes.fake_app_store import FakeAppStore  # noqa: E402
from fakes.fake_cloud import FakeCloud  # noqa: E402
from pyapp_driver import OFFLINE_PIP, seed_runtime  # noqa: E402

ENV = {"TAVIK_LANG": "en", "NO_COLOR": "1", **OFFLINE_PIP}


def source(lines: int) -> str:
    return ("import os, sys, tavik\n@tavik.script(name='chatty')\nclass C:\n    def on_open(self, ctx):\n"
            f"        for i in range({lines}):\n            print('line', i, 'x' * 40)\n"
            "        sys.stdout.flush()\n        os._exit(0)\n")


def with_tavik(argv: list[str], env: dict[str, str]) -> tuple[float, int]:
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    count = sum(1 for line in proc.stdout if line.startswith(b"line "))
    assert proc.wait(300) == 0
    return time.monotonic() - start, count


def with_curl(port: int, env: dict[str, str]) -> tuple[float, int]:
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    start = time.monotonic()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/py-app/run", method="POST",
                                 data=json.dumps({"appId": "5", "host": "desktop",
                                                  "mode": "desktop_foreground"}).encode(),
                                 headers={"Content-Type": "application/json"})
    with opener.open(req, timeout=60) as reply:
        run_id = json.loads(reply.read())["runId"]
    proc = subprocess.Popen(["curl", "-sN", "--noproxy", "*", f"http://127.0.0.1:{port}/api/py-app/stream/{run_id}"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    count = 0
    for line in proc.stdout:
        if b'"text":"line ' in line:
            count += 1
        elif b'"type":"closed"' in line:
            break
    secs = time.monotonic() - start
    proc.kill()
    proc.wait(10)
    close = urllib.request.Request(f"http://127.0.0.1:{port}/api/py-app/close", method="POST",
                                   data=json.dumps({"runId": run_id}).encode(),
                                   headers={"Content-Type": "application/json"})
    opener.open(close, timeout=30).read()
    return secs, count


def main() -> int:
    lines = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = signed_in_home(tmp)
        seed_runtime(home)
        FakeAppStore(cloud).add_app("chatty", content=source(lines), id="5")
        d = start_daemon(home, ENV)
        env = base_env(home, ENV)
        tavik = [str(tavik_path()), "--log-level", "warn", "app", "run", "5"]
        try:
            with_tavik(tavik, env)  # installs the app; not counted
            figures: dict[str, list[tuple[float, int]]] = {"tavik": [], "curl": []}
            for i in range(rounds):
                for name in (("tavik", "curl") if i % 2 else ("curl", "tavik")):
                    figures[name].append(with_tavik(tavik, env) if name == "tavik" else with_curl(d.port, env))
        finally:
            d.stop()
    rate = {k: statistics.median(n / s for s, n in v) for k, v in figures.items()}
    got = {k: statistics.median(n for _, n in v) for k, v in figures.items()}
    print(f"{lines} lines printed by the script, {rounds} rounds, medians:")
    for k in ("tavik", "curl"):
        print(f"  {k:5s} {rate[k]:,.0f} lines/s, {got[k]:,.0f} lines received")
    print(f"  ratio tavik / curl {rate['tavik'] / rate['curl']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
