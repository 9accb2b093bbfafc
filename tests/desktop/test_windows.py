"""The shell's windows under openbox: the state file, restore, close, the tray through a fake
StatusNotifierWatcher, Quit and Restart, the single running copy and the link of `tavik` into
~/.local/bin."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import ROOT, _wait_for, desktop_bin, tavik_bin

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_sni import SniClient  # noqa: E402

FAST = {"TAVIK_DESKTOP_TIMINGS": "fallback_ms=1500"}
ICON_PIXELS = 32 * 32


def entry(label, width, height, x, y, maximized=False, route=None, **extra):
    return {"label": label, "width": width, "height": height, "x": x, "y": y, "maximized": maximized,
            "fullscreen": False, "route": route, **extra}


def state_json(*entries):
    """The file's exact text: compact, floats as Python writes them (1280.0)."""
    return json.dumps({"windows": list(entries)}, separators=(",", ":"))


def calls_with(desk, argv):
    return [c for c in desk.calls() if c.get("argv") == argv]


def all_windows(desk):
    return desk.windows(visible=False)


def window_at(desk, frame, timeout=20):
    """The visible window whose frame has its top-left at `frame`."""
    return _wait_for(lambda: next((w for w in desk.windows() if desk.frame(w) == frame), None), timeout,
                     f"no visible window with its frame at {frame}")


def close_window(desk, window, gone, what):
    """Asks the window manager to close `window` as its close button does, then waits for `gone`.
    A close that never arrives is told apart from one the shell ignored by what the failure shows."""
    subprocess.run(["wmctrl", "-ic", window], env=desk.env, check=True, timeout=10)
    try:
        _wait_for(gone, 10, what)
    except AssertionError as e:
        props = subprocess.run(["xprop", "-id", window, "WM_STATE", "_NET_WM_STATE", "WM_PROTOCOLS"], env=desk.env,
                               capture_output=True, text=True, timeout=10)
        raise AssertionError(f"{e}\nwindow {window}: {props.stdout}{props.stderr}"
                             f"shell stderr:\n{desk.stderr_text()[-4000:]}") from None


def running(pid):
    """Alive and not a zombie: orphans of the namespace are never reaped."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def tavik_pids():
    """Pids of every running `Tavik` of the namespace, by the executable's name."""
    out = []
    for entry_ in os.listdir("/proc"):
        if not entry_.isdigit():
            continue
        try:
            if os.path.basename(os.readlink(f"/proc/{entry_}/exe")) == "Tavik" and running(int(entry_)):
                out.append(int(entry_))
        except OSError:
            pass
    return sorted(out)


def serve_sni(desk, session_bus, **env):
    journal = desk.root / "sni.jsonl"
    env = {**desk.env, "FAKE_SNI_LOG": str(journal), **env}
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "tests" / "fakes" / "fake_sni.py"), "serve"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout.readline().strip() == "ready"
    yield SniClient(session_bus, journal, desk.stderr_text)
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def sni(desk, session_bus):
    yield from serve_sni(desk, session_bus)


@pytest.fixture
def lossy_sni(desk, session_bus):
    """A watcher that never heard of the shell's first registration."""
    yield from serve_sni(desk, session_bus, FAKE_SNI_LOSE="1")


@pytest.fixture
def strays():
    """Shells started by the shell itself (Restart) are no child of the test: end them afterwards."""
    before = set(tavik_pids())
    yield
    for pid in set(tavik_pids()) - before:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


def test_first_start_opens_main_at_the_corner_and_saves_a_move(desk, wm):
    desk.install_recording_tavik()
    desk.serve_plans()
    desk.start(env=FAST)
    window = desk.wait_windows(1)[0]
    g = desk.geometry(window)
    assert (g["WIDTH"], g["HEIGHT"]) == (1280, 820)
    assert desk.frame(window) == (0, 0)
    assert calls_with(desk, ["start", "--port", "0"])

    time.sleep(1)  # past the throttle of the saves that showing the window caused
    desk.xdotool("windowmove", window, "200", "150")
    time.sleep(1)
    x, y = desk.frame(window)
    assert (x, y) != (0, 0)
    assert desk.state_text() == state_json(entry("main", 1280.0, 820.0, x, y, route="chats"))


