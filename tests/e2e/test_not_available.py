"""Commands whose handlers are not built yet, and the test sign-in by user id that the daemon does
not offer: each fails with its own text in the selected language and starts no daemon."""

import json
import time

import pytest

from conftest import run_tavik

EN = "Error: `tavik {}` is not available yet\n"
ZH = "`tavik {}` 暂不可用\n"


@pytest.fixture(autouse=True)
def fresh_update_check(home):
    """A fresh update check, so no command waits for the download site."""
    data = home / ".tavik"
    data.mkdir(mode=0o700)
    (data / "update-cache.json").write_text(json.dumps({"latest_version": "0.2.0", "checked_at": int(time.time())}))


def no_daemon_started(home) -> bool:
    return not (home / ".tavik" / "daemon.lock").exists()


@pytest.mark.parametrize("args, words, lang, env, config", [
    (["chat"], "chat", "en", None, None),
    (["do", "make a list"], "do", "en", None, None),
    (["do", "x"], "do", "zh", None, 'lang = "zh"\n'),
    (["--lang", "zh", "do", "x"], "do", "zh", None, None),
    (["chat"], "chat", "zh", {"LANG": "zh_CN.UTF-8"}, None),
])
def test_unbuilt_command_says_so(tavik_bin, home, args, words, lang, env, config):
    if config is not None:
        (home / ".tavik" / "config.toml").write_text(config)
    r = run_tavik(home, *args, env=env)
    assert r.returncode == 1, r.stderr
    if lang == "en":
        assert r.stderr.endswith(EN.format(words)), r.stderr
    else:
        assert r.stderr.endswith(ZH.format(words)) and "not available" not in r.stderr, r.stderr
    assert no_daemon_started(home)


@pytest.mark.parametrize("args, error", [
    (["login", "--user-id", "u1"],
     "--user-id sign-in is not offered: the daemon has no user-id sign-in. Use `tavik login --email <address>`."),
    (["--lang", "zh", "login", "--user-id", " u1 "],
     "--user-id 登录不可用：daemon 不提供按用户 ID 登录。请使用 `tavik login --email <邮箱>`。"),
    (["login", "--user-id", "u1", "--email", "a@b.c"], "--user-id cannot be combined with --email / --code"),
])
def test_login_by_user_id_is_not_offered(tavik_bin, home, args, error):
    r = run_tavik(home, *args)
    assert r.returncode == 1, r.stderr
    assert r.stderr.rstrip("\n").endswith(error), r.stderr
    assert "unknown error" not in r.stderr
    assert no_daemon_started(home)
