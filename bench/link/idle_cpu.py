#!/usr/bin/python3
"""CPU cost of a signed-in daemon at rest: its heartbeat (every 10 s once the schedule has risen)
against a signed-out daemon, both running side by side for the same stretch against one fake
cloud on 127.0.0.1:18931. Prints each daemon's CPU seconds (utime + stime from /proc/<pid>/stat)
and their ratio. Run it inside a private network namespace (fixed port), on a dev-profile build:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/link/idle_cpu.py [SECONDS]'
"""

import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

from conftest import Daemon  # noqa: E402
from fakes.fake_cloud import FakeCloud  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 120.0
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        homes = {name: Path(tmp) / name / "home" for name in ("signed_in", "signed_out")}
        for h in homes.values():
            h.mkdir(parents=True)
        fallback.write(homes["signed_in"] / ".tavik" / "secrets", "auth_token", "bench-token")
        daemons = {name: Daemon(h, ["start", "--port", "0"]).wait_ready() for name, h in homes.items()}
        try:
            start = {name: cpu_seconds(d.pid) for name, d in daemons.items()}
            time.sleep(seconds)
            used = {name: cpu_seconds(d.pid) - start[name] for name, d in daemons.items()}
        finally:
            for d in daemons.values():
                d.stop()
        beats = len(cloud.heartbeats())
    print(f"over {seconds:.0f} s: signed in {used['signed_in']:.3f} CPU s ({beats} heartbeats), "
          f"signed out {used['signed_out']:.3f} CPU s")
    if used["signed_out"] > 0:
        print(f"ratio signed in / signed out: {used['signed_in'] / used['signed_out']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
