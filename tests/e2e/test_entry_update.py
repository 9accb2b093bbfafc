"""The silent update check at the start of a command, against the fake download site."""

from __future__ import annotations

import json
import time

import pytest

from conftest import run_tavik
from fakes.fake_server import FakeServer

SITE_PORT = 18933  # the dev profile's download site
YELLOW, RESET = "\x1b[33m", "\x1b[0m"
HINT_EN = f"{YELLOW}A new version is available: 0.10.0 (current: 0.2.0). Run `tavik update` to upgrade.{RESET}\n"
HINT_ZH = f"{YELLOW}发现新版本：v0.10.0（当前：v0.2.0）。运行 `tavik update` 进行升级。{RESET}\n"


@pytest.fixture
def site():
    with FakeServer(port=SITE_PORT) as fake:
        yield fake


def write_cache(home, version, age):
    d = home / ".tavik"
    d.mkdir(exist_ok=True)
    (d / "update-cache.json").write_text(json.dumps({"latest_version": version,
                                                     "checked_at": int(time.time()) - age}))


def read_cache(home):
    return (home / ".tavik" / "update-cache.json").read_text()


@pytest.mark.parametrize("env,hint", [({}, HINT_EN), ({"TAVIK_LANG": "zh"}, HINT_ZH), ({"NO_COLOR": "1"}, HINT_EN)])
def test_fresh_cache_gives_the_hint_without_asking(home, site, env, hint):
    write_cache(home, "0.10.0", 3540)
    r = run_tavik(home, "stop", env=env)
    assert r.stderr.startswith(hint), r.stderr
    assert site.requests == []


def test_stale_cache_asks_once_and_is_rewritten(home, site):
    site.script("GET", "/cli/latest", body="0.10.0\n")
    write_cache(home, "0.2.0", 3660)
    r = run_tavik(home, "stop")
    assert r.stderr.startswith(HINT_EN), r.stderr
    assert [req.path for req in site.requests] == ["/cli/latest"]
    text = read_cache(home)
    assert text.startswith('{"latest_version":"0.10.0","checked_at":')
    assert abs(json.loads(text)["checked_at"] - time.time()) < 30


@pytest.mark.parametrize("body", ["0.2.0", "0.1.9", "0.3.0\x1b[2J", "not-a-version"])
def test_no_hint_for_old_or_unacceptable_versions(home, site, body):
    site.script("GET", "/cli/latest", body=body)
    r = run_tavik(home, "stop")
    assert YELLOW not in r.stderr
    latest = json.loads(read_cache(home))["latest_version"]
    if body.startswith("0.") and "\x1b" not in body:
        assert latest == body
    else:
        assert latest == "0.2.0"  # refused: a failed check, with no newer version known


def test_a_failing_site_leaves_the_command_running(home, site):
    site.script("GET", "/cli/latest", status=500, body="oops")
    r = run_tavik(home, "--log-level", "debug", "stop")
    assert "silent update check failed (non-fatal)" in r.stderr  # client logs go to stderr
    assert YELLOW not in r.stderr
    # The failure counts as a check: no version is known, and the next command does not ask.
    cache = json.loads(read_cache(home))
    assert cache["latest_version"] == "0.2.0" and abs(cache["checked_at"] - time.time()) < 30
    run_tavik(home, "stop")
    assert len(site.requests) == 1


def test_a_failed_check_keeps_the_newest_version_known(home, site):
    site.script("GET", "/cli/latest", status=500, body="oops")
    write_cache(home, "0.10.0", 3660)
    r = run_tavik(home, "stop")
    assert YELLOW not in r.stderr
    cache = json.loads(read_cache(home))
    assert cache["latest_version"] == "0.10.0" and abs(cache["checked_at"] - time.time()) < 30
    assert run_tavik(home, "stop").stderr.startswith(HINT_EN)
    assert len(site.requests) == 1


def test_a_hanging_site_delays_a_command_only_to_the_deadline(home, site):
    site.script("GET", "/cli/latest", body="0.10.0", delay=30)
    start = time.monotonic()
    r = run_tavik(home, "stop", timeout=25)
    took = time.monotonic() - start
    # Well short of the site's 30 s: the check's deadline ended the wait (a loaded machine can
    # take seconds to start a sanitized build, so no tighter figure is asserted).
    assert took < 20, took
    assert YELLOW not in r.stderr
    # Once: the next command finds the failed check recorded and does not wait for the site.
    run_tavik(home, "stop", timeout=25)
    assert len(site.requests) == 1


def test_update_makes_no_check(home, site):
    # Only the command's own request: no silent check before it, and no hint.
    site.script("GET", "/cli/latest", body="0.2.0")
    r = run_tavik(home, "update", timeout=20)
    assert [req.path for req in site.requests] == ["/cli/latest"]
    assert YELLOW not in r.stderr


def test_detached_start_makes_no_check_of_its_own(home):
    # The background daemon is a plain `start` and checks for itself (its output goes nowhere);
    # the detaching command must not: with no site its debug log would say the check failed.
    r = run_tavik(home, "--log-level", "debug", "start", "--detach", "--port", "0", timeout=30)
    try:
        assert r.returncode == 0, r.stderr
        assert "silent update check" not in r.stdout + r.stderr
    finally:
        run_tavik(home, "stop", timeout=30)