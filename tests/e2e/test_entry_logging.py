"""Program entry and logging: --log-level checks, the daemon's daily log file, console colour,
retention and the size cap of the log folder."""

from __future__ import annotations

import datetime
import os
import re
import time

import pytest

from conftest import run_tavik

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
    assert re.search(r"^\[logging\] read_dir\(.*/\.tavik/logs\) failed: Not a directory \(os error 20\)$",
                     r.stderr, re.M), r.stderr
    assert "Error: failed to create log appender at " in r.stderr
    assert "Caused by:" in r.stderr
