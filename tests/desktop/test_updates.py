"""The shell's notifications, file dialogs and self-update under Xvfb: a private session bus with
the fake notification server, the fake update feed on https://127.0.0.1:18938 (its CA trusted
through SSL_CERT_FILE), and the fake `tavik` as the daemon."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import FAKE_TAVIK, ROOT, _wait_for, build_dir, desktop_bin

sys.path.insert(0, str(ROOT / "tests"))
from fakes.fake_desktop_update import FakeDesktopUpdate, build_package, make_keypair, make_tls, sign_bytes  # noqa: E402

from test_shell import reports, step, values  # noqa: E402

FAKE_NOTIFICATIONS = ROOT / "tests" / "fakes" / "fake_notifications.py"
PKG = "Tavik-0.1.5.tar.gz"


def dev_key() -> Path:
    env = os.environ.get("TAVIK_TEST_UPDATE_KEY")
    return Path(env) if env else build_dir() / "update-signing" / "minisign.key"


# ---- fixtures -------------------------------------------------------------------------------------

class Bus:
    """A private session bus, and the fake notification server on it (restartable per mode)."""

    def __init__(self, desk):
        self.desk = desk
        self.journal = desk.root / "notifications.jsonl"
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        desk.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.server = None

    def serve(self, *args: str) -> None:
        self.stop_server()
        self.server = subprocess.Popen([sys.executable, str(FAKE_NOTIFICATIONS), "--journal", str(self.journal),
                                        *args], env=self.desk.env, stdout=subprocess.PIPE, text=True,
                                       stdin=subprocess.DEVNULL)
        assert self.server.stdout.readline().strip() == "ready"

    def stop_server(self) -> None:
        if self.server:
            self.server.terminate()
            self.server.wait(10)
            self.server = None
            time.sleep(0.2)  # the bus has seen the name go

    def shown(self) -> list[dict]:
        if not self.journal.exists():
            return []
        return [json.loads(l) for l in self.journal.read_text().splitlines() if l.strip()]

    def close(self) -> None:
        self.stop_server()
        self.daemon.terminate()
        self.daemon.wait(10)


@pytest.fixture
def bus(desk):
    b = Bus(desk)
    yield b
    b.close()


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    return make_tls(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def feed(tls):
    with FakeDesktopUpdate(tls) as f:
        yield f


def install_folder(desk) -> Path:
    """A copy of the shell with the fake `tavik` beside it. The fake runs on a copy of python3
    named `tavik`, so the shell's process check takes it for our daemon and `stop -f` is sent."""
    app = desk.root / "app"
    (app / "bin").mkdir(parents=True)
    runner = desk.root / "py" / "tavik"
    runner.parent.mkdir()
    shutil.copy(sys.executable, runner)
    wrapper = app / "bin" / "tavik"
    wrapper.write_text(f"#!{runner}\n" + FAKE_TAVIK.read_text().split("\n", 1)[1])
    wrapper.chmod(0o755)
    shutil.copy(desktop_bin(), app / "Tavik")
    return app


def write_cache(desk, age: int, has_update: bool = False, version: str = "") -> Path:
    path = desk.home / ".tavik" / "desktop-update-cache.json"
    path.parent.mkdir(mode=0o700, exist_ok=True)
    path.write_text(json.dumps({"checked_at": int(time.time()) - age, "has_update": has_update,
                                "version": version}))
    return path


def events(desk, name=None):
    if not desk.reports.exists():
        return []
    found = [json.loads(l) for l in desk.reports.read_text().splitlines() if l.strip()]
    return [r for r in found if "event" in r and (name is None or r["event"] == name)]


def start_shell(desk, tls, lang="en", cert=True, program=None, timings=None):
    env = {"TAVIK_LANG": lang, "SSL_CERT_FILE": str(tls.ca_file) if cert else None,
           "TMPDIR": str(desk.root / "tmp"), "TAVIK_DESKTOP_TIMINGS": timings}
    (desk.root / "tmp").mkdir(exist_ok=True)
    return desk.start(program=program, env=env)


