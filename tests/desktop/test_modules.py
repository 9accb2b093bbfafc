"""Module commands from the test page: the permission check in front of the module host, the
opener and shell hand-offs to the xdg-open shim, files within the granted scopes, the autostart
entry, links that leave the window, deep links and the exit status."""

import base64
import time

from test_shell import reports, step, values
from test_windows import calls_with, strays, tavik_pids  # noqa: F401 (strays is a fixture)
from conftest import _wait_for


def not_allowed(key):
    return ("error", f"Command {key} not allowed")


def not_found(key):
    return ("error", f"Command {key} not found")


def wait_opened(desk, count, timeout=20):
    deadline = time.monotonic() + timeout
    while len(desk.opened()) < count:
        assert time.monotonic() < deadline, f"xdg-open saw {desk.opened()}; stderr:\n{desk.stderr_text()}"
        time.sleep(0.05)
    return desk.opened()


def test_granted_refused_and_unserved_keys_from_main_and_a_copy(desk):
    desk.install_fake_tavik()
    desk.start()
    refused = ["plugin:window|set_title", "plugin:notification|notify", "plugin:dialog|message", "plugin:os|platform"]
    unserved = ["plugin:menu|new", "plugin:global-shortcut|register"]
    report = step(desk, 0, ["plugin:app|version"], ["plugin:app|tavik_shell_version"], ["plugin:app|name"],
                  ["plugin:window|title"], ["plugin:os|os_type"], ["plugin:window|is_visible"],
                  *([k, {"title": "x"}] for k in refused), *([k] for k in unserved), ["plugin:nope|x"])
    assert values(report) == ["0.1.4", "0.1.4", "Tavik", "Tavik", "linux", False,
                              *(not_allowed(k) for k in refused), *(not_found(k) for k in unserved),
                              not_allowed("plugin:nope|x")]
    assert desk.windows("^x$", visible=False) == []

    # The copy's label is "win-<ms>", which the grants cover as well.
    step(desk, 1, ["duplicate_window"], fresh=[["plugin:window|title"], ["plugin:window|inner_size"]])
    hello = reports(desk, lambda r: r.get("hello") and r.get("step") == 1)[0]
    title, size = values(hello)
    assert title == "Tavik"
    assert size["width"] > 0 and size["height"] > 0


def test_opener_and_shell_hand_addresses_to_the_desktop(desk):
    desk.install_fake_tavik()
    desk.start()
    report = step(desk, 0, ["plugin:opener|open_url", {"url": "https://example.invalid/"}],
                  ["plugin:opener|open_url", {"url": "mailto:a@b"}],
                  ["plugin:shell|open", {"path": "/etc/passwd"}],
                  ["plugin:shell|open", {"path": "file:///etc/passwd"}],
                  ["plugin:shell|open", {"path": "mailto:a@b"}])
    assert values(report) == [None, ("error", "url not allowed by scope: mailto:a@b"),
                              ("error", "url not allowed by scope: /etc/passwd"),
                              ("error", "url not allowed by scope: file:///etc/passwd"), None]
    assert wait_opened(desk, 2) == [["https://example.invalid/"], ["mailto:a@b"]]
    time.sleep(0.5)
    assert len(desk.opened()) == 2


