"""How the daemon reads and writes config.toml: values the file cannot hold, a file that is a
link, a save that takes long, and a file that is not UTF-8."""

import errno
import json
import os
import threading
import time

from conftest import call_json as call, run_tavik


def timeout_secs(d):
    return call(d, "GET", "/api/config")[1]["approval"]["timeout_secs"]


def test_waits_the_file_cannot_hold_are_passed_over(home, daemons):
    d = daemons(home)
    largest = 9223372036854775807
    assert call(d, "POST", "/api/config", '{"approval":{"timeout_secs":%d}}' % largest)[1]["success"] is True
    assert timeout_secs(d) == largest
    for too_large in (largest + 1, 18446744073709551615, 18446744073709551616):
        body = '{"approval":{"timeout_secs":%d,"default_level":"ask"}}' % too_large
        assert call(d, "POST", "/api/config", body)[1]["success"] is True, too_large
        assert timeout_secs(d) == largest, too_large
    # Nothing unsaveable stayed behind in memory, so later saves still work.
    assert call(d, "PUT", "/api/config/lang", '{"lang":"zh"}')[1] == {"lang": "zh", "success": True}
    text = (home / ".tavik" / "config.toml").read_text()
    assert 'lang = "zh"' in text and f"timeout_secs = {largest}" in text and 'default_level = "ask"' in text


def test_a_linked_config_stays_a_link(home, daemons):
    data = home / ".tavik"
    data.mkdir()
    (home / "dotfiles").mkdir()
    target = home / "dotfiles" / "tavik.toml"
    target.write_text('theme = "dark"\n')
    link = data / "config.toml"
    link.symlink_to(os.path.join("..", "dotfiles", "tavik.toml"))
    d = daemons(home)
    assert call(d, "POST", "/api/config", '{"default_model":"m1"}')[1]["success"] is True
    assert call(d, "PUT", "/api/config/lang", '{"lang":"zh"}')[1]["success"] is True
    assert link.is_symlink() and os.readlink(link) == os.path.join("..", "dotfiles", "tavik.toml")
    text = target.read_text()
    assert 'theme = "dark"' in text and 'default_model = "m1"' in text and 'lang = "zh"' in text
    assert sorted(p.name for p in target.parent.iterdir()) == ["tavik.toml"]


def feed_fifo(path, data, timeout=30):
    """Writes to the FIFO once a reader has opened it (never blocks when none comes)."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.02)
    os.set_blocking(fd, True)
    os.write(fd, data)
    os.close(fd)


def test_readers_do_not_wait_for_a_save(home, daemons):
    """A FIFO in place of config.toml holds the save in its read of the old file until it is fed."""
    d = daemons(home)
    path = home / ".tavik" / "config.toml"
    path.unlink(missing_ok=True)
    os.mkfifo(path)
    replies = {}
    writer = threading.Thread(target=lambda: replies.update(post=call(d, "POST", "/api/config",
                                                                      '{"default_model":"slow"}')))
    writer.start()
    try:
        # The change shows while its save still waits, and the daemon answers meanwhile.
        deadline = time.monotonic() + 10
        while call(d, "GET", "/api/config", timeout=10)[1]["default_model"] != "slow":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        assert call(d, "GET", "/api/config/lang", timeout=10)[0] == 200
        assert writer.is_alive()
    finally:
        feed_fifo(path, b'theme = "dark"\n')
        writer.join(30)
    assert replies["post"][1]["success"] is True
    text = path.read_text()
    assert 'theme = "dark"' in text and 'default_model = "slow"' in text


def test_config_that_is_not_utf8(home):
    data = home / ".tavik"
    data.mkdir()
    path = data / "config.toml"
    path.write_bytes(b'lang = "\xff"\n')
    r = run_tavik(home, "start", "--port", "0")
    assert r.returncode == 1
    assert f"Error: Failed to read {path}\n\nCaused by:\n    stream did not contain valid UTF-8\n" in r.stderr
