#!/usr/bin/python3
"""CPU cost of a signed-in daemon at rest: its heartbeat (every 10 s once the schedule has risen)
against a signed-out daemon, both running side by side for the same stretch against one fake
cloud on 127.0.0.1:18931. Prints each daemon's CPU seconds (utime + stime from /proc/<pid>/stat)
and their ratio, its resident memory at the end, and its context switches over the stretch
(every thread's, from /proc/<pid>/task/*/status): per heartbeat for the signed-in one, with the
threads that took them. Run it inside a private network namespace (fixed port), on a dev-profile build:

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=build/bench/tavik /usr/bin/python3 bench/link/idle_cpu.py [SECONDS] [LEVEL]'

LEVEL (trace|debug|info|warn|error) is handed to both daemons as `--log-level`; without it they
log at the build profile's default (debug in the dev profile, info in the shipped one).

The fake cloud runs in this process: on the daemons' cores, the request of each beat wakes it
there and it often preempts the link's thread (involuntary switches no remote cloud causes). To
keep it apart, pin this script to one core and the daemons to another through a TAVIK_BIN that
execs `taskset -c N build/bench/tavik "$@"` (exec keeps the process id that is measured).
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


def switches(pid: int) -> dict[str, tuple[int, int]]:
    """Voluntary and involuntary context switches of each thread, by "tid name"."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
            name = (task / "comm").read_text().strip()
        except OSError:
            continue  # the thread ended meanwhile
        counts = {key: int(value) for key, _, value in (line.partition(":") for line in status.splitlines())
                  if key.endswith("ctxt_switches")}
        out[f"{task.name} {name}"] = (counts["voluntary_ctxt_switches"], counts["nonvoluntary_ctxt_switches"])
    return out


def rss_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 120.0
    level = ["--log-level", sys.argv[2]] if len(sys.argv) > 2 else []
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        homes = {name: Path(tmp) / name / "home" for name in ("signed_in", "signed_out")}
        for h in homes.values():
            h.mkdir(parents=True)
        fallback.write(homes["signed_in"] / ".tavik" / "secrets", "auth_token", "bench-token")
        daemons = {name: Daemon(h, ["start", "--port", "0", *level]).wait_ready() for name, h in homes.items()}
        try:
            start = {name: cpu_seconds(d.pid) for name, d in daemons.items()}
            beats_before = len(cloud.heartbeats())
            before = {name: switches(d.pid) for name, d in daemons.items()}
            time.sleep(seconds)
            after = {name: switches(d.pid) for name, d in daemons.items()}
            used = {name: cpu_seconds(d.pid) - start[name] for name, d in daemons.items()}
            rss = {name: rss_mb(d.pid) for name, d in daemons.items()}
        finally:
            for d in daemons.values():
                d.stop()
        beats = len(cloud.heartbeats()) - beats_before
    print("log level:", level[1] if level else "the build profile's default")
    print(f"over {seconds:.0f} s: signed in {used['signed_in']:.3f} CPU s ({beats} heartbeats), "
          f"signed out {used['signed_out']:.3f} CPU s")
    if used["signed_out"] > 0:
        print(f"ratio signed in / signed out: {used['signed_in'] / used['signed_out']:.2f}")
    print(f"RSS at the end: signed in {rss['signed_in']:.1f} MB, signed out {rss['signed_out']:.1f} MB")
    for name in daemons:
        taken = {t: (v - before[name].get(t, (0, 0))[0], i - before[name].get(t, (0, 0))[1])
                 for t, (v, i) in after[name].items()}
        vol, invol = sum(v for v, _ in taken.values()), sum(i for _, i in taken.values())
        total = vol + invol
        per_beat = f", {total / beats:.1f} per heartbeat" if name == "signed_in" and beats else ""
        woken = ", ".join(f"{t}: {v}+{i}" for t, (v, i) in sorted(taken.items()) if v or i)
        print(f"context switches, {name}: {total} = {vol} voluntary + {invol} involuntary{per_beat} "
              f"(by thread, voluntary+involuntary: {woken or 'none'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
