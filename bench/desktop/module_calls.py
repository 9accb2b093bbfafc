#!/usr/bin/python3
"""The cost of the permission check and the module host per page call: 1,000 sequential calls of
the module command `plugin:app|version` from the test page, against 1,000 calls of the shell's own
command `get_app_version` in the same run, under Xvfb with the fake `tavik`. Each side is timed
from handing the page its step to the page's report; the figures are medians over rounds.

The test page is embedded only in test builds, so this runs the dev build by default.

Usage: bench/desktop/module_calls.py [path/to/Tavik] [rounds]   (default: build/dev/Tavik; 5 rounds)
Runs itself inside private network and PID namespaces (loopback up) when it can."""

import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from launch import ROOT, private, start_xvfb  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "desktop"))
from conftest import Desk  # noqa: E402

CALLS = 1000


def timed_step(desk: Desk, number: int, key: str) -> float:
    before = desk.reports.read_text().count("\n") if desk.reports.exists() else 0
    start = time.monotonic()
    desk.plan({"step": number, "invokes": [[key]] * CALLS})
    while True:
        lines = desk.reports.read_text().splitlines() if desk.reports.exists() else []
        if len(lines) > before:
            report = json.loads(lines[-1])
            if report.get("step") == number:
                elapsed = time.monotonic() - start
                assert all(r["ok"] and r["value"] == "0.1.4" for r in report["results"]), report["results"][:3]
                assert len(report["results"]) == CALLS
                return elapsed
        time.sleep(0.002)


def main() -> None:
    private()
    shell = (Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "dev" / "Tavik").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    xvfb, display = start_xvfb()
    desk = Desk(Path(tempfile.mkdtemp(prefix="tavik-bench-")), display)
    try:
        desk.install_fake_tavik()
        desk.start(program=shell)
        desk.plan({"step": 0, "initial": True, "invokes": [["frontend_ready"]]})
        desk.wait_reports(1, timeout=60)
        module, own = [], []
        number = 1
        for _ in range(rounds):
            module.append(timed_step(desk, number, "plugin:app|version"))
            own.append(timed_step(desk, number + 1, "get_app_version"))
            number += 2
        m, o = statistics.median(module), statistics.median(own)
        print(f"{CALLS} x plugin:app|version: median {m * 1000:.0f} ms ({rounds} rounds)")
        print(f"{CALLS} x get_app_version: median {o * 1000:.0f} ms")
        print(f"ratio: {m / o:.2f}; check and host path per call: {(m - o) / CALLS * 1e6:.0f} us")
    finally:
        desk.close()
        xvfb.terminate()


if __name__ == "__main__":
    main()
