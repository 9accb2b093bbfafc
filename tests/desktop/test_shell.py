"""The desktop shell under Xvfb with the fake `tavik` on PATH: start-up, daemon discovery, the
page globals, the shell's commands through the test page's bridge, windows, settings and the
embedded UI."""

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

from conftest import ROOT, _wait_for, desktop_bin, tavik_bin

FALLBACK_PORT = 18939  # where the test page looks for its plan when the shell has no daemon
HEALTHY = (0, 160, 80)  # the placeholder's band for a daemon that answers /health
DOWN = (200, 30, 30)    # and for one that does not, or none
DARK = (29, 30, 33)     # the placeholder's dark background


def reports(desk, predicate, count=1, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if desk.reports.exists():
            found = [r for r in (json.loads(l) for l in desk.reports.read_text().splitlines() if l.strip())
                     if predicate(r)]
            if len(found) >= count:
                return found
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} matching reports after {timeout}s; stderr:\n{desk.stderr_text()}")


def step(desk, number, *invokes, timeout=30, **extra):
    """Hands the test page step `number` of the plan and waits for its report."""
    desk.plan({"step": number, "initial": number == 0, "invokes": [list(i) for i in invokes], **extra})
    return reports(desk, lambda r: r.get("step") == number and not r.get("hello"), timeout=timeout)[0]


def values(report):
    return [r["value"] if r["ok"] else ("error", r["error"]) for r in report["results"]]


def starts(desk):
    return [(c["argv"], c["client_type"]) for c in desk.calls() if "argv" in c and c["argv"][:1] == ["start"]]


