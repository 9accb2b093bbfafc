#!/usr/bin/python3
"""Launch to first window: `Tavik` with a warm daemon (from exec until its first window is shown,
which the placeholder asks for with `frontend_ready` once rendered), against the MiniBrowser that
Debian's libwebkit2gtk-4.1-0 ships opening the placeholder from a file (until a window with its
title shows). Same Xvfb, same run, both observed the same way (xdotool, polled).

Usage: bench/desktop/launch.py [path/to/Tavik] [runs]   (default: the bench build, 10 runs)
Runs itself inside private network and PID namespaces (loopback up) when it can."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MINIBROWSER = Path("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser")


def private() -> None:
    if os.environ.get("TAVIK_BENCH_PRIVATE") or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    os.environ["TAVIK_BENCH_PRIVATE"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--mount-proc", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv])


def find(name: str, given: str | None) -> Path:
    if given:
        return Path(given)
    for build in ("bench", "release", "dev"):
        candidate = ROOT / "build" / build / name
        if candidate.exists():
            return candidate
    sys.exit(f"{name} not found; build it with: cmake --preset bench && cmake --build --preset bench")


def start_xvfb() -> tuple[subprocess.Popen, str]:
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "1920x1200x24"],
                            pass_fds=(write_fd,), stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = os.read(read_fd, 32).decode().strip()
    return proc, f":{number}"


def time_to_window(cmd: list[str], name: str, env: dict) -> float:
    start = time.monotonic()
    errors = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        deadline = start + 60
        while time.monotonic() < deadline:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], env=env,
                                   capture_output=True, text=True).stdout.split()
            if found:
                return time.monotonic() - start
            if proc.poll() is not None:
                errors.seek(0)
                sys.exit(f"{cmd[0]} exited with {proc.returncode} before showing a window:\n"
                         f"{errors.read().decode(errors='replace')}")
            time.sleep(0.02)  # each look is a process of its own: do not starve the programs timed
        sys.exit(f"{cmd[0]}: no window after 60 s")
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def summary(label: str, times: list[float]) -> float:
    median = statistics.median(times)
    print(f"{label}: median {median * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, max {max(times) * 1000:.0f} ms "
          f"({len(times)} runs)")
    return median


def main() -> None:
    private()
    shell = find("Tavik", sys.argv[1] if len(sys.argv) > 1 else None)
    tavik = shell.parent / "tavik"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    work = Path(tempfile.mkdtemp())
    xvfb, display = start_xvfb()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAVIK_", "XDG_", "DBUS_"))}
    env.update({"HOME": str(work / "home"), "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
                "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1", "no_proxy": "*",
                "XDG_DATA_HOME": str(work / "data"), "XDG_CACHE_HOME": str(work / "cache"),
                "XDG_RUNTIME_DIR": str(work / "run")})
    (work / "home").mkdir()
    (work / "run").mkdir(mode=0o700)
    daemon = subprocess.Popen([str(tavik), "start", "--port", "0"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        lock = work / "home" / ".tavik" / "daemon.lock"
        deadline = time.monotonic() + 30
        while not lock.exists():
            if time.monotonic() > deadline:
                sys.exit("the daemon wrote no lock")
            time.sleep(0.01)
        page = (ROOT / "desktop" / "ui" / "index.html").as_uri()
        shell_times, browser_times = [], []
        # Alternating runs, after one warm-up of each, so both see the same machine state.
        time_to_window([str(shell)], "^Tavik$", env)
        time_to_window([str(MINIBROWSER), page], "Tavik", env)
        for _ in range(runs):
            shell_times.append(time_to_window([str(shell)], "^Tavik$", env))
            browser_times.append(time_to_window([str(MINIBROWSER), page], "Tavik", env))
        a = summary(f"Tavik ({shell}), warm daemon, to first window shown", shell_times)
        b = summary("MiniBrowser, placeholder from a file, to its title's window", browser_times)
        print(f"ratio Tavik / MiniBrowser: {a / b:.2f}")
    finally:
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(20)
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
