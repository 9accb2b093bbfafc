"""The test sign-in by user id, which the daemon does not offer: it fails with its own text in the
selected language and starts no daemon."""

import pytest

from conftest import run_tavik

pytestmark = pytest.mark.usefixtures("fresh_update_check")


def no_daemon_started(home) -> bool:
    return not (home / ".tavik" / "daemon.lock").exists()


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