def test_a_first_window_fits_a_small_screen_and_is_not_saved_maximised(desk, small_screen, wm):
    desk.install_fake_tavik()

    def outer(window):
        x, y = desk.frame(window)
        g = desk.geometry(window)
        out = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], env=desk.env, capture_output=True,
                             text=True, timeout=10).stdout
        left, right, top, bottom = (int(v) for v in out.split("=", 1)[1].split(",")) if "=" in out else (0, 0, 0, 0)
        return x, y, x + left + g["WIDTH"] + right, y + top + g["HEIGHT"] + bottom

    for start in (1, 2):
        shell = desk.start(env=FAST)
        window = desk.wait_windows(1)[0]
        left, top, right, bottom = _wait_for(lambda: (r := outer(window))[0] >= 0 and r[1] >= 0 and r, 10,
                                             "the frame is off the screen")
        assert right <= 1280 and bottom <= 800, f"start {start}: frame {left},{top} to {right},{bottom}"
        assert "_NET_WM_STATE_MAXIMIZED" not in desk.wm_state(window), f"start {start}"
        time.sleep(1)  # past the throttle of the saves that showing the window caused
        close_window(desk, window, lambda: not desk.windows(), "main did not hide")
        saved = json.loads(desk.state_text())["windows"]
        assert [(w["label"], w["maximized"]) for w in saved] == [("main", False)], f"start {start}"
        shell.terminate()
        shell.wait(10)


