#!/usr/bin/env python3
"""Runs one test many times and reports each run that failed: the way to tell a flaky test from a
stable one, and to show a mended one stable, also on a loaded machine.

Usage: scripts/loop_test.py [OPTIONS] TEST [-- EXTRA...]

TEST is one of
  a ctest test of the build (`e2e_secret_store`, `desktop_windows`, `unit.3`): its command, its
      environment and its working directory as ctest has them; EXTRA is added to its command
      (`e2e_secret_store -- -k keyring` runs the keyring cases only);
  a Google Test filter (`PumpFixture.*`, `Suite.Case`): the unit-test program with that filter;
  a pytest file or node (`tests/e2e/test_daemon_control.py::test_detach_status_stop`): pytest on
      it with the environment of the ctest test of that file.

  --runs N          how many runs (default 20)
  --jobs J          runs side by side (default 1)
  --cpus LIST       every run (and the hogs) on these processors only (taskset -c LIST, `0,1`)
  --hogs K          K busy loops beside the runs, on the same processors, for a loaded machine
  --timeout S       a run still going after S seconds is stopped and counted as failed (default:
                    the ctest test's time-out, else 600)
  --build DIR       the build tree (default build/dev)
  --logs DIR        where the output of each failed run is kept (default: a new folder under /tmp)
  --stop-on-fail    stop after the first failed run

Prints a line per run as it ends (with where a failed run's output is) and a summary at the end;
exits 1 if any run failed.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def ctest_tests(build: Path) -> dict[str, dict]:
    """Every test of the build tree by name: command, environment, working directory, time-out."""
    proc = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"], capture_output=True,
                          text=True, check=True)
    tests = {}
    for t in json.loads(proc.stdout)["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = dict(v.split("=", 1) for v in props.get("ENVIRONMENT", []))
        tests[t["name"]] = {"command": t["command"], "env": env, "cwd": props.get("WORKING_DIRECTORY", str(build)),
                            "timeout": props.get("TIMEOUT")}
    return tests


def resolve(test: str, extra: list[str], build: Path) -> dict:
    """The command of one run of `test`."""
    tests = ctest_tests(build)
    if test in tests:
        t = tests[test]
        return dict(t, command=t["command"] + extra)
    path = Path(test.split("::", 1)[0])
    if path.suffix == ".py":
        file = path.resolve()
        # The ctest test of the file (or of its first shard) lends its environment; the shard
        # variable goes, so that the node runs whatever shard it is in.
        owner = next((t for t in tests.values() if str(file) in t["command"]), None)
        if owner is None:
            sys.exit(f"no ctest test runs {file}")
        env = {k: v for k, v in owner["env"].items() if k != "TAVIK_TEST_SHARD"}
        node = str(file) + (test[len(test.split("::", 1)[0]):])
        # The interpreter of the ctest test: Debian's, whose packages the suites use.
        return {"command": [owner["command"][0], "-m", "pytest", "-q", "-p", "no:cacheprovider", node, *extra],
                "env": env, "cwd": str(ROOT), "timeout": owner["timeout"]}
    if re.fullmatch(r"[-A-Za-z0-9_*?:./]+", test) and "." in test:
        unit = build / "tavik_unit_tests"
        return {"command": [str(unit), f"--gtest_filter={test}", *extra], "env": {}, "cwd": str(build),
                "timeout": None}
    sys.exit(f"{test}: neither a test of {build}, nor a pytest file, nor a Google Test filter")


class Hogs:
    """Busy loops that keep processors loaded while the runs go on; ended with the loop."""

    def __init__(self, count: int, cpus: str | None):
        pin = ["taskset", "-c", cpus] if cpus else []
        self.procs = [subprocess.Popen(pin + ["sh", "-c", "while :; do :; done"], start_new_session=True)
                      for _ in range(count)]

    def stop(self) -> None:
        for p in self.procs:
            p.kill()
            p.wait()


def run_once(run: dict, index: int, cpus: str | None, timeout: float, logs: Path) -> tuple[int, bool, float, str]:
    """(index, passed, seconds, where its output was kept when it failed)."""
    command = (["taskset", "-c", cpus] if cpus else []) + run["command"]
    env = {**os.environ, "no_proxy": "*", "NO_PROXY": "*", **run["env"]}
    out = tempfile.TemporaryFile()
    started = time.monotonic()
    # A session of its own, so that a run that outlives its time is stopped with everything it began.
    proc = subprocess.Popen(command, cwd=run["cwd"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        code = None
    seconds = time.monotonic() - started
    if code == 0:
        out.close()
        return index, True, seconds, ""
    out.seek(0)
    kept = logs / f"run-{index:04d}.log"
    status = "timed out" if code is None else f"exit {code}"
    kept.write_bytes(f"$ {' '.join(command)}\n# {status} after {seconds:.1f} s\n".encode() + out.read())
    out.close()
    return index, False, seconds, f"{status}, {kept}"


def main() -> int:
    argv = sys.argv[1:]
    extra: list[str] = []
    if "--" in argv:
        at = argv.index("--")
        argv, extra = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("test")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--cpus")
    parser.add_argument("--hogs", type=int, default=0)
    parser.add_argument("--timeout", type=float)
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "dev")
    parser.add_argument("--logs", type=Path)
    parser.add_argument("--stop-on-fail", action="store_true")
    args = parser.parse_args(argv)

    run = resolve(args.test, extra, args.build.resolve())
    timeout = args.timeout or float(run["timeout"] or 600)
    logs = args.logs or Path(tempfile.mkdtemp(prefix="loop-test-"))
    logs.mkdir(parents=True, exist_ok=True)
    print(f"{args.test}: {args.runs} runs, {args.jobs} at a time"
          + (f", on processors {args.cpus}" if args.cpus else "")
          + (f", beside {args.hogs} busy loops" if args.hogs else "") + f"; failed runs' output in {logs}",
          flush=True)

    hogs = Hogs(args.hogs, args.cpus)
    failed: list[tuple[int, str]] = []
    times: list[float] = []
    stop = threading.Event()
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            def one(i: int):
                if stop.is_set():
                    return None
                return run_once(run, i, args.cpus, timeout, logs)
            for result in pool.map(one, range(1, args.runs + 1)):
                if result is None:
                    continue
                index, passed, seconds, where = result
                times.append(seconds)
                if passed:
                    print(f"  run {index} passed ({seconds:.1f} s)", flush=True)
                else:
                    failed.append((index, where))
                    print(f"  run {index} failed ({seconds:.1f} s): {where}", flush=True)
                    if args.stop_on_fail:
                        stop.set()
    except KeyboardInterrupt:
        stop.set()
        print("interrupted", flush=True)
    finally:
        hogs.stop()

    done = len(times)
    summary = f"{args.test}: {len(failed)} of {done} runs failed"
    if failed:
        summary += " (runs " + ", ".join(str(i) for i, _ in failed) + ")"
    if times:
        summary += (f"; per run median {statistics.median(times):.1f} s, max {max(times):.1f} s; "
                    f"{time.monotonic() - started:.0f} s in all")
    print(summary, flush=True)
    return 1 if failed or done < args.runs else 0


if __name__ == "__main__":
    sys.exit(main())
