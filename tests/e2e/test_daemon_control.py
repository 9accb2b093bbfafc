"""Daemon control from the command line: status, start --detach, stop (also of stale and foreign
locks), stop --all, restart, the background start of a client command, and the config language
and default-model commands."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import base_env, fresh_update_cache, run_tavik, tavik_path

BUILD_DEFAULT_MODEL = "anthropic/claude-sonnet-4-20250514"  # config/build-defaults/dev.toml


LOG_LINE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}")


def lines(text: str) -> list[str]:
    """The command's own lines: client-mode log lines share standard output with them."""
    return [line for line in text.splitlines() if not LOG_LINE.match(line)]


def lock_of(home: Path) -> dict:
    return json.loads((home / ".tavik" / "daemon.lock").read_text())


def alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:  # gone before the open, or between the open and the read (ESRCH)
        return False


def wait_dead(pid: int, timeout: float = 5) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not alive(pid):
            return True
        time.sleep(0.02)
    return False


def dead_pid() -> int:
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


@pytest.fixture
def cleanup():
    """Kills, after the test, every background daemon that the test's homes name."""
    homes: list[Path] = []
    pids: list[int] = []
    yield homes, pids
    for h in homes:
        try:
            pids.append(lock_of(h)["pid"])
        except (OSError, ValueError, KeyError):
            pass
    for pid in pids:
        try:
            if alive(pid) and os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("tavik"):
                os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def detach(home: Path, cleanup, binary: Path | None = None) -> subprocess.CompletedProcess:
    cleanup[0].append(home)
    return subprocess.run([str(binary or tavik_path()), "start", "--detach", "--port", "0"], env=base_env(home),
                          capture_output=True, text=True, timeout=30)


def test_status_without_a_daemon(home):
    data = fresh_update_cache(home)
    r = run_tavik(home, "status")
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout) == ["Daemon status: NOT RUNNING", f"  (Lock file not found: {data / 'daemon.lock'})"]


