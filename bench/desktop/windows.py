#!/usr/bin/python3
"""Two figures of the shell's window handling, under Xvfb and openbox with the fake `tavik`:

1. Hand-over: from the exec of a second `Tavik` until the first copy's hidden main window is the
   active window, against `xdotool windowactivate --sync` of that window, minimised, in
   the same run (the same result asked of the window system directly), as a ratio of medians.
2. Saves during a drag: the main window moved at 60 Hz for 5 s (xdotool windowmove); the number
   of rewrites of window-state.json (each one a new inode: written beside it and renamed), per
   second. The throttle lets through at most 2 per second.

Usage: bench/desktop/windows.py [path/to/Tavik] [runs]   (default: the bench build, else dev; 10 runs)
Runs itself inside private network and PID namespaces (loopback up) when it can."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from launch import ROOT, find, private, start_xvfb  # noqa: E402

FAKE_TAVIK = ROOT / "tests" / "fakes" / "fake_tavik.py"


def xdo(env, *args) -> str:
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30).stdout.strip()


def wait(predicate, timeout=30.0, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    sys.exit("timed out")


def hide(env, window):
    subprocess.run(["wmctrl", "-ic", window], env=env, check=True)
    wait(lambda: window not in xdo(env, "search", "--onlyvisible", "--name", "^Tavik$").split())
    xdo(env, "windowactivate", "--sync", xdo(env, "getactivewindow") or window)


def main() -> None:
    private()
    shell = find("Tavik", sys.argv[1] if len(sys.argv) > 1 else None)
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    xvfb, display = start_xvfb()
    root = Path(tempfile.mkdtemp(prefix="tavik-bench-"))
    procs = []
    try:
        (root / "home").mkdir()
        (root / "bin").mkdir()
        (root / "run").mkdir(mode=0o700)
        shutil.copy(FAKE_TAVIK, root / "bin" / "tavik")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "XDG_", "DBUS_"))}
        env.update({"HOME": str(root / "home"), "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                    "XDG_RUNTIME_DIR": str(root / "run"), "PATH": f"{root / 'bin'}:/usr/bin:/bin",
                    "TAVIK_DESKTOP_TIMINGS": "fallback_ms=1000", "LIBGL_ALWAYS_SOFTWARE": "1",
                    "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "no_proxy": "*"})
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        time.sleep(1)
        procs.append(subprocess.Popen([str(shell)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        window = wait(lambda: xdo(env, "search", "--onlyvisible", "--name", "^Tavik$"), 60, 0.05).split()[0]

        handover, direct = [], []
        for _ in range(runs):
            hide(env, window)
            start = time.monotonic()
            second = subprocess.Popen([str(shell)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            wait(lambda: xdo(env, "getactivewindow") == window)
            handover.append(time.monotonic() - start)
            second.wait(10)
            # The window system alone: the same window, minimised (mapping a window the shell has
            # withdrawn from outside runs into xdotool's time-out), made active again.
            xdo(env, "windowminimize", "--sync", window)
            start = time.monotonic()
            xdo(env, "windowactivate", "--sync", window)
            wait(lambda: xdo(env, "getactivewindow") == window)
            direct.append(time.monotonic() - start)
        h, d = statistics.median(handover), statistics.median(direct)
        print(f"hand-over to the running copy: median {h * 1000:.1f} ms ({runs} runs)")
        print(f"xdotool windowactivate --sync: median {d * 1000:.1f} ms")
        print(f"ratio: {h / d:.1f}")

        state = root / "home" / ".tavik" / "window-state.json"
        inodes, stop = set(), threading.Event()

        def watch():
            while not stop.is_set():
                try:
                    inodes.add(os.stat(state).st_ino)
                except OSError:
                    pass
                time.sleep(0.002)

        xdo(env, "windowmap", "--sync", window)
        time.sleep(1)
        try:
            before = {os.stat(state).st_ino}
        except OSError:
            before = set()
        watcher = threading.Thread(target=watch)
        watcher.start()
        start = time.monotonic()
        frame = 0
        while time.monotonic() - start < 5:
            frame += 1
            xdo(env, "windowmove", window, str(100 + frame % 400), str(100 + frame % 300))
            time.sleep(max(0.0, start + frame / 60 - time.monotonic()))
        elapsed = time.monotonic() - start
        time.sleep(0.2)
        stop.set()
        watcher.join()
        writes = len(inodes - before)
        print(f"drag: {frame} moves in {elapsed:.1f} s, {writes} writes ({writes / elapsed:.2f} per second)")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
