"""Program entry and logging: --log-level checks, the daemon's daily log file, console colour,
retention and the size cap of the log folder."""

from __future__ import annotations

import datetime
import os
import re
import time

import pytest

from conftest import request, run_tavik

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d +"
                  r"(TRACE|DEBUG|INFO|WARN|ERROR) tavik::[\w:]+: .+$")
GIB = 1024 ** 3


def stop(d):
    # The daemon installs its CTRL+C handler just after announcing itself; give it that moment.
    time.sleep(0.3)
    return d.stop()


def today_log(home):
    return home / ".tavik" / "logs" / f"tavik.{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d}.log"


@pytest.mark.parametrize("value", ["verbose", ""])
def test_invalid_log_level_fails_before_touching_the_data_dir(home, value):
    r = run_tavik(home, "--log-level", value, "start")
    assert r.returncode == 1
    assert r.stderr == f"Error: invalid --log-level '{value}', expected one of: trace|debug|info|warn|error\n"
    assert not (home / ".tavik" / "logs").exists()


def test_log_level_is_read_in_any_case(home):
    r = run_tavik(home, "--log-level", "WARN", "stop")
    assert "invalid --log-level" not in r.stderr


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("", True), ("1", False)])
def test_daemon_writes_the_daily_file_without_colour(home, daemons, no_color, coloured):
    env = {"NO_COLOR": no_color}  # None: unset
    d = daemons(home, env=env)
    assert stop(d) == 0
    console = d.output()
    assert ("\x1b[" in console) == coloured
    log = today_log(home)
    text = log.read_text()
    assert "\x1b" not in text
    lines = text.splitlines()
    assert any("TavikAI daemon ready" in line for line in lines)
    for line in lines:
        assert LINE.match(line), line
    assert os.stat(log).st_mode & 0o777 == 0o600
    assert os.stat(log.parent).st_mode & 0o777 == 0o700


def test_log_filter_env_is_the_whole_directive(home, daemons):
    # Only the update target at error level: the ready line (info, tavik::server) is not written.
    d = daemons(home, env={"TAVIK_LOG": "tavik::update=error"}, ready=False)
    # The daemon cannot announce itself under this filter; wait for the lock file instead.
    deadline = time.monotonic() + 15
    while not (home / ".tavik" / "daemon.lock").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert stop(d) == 0
    assert "TavikAI daemon ready" not in d.output()
    assert "TavikAI daemon ready" not in today_log(home).read_text()

    # --log-level wins over the variable.
    d = daemons(home, "--log-level", "info", "start", "--port", "0", env={"TAVIK_LOG": "off"})
    assert stop(d) == 0
    assert "TavikAI daemon ready" in d.output()


def test_old_files_are_cut_to_seven_and_other_names_are_left(home, daemons):
    logs = home / ".tavik" / "logs"
    logs.mkdir(parents=True)
    old = [logs / f"tavik.2020-01-{day:02}.log" for day in range(1, 10)]
    for p in old:
        p.write_text("old\n")
    (logs / "other.log").write_text("keep\n")
    d = daemons(home)
    assert stop(d) == 0
    dated = sorted(p.name for p in logs.glob("tavik.*.log"))
    assert len(dated) == 7
    assert today_log(home).name in dated
    assert [p.name for p in old if p.exists()] == [p.name for p in old[3:]]
    assert (logs / "other.log").read_text() == "keep\n"


def test_size_cap_deletes_oldest_first(home, daemons):
    logs = home / ".tavik" / "logs"
    logs.mkdir(parents=True)
    # Sparse files: 12 GiB in all by apparent size; modification times decide the order.
    files = {"tavik.2020-01-03.log": 1000, "tavik.2020-01-01.log": 3000, "tavik.2020-01-02.log": 2000}
    for name, mtime in files.items():
        with open(logs / name, "wb") as f:
            f.truncate(4 * GIB)
        os.utime(logs / name, (mtime, mtime))
    with open(logs / "other.log", "wb") as f:
        f.truncate(20 * GIB)
    d = daemons(home)
    assert stop(d) == 0
    assert not (logs / "tavik.2020-01-03.log").exists()
    assert (logs / "tavik.2020-01-01.log").exists()
    assert (logs / "tavik.2020-01-02.log").exists()
    assert (logs / "other.log").stat().st_size == 20 * GIB