def test_detach_status_stop(home, cleanup):
    fresh_update_cache(home)
    r = detach(home, cleanup)
    assert r.returncode == 0, r.stderr
    assert "→ starting daemon in background (host=127.0.0.1 port=0)..." in r.stderr.splitlines()
    lock = lock_of(home)
    pid, port = lock["pid"], lock["port"]
    assert port != 0
    assert lines(r.stdout)[-1] == (f"✓ daemon running in background (port {port}). "
                                         "Use 'tavik status' to inspect, 'tavik stop' to stop.")
    # The background daemon: its own session, the client type, standard streams on /dev/null.
    assert alive(pid)
    env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    assert b"TAVIK_CLIENT_TYPE=CLI" in env
    assert [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
    assert os.getsid(pid) != os.getsid(0)
    assert Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[1:-1] == [
        b"start", b"--host", b"127.0.0.1", b"--port", b"0"]

    again = detach(home, cleanup)
    assert again.returncode == 0
    assert lines(again.stdout)[-1] == f"daemon already running (port {port}); skipping start."
    assert "starting daemon" not in again.stderr
    assert lock_of(home)["pid"] == pid

    st = run_tavik(home, "status")
    assert st.returncode == 0, st.stderr
    out = st.stdout
    head = f"Daemon status: RUNNING (port {port})\n"
    assert head in out
    body = out[out.index(head) + len(head):]
    body = body[:body.rindex("}") + 1]
    assert body == json.dumps(json.loads(body), indent=2, sort_keys=True, ensure_ascii=False)
    assert json.loads(body)["status"] == "running"

    stop = run_tavik(home, "stop")
    assert stop.returncode == 0, stop.stderr
    out_lines = lines(stop.stdout)
    assert out_lines[-2:] == [f"→ termination signal sent (PID {pid}); waiting for graceful shutdown...",
                          f"✓ Daemon stopped (PID {pid})"]
    assert not (home / ".tavik" / "daemon.lock").exists()
    assert wait_dead(pid)

    st = run_tavik(home, "status")
    assert lines(st.stdout)[0] == "Daemon status: NOT RUNNING"


def test_detach_reports_a_daemon_that_gives_up(home, cleanup):
    # The port is taken: the background daemon cannot bind, and its own error is the command's,
    # rather than the time-out of a wait for a lock that never comes.
    fresh_update_cache(home)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        cleanup[0].append(home)
        r = subprocess.run([str(tavik_path()), "start", "--detach", "--port", str(port)], env=base_env(home),
                           capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1].startswith("Error: "), r.stderr
    assert "in use" in r.stderr.splitlines()[-1], r.stderr
    assert "failed to start tavik daemon within 10s" not in r.stderr
    assert not (home / ".tavik" / "daemon.lock").exists()


def test_status_of_a_killed_daemon_is_stale(home, cleanup):
    fresh_update_cache(home)
    assert detach(home, cleanup).returncode == 0
    lock = lock_of(home)
    os.kill(lock["pid"], signal.SIGKILL)
    assert wait_dead(lock["pid"])
    st = run_tavik(home, "status")
    assert st.returncode == 0
    assert lines(st.stdout)[-1] == f"Daemon status: STALE (lock file exists but port {lock['port']} unreachable)"


@pytest.mark.parametrize("member, line", [
    ("port", "Daemon status: RUNNING (port {port})"),  # beyond 16 bits: narrowed, and still ours
    ("pid", "Daemon status: STALE (lock file exists but port {port} unreachable)"),  # negative: no pid
])
def test_status_reads_an_out_of_range_lock_as_the_lock_readers_do(home, daemons, member, line):
    fresh_update_cache(home)
    d = daemons(home)
    lock = lock_of(home)
    changed = {**lock, "port": lock["port"] + 65536} if member == "port" else {**lock, "pid": -1}
    (home / ".tavik" / "daemon.lock").write_text(json.dumps(changed))
    st = run_tavik(home, "status")
    assert st.returncode == 0, st.stderr
    assert lines(st.stdout)[0] == line.format(port=d.port)


@pytest.mark.parametrize("kind", ["dead pid", "foreign pid", "own pid", "not json", "pid missing"])
def test_stop_never_signals_what_the_lock_does_not_prove_ours(home, kind):
    data = fresh_update_cache(home)
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        text = {
            "dead pid": json.dumps({"pid": dead_pid(), "port": 1, "started_at": "x"}),
            "foreign pid": json.dumps({"pid": sleeper.pid, "port": 1, "started_at": "x"}),
            # The test runner is no tavik: a lock naming it must not stop it.
            "own pid": json.dumps({"pid": os.getpid(), "port": 1, "started_at": "x"}),
            "not json": "{garbage",
            "pid missing": json.dumps({"port": 1}),
        }[kind]
        (data / "daemon.lock").write_text(text)
        for args in (["stop"], ["stop", "-f"]):
            (data / "daemon.lock").write_text(text)
            r = run_tavik(home, *args)
            assert r.returncode == 0, r.stderr
            assert lines(r.stdout)[-1] == "Daemon is not running."
            assert not (data / "daemon.lock").exists()
        assert sleeper.poll() is None  # nothing was killed
    finally:
        sleeper.kill()
        sleeper.wait()


def test_stop_without_lock_and_forced_stop(home, cleanup):
    fresh_update_cache(home)
    r = run_tavik(home, "stop")
    assert (r.returncode, lines(r.stdout)[-1]) == (0, "Daemon is not running.")

    assert detach(home, cleanup).returncode == 0
    pid = lock_of(home)["pid"]
    r = run_tavik(home, "stop", "--force")
    assert r.returncode == 0, r.stderr
    assert lines(r.stdout)[-1] == f"✓ Daemon force-killed (PID {pid})"
    assert "termination signal" not in r.stdout
    assert not (home / ".tavik" / "daemon.lock").exists()
    assert wait_dead(pid)


def test_client_command_starts_a_daemon_when_none_answers(home, cleanup):
    data = fresh_update_cache(home)
    cleanup[0].append(home)
    # A stale lock whose port answers nothing: a new daemon is started and waited for.
    (data / "daemon.lock").write_text(json.dumps({"pid": dead_pid(), "port": 1, "started_at": "x"}))
    r = run_tavik(home, "whoami")
    assert "failed to start tavik daemon" not in r.stderr, r.stderr
    lock = lock_of(home)
    pid, port = lock["pid"], lock["port"]
    assert alive(pid) and port != 1
    assert b"TAVIK_CLIENT_TYPE=CLI" in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
    assert [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)] == ["/dev/null"] * 3
    # The notice comes only after 200 ms, and the ready line only after the notice.
    err = r.stderr.splitlines()
    if "daemon not running, starting tavik daemon in background..." in err:
        assert f"daemon ready on port {port} (use 'tavik status' to inspect)" in err
    else:
        assert not any(line.startswith("daemon ready") for line in err)

    # With the daemon up, the next command finds it and says nothing about it.
    r = run_tavik(home, "logout")
    assert r.returncode == 0, r.stderr
    assert "daemon not running" not in r.stderr and "daemon ready" not in r.stderr
    assert lock_of(home)["pid"] == pid


