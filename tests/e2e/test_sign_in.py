"""Sign-in through the daemon against the fake account service: the /api/auth routes, the
restored sign-in at start, and the login / logout / whoami commands. Secrets live in the store's
encrypted fallback files (no Secret Service in these tests), read back independently."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import (base_env, call_json as call, run_tavik, start_with_token, store_token, stored_token, tavik_path,
                      wait_for)
from fakes.fake_cloud import FakeAccount

USER = {"id": 7, "username": "ann", "email": "ann@example.test", "nickname": "Ann"}
MODELS = "/kelm/tavik/scope/model/name/list"


def test_token_sign_in_stores_the_token_and_starts_the_link(daemons, home, account, cloud):
    account.profile(USER)
    cloud.reply("GET", MODELS, data={"content": [], "totalElements": 0})
    d = daemons(home)
    # Signed out, the model list does not reach the cloud.
    call(d, "GET", "/api/models/list")
    assert cloud.requests_to(MODELS) == []

    status, body = call(d, "POST", "/api/auth/token", {"token": " tok-1\n"})
    assert (status, body) == (200, {"success": True, "user": USER})
    profile = account.requests_to(FakeAccount.PROFILE_PATH)[0]
    assert profile.method == "GET"
    assert profile.header("Authorization") == "Bearer tok-1"
    assert profile.header("app") == "kelm" and profile.header("Language") == "en"
    assert stored_token(home) == "tok-1"
    assert call(d, "GET", "/api/auth/me") == (200, {"success": True, "user": USER})

    # The link came up with the new token: cloud calls now carry it.
    wait_for(lambda: "Seed REST clients initialized" in d.output())
    call(d, "GET", "/api/models/list")
    assert cloud.requests_to(MODELS)[0].header("Authorization") == "Bearer tok-1"
    assert "seed connection restarted with new token" in d.output()


def test_refused_token_is_kept_with_a_warning(daemons, home, account):
    account.reply("GET", FakeAccount.PROFILE_PATH, success=False, error_code="AUTH", status=401)
    d = daemons(home)
    status, body = call(d, "POST", "/api/auth/token", {"token": "tok-2"})
    assert (status, body) == (200, {"success": True, "user": None, "warning": "token stored but profile fetch failed"})
    assert stored_token(home) == "tok-2"
    status, body = call(d, "GET", "/api/auth/me")
    assert status == 401
    assert body == {"success": False,
                    "error": 'lorva API failed: status=401 Unauthorized code=Some("AUTH") msg=None'}
    assert stored_token(home) == "tok-2"  # asking never drops the token


def test_email_sign_in(daemons, home, account):
    account.signin("tok-from-signin")
    account.profile(USER)
    d = daemons(home)
    status, body = call(d, "PUT", "/api/auth/email/login", {"email": " a@b.c ", "code": " 42 "})
    assert (status, body) == (200, {"success": True, "user": USER})
    sent = account.requests_to(FakeAccount.CODE_PATH)[0]
    assert sent.method == "PUT"
    assert sent.body == b'{"email":"a@b.c","verifyingCode":"42"}'
    assert sent.header("Content-Type") == "application/json"
    assert sent.header("Authorization") is None
    assert stored_token(home) == "tok-from-signin"
    assert account.requests_to(FakeAccount.PROFILE_PATH)[0].header("Authorization") == "Bearer tok-from-signin"


@pytest.mark.parametrize("script, expected", [
    ({"data": None}, "lorva: empty data field"),
    ({"success": False, "error_code": "BAD_CODE"}, 'lorva API error: code=Some("BAD_CODE") msg=None'),
    ({"status": 400, "success": False, "error_message": "wrong"},
     'lorva API failed: status=400 Bad Request code=None msg=Some("wrong")'),
])
def test_email_sign_in_refused(daemons, home, account, script, expected):
    account.reply("PUT", FakeAccount.CODE_PATH, **script)
    d = daemons(home)
    assert call(d, "PUT", "/api/auth/email/login", {"email": "a@b.c", "code": "42"}) == \
        (401, {"error": expected, "success": False})
    assert stored_token(home) is None


def test_missing_fields_make_no_call(daemons, home, account):
    d = daemons(home)
    assert call(d, "PUT", "/api/auth/email/login", {"email": "a@b.c", "code": "  "}) == \
        (400, {"error": "email and code are required", "success": False})
    assert call(d, "POST", "/api/auth/email/code", {"email": "\t"}) == \
        (400, {"error": "email is required", "success": False})
    assert call(d, "POST", "/api/auth/token", {"token": " \n"}) == \
        (400, {"error": "token is required", "success": False})
    assert account.requests == []
    assert stored_token(home) is None


def test_account_service_down(daemons, home):
    # Nothing listens on the account service's port.
    d = daemons(home)
    assert call(d, "POST", "/api/auth/email/code", {"email": "a@b.c"}) == \
        (502, {"error": "lorva: send_email_signin_code", "success": False})
    assert call(d, "PUT", "/api/auth/email/login", {"email": "a@b.c", "code": "1"}) == \
        (401, {"error": "lorva: signin_by_email", "success": False})
    store_token(home, "tok-3")
    assert call(d, "GET", "/api/auth/me") == \
        (503, {"error": "lorva unavailable: lorva: get_profile", "success": False})
    assert call(d, "POST", "/api/auth/logout") == (200, {"success": True})
    assert stored_token(home) is None


def test_email_code(daemons, home, account):
    account.code_sent()
    d = daemons(home)
    assert call(d, "POST", "/api/auth/email/code", {"email": " a@b.c"}) == (200, {"success": True})
    assert account.requests_to(FakeAccount.CODE_PATH)[0].body == b'{"email":"a@b.c"}'
    assert "auth: email signin code sent" in d.output()


@pytest.mark.parametrize("route, remote", [
    ("/api/auth/logout", FakeAccount.LOGOUT_PATH),
    ("/api/auth/logout-all", FakeAccount.LOGOUT_ALL_PATH),
])
def test_logout(daemons, home, account, route, remote):
    account.logouts()
    store_token(home, "tok-4")
    d = daemons(home)
    assert call(d, "POST", route) == (200, {"success": True})
    seen = account.requests_to(remote)
    assert [(r.method, r.header("Authorization")) for r in seen] == [("DELETE", "Bearer tok-4")]
    assert stored_token(home) is None
    assert call(d, "GET", "/api/auth/me") == (401, {"error": "not logged in", "success": False})
    # Signed out already: no call to the service, still a success.
    assert call(d, "POST", route) == (200, {"success": True})
    assert len(account.requests_to(remote)) == 1


def test_failed_token_delete_is_not_reported_as_success(daemons, home, account):
    account.logouts()
    # The token's folder cannot be looked into (a link to itself), so the token may still be
    # there: neither "signed out" nor "not logged in" would be true.
    secrets = home / ".tavik" / "secrets"
    secrets.parent.mkdir(mode=0o700)
    secrets.symlink_to(secrets)
    token_file = secrets / "auth_token.enc"
    d = daemons(home)
    assert call(d, "POST", "/api/auth/logout") == \
        (500, {"error": f"delete auth_token from keyring failed: failed to cleanup fallback file: {token_file}",
               "success": False})
    assert "delete auth_token from keyring failed" in d.output()
    assert call(d, "GET", "/api/auth/me") == \
        (500, {"error": f"read keyring failed: read fallback file: {token_file}", "success": False})


def test_a_folder_where_the_token_belongs_does_not_stop_the_sign_out(daemons, home, account, cloud):
    account.logouts()
    d = start_with_token(home, daemons, "tok-7")
    token_file = home / ".tavik" / "secrets" / "auth_token.enc"
    token_file.unlink()
    (token_file / "inside").mkdir(parents=True)
    assert call(d, "POST", "/api/auth/logout") == (200, {"success": True})
    assert "disconnected from seed server" in d.output()
    assert call(d, "GET", "/api/auth/me") == (401, {"error": "not logged in", "success": False})
    assert (token_file / "inside").is_dir()  # not ours to empty
    # A sign-in names what stands in its way.
    assert call(d, "POST", "/api/auth/token", {"token": "tok-8"}) == \
        (500, {"error": f"store token failed: write fallback file: {token_file}", "success": False})


def test_a_file_where_the_secrets_folder_belongs(daemons, home, account):
    secrets = home / ".tavik" / "secrets"
    secrets.parent.mkdir(mode=0o700)
    secrets.write_text("not a folder")
    d = daemons(home)
    assert call(d, "POST", "/api/auth/token", {"token": "tok-9"}) == \
        (500, {"error": f"store token failed: create fallback secrets dir: {secrets}", "success": False})
    assert call(d, "GET", "/api/auth/me") == (401, {"error": "not logged in", "success": False})
    assert call(d, "POST", "/api/auth/logout") == (200, {"success": True})
    assert secrets.read_text() == "not a folder"


def test_restored_sign_in_fetches_the_profile_once(daemons, home, account):
    account.profile(USER)
    store_token(home, "tok-6")
    d = daemons(home)
    wait_for(lambda: "auth: restored login state from keyring, profile fetched" in d.output())
    seen = account.requests_to(FakeAccount.PROFILE_PATH)
    assert [r.header("Authorization") for r in seen] == ["Bearer tok-6"]


def test_restored_sign_in_keeps_serving(daemons, home, cloud):
    # A start with a stored token once corrupted the heap, which only showed some dozens of
    # requests later.
    cloud.reply("GET", MODELS, data={"content": [], "totalElements": 0})
    store_token(home, "tok-10")
    d = daemons(home)
    for i in range(300):
        assert call(d, "GET", f"/api/models/list?q=m{i}")[0] == 200
    assert d.proc.poll() is None


def test_restored_sign_in_with_the_service_down(daemons, home):
    store_token(home, "tok-7")
    d = daemons(home)
    wait_for(lambda: "get_profile failed, broadcasting without user" in d.output())
    assert "error=lorva: get_profile" in d.output()
    assert stored_token(home) == "tok-7"


def test_secrets_never_reach_the_log(daemons, home, account):
    account.signin("tok-from-signin-5521")
    account.profile(USER)
    account.logouts()
    d = daemons(home, "--log-level", "debug", "start", "--port", "0")
    call(d, "PUT", "/api/auth/email/login", {"email": "a@b.c", "code": "code-7731"})
    call(d, "POST", "/api/auth/token", {"token": "tok-given-0c4e"})
    call(d, "GET", "/api/auth/me")
    call(d, "POST", "/api/auth/logout")
    out = d.output()
    assert "outbound response" in out and "inbound" in out  # the traffic itself was logged
    for secret in ("tok-from-signin-5521", "code-7731", "tok-given-0c4e"):
        assert secret not in out
    logs = list((home / ".tavik" / "logs").glob("tavik.*.log"))
    assert logs
    for path in logs:
        text = path.read_text()
        for secret in ("tok-from-signin-5521", "code-7731", "tok-given-0c4e"):
            assert secret not in text


# ---- the command line ---------------------------------------------------------------------------

def cli(home: Path, *args: str, input: str = ""):
    """A command with its own lines only (client-mode log lines would share standard output)."""
    return run_tavik(home, *args, env={"TAVIK_LOG": "tavik=warn"}, input=input)


def test_login_whoami_logout_commands(daemons, home, account):
    account.code_sent()
    account.signin("tok-8")
    account.profile(USER)
    account.logouts()
    daemons(home)

    r = cli(home, "login", input="ann@example.test\nabc-123\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("✓ Login successful, welcome ann\n"
                        "  Token saved to OS keyring; daemon has reconnected to seed.\n")
    assert "Email: " in r.stderr and "Verification code: " in r.stderr
    assert "✓ Verification code sent to ann@example.test" in r.stderr
    assert account.requests_to(FakeAccount.CODE_PATH)[-1].body == \
        b'{"email":"ann@example.test","verifyingCode":"abc-123"}'

    r = cli(home, "whoami")
    assert r.returncode == 0, r.stderr
    assert r.stdout == json.dumps(USER, indent=2, sort_keys=True, ensure_ascii=False) + "\n"

    r = cli(home, "logout", "--all")
    assert (r.returncode, r.stdout) == (0, "✓ Logged out from all devices\n")
    assert account.requests_to(FakeAccount.LOGOUT_ALL_PATH)[0].header("Authorization") == "Bearer tok-8"

    r = cli(home, "whoami")
    assert (r.returncode, r.stdout) == (0, "Not logged in. Run 'tavik login' to sign in with email code.\n")


def test_login_with_code_option_skips_the_code_request(daemons, home, account):
    account.signin("tok-9")
    account.profile({"id": 12})  # no name to show: the typed address is used
    daemons(home)
    r = cli(home, "login", "--code", "77", input="bo@example.test\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("✓ Login successful, welcome bo@example.test\n")
    assert [req.method for req in account.requests_to(FakeAccount.CODE_PATH)] == ["PUT"]


def test_the_welcome_shows_a_username_without_its_controls(daemons, home, account):
    from pty_run import PtyRun
    account.signin("tok-10")
    account.profile({"id": 3, "username": "ann\x1b]0;X\x07\x1b[31m"})
    daemons(home)
    run = PtyRun([str(tavik_path()), "login", "--email", "a@b.c", "--code", "1"],
                 base_env(home, {"TAVIK_LOG": "tavik=warn"}), stdout_on_pty=True)
    assert run.wait(60) == 0
    assert "✓ Login successful, welcome ann\ufffd]0;X\ufffd\ufffd[31m\n".encode() in run.pty_bytes, run.pty_bytes
    assert b"\x1b" not in run.pty_bytes and b"\x07" not in run.pty_bytes


def test_whoami_json_keeps_c1_controls_and_del_off_the_terminal(daemons, home, account):
    from pty_run import PtyRun
    user = {"id": 4, "username": "ann\u009b31m\x7fX"}
    account.signin("tok-11")
    account.profile(user)
    daemons(home)
    assert cli(home, "login", "--email", "a@b.c", "--code", "1").returncode == 0
    run = PtyRun([str(tavik_path()), "whoami"], base_env(home, {"TAVIK_LOG": "tavik=warn"}), stdout_on_pty=True)
    assert run.wait(60) == 0
    assert b'"username": "ann\\u009b31m\\u007fX"' in run.pty_bytes, run.pty_bytes
    assert "\u009b".encode() not in run.pty_bytes and b"\x7f" not in run.pty_bytes
    # Escaped or not, it is the same JSON value; piped, the bytes are the writer's own.
    shown = run.pty_bytes.decode().replace("\r\n", "\n")
    assert json.loads(shown[shown.index("{"):]) == user
    r = cli(home, "whoami")
    assert r.stdout == json.dumps(user, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


@pytest.mark.parametrize("args, stdin, error", [
    (["login", "--email", "  "], "", "Error: email is required"),
    (["login", "--email", "a@b.c"], "\n", "Error: verification code is required"),
    (["login", "--email", "a@b.c", "--code", "1"], "",
     'Error: Login failed: lorva API failed: status=400 Bad Request code=Some("BAD") msg=None'),
    (["login", "--user-id", "u1", "--code", "1"], "", "Error: --user-id cannot be combined with --email / --code"),
])
def test_login_failures(daemons, home, account, args, stdin, error):
    account.code_sent()
    account.reply("PUT", FakeAccount.CODE_PATH, success=False, error_code="BAD", status=400)
    daemons(home)
    r = cli(home, *args, input=stdin)
    assert r.returncode == 1
    assert error in r.stderr


def test_code_request_refused(daemons, home, account):
    account.script("POST", FakeAccount.CODE_PATH, status=429, body="slow down")
    daemons(home)
    r = cli(home, "login", "--email", "a@b.c")
    assert r.returncode == 1
    assert ('Error: Failed to send verification code: status=502 Bad Gateway body='
            '{"error":"lorva API failed: status=429 Too Many Requests body=slow down","success":false}') in r.stderr