def test_a_file_named_logs_stops_the_daemon(home):
    (home / ".tavik").mkdir()
    (home / ".tavik" / "logs").write_text("not a folder")
    r = run_tavik(home, "start", "--port", "0")
    assert r.returncode == 1
    assert r.stderr == (f"Error: failed to create log dir {home}/.tavik/logs\n\nCaused by:\n"
                        "    File exists (os error 17)\n")
    assert (home / ".tavik" / "logs").read_text() == "not a folder"


@pytest.mark.parametrize("existing", [None, 0o777, 0o755])
def test_log_folder_and_file_are_owner_only_whatever_the_umask(home, daemons, existing):
    logs = home / ".tavik" / "logs"
    if existing is not None:
        logs.mkdir(parents=True)
        os.chmod(logs, existing)
    old = os.umask(0)
    try:
        d = daemons(home)
    finally:
        os.umask(old)
    assert stop(d) == 0
    assert os.stat(logs).st_mode & 0o777 == 0o700
    assert os.stat(today_log(home)).st_mode & 0o777 == 0o600


DEBUG = ("--log-level", "debug", "start", "--port", "0")


def send(d, method, path, body: bytes) -> int:
    return request(d, method, path, body, {"Content-Type": "application/json"})[0]


def logged(d, home):
    """The daemon's console and its log file, once it has stopped."""
    assert stop(d) == 0
    return d.output(), today_log(home).read_text()


def test_log_byte_cap_accepts_a_leading_plus(home, daemons):
    d = daemons(home, *DEBUG, env={"TAVIK_HTTP_LOG_MAX_BYTES": "+100"})
    body = '{"pad":"' + "p" * 240 + '"}'
    assert len(body) == 250
    send(d, "POST", "/api/mcp/servers", body.encode())
    for text in logged(d, home):
        line = next(l for l in text.splitlines() if "inbound request" in l and "/api/mcp/servers" in l)
        assert line.endswith(" body=" + body[:100] + "...truncated(150 bytes)"), line


def test_control_characters_cannot_forge_log_lines(home, daemons):
    d = daemons(home, *DEBUG)
    # A raw line feed and an escape sequence inside the body, as a careless or hostile caller sends them.
    send(d, "POST", "/api/mcp/servers", b'{"message":"a\nINFO forged \x1b[2J"}')
    for text in logged(d, home):
        lines = text.splitlines()
        assert not any(l.startswith("INFO forged") for l in lines), text
        assert "\x1b[2J" not in text
        line = next(l for l in lines if "inbound request" in l and "/api/mcp/servers" in l)
        assert line.endswith(r'body={"message":"a\nINFO forged \u{1b}[2J"}'), line
    for line in today_log(home).read_text().splitlines():
        assert LINE.match(line), line


@pytest.mark.parametrize("path", ["/api/auth/email/login/", "/api/auth/email/%6Cogin", "/api/auth/email/login"])
def test_the_sign_in_code_never_reaches_the_log(home, daemons, path):
    d = daemons(home, *DEBUG)
    send(d, "PUT", path, b'{"email":"a@b.c","code":"918273"}')
    for text in logged(d, home):
        assert "918273" not in text
        line = next(l for l in text.splitlines() if "inbound request" in l and "uri=" + path + " " in l)
        assert '"code":"***"' in line, line


def test_the_start_logs_the_causes_of_what_it_could_not_read(home, daemons):
    # An installed app whose manifest does not read: the line names the step and the parser's text.
    version = home / ".tavik" / "pyapp" / "scripts" / "broken" / "version_v1"
    version.mkdir(parents=True)
    (version.parent / "_meta.json").write_text(
        '{"currentVersionId":"v1","syncedAt":"2025-01-02T03:04:05.678Z","appName":""}')
    (version / "main.py").write_text("")
    (version / "manifest.json").write_text('{"name": ')
    # A stored sign-in that cannot be read: its folder is a link to itself.
    secrets = home / ".tavik" / "secrets"
    secrets.symlink_to(secrets)
    secret = secrets / "auth_token.enc"
    d = daemons(home)
    out, _ = logged(d, home)
    skip = next(l for l in out.splitlines() if "PyApp recover skip" in l)
    assert skip.endswith(" app_id=broken error=parse manifest.json: EOF while parsing a value at line 1 column 9"), skip
    keyring = next(l for l in out.splitlines() if "Failed to read auth token from keyring" in l)
    assert keyring.endswith(f" error=read fallback file: {secret}: Too many levels of symbolic links (os error 40)"), \
        keyring