def test_restart_replaces_the_daemon(home, cleanup):
    fresh_update_cache(home)
    r = run_tavik(home, "restart")
    cleanup[0].append(home)
    assert r.returncode == 0, r.stderr
    first = lock_of(home)
    assert lines(r.stdout)[-3:] == [
        "Daemon is not running, starting in background...", "✓ Daemon stopped, restarting...",
        f"✓ Daemon restarted and ready (port {first['port']}). Use 'tavik status' to inspect, 'tavik stop' to stop."]

    r = run_tavik(home, "restart")
    assert r.returncode == 0, r.stderr
    second = lock_of(home)
    cleanup[1].append(first["pid"])
    assert second["pid"] != first["pid"]
    assert wait_dead(first["pid"], 1) and alive(second["pid"])
    assert lines(r.stdout)[:3] == ["→ stopping daemon...",
                                         f"→ termination signal sent (PID {first['pid']}); waiting for graceful shutdown...",
                                         f"✓ Daemon stopped (PID {first['pid']})"]
    assert lines(r.stdout)[-1].startswith(f"✓ Daemon restarted and ready (port {second['port']})")


def test_restart_does_not_leave_a_daemon_that_ignored_the_stop(home, cleanup):
    fresh_update_cache(home)
    assert detach(home, cleanup).returncode == 0
    old = lock_of(home)
    cleanup[1].append(old["pid"])
    os.kill(old["pid"], signal.SIGSTOP)  # a hung daemon: the termination signal stays pending
    r = run_tavik(home, "restart")
    assert r.returncode == 0, r.stderr
    assert wait_dead(old["pid"], 2)
    new = lock_of(home)
    assert new["pid"] != old["pid"] and alive(new["pid"])
    assert lines(r.stdout)[-1].startswith(f"✓ Daemon restarted and ready (port {new['port']})")


