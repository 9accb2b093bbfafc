"""Desktop shell tests: one Xvfb for the session, a private HOME and XDG folders per test, the
shell's windows found with xdotool and looked at with ImageMagick's `import`.

As the end-to-end suite does, the session runs itself again inside private network and PID
namespaces (loopback up) when it runs as root and `unshare` works, so the fakes' ports and the
daemons it starts are its own."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
FAKE_TAVIK = ROOT / "tests" / "fakes" / "fake_tavik.py"
FAKE_XDG_OPEN = ROOT / "tests" / "fakes" / "xdg-open"
sys.path.insert(0, str(ROOT / "tests"))

from private_namespaces import rerun_isolated  # noqa: E402
from shards import keep_shard  # noqa: E402


def pytest_configure(config) -> None:
    rerun_isolated(config, "TAVIK_DESKTOP_PRIVATE")


def pytest_collection_modifyitems(config, items) -> None:
    keep_shard(config, items)


def build_dir() -> Path:
    return Path(os.environ.get("TAVIK_BIN", ROOT / "build" / "dev" / "tavik")).parent


def tavik_bin() -> Path:
    return Path(os.environ.get("TAVIK_BIN", build_dir() / "tavik"))


def desktop_bin() -> Path:
    return Path(os.environ.get("TAVIK_DESKTOP_BIN", build_dir() / "Tavik"))


def spike_bin() -> Path:
    return Path(os.environ.get("TAVIK_DESKTOP_SPIKE", build_dir() / "tavik_desktop_spike"))


def start_xvfb(size: str) -> tuple[subprocess.Popen, str]:
    """An Xvfb with one screen of `size` (WIDTHxHEIGHT); the server picks its display number
    (-displayfd)."""
    read_fd, write_fd = os.pipe()
    # -noreset: without it the server resets whenever its last client goes, between two tests, and
    # refuses the next test's first connections while it does ("cannot open the display").
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-noreset", "-screen", "0",
                             f"{size}x24"],
                            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as f:
        while not number.endswith(b"\n"):
            chunk = f.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        pytest.fail("Xvfb did not start")
    return proc, f":{number.decode().strip()}"


@pytest.fixture(scope="session")
def display() -> str:
    """One Xvfb for the session."""
    proc, name = start_xvfb("1920x1200")
    yield name
    proc.terminate()
    proc.wait(10)


# Variables of the user's session that must not leak into the programs under test.
_SCRUBBED = ("TAVIK_", "FAKE_TAVIK_", "SEED_TOKEN", "DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy",
             "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "XDG_")


class Desk:
    """A private HOME with XDG folders, a journal for the fake `tavik`, and the shell's environment."""

    def __init__(self, root: Path, display: str):
        self.root = root
        self.home = root / "home"
        self.home.mkdir()
        self.bin = root / "bin"
        self.bin.mkdir()
        self.journal = root / "journal.jsonl"
        self.reports = root / "reports.jsonl"
        self.plan_path = root / "plan.json"
        self.display = display
        self.procs: list[subprocess.Popen] = []
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(_SCRUBBED)}
        self.env.update({
            "HOME": str(self.home), "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1",
            "LIBGL_ALWAYS_SOFTWARE": "1", "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "XDG_DATA_HOME": str(root / "xdg-data"), "XDG_CACHE_HOME": str(root / "xdg-cache"),
            "XDG_CONFIG_HOME": str(root / "xdg-config"), "XDG_RUNTIME_DIR": str(root / "xdg-run"),
            "FAKE_TAVIK_LOG": str(self.journal), "FAKE_TAVIK_REPORTS": str(self.reports),
            "FAKE_TAVIK_PLAN": str(self.plan_path), "LANG": "C.UTF-8", "no_proxy": "*", "NO_PROXY": "*",
            "PATH": f"{self.bin}:/usr/local/bin:/usr/bin:/bin",
        })
        (root / "xdg-run").mkdir(mode=0o700)
        # No test hands anything to the machine's own desktop: the shim is first on PATH.
        self.opened_log = root / "xdg-open.jsonl"
        self.env["FAKE_XDG_OPEN_LOG"] = str(self.opened_log)
        shutil.copy(FAKE_XDG_OPEN, self.bin / "xdg-open")
        (self.bin / "xdg-open").chmod(0o755)

    def opened(self) -> list[list[str]]:
        """The argument lists the xdg-open shim was called with, in order."""
        if not self.opened_log.exists():
            return []
        return [json.loads(line) for line in self.opened_log.read_text().splitlines() if line.strip()]

    def install_fake_tavik(self, folder: Optional[Path] = None) -> Path:
        target = (folder or self.bin) / "tavik"
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(FAKE_TAVIK, target)
        target.chmod(0o755)
        return target

    def plan(self, value: dict) -> None:
        self.plan_path.write_text(json.dumps(value))

    def write_lock(self, port, pid: int = 1) -> None:
        (self.home / ".tavik").mkdir(mode=0o700, exist_ok=True)
        (self.home / ".tavik" / "daemon.lock").write_text(json.dumps({"pid": pid, "port": port, "started_at": "x"}))

    def calls(self) -> list[dict]:
        if not self.journal.exists():
            return []
        return [json.loads(line) for line in self.journal.read_text().splitlines() if line.strip()]

    def lock(self) -> Optional[dict]:
        path = self.home / ".tavik" / "daemon.lock"
        try:
            return json.loads(path.read_text())
        except (OSError, ValueError):
            return None

    def wait_reports(self, count: int = 1, timeout: float = 30) -> list[dict]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.reports.exists():
                lines = [json.loads(l) for l in self.reports.read_text().splitlines() if l.strip()]
                if len(lines) >= count:
                    return lines
            time.sleep(0.05)
        raise AssertionError(f"fewer than {count} reports after {timeout}s; stderr:\n{self.stderr_text()}")

    def start(self, program: Optional[Path] = None, env: Optional[dict] = None, cwd: Optional[Path] = None,
              args: Optional[list[str]] = None) -> subprocess.Popen:
        merged = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                merged.pop(k, None)
            else:
                merged[k] = v
        self.stderr_path = self.root / f"shell-{len(self.procs)}.err"
        proc = subprocess.Popen([str(program or desktop_bin()), *(args or [])], env=merged, cwd=str(cwd or self.root),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(self.stderr_path, "wb"))
        self.procs.append(proc)
        return proc

    def stderr_text(self) -> str:
        try:
            return self.stderr_path.read_text(errors="replace")
        except (OSError, AttributeError):
            return ""

    def spawn(self, args: list[str], env: Optional[dict] = None) -> subprocess.Popen:
        merged = dict(self.env)
        merged.update(env or {})
        proc = subprocess.Popen(args, env=merged, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    # ---- windows ----

    def xdotool(self, *args: str, timeout: float = 30) -> subprocess.CompletedProcess:
        return subprocess.run(["xdotool", *args], env={**self.env}, capture_output=True, text=True, timeout=timeout)

    def windows(self, name: str = "^Tavik$", visible: bool = True) -> list[str]:
        args = ["search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
        found = self.xdotool(*args)
        # No match is exit 1 and silence; a display that does not answer says so on stderr, which a
        # failed test then shows (pytest keeps a passing test's stderr to itself).
        if found.stderr.strip():
            print(f"xdotool search (exit {found.returncode}): {found.stderr.strip()}", file=sys.stderr)
        return found.stdout.split()

    def wait_windows(self, count: int = 1, name: str = "^Tavik$", timeout: float = 30) -> list[str]:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(name)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"fewer than {count} visible windows named {name}; stderr:\n{self.stderr_text()}")

    def geometry(self, window: str) -> dict[str, int]:
        out = self.xdotool("getwindowgeometry", "--shell", window).stdout
        return {k: int(v) for k, v in (line.split("=") for line in out.split()) if k in ("X", "Y", "WIDTH", "HEIGHT")}

    def pixel(self, window: str, x: int, y: int) -> tuple[int, int, int]:
        shot = self.root / f"shot-{time.monotonic_ns()}.png"
        subprocess.run(["import", "-window", window, str(shot)], env=self.env, check=True, timeout=30,
                       capture_output=True)
        out = subprocess.run(["convert", str(shot), "-format", f"%[fx:int(255*p{{{x},{y}}}.r)],"
                              f"%[fx:int(255*p{{{x},{y}}}.g)],%[fx:int(255*p{{{x},{y}}}.b)]", "info:"],
                             capture_output=True, text=True, check=True, timeout=30).stdout
        r, g, b = (int(v) for v in out.strip().split(","))
        return r, g, b

    def close(self) -> None:
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(10)
        lock = self.lock()
        # A started daemon (fake or real) runs detached from the shell: stop it by its lock.
        if lock and isinstance(lock.get("pid"), int) and lock["pid"] > 1:
            try:
                os.kill(lock["pid"], signal.SIGTERM)
            except OSError:
                pass


@pytest.fixture
def desk(tmp_path: Path, display: str):
    d = Desk(tmp_path, display)
    yield d
    d.close()


# ---- window manager, session bus and the real daemon behind a recording wrapper ----

PLAN_PORT = 18939  # the test page's fallback for its plan (fake_tavik.py serve)


def _wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what} after {timeout}s")