# ---- notifications --------------------------------------------------------------------------------

def test_notifications_shown_refused_and_off_the_loop(desk, bus, tls):
    desk.install_fake_tavik()
    write_cache(desk, 0)
    bus.serve()
    start_shell(desk, tls)
    approval = {"approvalId": "a1", "tool": "write_file", "description": "/tmp/x"}
    tricky = {"approvalId": "a2", "tool": "t", "description": "%{tool} <b>&"}
    assert values(step(desk, 0, ["send_notification", {"title": "A", "body": "B"}],
                       ["send_approval_notification", approval],
                       ["send_approval_notification", tricky],
                       ["send_approval_notification", {"tool": "t", "description": "d"}])) == [
        None, None, None,
        ("error", "invalid args `approvalId` for command `send_approval_notification`: "
                  "command send_approval_notification missing required key approvalId")]
    shown = [(n["app_name"], n["summary"], n["body"], n["actions"]) for n in bus.shown()]
    assert shown == [("Tavik", "A", "B", []),
                     ("Tavik", "TavikAI - Approval Required", "[write_file] /tmp/x", []),
                     ("Tavik", "TavikAI - Approval Required", "[t] %{tool} <b>&", [])]

    # A server that renders markup gets the body escaped, so it shows the text given.
    bus.serve("--markup")
    assert values(step(desk, 1, ["send_approval_notification", tricky])) == [None]
    assert bus.shown()[-1]["body"] == "[t] %{tool} &lt;b&gt;&amp;"

    bus.serve("--refuse", "org.freedesktop.Notifications.Error.Refused:too many notices")
    result = values(step(desk, 2, ["send_notification", {"title": "A", "body": "B"}]))[0]
    assert result[0] == "error" and "too many notices" in result[1]

    bus.stop_server()
    result = values(step(desk, 3, ["send_notification", {"title": "A", "body": "B"}]))[0]
    assert result[0] == "error" and result[1].strip()

    # A slow server holds up nothing else: the version comes back while the notice waits.
    bus.serve("--delay", "3000")
    report = step(desk, 4, ["send_notification", {"title": "slow", "body": "B"}], ["get_app_version"],
                  concurrent=True)
    assert values(report) == [None, "0.1.4"]
    assert report["order"] == [1, 0]


def test_approval_notice_in_chinese(desk, bus, tls):
    desk.install_fake_tavik()
    write_cache(desk, 0)
    bus.serve()
    start_shell(desk, tls, lang="zh")
    approval = {"approvalId": "", "tool": "write_file", "description": "/tmp/x"}
    assert values(step(desk, 0, ["send_approval_notification", approval])) == [None]
    assert [(n["summary"], n["body"]) for n in bus.shown()] == [("TavikAI - 需要审批", "[write_file] /tmp/x")]


# ---- dialogs --------------------------------------------------------------------------------------

