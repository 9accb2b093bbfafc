"""The secret store against files and a keyring that our own code did not make.

Fallback files come from an independent writer (helpers/write_fallback_secret.py, Python
`cryptography`); the keyring is a private gnome-keyring on a private session bus, filled with
`secret-tool`. Each store operation runs through the unit-test binary's driven entry
(SecretStoreDriven.OperationFromEnvironment) with its own HOME.
"""

from __future__ import annotations

import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional

import pytest

from conftest import ROOT, base_env

sys.path.insert(0, str(Path(__file__).resolve().parent / "helpers"))
import write_fallback_secret as fallback  # noqa: E402

DECRYPT_ERROR = "AES-256-GCM decrypt failed (machine-id may have changed)"


def unit_tests_path() -> Path:
    return Path(os.environ.get("TAVIK_UNIT_TESTS", ROOT / "build" / "dev" / "tavik_unit_tests"))


@pytest.fixture
def unit_tests() -> Path:
    path = unit_tests_path()
    if not path.exists():
        pytest.fail(f"built unit tests not found at {path} (set TAVIK_UNIT_TESTS)")
    return path


def run_op(home: Optional[Path], op: str, value: Optional[str] = None, bus: Optional[str] = None,
           timeout: float = 30, user: Optional[int] = None, cwd: Optional[Path] = None) -> tuple[str, str]:
    """Runs one store operation (without HOME when `home` is None); returns (result line, log output)."""
    extra: dict[str, Optional[str]] = {"TAVIK_SECRET_TEST_OP": op}
    if value is not None:
        extra["TAVIK_SECRET_TEST_VALUE"] = value
    if home is None:
        extra["HOME"] = None
    env = base_env(home or Path("/nonexistent"), extra)
    env.pop("DISPLAY", None)
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = bus
    proc = subprocess.run([str(unit_tests_path()), "--gtest_filter=SecretStoreDriven.*"], env=env,
                          capture_output=True, text=True, timeout=timeout, user=user, group=user, cwd=cwd)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = [line for line in proc.stdout.splitlines() if line.startswith("result: ")]
    assert len(results) == 1, proc.stdout
    return results[0][len("result: "):], proc.stderr


def secrets_dir(home: Path) -> Path:
    return home / ".tavik" / "secrets"


def test_file_written_by_independent_helper_is_read(unit_tests, home):
    fallback.write(secrets_dir(home), "auth_token", "tok-\u4e2d-1")
    result, logs = run_op(home, "retrieve")
    assert result == "value=tok-\u4e2d-1"
    assert "secret retrieved from encrypted file key=auth_token op=retrieve_fallback" in logs
    assert "WARN" not in logs  # no bus is no reason to warn


@pytest.mark.parametrize("content, expected, log", [
    (b"12345", "none", "fallback file too short, ignoring key=auth_token"),
    (None, "error=" + DECRYPT_ERROR, None),
])
def test_unreadable_files(unit_tests, home, content, expected, log):
    if content is None:
        fallback.write(secrets_dir(home), "auth_token", "tok", mid="another-machine")
    else:
        secrets_dir(home).mkdir(parents=True)
        (secrets_dir(home) / "auth_token.enc").write_bytes(content)
    result, logs = run_op(home, "retrieve")
    assert result == expected
    if log:
        assert log in logs


def test_store_through_fallback(unit_tests, home):
    token = "eyJ.token-value"
    assert run_op(home, "store", token)[0] == "ok"
    d, f = secrets_dir(home), secrets_dir(home) / "auth_token.enc"
    assert stat.S_IMODE(d.stat().st_mode) == 0o700
    assert stat.S_IMODE(f.stat().st_mode) == 0o600
    first = f.read_bytes()
    assert len(first) == len(token) + 28
    assert fallback.decrypt(first) == token  # the format the independent reader expects
    assert run_op(home, "store", token)[0] == "ok"
    assert f.read_bytes() != first
    assert run_op(home, "remove")[0] == "ok"
    assert not f.exists()
    assert run_op(home, "retrieve")[0] == "none"


def test_without_a_home_the_file_operations_fail_and_write_nothing(unit_tests):
    """No HOME and no password entry: no data directory, so no fallback file anywhere."""
    if os.geteuid() != 0:
        pytest.skip("running as a user without a password entry needs root")
    uid = next(u for u in range(61000, 65000) if not _has_password_entry(u))
    work = Path(tempfile.mkdtemp(prefix="tavik-no-home-"))
    try:
        os.chmod(work, 0o777)
        for op, value in (("store", "tok"), ("retrieve", None), ("remove", None)):
            result, logs = run_op(None, op, value, user=uid, cwd=work)
            assert result == "error=Home directory not found", logs
        assert list(work.iterdir()) == []
    finally:
        shutil.rmtree(work)


def _has_password_entry(uid: int) -> bool:
    try:
        pwd.getpwuid(uid)
        return True
    except KeyError:
        return False