def test_stop_all_only_touches_processes_of_our_image(tmp_path, cleanup):
    # A copy under a name of its own, so that no other tavik on this machine is touched.
    binary = tmp_path / f"tavik-e2e-{os.getpid()}"
    shutil.copy2(tavik_path(), binary)
    homes = [tmp_path / "a", tmp_path / "b"]
    for h in homes:
        h.mkdir()
        fresh_update_cache(h)
        assert detach(h, cleanup, binary).returncode == 0
    pids = sorted(lock_of(h)["pid"] for h in homes)
    sleeper = subprocess.Popen(["sleep", "30"])
    try:
        r = subprocess.run([str(binary), "stop", "--all"], env=base_env(homes[0]), capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        assert lines(r.stdout)[-2:] == [
            f"→ killing 2 tavik process(es) (PIDs: {pids[0]}, {pids[1]})...", "✓ killed 2/2 process(es)"]
        assert all(wait_dead(p) for p in pids)
        assert not (homes[0] / ".tavik" / "daemon.lock").exists()
        assert sleeper.poll() is None
        r = subprocess.run([str(binary), "stop", "--all"], env=base_env(homes[1]), capture_output=True, text=True,
                           timeout=30)
        assert (r.returncode, lines(r.stdout)[-1]) == (0, "No other tavik processes are running.")
        assert not (homes[1] / ".tavik" / "daemon.lock").exists()
    finally:
        sleeper.kill()
        sleeper.wait()


# --- config language and default model ------------------------------------------------------------

CONFIG_WITH_OTHERS = 'default_model = "m-1"\ntheme = "dark"\n\n[pyapp.runtime]\nmirror = "local"\n'


def test_set_lang_keeps_other_keys(home):
    data = fresh_update_cache(home)
    (data / "config.toml").write_text(CONFIG_WITH_OTHERS)
    r = run_tavik(home, "config", "set-lang", " zh ")
    assert r.returncode == 0, r.stderr
    assert "✓ 语言已设置为 zh" in lines(r.stdout)
    text = (data / "config.toml").read_text()
    assert 'lang = "zh"' in text and 'default_model = "m-1"' in text and 'theme = "dark"' in text
    assert "[pyapp.runtime]" in text and 'mirror = "local"' in text
    # Later runs speak the stored language.
    assert lines(run_tavik(home, "config", "get-lang").stdout)[-1] == "当前语言：zh"
    assert lines(run_tavik(home, "--lang", "en", "config", "get-lang").stdout)[-1] == "current language: en"


@pytest.mark.parametrize("value", ["zh-CN", "ZH", "english", "en_US"])
def test_set_lang_refuses_other_codes(home, value):
    data = fresh_update_cache(home)
    (data / "config.toml").write_text(CONFIG_WITH_OTHERS)
    r = run_tavik(home, "config", "set-lang", value)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == f"Error: invalid lang '{value}', supported: en, zh"
    assert (data / "config.toml").read_text() == CONFIG_WITH_OTHERS


@pytest.mark.parametrize("args, answer, code, out", [
    (["config", "set-lang"], "en\n", 0, "✓ language set to en"),
    (["config", "set-lang", "   "], " zh\n", 0, "✓ 语言已设置为 zh"),
    (["config", "set-lang"], "", 1, "Error: Language code is required"),
    (["config", "set-default-model"], "\n", 1, "Error: Model ID is required"),
    (["config", "set-default-model"], "qwen/q3\n", 0, "✓ default model set to qwen/q3"),
])
def test_missing_value_is_asked_for(home, args, answer, code, out):
    fresh_update_cache(home)
    r = run_tavik(home, *args, input=answer)
    assert r.returncode == code
    prompt = "Language code (en | zh): " if "set-lang" in args else "Default model ID: "
    assert r.stderr.startswith(prompt)
    if code == 0:
        assert lines(r.stdout)[-1] == out
    else:
        assert r.stderr.splitlines()[-1] == prompt + out  # the prompt has no line break


def test_default_model_commands(home):
    data = fresh_update_cache(home)
    assert lines(run_tavik(home, "config", "get-default-model").stdout)[-1] == \
        f"current default model: {BUILD_DEFAULT_MODEL}"
    r = run_tavik(home, "config", "unset-default-model")
    assert r.returncode == 0
    assert lines(r.stdout)[-1] == "✓ user-level default model cleared; next run will use build-time default"
    assert not (data / "config.toml").exists()

    (data / "config.toml").write_text('lang = "en"\ntheme = "dark"\n')
    r = run_tavik(home, "config", "set-default-model", "  vendor/any thing  ")
    assert (r.returncode, lines(r.stdout)[-1]) == (0, "✓ default model set to vendor/any thing")
    assert lines(run_tavik(home, "config", "get-default-model").stdout)[-1] == \
        "current default model: vendor/any thing"
    assert run_tavik(home, "config", "unset-default-model").returncode == 0
    text = (data / "config.toml").read_text()
    assert "default_model" not in text and 'theme = "dark"' in text and 'lang = "en"' in text
    # An unreadable file is no error here: the build defaults are shown.
    (data / "config.toml").write_text("this is = = not toml")
    r = run_tavik(home, "config", "get-default-model")
    assert (r.returncode, lines(r.stdout)[-1]) == (0, f"current default model: {BUILD_DEFAULT_MODEL}")
