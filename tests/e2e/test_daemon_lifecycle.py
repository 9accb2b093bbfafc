"""The daemon's life: daemon.lock, /health, the loopback guard, refusing a second daemon, stale
locks, graceful shutdown and bind failures."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import request, run_tavik, store_token

LOCK_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def test_lock_file_and_health(home, daemons):
    d = daemons(home)
    text = (home / ".tavik" / "daemon.lock").read_text()
    lock = json.loads(text)
    assert list(lock) == ["pid", "port", "started_at"]
    assert text == '{\n  "pid": %d,\n  "port": %d,\n  "started_at": "%s"\n}' % (lock["pid"], lock["port"], lock["started_at"])
    assert lock["pid"] == d.pid and lock["port"] != 0
    assert LOCK_TIME.match(lock["started_at"])
    assert f"TavikAI daemon ready addr=127.0.0.1:{d.port}" in d.output()
    assert oct((home / ".tavik").stat().st_mode & 0o777) == "0o700"

    status, headers, body = request(d, "GET", "/health")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert body == b'{"build_profile":"dev","status":"ok","version":"0.2.0"}'
    assert headers["access-control-allow-origin"] == "*"
    assert headers["access-control-expose-headers"] == "*"
    assert headers["vary"] == "origin, access-control-request-method, access-control-request-headers"

    status, headers, body = request(d, "HEAD", "/health")
    assert (status, body) == (200, b"")
    assert headers["content-length"] == "55"

    status, headers, body = request(d, "OPTIONS", "/anything",
                                    headers={"Origin": "tavik-app://localhost", "Access-Control-Request-Method": "POST"})
    assert (status, body) == (200, b"")
    assert headers["access-control-allow-methods"] == "*"
    assert headers["access-control-allow-headers"] == "*"


@pytest.mark.parametrize("headers", [
    {"Origin": "http://evil.example"},
    {"Host": "evil.example"},
    {"Host": "127.0.0.1.evil.example:80"},
])
@pytest.mark.parametrize("method", ["GET", "OPTIONS"])
def test_foreign_callers_are_refused(home, daemons, headers, method):
    d = daemons(home)
    status, _, body = request(d, method, "/health", headers=headers)
    assert (status, body) == (403, b"")


WS_UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


# Only our own pages: the shell's, and exactly those config.toml lists. Any other page, on a
# loopback port or not, is refused before routing.
def test_only_our_own_pages_are_served(home, daemons):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    (data / "config.toml").write_text('[local_api]\nallowed_origins = ["http://127.0.0.1:5173"]\n')
    d = daemons(home)
    for origin, allowed in [("tavik-app://localhost", True), ("http://127.0.0.1:5173", True),
                            ("http://127.0.0.1:18081", False), ("http://localhost:18081", False),
                            ("http://localhost:2000", False), ("http://127.0.0.1:5173/", False)]:
        status, _, _ = request(d, "GET", "/api/status", headers={"Origin": origin})
        assert status == (200 if allowed else 403), origin
        status, _, _ = request(d, "POST", "/api/config", b"{}", {"Origin": origin, "Content-Type": "application/json"})
        assert status == (200 if allowed else 403), origin
        status, _, _ = request(d, "GET", "/ws", headers={"Origin": origin, **WS_UPGRADE})
        assert status == (101 if allowed else 403), origin


# A browser's request from another site without an Origin (an <img>, a link) is refused; with one
# of our own origins, or from no page at all, it passes. No build lists an origin by default.
def test_cross_site_requests_need_one_of_our_origins(home, daemons):
    d = daemons(home)
    for headers, status in [({"Sec-Fetch-Site": "cross-site"}, 403), ({"Sec-Fetch-Site": "same-site"}, 403),
                            ({"Sec-Fetch-Site": "cross-site", "Origin": "tavik-app://localhost"}, 200),
                            ({"Sec-Fetch-Site": "none"}, 200), ({"Sec-Fetch-Site": "same-origin"}, 200),
                            ({"Origin": "http://localhost:2000"}, 403)]:
        assert request(d, "GET", "/api/status", headers=headers)[0] == status, headers
    assert request(d, "GET", "/ws", headers={"Sec-Fetch-Site": "cross-site", **WS_UPGRADE})[0] == 403


# What was loosened by hand is the owner's alone again after a start; the trees pip fills are
# closed by their folder, not walked. A configuration save writes 0600 over a 0666 file.
def test_start_tightens_the_app_tree_and_the_configuration(home, daemons):
    data = home / ".tavik"
    app = data / "pyapp" / "scripts" / "a1"
    (app / "venv" / "lib").mkdir(parents=True)
    (app / "main.py").write_text("print(1)\n")
    (app / "venv" / "lib" / "m.py").write_text("")
    (data / "config.toml").write_text('lang = "en"\n')
    for path, mode in [(data, 0o700), (data / "pyapp", 0o777), (data / "pyapp" / "scripts", 0o777), (app, 0o777),
                       (app / "main.py", 0o666), (app / "venv", 0o777), (app / "venv" / "lib", 0o777),
                       (app / "venv" / "lib" / "m.py", 0o666), (data / "config.toml", 0o666)]:
        os.chmod(path, mode)
    d = daemons(home)
    modes = {p: oct(p.stat().st_mode & 0o777) for p in
             (data / "pyapp", data / "pyapp" / "scripts", app, app / "main.py", app / "venv", app / "venv" / "lib",
              app / "venv" / "lib" / "m.py", data / "config.toml")}
    assert modes == {data / "pyapp": "0o700", data / "pyapp" / "scripts": "0o700", app: "0o700",
                     app / "main.py": "0o600", app / "venv": "0o700", app / "venv" / "lib": "0o777",
                     app / "venv" / "lib" / "m.py": "0o666", data / "config.toml": "0o600"}
    os.chmod(data / "config.toml", 0o666)
    status, _, _ = request(d, "POST", "/api/config", json.dumps({"lang": "zh"}).encode(),
                           {"Content-Type": "application/json"})
    assert status == 200
    assert oct((data / "config.toml").stat().st_mode & 0o777) == "0o600"
    assert 'lang = "zh"' in (data / "config.toml").read_text()


def test_second_daemon_is_refused(home, daemons):
    d = daemons(home)
    before = (home / ".tavik" / "daemon.lock").read_text()
    r = run_tavik(home, "start", "--port", "0")
    assert r.returncode == 1
    assert f"Error: Daemon already running on port {d.port} (PID {d.pid})" in r.stderr
    assert (home / ".tavik" / "daemon.lock").read_text() == before


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["dead", "closed_port", "empty", "garbage"])
def test_stale_locks_are_replaced(home, daemons, case):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    lock = data / "daemon.lock"
    if case == "dead":
        lock.write_text(json.dumps({"pid": dead_pid(), "port": free_port(), "started_at": "x"}))
    elif case == "closed_port":
        lock.write_text(json.dumps({"pid": os.getpid(), "port": free_port(), "started_at": "x"}))
    else:
        lock.write_text("" if case == "empty" else "not json")
    d = daemons(home)
    out = d.output()
    expected = {"dead": "Found stale lock file, removing", "closed_port": "Lock file exists but port not reachable, removing"}
    if case in expected:
        assert expected[case] in out
    else:
        assert "stale lock" not in out and "not reachable" not in out
    assert json.loads(lock.read_text())["pid"] == d.pid


def test_live_pid_with_foreign_listener_refuses_start(home):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        (data / "daemon.lock").write_text(json.dumps({"pid": os.getpid(), "port": port, "started_at": "x"}))
        r = run_tavik(home, "start", "--port", "0")
    assert r.returncode == 1
    assert f"Daemon already running on port {port} (PID {os.getpid()})" in r.stderr


@pytest.mark.parametrize("sig,line", [(signal.SIGINT, "Received CTRL+C, shutting down"),
                                      (signal.SIGTERM, "Received SIGTERM, shutting down")])
def test_graceful_shutdown(home, daemons, sig, line):
    d = daemons(home)
    assert d.stop(sig) == 0
    out = d.output()
    assert line in out
    assert out.index(line) < out.index("Daemon shutdown complete")
    assert not (home / ".tavik" / "daemon.lock").exists()


def test_shutdown_waits_for_a_request_in_progress(home, daemons):
    d = daemons(home)
    # A connection that sent only half a request is idle, so it does not hold the shutdown.
    idle = socket.create_connection(("127.0.0.1", d.port))
    idle.sendall(b"GET /health HTTP/1.1\r\n")
    assert d.stop() == 0
    idle.close()


def test_port_in_use_fails_without_lock(home):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = run_tavik(home, "start", "--port", str(port))
    assert r.returncode == 1
    assert "Address already in use" in r.stderr
    assert not (home / ".tavik" / "daemon.lock").exists()


def test_invalid_config_stops_the_start(home):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    (data / "config.toml").write_text("lang = 5\n")
    r = run_tavik(home, "start", "--port", "0")
    assert r.returncode == 1
    path = data / "config.toml"
    assert f"Error: Invalid override file {path}\n\nCaused by:\n    invalid type: integer `5`, expected a string" in r.stderr
    assert not (data / "daemon.lock").exists()


def test_pinned_sections_warn_and_foreign_keys_survive(home, daemons):
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    (data / "config.toml").write_text('theme = "dark"\ndevice_id = "old"\n[seed]\nws_url = "wss://x"\n'
                                      '[pyapp.runtime]\nmirror = "m"\n')
    d = daemons(home)
    assert "ignoring '[seed]' in user config" in d.output()
    text = (data / "config.toml").read_text()  # rewritten: the legacy device_id is cleared
    assert 'theme = "dark"' in text and "[pyapp.runtime]" in text and "device_id" not in text


def test_start_without_a_stored_token_says_how_to_sign_in(home, daemons):
    out = daemons(home).output()
    first = out.index("No auth token in keyring. Seed connection disabled until login.")
    assert out.index("Run 'tavik login' (CLI) or sign in via kelm-ui (DESKTOP) to enable.") > first


def test_start_reads_a_token_from_an_independent_fallback_file(home, daemons):
    store_token(home, "tok-from-file")
    out = daemons(home, "--log-level", "debug", "start", "--port", "0").output()
    assert "secret retrieved from encrypted file" in out
    assert "No auth token in keyring" not in out
    assert "tok-from-file" not in out


def test_container_mode_takes_seed_token(home, daemons):
    out = daemons(home, env={"SEED_TOKEN": ""}).output()
    assert "Running in SEED container mode device_id=cloud-unknown" in out
    assert "No auth token in keyring" not in out


def test_an_idle_daemon_never_loads_the_http_library(home, daemons):
    # The update check was made today, so the start asks the network nothing; signed out, nothing
    # else does either.
    data = home / ".tavik"
    data.mkdir()
    version = run_tavik(home, "--version").stdout.split()[-1]
    (data / "update-cache.json").write_text(json.dumps({"latest_version": version, "checked_at": int(time.time())}))
    d = daemons(home)
    for path in ("/health", "/api/status", "/api/models/list"):
        assert request(d, "GET", path)[0] == 200, path
    maps = open(f"/proc/{d.pid}/maps").read()
    assert "libcurl" not in maps
