"""Runs a pytest session again inside private network and PID namespaces, loopback up, when it
can (as root, with `unshare`): the fakes' fixed ports and the daemons the session starts are then
its own, so two suites on one machine cannot disturb each other."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys


def can_isolate(mark: str) -> bool:
    """Whether the session can go into namespaces of its own; `mark` set in the environment means it
    already did."""
    if os.environ.get(mark) or os.geteuid() != 0:
        return False
    if not (shutil.which("unshare") and shutil.which("ip")):
        return False
    probe = subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc", "ip", "link", "set", "lo", "up"],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return probe.returncode == 0


def rerun_isolated(config, mark: str) -> None:
    """From `pytest_configure`: replaces this process with the same session inside private
    namespaces, `mark` set in its environment; returns only when it cannot."""
    if not can_isolate(mark):
        return
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.suspend_global_capture(in_=True)  # the new run writes to the real terminal
    sys.stdout.flush()
    sys.stderr.flush()
    os.environ[mark] = "1"
    os.chdir(config.invocation_params.dir)
    # --kill-child: a runner that is stopped (a time-out of ctest) takes the whole suite with it.
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.orig_argv[1:]])