@pytest.fixture
def small_screen(desk):
    """A 1280 × 800 screen of its own for one test, smaller than the default window; a window
    manager asked for after this fixture runs on it."""
    proc, name = start_xvfb("1280x800")
    desk.display = desk.env["DISPLAY"] = name
    yield name
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def wm(desk):
    """openbox on the session's Xvfb for one test, so windows get frames, placement and focus."""
    def supporting() -> bool:
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=desk.env, capture_output=True,
                             text=True, timeout=10).stdout
        return "window id" in out
    errors = desk.root / "openbox.err"

    # openbox says what stops it on stdout (GLib's messages) as well as on stderr.
    with open(errors, "wb") as log:
        proc = subprocess.Popen(["openbox", "--sm-disable"], env=desk.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)

    def started() -> bool:
        if proc.poll() is not None:
            raise AssertionError(f"openbox ended with {proc.returncode}: {errors.read_text(errors='replace')}")
        return supporting()
    try:
        _wait_for(started, 60, "openbox did not start")
    except AssertionError as e:
        raise AssertionError(f"{e}\nopenbox's output: {errors.read_text(errors='replace')}") from None
    yield proc
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)


@pytest.fixture
def session_bus(desk):
    """A private session bus for this test only; the other tests keep none."""
    proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=desk.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = proc.stdout.readline().strip()
    assert address, "dbus-daemon did not start"
    desk.env["DBUS_SESSION_BUS_ADDRESS"] = address
    yield address
    proc.terminate()
    proc.wait(10)