def wait_pixel(desk, window, expected, x=10, y=10, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if desk.pixel(window, x, y) == expected:
            return
        time.sleep(0.2)
    assert desk.pixel(window, x, y) == expected


def variant(desk, window):
    """The window's _GTK_THEME_VARIANT as xprop shows it."""
    return subprocess.run(["xprop", "-id", window, "_GTK_THEME_VARIANT"], env=desk.env, capture_output=True,
                          text=True, timeout=10).stdout.strip()


def wait_stderr(desk, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in desk.stderr_text():
        assert time.monotonic() < deadline, f"{text!r} not in stderr:\n{desk.stderr_text()}"
        time.sleep(0.05)


def test_start_up_in_chinese_with_a_started_daemon(desk):
    desk.install_fake_tavik()
    desk.start(env={"TAVIK_LANG": "zh"})
    report = step(desk, 0, ["frontend_ready"])
    lock = desk.lock()
    assert report["globals"] == {"url": f"http://127.0.0.1:{lock['port']}", "ws": f"ws://127.0.0.1:{lock['port']}/ws",
                                 "locale": "zh", "theme": "system"}
    assert report["href"] == "tavik-app://localhost/zh/chats"
    assert desk.wait_windows(1, timeout=5)
    assert "[i18n] resolved from TAVIK_LANG env: zh" in desk.stderr_text()
    assert starts(desk) == [(["start", "--port", "0"], "DESKTOP")]
    # Sent to the placeholder, the page checks the daemon's health and shows it in its band.
    step(desk, 1, navigate="/index.html")
    wait_pixel(desk, desk.wait_windows(1)[0], HEALTHY)


@pytest.mark.parametrize("env, config, lines", [
    ({"TAVIK_LANG": "  "}, 'lang = "zh"\n',
     ['[i18n] read lang from config.toml: Some("zh")', "[i18n] resolved from config.toml: zh"]),
    ({"TAVIK_LANG": "  ", "LANG": "C"}, "lang = 5\n",
     ["[i18n] read lang from config.toml: None", "[i18n] fallback to default: en"]),
    ({"LANG": "C"}, None, ["[i18n] config.toml not found at: {home}/.tavik/config.toml", "[i18n] fallback to default: en"]),
])
def test_locale_sources(desk, env, config, lines):
    desk.install_fake_tavik()
    if config is not None:
        (desk.home / ".tavik").mkdir(mode=0o700)
        (desk.home / ".tavik" / "config.toml").write_text(config)
    desk.start(env=env)
    wanted = [line.format(home=desk.home) for line in lines]
    wait_stderr(desk, wanted[-1])
    got = [l for l in desk.stderr_text().splitlines() if l.startswith("[i18n]")]
    assert got == wanted


def test_live_daemon_is_reused(desk):
    desk.install_fake_tavik()
    daemon = desk.spawn([str(tavik_bin()), "start", "--port", "0"])
    deadline = time.monotonic() + 20
    while (desk.lock() or {}).get("pid") != daemon.pid:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    port = desk.lock()["port"]
    desk.start()
    # The real daemon has no test plan: the test page goes to the placeholder, whose band turns
    # green once the daemon's /health answers the shell's origin.
    wait_pixel(desk, desk.wait_windows(1)[0], HEALTHY)
    assert starts(desk) == []
    assert desk.lock()["port"] == port


@pytest.mark.parametrize("stale, mode", [(0, "normal"), ("3000", "normal"), (70000, "normal"), (None, "late-lock=3000")])
def test_daemon_is_started_and_found(desk, stale, mode):
    desk.install_fake_tavik()
    if stale is not None:
        desk.write_lock(stale)
    desk.start(env={"FAKE_TAVIK_MODE": mode})
    report = step(desk, 0, ["get_daemon_status"])
    assert starts(desk) == [(["start", "--port", "0"], "DESKTOP")]
    assert values(report) == [{"port": desk.lock()["port"], "running": True}]


def test_a_stale_lock_on_another_users_port_is_not_our_daemon(desk):
    if os.geteuid() != 0:
        pytest.skip("runs a server as another user")
    desk.install_fake_tavik()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    served = desk.root / "foreign.log"
    # http.server writes a line for every request it gets to its standard error.
    foreign = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3",
                                "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", "/"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(served, "wb"))
    desk.procs.append(foreign)
    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    deadline = time.monotonic() + 20
    while not listening():
        assert time.monotonic() < deadline, "the foreign server did not listen"
        time.sleep(0.05)
    gone = subprocess.Popen(["true"])
    gone.wait()
    desk.write_lock(port, pid=gone.pid)  # a daemon that died; its port since taken by someone else
    desk.start()
    report = step(desk, 0, ["get_daemon_status"])
    assert starts(desk) == [(["start", "--port", "0"], "DESKTOP")]
    ours = desk.lock()["port"]
    assert ours != port
    assert values(report) == [{"port": ours, "running": True}]
    assert report["globals"]["url"] == f"http://127.0.0.1:{ours}"
    assert served.read_text() == ""


def test_a_killed_daemons_port_gets_nothing_more_and_a_fresh_daemon_is_handed_over(desk):
    if os.geteuid() != 0:
        pytest.skip("runs a server as another user")
    desk.install_fake_tavik()
    desk.start()
    report = step(desk, 0, ["get_daemon_status"])
    old = desk.lock()
    assert report["globals"]["url"] == f"http://127.0.0.1:{old['port']}"
    os.kill(old["pid"], signal.SIGKILL)
    killed = time.monotonic()
    # Another user takes the port at once, as a hostile program would.
    served = desk.root / "foreign.log"
    deadline = time.monotonic() + 20
    while True:
        foreign = subprocess.Popen(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "/usr/bin/python3", "-m", "http.server", str(old["port"]), "--bind", "127.0.0.1",
                                    "--directory", "/"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(served, "wb"))
        desk.procs.append(foreign)
        with socket.socket() as s:
            while foreign.poll() is None and s.connect_ex(("127.0.0.1", old["port"])) != 0:
                time.sleep(0.02)
        if foreign.poll() is None:
            break
        assert time.monotonic() < deadline, "the foreign server could not take the port"
        time.sleep(0.05)

    # The page is handed a new daemon, started as at start-up, and finds it healthy. It is a new
    # page (a reload), which takes the step for its own only as a first one.
    report = step(desk, 1, ["get_daemon_status"], initial=True)
    new = desk.lock()
    assert new["pid"] != old["pid"] and new["port"] != old["port"]
    assert values(report) == [{"port": new["port"], "running": True}]
    assert report["globals"]["url"] == f"http://127.0.0.1:{new['port']}"
    assert starts(desk) == [(["start", "--port", "0"], "DESKTOP")] * 2
    time.sleep(max(0.0, 30 - (time.monotonic() - killed)))
    # http.server writes a line for every request it gets to its standard error.
    assert served.read_text() == ""


def test_without_a_display_nothing_starts(desk):
    desk.install_fake_tavik()
    no_display = {k: v for k, v in desk.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for args, out in [(["--version"], "Tavik 0.1.4\n"), (["--help"], "Usage: Tavik [OPTION]\n")]:
        asked = subprocess.run([str(desktop_bin()), *args], env=no_display, capture_output=True, text=True,
                               timeout=30)
        assert (asked.returncode, asked.stderr) == (0, ""), asked.stderr
        assert asked.stdout.startswith(out)
    shell = desk.start(env={"DISPLAY": None})
    assert shell.wait(30) == 1
    assert "Tavik: cannot open the display" in desk.stderr_text()
    assert desk.calls() == [] and desk.lock() is None
    assert not (desk.home / ".tavik" / "daemon.lock").exists()


def test_each_launch_ends_its_startup_notification(desk):
    desk.install_fake_tavik()
    heard = desk.root / "startup-messages.txt"
    desk.spawn(["/usr/bin/python3", str(ROOT / "tests" / "fakes" / "startup_messages.py"), str(heard)])
    _wait_for(lambda: heard.exists() and "ready" in heard.read_text(), 10, "the listener did not start")
    desk.start(env={"DESKTOP_STARTUP_ID": "first-launch_TIME1", "XDG_ACTIVATION_TOKEN": "token-1"})
    step(desk, 0, ["frontend_ready"])
    # The daemon the shell started does not claim the launch.
    daemon_env = Path(f"/proc/{desk.lock()['pid']}/environ").read_bytes().split(b"\0")
    assert not [v for v in daemon_env if v.startswith((b"DESKTOP_STARTUP_ID=", b"XDG_ACTIVATION_TOKEN="))]
    second = desk.start(env={"DESKTOP_STARTUP_ID": "second-launch_TIME2"})
    assert second.wait(10) == 0
    def removed():
        return re.findall(r'^remove: ID="?([^"\s]+)', heard.read_text(), re.M)
    _wait_for(lambda: {"first-launch_TIME1", "second-launch_TIME2"} <= set(removed()), 10,
              f"not both launches ended: {heard.read_text()!r}")


@pytest.mark.parametrize("mode", ["never-lock", "exit-at-once", "port-as-string", "port=70000"])
def test_without_a_daemon_the_window_still_comes(desk, mode):
    desk.install_fake_tavik()
    desk.spawn([str(desk.bin / "tavik"), "serve", "--port", str(FALLBACK_PORT)])
    desk.start(env={"FAKE_TAVIK_MODE": mode})
    report = step(desk, 0, ["get_daemon_url"], ["get_daemon_status"], ["get_ws_url"], ["frontend_ready"], timeout=40,
                  placeholder=True)
    assert values(report) == ["", {"port": None, "running": False}, "", None]
    assert report["globals"]["url"] == "" and report["globals"]["ws"] == ""
    assert report["globals"]["locale"] == "en"
    assert desk.wait_windows(1)
    # The placeholder says why there is no daemon and what to do, in the UI language.
    seen = report["placeholder"]
    assert seen["band"] == "band down" and seen["lang"] == "en"
    assert "Daemon: not running" in seen["text"] and "Tavik could not start its daemon" in seen["text"]
    assert "Install the Tavik command-line program" in seen["text"]


def test_real_tavik_beside_a_copy_of_the_shell(desk):
    app = desk.root / "app"
    (app / "bin").mkdir(parents=True)
    shutil.copy(desktop_bin(), app / "Tavik")
    shutil.copy(tavik_bin(), app / "bin" / "tavik")
    desk.start(program=app / "Tavik")
    wait_pixel(desk, desk.wait_windows(1)[0], HEALTHY)
    assert desk.lock() and isinstance(desk.lock()["port"], int)


def test_commands_and_refusals(desk):
    desk.install_fake_tavik()
    desk.start()
    report = step(desk, 0,
                  ["get_daemon_status"], ["get_daemon_url"], ["get_ws_url"], ["get_app_version"],
                  ["Set_theme", {"theme": "dark"}], ["set_theme", {"theme": 1}],
                  ["send_approval_notification", {"tool": "t", "description": "d"}],
                  ["open_file_dialog", {"multiple": "yes"}], ["frontend_ready"],
                  raw=True, frame=True)
    port = desk.lock()["port"]
    assert values(report) == [
        {"port": port, "running": True}, f"http://127.0.0.1:{port}", f"ws://127.0.0.1:{port}/ws", "0.1.4",
        ("error", "Command Set_theme not found"),
        ("error", "invalid args `theme` for command `set_theme`: invalid type: integer `1`, expected a string"),
        ("error", "invalid args `approvalId` for command `send_approval_notification`: "
                  "command send_approval_notification missing required key approvalId"),
        ("error", "invalid args `multiple` for command `open_file_dialog`: invalid type: string \"yes\", "
                  "expected a boolean"),
        None,
        ("error", "bridge call refused"),  # the message without the token
    ]
    frame = reports(desk, lambda r: "frame" in r)[0]["frame"]
    assert frame == "rejected bridge call refused"
    # Neither refused call renamed the window.
    assert len(desk.wait_windows(1)) == 1
    assert desk.windows("no token|from frame") == []
    assert not (desk.home / ".tavik" / "config.toml").exists()

    # A window shows our pages only: neither another origin nor a new window is let in.
    all_windows = desk.windows(visible=False)
    step(desk, 1, navigate=f"http://127.0.0.1:{port}/health")
    step(desk, 2, open=f"tavik-app://localhost/index.html")
    report = step(desk, 3, ["get_app_version"])
    assert values(report) == ["0.1.4"] and report["href"] == "tavik-app://localhost/en/chats"
    time.sleep(0.5)
    assert desk.windows(visible=False) == all_windows


def test_windows_show_on_frontend_ready_rename_and_duplicate(desk):
    desk.install_fake_tavik()
    desk.start()
    step(desk, 0)
    assert desk.windows() == []
    assert values(step(desk, 1, ["frontend_ready"])) == [None]
    first = desk.wait_windows(1)[0]
    assert values(step(desk, 2, ["frontend_ready"])) == [None]
    assert values(step(desk, 3, ["set_window_title", {"title": "X"}])) == [None]
    assert desk.wait_windows(1, name="^X$") == [first]

    # "light" and "dark" give the window's X11 frame that variant; any other text leaves the system's.
    assert values(step(desk, 10, ["set_theme", {"theme": "dark"}])) == [None]
    assert variant(desk, first) == '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"'
    assert values(step(desk, 11, ["set_theme", {"theme": "Dark"}])) == [None]
    assert variant(desk, first) == "_GTK_THEME_VARIANT(UTF8_STRING) ="  # empty: no variant of our own

    label = values(step(desk, 4, ["duplicate_window"], fresh=[["frontend_ready"]]))[0]
    assert re.fullmatch(r"win-[1-9][0-9]*", label)
    hello = reports(desk, lambda r: r.get("hello") and r.get("step") == 4)[0]
    assert hello["href"] == "tavik-app://localhost/en/chats"
    second = desk.wait_windows(1)[0]
    a, b = desk.geometry(first), desk.geometry(second)
    assert (b["WIDTH"], b["HEIGHT"]) == (1280, 820)
    assert (b["X"] - a["X"], b["Y"] - a["Y"]) == (30, 30)


def test_configured_language_and_theme_from_the_first_frame(desk):
    desk.install_fake_tavik()
    (desk.home / ".tavik").mkdir(mode=0o700)
    (desk.home / ".tavik" / "config.toml").write_text('lang = "zh"\ntheme = "dark"\n')
    desk.start()
    report = step(desk, 0, ["frontend_ready"], placeholder=True)
    main = desk.wait_windows(1)[0]
    assert variant(desk, main) == '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"'
    seen = report["placeholder"]
    assert seen["lang"] == "zh-CN" and seen["band"] == "band healthy"
    assert "守护进程：运行中" in seen["text"] and "占位页面" in seen["text"]
    assert seen["background"] == "rgb({}, {}, {})".format(*DARK)

    # A copy is themed from its first frame too.
    step(desk, 1, ["duplicate_window"], fresh=[["frontend_ready"]])
    copy = next(w for w in desk.wait_windows(2) if w != main)
    assert variant(desk, copy) == '_GTK_THEME_VARIANT(UTF8_STRING) = "dark"'

    # The placeholder keeps checking the daemon: once it stops answering, the open page says so.
    # (A daemon that is gone is replaced by the shell, which hands the pages a fresh one; one that
    # hangs keeps its process and its port.)
    step(desk, 2, navigate="/index.html")
    wait_pixel(desk, main, HEALTHY)
    assert desk.pixel(main, 8, 300) == DARK  # left of the text, and of the copy above the window
    hung = desk.lock()["pid"]
    os.kill(hung, signal.SIGSTOP)
    try:
        wait_pixel(desk, main, DOWN)
    finally:
        os.kill(hung, signal.SIGCONT)


def test_theme_is_stored_and_reaches_new_windows(desk):
    desk.install_fake_tavik()
    desk.spawn([str(desk.bin / "tavik"), "serve", "--port", str(FALLBACK_PORT)])
    desk.start(env={"FAKE_TAVIK_MODE": "never-lock"})
    config = desk.home / ".tavik" / "config.toml"
    assert values(step(desk, 0, ["set_theme", {"theme": "dark"}], ["frontend_ready"], timeout=40)) == [None, None]
    assert config.read_text() == 'theme = "dark"\n'
    assert (config.parent.stat().st_mode & 0o777) == 0o700
    assert f"[theme] persisted theme=dark to {config}" in desk.stderr_text()

    config.write_text('lang = "zh"\n\n[approval]\nmode = "ask"\n')
    assert values(step(desk, 1, ["set_theme", {"theme": "it's\nx"}])) == [None]
    assert config.read_text() == 'lang = "zh"\ntheme = "it\'s\\nx"\n\n[approval]\nmode = "ask"\n'

    assert values(step(desk, 2, ["set_locale", {"lang": "zh-CN"}], ["set_locale", {"lang": "fr"}],
                       ["set_locale", {"lang": ""}])) == [None, None, None]
    assert 'lang = "en"' in config.read_text()
    assert f"[i18n] persisted lang=zh to {config}" in desk.stderr_text()

    # The copy reads the stored theme byte for byte; the locale stays the one of the start.
    step(desk, 3, ["duplicate_window"])
    hello = reports(desk, lambda r: r.get("hello") and r.get("step") == 3)[0]
    assert hello["globals"]["theme"] == "it's\nx"
    assert hello["globals"]["locale"] == "en"

    broken = b"lang = [\n"
    config.write_bytes(broken)
    report = step(desk, 4, ["set_theme", {"theme": "light"}])
    assert values(report)[0][1].startswith("config.toml is not valid TOML: ")
    assert config.read_bytes() == broken


def test_embedded_files_and_their_types(desk):
    desk.install_fake_tavik()
    desk.start()
    report = step(desk, 0, fetches=["/en/chats", "/nope/x", "/", "/style.css", "/app.js"])
    page = (ROOT / "tests" / "desktop" / "ui" / "en" / "chats.html").read_text()
    index = (ROOT / "desktop" / "ui" / "index.html").read_text()
    got = {f["path"]: (f["status"], f["type"], f["body"]) for f in report["fetched"]}
    assert got["/en/chats"] == (200, "text/html; charset=utf-8", page)
    assert got["/nope/x"] == (200, "text/html; charset=utf-8", index)
    assert got["/"] == (200, "text/html; charset=utf-8", index)
    assert got["/style.css"][:2] == (200, "text/css; charset=utf-8")
    assert got["/app.js"][:2] == (200, "text/javascript; charset=utf-8")