# ---- Secret Service -------------------------------------------------------------------------

KEYRING_TOOLS = ("dbus-run-session", "dbus-send", "gnome-keyring-daemon", "secret-tool")


class Keyring:
    """One gnome-keyring, unlocked with a login password, on a private session bus.

    The bus is a bare one: on the standard session bus a client that came before gnome-keyring
    had its name would have the bus start a second daemon for it, without the password, and
    that one's login collection stays locked. The daemon runs in the foreground as the
    session's only child (no fork that could return before it is on the bus), reads the
    password from its standard input, and the first client call waits until it owns its name.
    """

    def __init__(self, home: Path, bus_dir: Path):
        self.home = home
        (home / ".local" / "share" / "keyrings").mkdir(parents=True)
        config = bus_dir / "bus.conf"
        config.write_text(BARE_BUS_CONFIG.format(dir=bus_dir))
        env = base_env(home)
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(
            ["dbus-run-session", f"--config-file={config}", "--", "sh", "-c",
             'echo "$$"; echo "$DBUS_SESSION_BUS_ADDRESS"; '
             "exec gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.proc.stdin.write("test-password")
        self.proc.stdin.close()
        self.daemon = int(self.proc.stdout.readline())
        self.address = self.proc.stdout.readline().strip()
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=self.address)
        deadline = time.monotonic() + 20
        while not self.name_has_owner("org.freedesktop.secrets"):
            assert self.proc.poll() is None, "gnome-keyring-daemon ended"
            assert time.monotonic() < deadline, "gnome-keyring-daemon never took its bus name"
            time.sleep(0.05)
        probe = self.secret_tool("store", "--label=probe", "probe", "1", input="x")
        assert probe.returncode == 0, probe.stderr
        self.secret_tool("clear", "probe", "1")

    def name_has_owner(self, name: str) -> bool:
        reply = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                               env=self.env, capture_output=True, text=True, timeout=20)
        return reply.stdout.split() == ["boolean", "true"]

    def secret_tool(self, *args: str, input: Optional[str] = None) -> subprocess.CompletedProcess:
        return subprocess.run(["secret-tool", *args], input=input, env=self.env, capture_output=True, text=True,
                              timeout=20)

    def close(self) -> None:
        # The daemon is the session's child: its end ends the bus too.
        try:
            os.kill(self.daemon, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)


@pytest.fixture
def keyring(home, tmp_path):
    missing = [t for t in KEYRING_TOOLS if shutil.which(t) is None]
    if missing:
        pytest.skip(f"not installed: {', '.join(missing)}")
    k = Keyring(home, tmp_path)
    yield k
    k.close()


def test_secret_service_first_and_file_left_alone(unit_tests, home, keyring):
    stored = keyring.secret_tool("store", "--label=auth_token.tavik", "service", "tavik", "account", "auth_token",
                                 input="from-keyring")
    assert stored.returncode == 0, stored.stderr
    path = fallback.write(secrets_dir(home), "auth_token", "from-file")
    before = path.read_bytes()

    result, logs = run_op(home, "retrieve", bus=keyring.address)
    assert result == "value=from-keyring"
    assert "secret retrieved from keyring key=auth_token op=retrieve" in logs
    assert path.read_bytes() == before

    # A store goes to the keyring and removes the stale file.
    result, logs = run_op(home, "store", "new-token", bus=keyring.address)
    assert result == "ok"
    assert "secret stored in keyring key=auth_token op=store" in logs
    assert not path.exists()
    lookup = keyring.secret_tool("lookup", "service", "tavik", "account", "auth_token")
    assert lookup.stdout == "new-token"
    search = keyring.secret_tool("search", "service", "tavik", "account", "auth_token")
    assert "label = auth_token.tavik" in search.stdout + search.stderr

    # A delete removes it from the keyring.
    assert run_op(home, "remove", bus=keyring.address)[0] == "ok"
    assert keyring.secret_tool("lookup", "service", "tavik", "account", "auth_token").returncode != 0
    assert run_op(home, "retrieve", bus=keyring.address)[0] == "none"


def test_bus_without_secret_service_uses_the_file(unit_tests, home, tmp_path):
    if shutil.which("dbus-daemon") is None:
        pytest.skip("dbus-daemon not installed")
    config = tmp_path / "bus.conf"
    config.write_text(BARE_BUS_CONFIG.format(dir=tmp_path))
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = bus.stdout.readline().strip()
        started = time.monotonic()
        assert run_op(home, "store", "tok", bus=address)[0] == "ok"
        result, logs = run_op(home, "retrieve", bus=address)
        assert result == "value=tok"
        assert "secret retrieved from encrypted file" in logs
        # Well below the 25 s a D-Bus call waits for a service that never answers.
        assert time.monotonic() - started < 20
    finally:
        bus.terminate()
        bus.wait(10)


# A session bus that knows no services at all: nothing can be activated on it.
BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
