"""Shared fixtures of the end-to-end tests: the built `tavik`, a private HOME per test, a daemon
starter, the fake cloud and account service, the stored sign-in and the HTTP calls to a daemon.
Every peer is a local fake; nothing leaves 127.0.0.0/8.

The suite runs in a private network and PID namespace of its own when it can (as root, with
`unshare`): its fakes' fixed ports and `tavik stop --all` then reach only its own processes, so
two suites on one machine cannot disturb each other."""

from __future__ import annotations

import http.client
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "e2e" / "helpers"))

import write_fallback_secret as fallback  # noqa: E402
from fakes.fake_app_store import FakeAppStore  # noqa: E402
from fakes.fake_cloud import FakeAccount, FakeCloud  # noqa: E402
from private_namespaces import rerun_isolated  # noqa: E402
from shards import keep_shard  # noqa: E402


def pytest_configure(config) -> None:
    """Runs the whole session again inside private namespaces, loopback up, when it can."""
    rerun_isolated(config, "TAVIK_E2E_PRIVATE")


def pytest_collection_modifyitems(config, items) -> None:
    keep_shard(config, items)


# Variables of the user's session that must not leak into a test's programs.
_SCRUBBED = ("TAVIK_", "SEED_TOKEN", "WORKSPACE_ID", "DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy",
             "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "NO_COLOR", "LANGUAGE", "LC_ALL", "LC_MESSAGES")


def tavik_path() -> Path:
    return Path(os.environ.get("TAVIK_BIN", ROOT / "build" / "dev" / "tavik"))


def base_env(home: Path, extra: Optional[dict[str, Optional[str]]] = None) -> dict[str, str]:
    """The environment of a program under test; a value of None in `extra` unsets that variable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(_SCRUBBED)}
    # Plain log lines by default; a test of colour sets NO_COLOR itself.
    env.update({"HOME": str(home), "no_proxy": "*", "NO_PROXY": "*", "LANG": "C.UTF-8", "NO_COLOR": "1"})
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


# The settings of a command whose words a test reads: English texts, only warnings logged.
EN = {"TAVIK_LANG": "en", "TAVIK_LOG": "tavik=warn"}


@pytest.fixture
def tavik_bin() -> Path:
    path = tavik_path()
    if not path.exists():
        pytest.fail(f"built tavik not found at {path} (set TAVIK_BIN)")
    return path


@pytest.fixture
def home(tmp_path: Path) -> Path:
    h = tmp_path / "home"
    h.mkdir()
    return h


def run_tavik(home: Path, *args: str, env: Optional[dict[str, str]] = None, input: Optional[str] = None,
              timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([str(tavik_path()), *args], env=base_env(home, env), input=input, capture_output=True,
                          text=True, timeout=timeout)


def tavik_en(home: Path, *args: str, input: str = "", env: Optional[dict[str, str]] = None,
             timeout: float = 120) -> subprocess.CompletedProcess:
    """`run_tavik` with the settings of `EN`; `env` adds to them."""
    return run_tavik(home, *args, env={**EN, **(env or {})}, input=input, timeout=timeout)


def fresh_update_cache(home: Path, latest: str = "0.2.0") -> Path:
    """Writes an update check made just now that found `latest`, so that no command waits for the
    download site; returns the data directory."""
    data = home / ".tavik"
    data.mkdir(mode=0o700, exist_ok=True)
    (data / "update-cache.json").write_text(json.dumps({"latest_version": latest, "checked_at": int(time.time())}))
    return data


@pytest.fixture
def fresh_update_check(home: Path) -> None:
    """A fresh update check, so that no command waits for the download site."""
    fresh_update_cache(home)


@pytest.fixture
def tmpdir_env(tmp_path: Path) -> dict[str, str]:
    """An environment whose TMPDIR is a fresh folder of the test's own."""
    t = tmp_path / "tmp"
    t.mkdir()
    return {"TMPDIR": str(t)}


class Daemon:
    """A foreground `tavik start` with its output in a file."""

    def __init__(self, home: Path, args: list[str], env: Optional[dict[str, str]] = None):
        self.home = home
        self.data_dir = home / ".tavik"
        self.log_path = home.parent / f"daemon-{time.monotonic_ns()}.out"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(tavik_path()), *args], env=base_env(home, env), stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        self.port: Optional[int] = None

    @property
    def pid(self) -> int:
        return self.proc.pid

    def output(self) -> str:
        """The output so far. The daemon's console lines are written by its log writer thread, so
        a line logged before a reply can land just after the reply: while the daemon runs, this
        first waits until the output has stopped growing for a moment."""
        if self.proc.poll() is None:
            deadline = time.monotonic() + 2
            size, quiet_since = -1, time.monotonic()
            while time.monotonic() < deadline:
                now = self.log_path.stat().st_size
                if now != size:
                    size, quiet_since = now, time.monotonic()
                elif time.monotonic() - quiet_since >= 0.05:
                    break
                time.sleep(0.01)
        return self._text()

    def _text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_ready(self, timeout: float = 60) -> "Daemon":
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if "TavikAI daemon ready" in self._text():
                lock = json.loads((self.data_dir / "daemon.lock").read_text())
                self.port = lock["port"]
                return self
            if self.proc.poll() is not None:
                raise AssertionError(f"daemon exited with {self.proc.returncode}:\n{self.output()}")
            time.sleep(0.02)
        raise AssertionError(f"daemon not ready after {timeout}s:\n{self.output()}")

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def stop(self, sig: int = signal.SIGINT, timeout: float = 20) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout)
        finally:
            self._log.close()

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self._log.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Keeps each phase's report on the test, for fixtures that tell more when it failed."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, f"report_{report.when}", report)