def _desk_recording_tavik(self, folder: Optional[Path] = None) -> Path:
    """bin/tavik as a script that journals its call and execs the built `tavik`."""
    sys.path.insert(0, str(ROOT / "tests" / "fakes"))
    from fake_tavik import write_recording_wrapper
    return write_recording_wrapper((folder or self.bin) / "tavik", tavik_bin())


def _desk_serve_plans(self) -> subprocess.Popen:
    proc = self.spawn(["/usr/bin/python3", str(FAKE_TAVIK), "serve", "--port", str(PLAN_PORT)])
    import socket
    def up() -> bool:
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", PLAN_PORT)) == 0
    _wait_for(up, 20, "the plan server did not listen")
    return proc


def _desk_state_text(self) -> Optional[str]:
    try:
        return (self.home / ".tavik" / "window-state.json").read_text()
    except OSError:
        return None


def _desk_write_state(self, value) -> None:
    (self.home / ".tavik").mkdir(mode=0o700, exist_ok=True)
    text = value if isinstance(value, str) else json.dumps({"windows": value})
    (self.home / ".tavik" / "window-state.json").write_text(text)


def _desk_frame(self, window: str) -> tuple[int, int]:
    """The top-left of the window's frame: the client's position less _NET_FRAME_EXTENTS. The
    position is xwininfo's: under a reparenting window manager xdotool adds the frame's offset
    once more."""
    info = subprocess.run(["xwininfo", "-id", window], env=self.env, capture_output=True, text=True,
                          timeout=10).stdout
    g = {"X": int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)),
         "Y": int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))}
    out = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=self.env, capture_output=True,
                         text=True, timeout=10).stdout
    left = top = 0
    if "=" in out:
        left, _, top, _ = (int(v) for v in out.split("=", 1)[1].split(","))
    return g["X"] - left, g["Y"] - top


def _desk_wm_state(self, window: str) -> str:
    return subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], env=self.env, capture_output=True, text=True,
                          timeout=10).stdout


def _desk_active(self) -> str:
    return self.xdotool("getactivewindow").stdout.strip()


Desk.install_recording_tavik = _desk_recording_tavik
Desk.serve_plans = _desk_serve_plans
Desk.state_text = _desk_state_text
Desk.write_state = _desk_write_state
Desk.frame = _desk_frame
Desk.wm_state = _desk_wm_state
Desk.active = _desk_active
