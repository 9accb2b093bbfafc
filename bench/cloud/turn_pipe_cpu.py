#!/usr/bin/python3
"""Where the daemon's time goes while it pipes one app turn: the relayed half of app_turn_pipe.py
alone, with the daemon's CPU seconds (user, system) per 100 MB, and optionally a command run
against the daemon's pid meanwhile (perf record, strace -c), given after the megabytes with
{pid} in it.

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/cloud/turn_pipe_cpu.py 200 [command...]'
"""

import os
import shlex
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from app_turn_pipe import PADDING, read_turn  # noqa: E402
from app_turn_pipe import Daemon, FakeAppStore, FakeCloud, Generate, TURN_PATHS, fallback  # noqa: E402


def cpu_seconds(pid: int) -> tuple[float, float]:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def main() -> int:
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    command = sys.argv[2:]
    events = megabytes * 1_000_000 // (PADDING + 60)
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        store = FakeAppStore(cloud)
        store.add_app("Bench", content="print(1)\n")
        home = Path(tmp) / "home"
        home.mkdir()
        fallback.write(home / ".tavik" / "secrets", "auth_token", "bench-token")
        d = Daemon(home, ["--log-level", "info", "start", "--port", "0"], None).wait_ready()
        try:
            deadline = time.monotonic() + 20
            while "Seed REST clients initialized" not in d.output() and time.monotonic() < deadline:
                time.sleep(0.05)
            watcher = None
            if command:
                watcher = subprocess.Popen([a.replace("{pid}", str(d.pid)) for a in command])
                time.sleep(1)
            cloud.stream("POST", TURN_PATHS["message"], [Generate(events, padding=PADDING)])
            u0, s0 = cpu_seconds(d.pid)
            n, secs, _ = read_turn(d.port, "/api/apps/message")
            u1, s1 = cpu_seconds(d.pid)
            if watcher:
                watcher.send_signal(2)
                watcher.wait()
            per = 100e6 / n
            print(f"relayed {n / 1e6:.1f} MB in {secs:.3f} s = {n / secs / 1e6:.1f} MB/s; daemon CPU per 100 MB: "
                  f"user {(u1 - u0) * per:.2f} s, system {(s1 - s0) * per:.2f} s ({shlex.join(command) or 'no watcher'})")
        finally:
            d.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