# openbox keeps a new window's frame on screen, so the cases off the left edge run without it
# (a window is then its own frame).
@pytest.mark.parametrize("saved, frame, maximized, with_wm", [
    (state_json(entry("main", 900, 600, 300, 200)), (300, 200), False, True),
    (state_json(entry("main", 900, 600, -79, 100)), (-79, 100), False, False),
    (state_json(entry("main", 900, 600, -80, 100)), None, False, False),
    (state_json(entry("main", 900, 600, 300, 200, maximized=True)), None, True, True),
    ('{"windows":[{"label":"main","width":900,"height":600,"x":10.5,"y":0,"maximized":false}]}', (0, 0), False, True),
], ids=["saved frame", "79 px off the left", "80 px off the left", "maximised", "x of 10.5"])
def test_restore(desk, request, saved, frame, maximized, with_wm):
    if with_wm:
        request.getfixturevalue("wm")
    desk.install_fake_tavik()
    desk.write_state(saved)
    desk.start(env=FAST)
    window = desk.wait_windows(1)[0]
    if frame is not None:
        assert desk.frame(window) == frame
    elif not maximized:
        assert desk.frame(window)[0] != -80
    state = desk.wm_state(window)
    assert ("_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state) == maximized
    if "10.5" in saved:
        assert (desk.geometry(window)["WIDTH"], desk.geometry(window)["HEIGHT"]) == (1280, 820)


def test_a_restored_copy_waits_for_its_page_and_unknown_members_go(desk, wm):
    desk.install_fake_tavik()
    desk.write_state(json.dumps({"windows": [entry("main", 900, 600, 300, 200, note="x"),
                                             entry("win-1", 700, 500, 600, 400, route="apps")], "v": 2}))
    desk.start(env=FAST)
    main = window_at(desk, (300, 200))
    time.sleep(2.5)  # well past the fallback: the copy has none
    assert desk.windows() == [main]
    assert len(all_windows(desk)) >= 2
    # A move saves main again: the members the file does not name are gone, the copy keeps its entry.
    desk.xdotool("windowmove", main, "350", "250")
    x, y = _wait_for(lambda: (f := desk.frame(main)) != (300, 200) and f, 10, "the window did not move")
    expected = state_json(entry("main", 900.0, 600.0, x, y, route="chats"),
                          entry("win-1", 700.0, 500.0, 600, 400, route="apps"))
    # Saves after a move are throttled; under load the one for the new place can take a while.
    _wait_for(lambda: desk.state_text() == expected, 10, "the moved window was not saved")
    assert desk.state_text() == expected


def test_tray_menu_close_show_new_window_and_quit(desk, wm, sni):
    desk.install_recording_tavik()
    desk.serve_plans()
    desk.write_state(state_json(entry("main", 900, 600, 100, 80, route="chats"),
                                entry("win-5", 700, 500, 700, 500, route="apps")))
    desk.plan({"step": 0, "initial": True, "invokes": [["frontend_ready"]]})
    shell = desk.start(env=FAST)
    item = sni.wait_item()
    props = sni.properties(item)
    assert props["Title"] == "Tavik"
    assert sni.labels(item) == ["Show Window", "New Window", "Restart App", "Quit"]
    icon = Path(props["IconThemePath"]) / f"{props['IconName']}.png"
    raw = subprocess.run(["convert", str(icon), "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    assert subprocess.run(["identify", "-format", "%w %h", str(icon)], capture_output=True, text=True,
                          check=True).stdout == "32 32"
    main = window_at(desk, (100, 80))
    copy = window_at(desk, (700, 500))
    assert raw == net_wm_icon_rgba(desk, main)

    # Closing the copy drops its entry; closing main only hides it.
    close_window(desk, copy, lambda: copy not in all_windows(desk), "the copy did not close")
    assert [e["label"] for e in json.loads(desk.state_text())["windows"]] == ["main"]
    close_window(desk, main, lambda: main not in desk.windows(), "main did not hide")
    assert main in all_windows(desk) and shell.poll() is None
    assert [e["label"] for e in json.loads(desk.state_text())["windows"]] == ["main"]

    sni.click(item, "Show Window")
    _wait_for(lambda: main in desk.windows() and desk.active() == main, 10, "main was not shown and active")

    main_frame = desk.frame(main)
    sni.click(item, "New Window")
    new = _wait_for(lambda: [w for w in desk.windows() if w != main], 20, "no new window")[0]
    assert desk.frame(new) == (main_frame[0] + 30, main_frame[1] + 30)

    close_window(desk, main, lambda: main not in desk.windows(), "main did not hide")
    daemon = desk.lock()["pid"]
    sni.click(item, "Quit")
    assert shell.wait(20) == 0
    _wait_for(lambda: calls_with(desk, ["stop", "-f"]), 10, "no stop -f")
    _wait_for(lambda: not running(daemon), 20, "the daemon still runs")
    saved = json.loads(desk.state_text())["windows"]
    assert [e["label"] for e in saved][0] == "main" and re.fullmatch(r"win-[1-9][0-9]*", saved[1]["label"])
    assert (saved[0]["x"], saved[0]["y"]) == main_frame  # hidden, at its last place
    assert len(saved) == 2


def net_wm_icon_rgba(desk, window):
    """The window's 32 × 32 _NET_WM_ICON (ARGB cardinals) as RGBA bytes."""
    out = subprocess.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"], env=desk.env,
                         capture_output=True, text=True, check=True, timeout=10).stdout
    values = [int(v) for v in out.split("=", 1)[1].replace("\n", "").split(",")]
    assert values[:2] == [32, 32]
    data = bytearray()
    for argb in values[2:2 + ICON_PIXELS]:
        data += bytes(((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, (argb >> 24) & 255))
    return bytes(data)


def test_tray_in_chinese(desk, sni):
    desk.install_fake_tavik()
    desk.start(env={"TAVIK_LANG": "zh"})
    item = sni.wait_item()
    assert sni.labels(item) == ["显示主窗口", "新窗口", "重启应用", "退出"]
    assert sni.properties(item)["Title"] == "Tavik"


def test_an_item_the_watcher_does_not_know_registers_again(desk, lossy_sni):
    desk.install_fake_tavik()
    desk.start()
    item = lossy_sni.wait_item()
    assert lossy_sni.labels(item) == ["Show Window", "New Window", "Restart App", "Quit"]
    assert lossy_sni.properties(item)["Title"] == "Tavik"


def test_quit_leaves_the_daemon_to_another_tavik(desk, sni):
    desk.install_recording_tavik()
    shell = desk.start(env=FAST)
    item = sni.wait_item()
    _wait_for(lambda: desk.lock(), 20, "no daemon")
    port = desk.lock()["port"]
    sleeper = desk.root / "other" / "tavik"
    sleeper.parent.mkdir()
    shutil.copy("/bin/sleep", sleeper)
    other = desk.spawn([str(sleeper), "60"])
    time.sleep(0.3)
    sni.click(item, "Quit")
    assert shell.wait(20) == 0
    time.sleep(1)
    assert calls_with(desk, ["stop", "-f"]) == []
    health = subprocess.run(["curl", "-sf", f"http://127.0.0.1:{port}/health"], capture_output=True, timeout=10)
    assert health.returncode == 0
    other.kill()


def test_restart_starts_a_successor(desk, wm, sni, strays):
    desk.install_recording_tavik()
    desk.serve_plans()
    shell = desk.start(env=FAST)
    item = sni.wait_item()
    desk.wait_windows(1)
    sni.click(item, "Restart App")
    assert shell.wait(20) == 0
    _wait_for(lambda: calls_with(desk, ["stop", "-f"]), 10, "no stop -f")
    successor = _wait_for(lambda: [p for p in tavik_pids() if p != shell.pid], 5, "no new Tavik")
    assert successor
    _wait_for(lambda: len(calls_with(desk, ["start", "--port", "0"])) == 2, 20, "no second start")
    desk.wait_windows(1)


def test_a_second_copy_brings_the_first_forward(desk, wm):
    desk.install_fake_tavik()
    desk.serve_plans()
    first = desk.start(env=FAST)
    main = desk.wait_windows(1)[0]
    close_window(desk, main, lambda: main not in desk.windows(), "main did not hide")
    starts_before = len(calls_with(desk, ["start", "--port", "0"]))

    second = desk.start(env=FAST)
    assert second.wait(2) == 0
    _wait_for(lambda: main in desk.windows() and desk.active() == main, 10, "main was not shown and active")
    assert len(calls_with(desk, ["start", "--port", "0"])) == starts_before
    assert first.poll() is None

    # A holder killed outright leaves its socket file; the next copy takes over all the same.
    sock = desk.root / "xdg-run" / "tavik-desktop.sock"
    assert sock.exists()
    first.kill()
    first.wait(10)
    _wait_for(lambda: not desk.windows(visible=False), 10, "the killed copy's windows stayed")
    assert sock.exists()
    third = desk.start(env=FAST)
    desk.wait_windows(1)
    assert third.poll() is None
    fourth = desk.start(env=FAST)
    assert fourth.wait(2) == 0


def test_the_shipped_tavik_is_linked_into_local_bin(desk):
    app = desk.root / "app"
    (app / "bin").mkdir(parents=True)
    shutil.copy(desktop_bin(), app / "Tavik")
    real = desk.root / "real-tavik"
    desk.install_recording_tavik(desk.root / "wrapper")
    shutil.move(desk.root / "wrapper" / "tavik", real)
    (app / "bin" / "tavik").symlink_to(real)
    desk.start(program=app / "Tavik")
    link = desk.home / ".local" / "bin" / "tavik"
    _wait_for(lambda: link.is_symlink(), 20, "no link")
    assert os.readlink(link) == str(real.resolve())