def dialog(desk, name, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = desk.windows(name=f"^{name}$")
        if found:
            return found[0]
        time.sleep(0.1)
    raise AssertionError(f"no dialog named {name}; stderr:\n{desk.stderr_text()}")


def answer_dialog(desk, name, typed=None, save_as=None, folder=False):
    win = dialog(desk, name)
    desk.xdotool("windowfocus", "--sync", win)
    time.sleep(0.5)
    if save_as is not None:
        # A save dialog opens with its name field focused, which takes a whole path.
        desk.xdotool("key", "--clearmodifiers", "ctrl+a")
        desk.xdotool("type", "--delay", "20", save_as)
        time.sleep(0.3)
        desk.xdotool("key", "--clearmodifiers", "Return")
    elif typed is None:
        desk.xdotool("key", "--clearmodifiers", "Escape")
    else:
        if folder:
            # A folder dialog opens on the recent files, where a typed folder cannot be chosen:
            # it goes to the home folder first.
            desk.xdotool("key", "--clearmodifiers", "alt+Home")
            time.sleep(0.5)
        desk.xdotool("key", "--clearmodifiers", "ctrl+l")
        time.sleep(0.3)
        desk.xdotool("type", "--delay", "20", typed)
        time.sleep(0.3)
        desk.xdotool("key", "--clearmodifiers", "Return")


# Keys reach the dialog only where a window manager hands it the focus.
@pytest.mark.skipif(shutil.which("openbox") is None, reason="needs openbox to focus the dialog")
def test_file_and_folder_dialogs(desk, wm, tls):
    desk.install_fake_tavik()
    write_cache(desk, 0)
    picks = desk.root / "picks"
    picks.mkdir()
    (picks / "a.png").write_bytes(b"png")
    start_shell(desk, tls)
    step(desk, 0, ["frontend_ready"])

    def pick(number, invoke, name, typed=None, save_as=None, folder=False):
        desk.plan({"step": number, "invokes": [invoke, ["get_app_version"]], "concurrent": True})
        answer_dialog(desk, name, typed, save_as, folder)
        report = reports(desk, lambda r: r.get("step") == number and not r.get("hello"))[0]
        # The page's other call was answered while the dialog was open.
        assert report["order"] == [1, 0] and values(report)[1] == "0.1.4"
        return values(report)[0]

    assert pick(1, ["open_file_dialog", {"title": "Pick", "multiple": True}], "Pick") == []
    filters = [{"name": "Images", "extensions": ["png", "jpg"]}]
    assert pick(2, ["open_file_dialog", {"title": "Pick", "filters": filters}], "Pick",
                str(picks / "a.png")) == [str(picks / "a.png")]
    assert pick(3, ["open_directory_dialog", {"title": "Folder"}], "Folder") is None
    assert pick(4, ["open_directory_dialog", {"title": "Folder"}], "Folder", str(picks), folder=True) == str(picks)
    # The page's dialog module: one path or null, and a list with `multiple`.
    assert pick(5, ["plugin:dialog|open", {"title": "Mod", "filters": filters}], "Mod",
                str(picks / "a.png")) == str(picks / "a.png")
    assert pick(6, ["plugin:dialog|open", {"title": "Mod", "multiple": True}], "Mod") is None
    assert pick(7, ["plugin:dialog|open", {"title": "Dir", "directory": True}], "Dir", str(picks), folder=True) == str(picks)
    assert pick(8, ["plugin:dialog|save", {"title": "Save as"}], "Save as", save_as=str(picks / "new.txt")) == \
        str(picks / "new.txt")
    assert pick(9, ["plugin:dialog|save", {"title": "Save as"}], "Save as") is None
    assert not (picks / "new.txt").exists()  # the page is told the name; writing is its own business


# ---- checks ---------------------------------------------------------------------------------------

def test_check_update_against_the_feed(desk, bus, tls, feed):
    desk.install_fake_tavik()
    cache = write_cache(desk, 0)
    bus.serve()
    start_shell(desk, tls)
    feed.release("0.1.5", PKG)
    assert values(step(desk, 0, ["check_update"])) == ["0.1.5"]
    saved = json.loads(cache.read_text())
    assert cache.read_text() == json.dumps({"checked_at": saved["checked_at"], "has_update": True,
                                            "version": "0.1.5"}, separators=(",", ":"))
    assert abs(saved["checked_at"] - time.time()) < 60
    for number, version in ((1, "0.1.4"), (2, "0.1.3")):
        feed.release(version, PKG)
        assert values(step(desk, number, ["check_update"])) == [None]
        assert json.loads(cache.read_text())["has_update"] is False
        assert json.loads(cache.read_text())["version"] == ""

    before = cache.read_bytes()
    refusals = [
        lambda: feed.manifest("oops", status=500),
        lambda: feed.release("0.1.5", PKG, platform="aarch64-apple-darwin"),
        lambda: feed.manifest('{"version":"0.1.5",'),
        lambda: feed.release("0.1.5-", PKG),
        lambda: feed.release("0.1.5", url="http://127.0.0.1:18938/pkg/x.tar.gz"),
    ]
    for number, setup in enumerate(refusals, start=3):
        setup()
        result = values(step(desk, number, ["check_update"]))[0]
        assert result[0] == "error" and result[1].startswith("update check failed: "), result
        assert cache.read_bytes() == before
    assert "package address is not https: http://127.0.0.1:18938/pkg/x.tar.gz" in result[1]
    # The page's updater module asks the same feed and leaves the cache alone.
    feed.release("0.1.6", PKG)
    assert values(step(desk, 8, ["plugin:updater|check"])) == ["0.1.6"]
    feed.release("0.1.4", PKG)
    assert values(step(desk, 9, ["plugin:updater|check"])) == [None]
    feed.manifest("oops", status=500)
    result = values(step(desk, 10, ["plugin:updater|check"]))[0]
    assert result[0] == "error" and result[1].startswith("update check failed: "), result
    assert cache.read_bytes() == before
    assert events(desk) == [] and bus.shown() == []


def test_check_update_needs_a_trusted_certificate(desk, tls, feed):
    desk.install_fake_tavik()
    cache = write_cache(desk, 0)
    before = cache.read_bytes()
    start_shell(desk, tls, cert=False)
    feed.release("0.1.5", PKG)
    result = values(step(desk, 0, ["check_update"]))[0]
    assert result[0] == "error" and result[1].startswith("update check failed: ")
    assert cache.read_bytes() == before


@pytest.mark.parametrize("lang, body", [
    ("en", "A new version (0.1.5) is available. Click to update."),
    ("zh", "新版本（0.1.5）已发布，点击更新。"),
])
def test_silent_check_with_a_stale_cache(desk, bus, tls, feed, lang, body):
    desk.install_fake_tavik()
    cache = write_cache(desk, 3600)
    bus.serve()
    feed.release("0.1.5", PKG)
    start_shell(desk, tls, lang=lang)
    step(desk, 0, unlisten="update-available")
    got = reports(desk, lambda r: r.get("event") == "update-available", timeout=20)
    assert got[0]["payload"] == {"version": "0.1.5"}
    assert len(feed.requests_to("/desktop/latest.json")) == 1
    deadline = time.monotonic() + 10
    while not bus.shown():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    title = "TavikAI - Update Available" if lang == "en" else "TavikAI - 发现新版本"
    assert [(n["summary"], n["body"], n["actions"]) for n in bus.shown()] == [(title, body, [])]
    assert json.loads(cache.read_text())["has_update"] is True
    # Of the page's two listeners, the one taken off heard nothing, nor did either hear the forgery.
    assert values(step(desk, 1, heard=True)) == [['kept {"version":"0.1.5"}']]


def test_a_window_focus_starts_a_silent_check_at_most_once_a_minute(desk, wm, tls, feed):
    desk.install_fake_tavik()
    write_cache(desk, 3600)
    # A failed check writes no cache: only the focus gate keeps a second focus off the network.
    feed.manifest("oops", status=500)
    start_shell(desk, tls, timings="update_delay_ms=600000")  # no start-up check within the test
    step(desk, 0, ["frontend_ready"])
    main = desk.wait_windows(1)[0]
    _wait_for(lambda: desk.active() == main, 10, "main did not get the focus")
    _wait_for(lambda: len(feed.requests_to("/desktop/latest.json")) == 1, 10, "the focus started no check")
    desk.xdotool("windowminimize", "--sync", main)
    desk.xdotool("windowactivate", "--sync", main)
    _wait_for(lambda: desk.active() == main, 10, "main did not get the focus back")
    time.sleep(2)
    assert len(feed.requests_to("/desktop/latest.json")) == 1
    assert events(desk) == []


@pytest.mark.parametrize("case", ["fresh-cache", "feed-down"])
def test_silent_check_quiet_cases(desk, bus, tls, feed, case):
    desk.install_fake_tavik()
    bus.serve()
    cache = desk.home / ".tavik" / "desktop-update-cache.json"
    if case == "fresh-cache":
        write_cache(desk, 10, True, "0.1.5")
        feed.release("0.1.6", PKG)
    else:
        feed.stop()
    before = cache.read_bytes() if cache.exists() else None
    start_shell(desk, tls)
    step(desk, 0)
    if case == "fresh-cache":
        got = reports(desk, lambda r: r.get("event") == "update-available", timeout=20)
        assert got[0]["payload"] == {"version": "0.1.5"}
    else:
        time.sleep(6)
        assert events(desk) == []
    assert feed.requests_to("/desktop/latest.json") == []
    assert bus.shown() == []
    assert (cache.read_bytes() if cache.exists() else None) == before


@pytest.mark.parametrize("cache_age", [10, 3600])
def test_an_install_of_the_system_is_offered_no_update(desk, bus, tls, feed, cache_age):
    """The shell run from a folder of another user (as the package's root-owned /usr/lib/tavik is
    for everyone else): neither a fresh cache nor the feed's newer version shows a notice."""
    if os.geteuid() != 0:
        pytest.skip("needs root to hand the folder to another user")
    app = install_folder(desk)
    os.chown(app, 65534, 65534)
    write_cache(desk, cache_age, True, "0.1.5")
    bus.serve()
    feed.release("0.1.5", PKG)
    start_shell(desk, tls, program=app / "Tavik")
    step(desk, 0)
    if cache_age == 3600:
        _wait_for(lambda: feed.requests_to("/desktop/latest.json"), 20, "the silent check did not ask the feed")
    time.sleep(4)
    assert events(desk) == [] and bus.shown() == []


# ---- installs -------------------------------------------------------------------------------------

def snapshot(folder: Path) -> dict:
    return {str(p.relative_to(folder)): (p.read_bytes() if p.is_file() else None, p.stat().st_mode)
            for p in sorted(folder.rglob("*"))}


def stops(desk):
    return [c for c in desk.calls() if c.get("argv") == ["stop", "-f"]]


def package_cases(tmp: Path, cli: Path):
    pkg = build_package(cli)
    other, _ = make_keypair(tmp)
    good = sign_bytes(pkg, PKG, dev_key())
    return {
        "404": (pkg, good, "404", "update install failed: Download request failed with status: 404"),
        "other key": (pkg, sign_bytes(pkg, PKG, other), "length", "update install failed: "),
        "changed bytes": (pkg[:-1] + bytes([pkg[-1] ^ 1]), good, "length", "update install failed: "),
        "legacy": (pkg, sign_bytes(pkg, PKG, dev_key(), legacy=True), "length", "update install failed: "),
        "other file": (pkg, sign_bytes(pkg, PKG, dev_key(), trusted_comment="file:Tavik-0.1.4.tar.gz"), "length",
                       "update install failed: "),
    }


def test_install_refusals_leave_everything_as_it_was(desk, tls, feed):
    app = install_folder(desk)
    write_cache(desk, 0)
    start_shell(desk, tls, program=app / "Tavik")
    step(desk, 0)
    before = snapshot(app)
    number = 1
    for name, (data, sig, mode, prefix) in package_cases(desk.root, app / "bin" / "tavik").items():
        feed.package(PKG, data, mode)
        feed.release("0.1.5", PKG, sig)
        result = values(step(desk, number, ["install_update"], timeout=60))[0]
        assert result[0] == "error" and result[1].startswith(prefix), (name, result)
        progress = events(desk, "update-progress")
        if name == "404":
            assert progress == [] and events(desk, "update-downloaded") == []
        else:
            assert len(events(desk, "update-downloaded")) == number - 1, name
        assert snapshot(app) == before, name
        assert not (desk.root / "app.new").exists()
        assert list((desk.root / "tmp").iterdir()) == []
        number += 1
    assert stops(desk) == []

    feed.release("0.1.4", PKG, "")
    assert values(step(desk, number, ["install_update"])) == [("error", "No update available")]


def test_install_refused_in_a_folder_of_another_user(desk, tls, feed):
    if os.geteuid() != 0:
        pytest.skip("needs root to hand the folder to another user")
    app = install_folder(desk)
    write_cache(desk, 0)
    start_shell(desk, tls, program=app / "Tavik")
    step(desk, 0)
    os.chown(app, 65534, 65534)
    feed.release("0.1.5", PKG, "sig")
    assert values(step(desk, 1, ["install_update"])) == [
        ("error", f"update install failed: install folder {app} belongs to the system: its package manager "
                  "updates this install, not Tavik")]
    assert feed.package_requests() == []


@pytest.mark.parametrize("mode", ["length", "chunked"])
def test_install_swaps_the_folder_and_relaunches(desk, tls, feed, mode):
    app = install_folder(desk)
    write_cache(desk, 0)
    shell = start_shell(desk, tls, program=app / "Tavik")
    step(desk, 0)
    previous = (app / "Tavik").read_bytes()
    pkg = build_package(app / "bin" / "tavik", padding=600_000)
    feed.package(PKG, pkg, mode)
    feed.release("0.1.5", PKG, sign_bytes(pkg, PKG, dev_key()))
    desk.plan({"step": 1, "invokes": [["install_update"]]})
    assert shell.wait(60) == 0
    relaunched = desk.home / "relaunched"
    deadline = time.monotonic() + 5
    while not relaunched.exists():
        assert time.monotonic() < deadline, "the new build did not start"
        time.sleep(0.05)
    assert (app / "Tavik").read_bytes().startswith(b"#!/bin/sh")
    assert (desk.root / "app.old" / "Tavik").read_bytes() == previous
    assert not (desk.root / "app.new").exists()
    assert list((desk.root / "tmp").iterdir()) == []
    assert len(stops(desk)) == 1
    # The daemon stopped for the install is not replaced by a fresh one of the old build.
    assert len([c for c in desk.calls() if c.get("argv", [])[:1] == ["start"]]) == 1

    progress = [e["payload"] for e in events(desk, "update-progress")]
    assert sum(p["chunk_length"] for p in progress) == len(pkg)
    assert {p["content_length"] for p in progress} == ({len(pkg)} if mode == "length" else {None})
    assert all(p["chunk_length"] >= 64 * 1024 for p in progress[:-1])
    kinds = [e["event"] for e in events(desk) if e["event"] != "update-available"]
    assert kinds == ["update-progress"] * len(progress) + ["update-downloaded"]
    request = feed.package_requests()[0]
    assert request.header("Accept") == "application/octet-stream"
    assert request.header("User-Agent") == "tavik-updater/0.1.4"


def test_install_updates_a_prefix_installed_by_cmake(desk, tls, feed):
    """A `cmake --install` into a prefix the user owns, started through its link on PATH with the
    real daemon: the update swaps the program folder, the links then reach the new build, and the
    daemon the shell started is stopped first."""
    prefix = desk.root / "prefix"
    subprocess.run(["cmake", "--install", str(build_dir()), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=600)
    app = prefix / "lib" / "tavik"
    desk.serve_plans()  # the real daemon has no plan for the test page
    write_cache(desk, 0)
    shell = start_shell(desk, tls, program=prefix / "bin" / "Tavik")
    step(desk, 0)
    daemon = desk.lock()["pid"]
    assert os.readlink(f"/proc/{daemon}/exe") == str(app / "bin" / "tavik")
    pkg = build_package(FAKE_TAVIK)  # a small stand-in for the new build's `tavik`
    feed.package(PKG, pkg, "length")
    feed.release("0.1.5", PKG, sign_bytes(pkg, PKG, dev_key()))
    desk.plan({"step": 1, "invokes": [["install_update"]]})
    assert shell.wait(60) == 0
    _wait_for(lambda: (desk.home / "relaunched").exists(), 5, "the new build did not start")
    assert (prefix / "bin" / "Tavik").read_bytes().startswith(b"#!/bin/sh")
    assert (prefix / "bin" / "tavik").read_bytes() == FAKE_TAVIK.read_bytes()
    assert (prefix / "lib" / "tavik.old" / "bin" / "tavik").is_file()
    assert not (prefix / "lib" / "tavik.new").exists()
    _wait_for(lambda: not Path(f"/proc/{daemon}").exists() or
              Path(f"/proc/{daemon}/stat").read_text().split()[2] == "Z", 10, "the daemon was not stopped")
