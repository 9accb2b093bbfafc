"""Whom the command line talks to, and one daemon per home: a port taken over after the daemon
died gets nothing, a renamed build still knows the live daemon, racing starts leave one daemon,
a data directory that is a file is named as such, and the daemon's start leaves the data
directory private and free of temporary files that killed writers left behind."""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import base_env, call_json, fresh_update_cache, run_tavik, tavik_path
from fakes.fake_cloud import FakeAccount
from test_daemon_control import alive, cleanup, detach, lines, lock_of, wait_dead  # noqa: F401

USER = {"id": 7, "username": "ann", "email": "ann@example.test"}


class Recorder:
    """A listener of another program on a given port: it counts connections and keeps every byte."""

    def __init__(self, port: int):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # A killed daemon's last threads may still hold its listener for a moment.
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock.bind(("127.0.0.1", port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.listen()
        self.sock.settimeout(0.1)
        self.connections = 0
        self.received = b""
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self) -> None:
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            self.connections += 1
            conn.settimeout(1)
            try:
                while chunk := conn.recv(65536):
                    self.received += chunk
            except OSError:
                pass
            conn.close()

    def __enter__(self) -> "Recorder":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop = True
        self._thread.join()
        self.sock.close()


def daemons_of(home: Path) -> list[int]:
    """Pids of the `tavik start` processes whose HOME is this one."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not alive(int(entry)):
            continue
        try:
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if len(cmdline) > 1 and cmdline[1] == b"start" and f"HOME={home}".encode() in environ:
            found.append(int(entry))
    return sorted(found)


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


def test_a_port_taken_over_after_the_daemon_died_gets_nothing(home, cleanup):
    fresh_update_cache(home)
    assert detach(home, cleanup).returncode == 0
    old = lock_of(home)
    os.kill(old["pid"], signal.SIGKILL)
    assert wait_dead(old["pid"])
    with FakeAccount() as account, Recorder(old["port"]) as foreign:
        account.signin("tok-1")
        account.profile(USER)
        st = run_tavik(home, "status")
        assert st.returncode == 0, st.stderr
        assert lines(st.stdout)[-1] == f"Daemon status: STALE (lock file exists but port {old['port']} unreachable)"

        r = run_tavik(home, "login", "--email", "a@b", "--code", "1", env={"TAVIK_LOG": "tavik=warn"})
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("✓ Login successful, welcome ann\n")
        new = lock_of(home)
        assert new["pid"] != old["pid"] and alive(new["pid"])
        assert account.requests_to(FakeAccount.CODE_PATH)[-1].body == b'{"email":"a@b","verifyingCode":"1"}'
    assert (foreign.connections, foreign.received) == (0, b"")


def test_a_renamed_build_knows_the_live_daemon(tmp_path, home, cleanup):
    fresh_update_cache(home)
    assert detach(home, cleanup).returncode == 0
    lock_path = home / ".tavik" / "daemon.lock"
    before = lock_path.read_text()
    pid, port = json.loads(before)["pid"], json.loads(before)["port"]
    renamed = tmp_path / "tavik-dev"
    shutil.copy2(tavik_path(), renamed)

    def dev(*args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(renamed), *args], env=base_env(home, {"TAVIK_LOG": "tavik=warn"}),
                              capture_output=True, text=True, timeout=30)

    st = dev("status")
    assert (st.returncode, lines(st.stdout)[0]) == (0, f"Daemon status: RUNNING (port {port})")
    again = dev("start", "--detach", "--port", "0")
    assert lines(again.stdout)[-1] == f"daemon already running (port {port}); skipping start."
    dev("whoami")  # a client command: it finds the daemon, whatever it answers
    assert lock_path.read_text() == before
    assert daemons_of(home) == [pid]

    stop = dev("stop")
    assert stop.returncode == 0, stop.stderr
    assert lines(stop.stdout)[-1] == f"✓ Daemon stopped (PID {pid})"
    assert wait_dead(pid)


def test_racing_detached_starts_leave_one_daemon_and_all_name_it(home, cleanup):
    fresh_update_cache(home)
    cleanup[0].append(home)
    starts = [subprocess.Popen([str(tavik_path()), "start", "--detach", "--port", "0"], env=base_env(home),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    outputs = [p.communicate(timeout=30) for p in starts]
    lock = lock_of(home)
    cleanup[1].extend(daemons_of(home))
    for p, (out, err) in zip(starts, outputs):
        assert p.returncode == 0, err
        assert lines(out)[-1] in (
            f"✓ daemon running in background (port {lock['port']}). "
            "Use 'tavik status' to inspect, 'tavik stop' to stop.",
            f"daemon already running (port {lock['port']}); skipping start.")
    # The daemons that lost the race end at once.
    deadline = time.monotonic() + 10
    while daemons_of(home) != [lock["pid"]] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert daemons_of(home) == [lock["pid"]]


def test_racing_daemons_of_one_home_leave_one(home, daemons):
    fresh_update_cache(home)
    racers = [daemons(home, ready=False) for _ in range(4)]
    deadline = time.monotonic() + 20
    while sum(r.proc.poll() is None for r in racers) > 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    running = [r for r in racers if r.proc.poll() is None]
    assert len(running) == 1, [r.output() for r in running]
    winner = running[0].wait_ready()
    for loser in racers:
        if loser is not winner:
            assert loser.proc.returncode == 1
            assert "Error: Daemon already running" in loser.output(), loser.output()
            assert "Bound to port" not in loser.output()
    assert daemons_of(home) == [winner.pid]
    assert lock_of(home)["pid"] == winner.pid


@pytest.mark.parametrize("args", [
    ["status"], ["stop"], ["restart"], ["start", "--detach"], ["start", "--port", "0"], ["whoami"],
    ["login", "--email", "a@b", "--code", "1"], ["config", "set-lang", "en"],
])
def test_a_data_dir_that_is_a_file_is_named(home, args):
    (home / ".tavik").write_text("not a folder")
    r = run_tavik(home, *args, timeout=20)
    assert r.returncode == 1
    assert f"{home / '.tavik'} is not a directory" in r.stderr, r.stderr
    assert "failed to start tavik daemon" not in r.stderr
    assert (home / ".tavik").read_text() == "not a folder"


def test_start_tidies_the_data_dir(home, daemons):
    data = home / ".tavik"
    secrets = data / "secrets"
    app = data / "pyapp" / "scripts" / "app1"
    (app / "venv" / "lib").mkdir(parents=True)
    secrets.mkdir()
    os.chmod(data, 0o755)
    os.chmod(secrets, 0o777)
    orphans = [data / ".config.toml.tavik-tmp.Ab12Cd", secrets / ".auth_token.enc.tavik-tmp.Zz0099",
               app / "._meta.json.tavik-tmp.q1w2e3"]
    # pip's tree: none of ours can be in it, and it is not walked
    kept = [app / ".env.backup", data / ".config.toml.Ab12Cd", app / "venv" / "lib" / ".site.py.tavik-tmp.Ab12Cd"]
    held = data / ".update-cache.json.tavik-tmp.HELD00"
    for path in orphans + kept + [held]:
        path.write_text("partial")
    # A write in flight in another process: its writer holds the temporary file.
    with open(held) as writer:
        fcntl.flock(writer, fcntl.LOCK_EX)
        d = daemons(home)
        assert held.exists()
    assert not any(p.exists() for p in orphans)
    assert all(p.exists() for p in kept)
    assert (mode(data), mode(secrets)) == (0o700, 0o700)
    assert "Removed unfinished temporary files count=3" in d.output()


def test_start_sweeps_the_folders_of_killed_updates(home, daemons, tmp_path):
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    left, held, other = tmp / "tavik-update-Ab12Cd", tmp / "tavik-update-HELD00", tmp / "tavik-other-Ab12Cd"
    for folder in (left, held, other):
        (folder / "unpacked").mkdir(parents=True)
    # An update in progress in another process holds its folder.
    fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        d = daemons(home, env={"TMPDIR": str(tmp)})
        assert not left.exists()
        assert held.exists() and other.exists()
        assert "Removed folders of interrupted updates count=1" in d.output()
    finally:
        os.close(fd)


def test_modes_do_not_depend_on_the_umask(home, daemons):
    saved = os.umask(0)
    try:
        d = daemons(home)
        assert call_json(d, "POST", "/api/config", {"default_model": "m1"})[0] == 200
        other = home.parent / "other-home"
        other.mkdir()
        assert run_tavik(other, "config", "set-lang", "en").returncode == 0
    finally:
        os.umask(saved)
    data, other_data = home / ".tavik", other / ".tavik"
    modes = {str(p.relative_to(home.parent)): oct(mode(p))
             for p in [data, data / "pyapp", data / "daemon.lock", data / "daemon.flock", data / "config.toml",
                       other_data, other_data / "config.toml"]}
    assert modes == {"home/.tavik": "0o700", "home/.tavik/pyapp": "0o700", "home/.tavik/daemon.lock": "0o600",
                     "home/.tavik/daemon.flock": "0o600", "home/.tavik/config.toml": "0o600",
                     "other-home/.tavik": "0o700", "other-home/.tavik/config.toml": "0o600"}


def test_a_live_pid_without_the_port_is_a_stale_lock(home, daemons):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        with Recorder(0) as foreign:
            port = foreign.sock.getsockname()[1]
            (data / "daemon.lock").write_text(json.dumps({"pid": sleeper.pid, "port": port, "started_at": "x"}))
            d = daemons(home)
            # The port answers, only not from the lock's process: the line says so, not "not reachable".
            out = d.output()
            assert f"Lock file exists but its port is held by another process, removing pid={sleeper.pid} " \
                   f"port={port}" in out
            assert "not reachable" not in out
            assert lock_of(home)["pid"] == d.pid
        assert (foreign.connections, foreign.received) == (0, b"")
    finally:
        sleeper.kill()
        sleeper.wait()