@pytest.fixture
def daemons(request):
    """Starts daemons for a test and makes sure none outlives it. When the test failed, the end of
    each daemon's output is printed with the failure."""
    started: list[Daemon] = []

    def start(home: Path, *args: str, env: Optional[dict[str, str]] = None, ready: bool = True) -> Daemon:
        d = Daemon(home, list(args) or ["start", "--port", "0"], env)
        started.append(d)
        return d.wait_ready() if ready else d

    yield start
    report = getattr(request.node, "report_call", None)
    for d in started:
        if report is not None and report.failed:
            tail = "\n".join(d._text().splitlines()[-80:])
            print(f"---- daemon {d.pid} (exit {d.proc.poll()}), last lines of {d.log_path}:\n{tail}")
        d.kill()


# ---- the fakes and the stored sign-in ----

@pytest.fixture
def cloud():
    with FakeCloud() as fake:
        yield fake


@pytest.fixture
def account():
    with FakeAccount() as fake:
        yield fake


@pytest.fixture
def store(cloud) -> FakeAppStore:
    """The fake app store on the fake cloud, with no apps."""
    return FakeAppStore(cloud)


def store_token(home: Path, token: str) -> None:
    """Signs `home` in the way the daemon finds without a Secret Service: the store's encrypted
    fallback file, written by the independent writer."""
    fallback.write(home / ".tavik" / "secrets", "auth_token", token)


def start_with_token(home: Path, daemons: Callable[..., Daemon], token: str, timeout: float = 10) -> Daemon:
    """Signs `home` in with a stored `token`, starts its daemon and waits until its cloud clients
    are up."""
    store_token(home, token)
    d = daemons(home, "start", "--port", "0")
    wait_for(lambda: "Seed REST clients initialized" in d.output(), timeout, "REST clients")
    return d


def stored_token(home: Path) -> Optional[str]:
    path = home / ".tavik" / "secrets" / "auth_token.enc"
    return fallback.decrypt(path.read_bytes()) if path.exists() else None


# ---- HTTP calls to a daemon (a plain connection each: no proxy ever) ----

def request(daemon: Daemon, method: str, path: str, body: str | bytes | None = None,
            headers: Optional[dict[str, str]] = None, timeout: float = 30) -> tuple[int, dict[str, str], bytes]:
    """One exchange: status, the reply's headers by lower-case name, the body."""
    conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=timeout)
    try:
        conn.request(method, path, body=body.encode() if isinstance(body, str) else body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


def call_json(daemon: Daemon, method: str, path: str, body: Any = None, timeout: float = 30) -> tuple[int, Any]:
    """JSON both ways: a text body is sent as it is, any other value as its JSON text; the reply
    body is read as JSON (None when empty)."""
    headers = {}
    if body is not None:
        headers["Content-Type"] = "application/json"
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body)
    status, _, data = request(daemon, method, path, body, headers, timeout)
    return status, json.loads(data) if data else None


def sign_in(daemon: Daemon, cloud: FakeCloud, account: FakeAccount, token: str) -> Daemon:
    """Signs a running daemon in with `token` as the account service's user "ann" and waits until its
    cloud clients are up; the fake cloud's record of requests then starts empty."""
    account.profile({"id": 1, "username": "ann"})
    assert call_json(daemon, "POST", "/api/auth/token", {"token": token})[0] == 200
    wait_for(lambda: "Seed REST clients initialized" in daemon.output(), timeout=15)
    cloud.clear()
    return daemon


def get_text(daemon: Daemon, path: str) -> tuple[int, str]:
    status, _, data = request(daemon, "GET", path)
    return status, data.decode()


def wait_for(predicate: Callable[[], Any], timeout: float = 10, what: str = "condition") -> Any:
    """Polls until `predicate` gives something true and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not met after {timeout}s")
        time.sleep(0.02)