def test_files_within_the_granted_scopes(desk):
    desk.install_fake_tavik()
    desk.start()
    t = desk.home
    (t / ".tavik").mkdir(mode=0o700, exist_ok=True)
    (t / "link").symlink_to(t / ".tavik")
    data = base64.b64encode(bytes([0, 0xFF, 0x0A])).decode()
    report = step(desk, 0, ["plugin:fs|write_file", {"path": f"{t}/out.bin", "data": data}],
                  ["plugin:fs|mkdir", {"path": f"{t}/a/b", "recursive": True}],
                  ["plugin:fs|read_file", {"path": f"{t}/out.bin"}],
                  ["plugin:fs|exists", {"path": f"{t}/out.bin"}],
                  ["plugin:fs|write_file", {"path": f"{t}/x/../.ssh/k", "data": data}],
                  ["plugin:fs|write_file", {"path": f"{t}/link/config.toml", "data": data}],
                  ["plugin:fs|write_file", {"path": "out.bin", "data": data}])
    forbidden = lambda p: ("error", f"forbidden path: {p}")
    assert values(report) == [None, None, forbidden(f"{t}/out.bin"), forbidden(f"{t}/out.bin"),
                              forbidden(f"{t}/x/../.ssh/k"), forbidden(f"{t}/link/config.toml"), forbidden("out.bin")]
    assert (t / "out.bin").read_bytes() == b"\x00\xff\n"
    assert (t / "a" / "b").is_dir()
    assert not (t / ".ssh").exists()
    assert not (t / ".tavik" / "config.toml").exists()
    assert not (desk.root / "out.bin").exists()


def test_autostart_entry(desk):
    desk.install_fake_tavik()
    desk.start()
    entry = desk.root / "xdg-config" / "autostart" / "Tavik.desktop"
    assert values(step(desk, 0, ["plugin:autostart|enable"], ["plugin:autostart|is_enabled"])) == [None, True]
    assert f'\nExec="{desk_exe()}"\n' in entry.read_text()
    entry.write_text(entry.read_text() + "Hidden=true\n")
    assert values(step(desk, 1, ["plugin:autostart|is_enabled"], ["plugin:autostart|disable"])) == [False, None]
    assert not entry.exists()


def desk_exe():
    from conftest import desktop_bin
    return desktop_bin().resolve()


def test_links_leave_the_window_and_frames_stay_out(desk):
    desk.install_fake_tavik()
    desk.start()
    port = step(desk, 0, ["get_daemon_status"])["results"][0]["value"]["port"]
    outside = f"http://127.0.0.1:{port}/x"
    report = step(desk, 1, links=[outside, "file:///etc/passwd"], open="https://example.invalid/", frame=True)
    assert report["href"] == "tavik-app://localhost/en/chats"
    assert sorted(wait_opened(desk, 2)) == sorted([[outside], ["https://example.invalid/"]])
    frame = reports(desk, lambda r: "frame" in r)[0]["frame"]
    assert frame == "rejected bridge call refused"
    report = step(desk, 2, ["plugin:window|title"])
    assert values(report) == ["Tavik"] and report["href"] == "tavik-app://localhost/en/chats"
    assert len(desk.opened()) == 2
    # Nothing asked the fake for the outside address, and no file was loaded.
    assert "/x" not in [c.get("served") for c in desk.calls()]


def test_deep_link_and_exit_status(desk):
    desk.install_fake_tavik()
    proc = desk.start(args=["tavik://open/x"])
    assert values(step(desk, 0, ["plugin:deep-link|get_current"])) == [["tavik://open/x"]]
    desk.plan({"step": 1, "invokes": [["plugin:process|exit", {"code": 3}]]})
    assert proc.wait(30) == 3


def test_restart_from_the_page_keeps_the_daemon(desk, strays):
    desk.install_recording_tavik()
    desk.serve_plans()
    shell = desk.start()
    step(desk, 0, ["frontend_ready"])
    # Not the plan's first step: the successor's page runs none of it.
    desk.plan({"step": 1, "invokes": [["plugin:process|restart"]]})
    # Generous: the sanitized build's exit (its leak check over the web view's heap) is slow on a
    # loaded machine.
    assert shell.wait(60) == 0
    successor = _wait_for(lambda: [p for p in tavik_pids() if p != shell.pid], 5, "no new Tavik")
    # Its page has loaded (a later step is then its own) and the copy holds the single-instance
    # lock, rather than having handed over to the copy that ended.
    reports(desk, lambda r: r.get("hello") and r.get("step") == 1)
    step(desk, 2, ["frontend_ready"])
    desk.wait_windows(1)
    assert tavik_pids() == successor
    assert calls_with(desk, ["stop", "-f"]) == []
