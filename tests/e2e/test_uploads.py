"""Uploads through the daemon: POST /api/files/upload (a form) and /api/files/upload-by-path (a
file on disk, streamed), against the fake account and file service and the fake object store,
which checks every PUT as a real store does."""

from __future__ import annotations

import hashlib
import json
import os
import threading
import time
import uuid
from pathlib import Path

import pytest

from conftest import call_json, request, store_token
from fakes.fake_cloud import FakeAccount
from fakes.fake_object_store import Attempt, FakeObjectStore

TOKEN_PATH = FakeAccount.UPLOAD_TOKEN_PATH
CONFIRM_PATH = FakeAccount.UPLOAD_CONFIRM_PATH
UPLOAD = "/api/files/upload"
BY_PATH = "/api/files/upload-by-path"


@pytest.fixture
def store():
    with FakeObjectStore() as fake:
        yield fake


@pytest.fixture
def signed_in(home, daemons):
    store_token(home, "tok-up")
    return daemons(home)


def grant(account: FakeAccount, store: FakeObjectStore, **kw) -> None:
    kw.setdefault("endpoint", store.endpoint)
    kw.setdefault("credentials", store.grant_credentials())
    account.grant(**kw)


def by_path(d, path, **extra):
    return call_json(d, "POST", BY_PATH, {"path": path, **extra})


def form(parts: list[tuple[str, dict[str, str], bytes]], boundary: str = "XbOuNdArY") -> tuple[bytes, dict[str, str]]:
    """A multipart/form-data body: (disposition parameters as text, extra headers, content)."""
    out = b""
    for disposition, headers, content in parts:
        out += f"--{boundary}\r\nContent-Disposition: form-data; {disposition}\r\n".encode()
        for k, v in headers.items():
            out += f"{k}: {v}\r\n".encode()
        out += b"\r\n" + content + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return out, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def post_form(d, parts, extra_headers=None):
    body, headers = form(parts)
    status, _, data = request(d, "POST", UPLOAD, body, {**headers, **(extra_headers or {})})
    return status, json.loads(data) if data.startswith(b"{") else data


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def test_upload_by_path(tmp_path, account, store, signed_in):
    content = b"hello, upload\n"
    (tmp_path / "a.txt").write_bytes(content)
    grant(account, store)
    account.confirmed(99)
    status, body = by_path(signed_in, f"  {tmp_path}/a.txt  ")
    assert status == 200, body
    assert body == {"success": True, "file": {
        "fileName": "a.txt", "instantHit": False, "md5": md5(content), "mimeType": "text/plain",
        "sha256": hashlib.sha256(content).hexdigest(), "size": len(content), "userFileId": 99}}
    token_req = account.requests_to(TOKEN_PATH)[0]
    assert token_req.header("Authorization") == "Bearer tok-up"
    sent = json.loads(token_req.body)
    assert list(sent) == ["accessedAt", "autoConfirm", "createdAt", "md5", "mimeType", "originalFilename",
                          "sha256", "size", "updatedAt"]
    assert sent["autoConfirm"] is True and sent["md5"] == md5(content) and sent["size"] == len(content)
    assert json.loads(account.requests_to(CONFIRM_PATH)[0].body) == {"portId": 7}
    [put] = store.attempts
    assert (put.host, put.raw_path, put.status) == (f"bkt.localhost:{store.port}", "/u/1/a.txt", 200)
    assert put.header("Content-Length") == str(len(content)) and put.header("Transfer-Encoding") is None
    assert store.objects[("bkt", "u/1/a.txt")] == md5(content)


@pytest.mark.parametrize("extra,member", [({"folderId": 7}, 7), ({"folderId": -3}, None), ({}, None)])
def test_folder_id_reaches_the_grant_request(tmp_path, account, store, signed_in, extra, member):
    (tmp_path / "f.bin").write_bytes(b"\x00\x01")
    grant(account, store, user_file_id=5)
    assert by_path(signed_in, str(tmp_path / "f.bin"), **extra)[0] == 200
    assert json.loads(account.requests_to(TOKEN_PATH)[0].body).get("folderId") == member


def test_instant_hit_sends_nothing(tmp_path, account, store, signed_in):
    (tmp_path / "a.txt").write_text("same bytes")
    grant(account, store, user_file_id=42)
    status, body = by_path(signed_in, str(tmp_path / "a.txt"))
    assert status == 200
    assert body["file"]["instantHit"] is True and body["file"]["userFileId"] == 42
    assert store.attempts == [] and account.requests_to(CONFIRM_PATH) == []


@pytest.mark.parametrize("grant_kw,confirm_kw,error", [
    ({"bucket": None}, {}, "oss: token missing bucket"),
    ({}, {"data": None}, "lorva: empty data field"),
    ({"endpoint": "http://store.example.test"}, {}, "upload refused: object store endpoint is not https"),
])
def test_failed_grant_or_confirm(tmp_path, account, store, signed_in, grant_kw, confirm_kw, error):
    (tmp_path / "a.txt").write_text("x")
    grant(account, store, **grant_kw)
    account.confirmed(**confirm_kw)
    assert by_path(signed_in, f" {tmp_path}/a.txt ") == (502, {"error": error, "success": False})
    out = signed_in.output()
    assert "files upload-by-path failed" in out and f"path={tmp_path}/a.txt" in out.replace('"', "")
    if grant_kw:
        assert store.attempts == []


def test_server_error_is_retried_with_the_same_signature(tmp_path, account, store, signed_in):
    (tmp_path / "a.txt").write_text("retry me")
    grant(account, store)
    account.confirmed(99)
    store.script(Attempt(status=503))
    assert by_path(signed_in, str(tmp_path / "a.txt"))[0] == 200
    first, second = store.attempts
    assert second.at - first.at >= 0.3
    assert first.header("Date") == second.header("Date")
    assert first.header("Authorization") == second.header("Authorization")
    out = signed_in.output()
    assert "oss put_object 5xx, retrying" in out and "attempt=1" in out


def test_three_server_errors_fail(tmp_path, account, store, signed_in):
    (tmp_path / "a.txt").write_text("x")
    grant(account, store)
    store.script(*[Attempt(status=500, body=f"down {i}") for i in range(3)])
    status, body = by_path(signed_in, str(tmp_path / "a.txt"))
    assert (status, body) == (502, {"error": "oss put_object failed: status=500 Internal Server Error body=down 2",
                                    "success": False})
    a, b, c = store.attempts
    assert b.at - a.at >= 0.3 and c.at - b.at >= 0.6
    assert account.requests_to(CONFIRM_PATH) == []


def test_client_error_is_not_retried(tmp_path, account, store, signed_in):
    (tmp_path / "a.txt").write_text("x")
    grant(account, store)
    store.script(Attempt(status=403, body="<Error>no</Error>"))
    status, body = by_path(signed_in, str(tmp_path / "a.txt"))
    assert (status, body["error"]) == (502, "oss put_object failed: status=403 Forbidden body=<Error>no</Error>")
    assert len(store.attempts) == 1


def test_cut_transfer_is_sent_again_whole(tmp_path, account, store, signed_in):
    content = os.urandom(3 * 1024 * 1024 + 17)  # several read-ahead pieces
    (tmp_path / "big.bin").write_bytes(content)
    grant(account, store)
    account.confirmed(99)
    store.script(Attempt(close_after=len(content) // 2))
    assert by_path(signed_in, str(tmp_path / "big.bin"))[0] == 200
    cut, whole = store.attempts
    assert not cut.complete
    assert (whole.size, whole.md5, whole.status) == (len(content), md5(content), 200)


def test_object_key_is_percent_encoded(tmp_path, account, store, signed_in):
    (tmp_path / "a.txt").write_text("odd key")
    grant(account, store, oss_key="//dir/a b?#%.txt")
    account.confirmed(99)
    assert by_path(signed_in, str(tmp_path / "a.txt"))[0] == 200
    [put] = store.attempts
    assert (put.raw_path, put.status) == ("/dir/a%20b%3F%23%25.txt", 200)
    assert ("bkt", "dir/a b?#%.txt") in store.objects


def test_signed_out(tmp_path, home, daemons, account):
    (tmp_path / "a.txt").write_text("x")
    d = daemons(home)
    refused = {"errorCode": "auth_required", "message": "Not logged in. Run 'tavik login' to sign in.",
               "success": False}
    assert by_path(d, str(tmp_path / "a.txt")) == (401, refused)
    assert post_form(d, [('name="file"; filename="a.txt"', {}, b"x")]) == (401, refused)
    # The path is checked before the sign-in.
    assert by_path(d, "  ") == (400, {"error": "missing 'path'", "success": False})
    assert account.requests == []


def test_refused_requests(tmp_path, account, signed_in):
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "a.txt").write_text("x")
    # A NUL would end the name the system sees: the path names no file, not a.txt.
    for path in (tmp_path, tmp_path / "fifo", tmp_path / "missing", f"{tmp_path}/a.txt\0.evil"):
        assert by_path(signed_in, str(path)) == (400, {"error": f"not a regular file: {path}", "success": False})
    status, _, data = request(signed_in, "POST", BY_PATH, b'{"path":"/x"}', {"Content-Type": "text/plain"})
    assert (status, data) == (415, b"Expected request with `Content-Type: application/json`")
    status, _, data = request(signed_in, "POST", UPLOAD, b'{"a":1}', {"Content-Type": "application/json"})
    assert (status, data) == (400, b"Invalid `boundary` for `multipart/form-data` request")
    status, _ = post_form(signed_in, [('name="file"; filename="a.txt"', {}, b"x")],
                          {"Origin": "https://evil.example"})
    assert status == 403
    assert post_form(signed_in, [('name="folderId"', {}, b"3")]) == (400, {"error": "missing 'file' field",
                                                                           "success": False})
    assert account.requests_to(TOKEN_PATH) == []


@pytest.mark.parametrize("part_name,error", [
    ("file", "read field bytes: Error parsing `multipart/form-data` request"),
    ("other", "multipart: Error parsing `multipart/form-data` request"),
])
def test_form_over_the_limit(account, signed_in, part_name, error):
    parts = [(f'name="{part_name}"; filename="big.bin"', {}, b"z" * (3 * 1024 * 1024))]
    assert post_form(signed_in, parts) == (400, {"error": error, "success": False})
    assert account.requests_to(TOKEN_PATH) == []


PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 8


@pytest.mark.parametrize("parts,name,mime,folder", [
    ([('name="file"; filename="one.txt"', {}, b"1"), ('name="file"; filename="two.txt"', {}, b"22")],
     "two.txt", "text/plain", None),
    ([('name="file"', {}, b"no name")], "upload.bin", "application/octet-stream", None),
    ([('name="file"; filename="p.dat"', {"Content-Type": "Application/Octet-Stream"}, PNG),
      ('name="folderId"', {}, b" 42 ")], "p.dat", "image/png", 42),
    ([('name="folderId"', {}, b"\xff\xfe" + "42".encode("utf-16-le")), ('name="extra"', {}, b"dropped"),
      ('name="file"; filename="n.md"', {"Content-Type": "text/x-notes; charset=utf-8"}, b"# hi")],
     "n.md", "text/x-notes; charset=utf-8", 42),
])
def test_form_upload(account, store, signed_in, parts, name, mime, folder):
    grant(account, store)
    account.confirmed(99)
    status, body = post_form(signed_in, parts)
    assert status == 200, body
    content = [c for d, _, c in parts if d.startswith('name="file"')][-1]
    assert (body["file"]["fileName"], body["file"]["mimeType"], body["file"]["md5"]) == (name, mime, md5(content))
    assert json.loads(account.requests_to(TOKEN_PATH)[0].body).get("folderId") == folder
    [put] = store.attempts
    assert (put.size, put.md5, put.status) == (len(content), md5(content), 200)


def test_credentials_never_logged_in_clear(tmp_path, home, daemons, account):
    # The second store knows another secret: it refuses the signature and quotes the string to
    # sign, security token included, as stores do.
    store_token(home, "tok-up")
    d = daemons(home, "--log-level", "debug", "start", "--port", "0")
    (tmp_path / "a.txt").write_text("secret-free")
    with FakeObjectStore() as store:
        grant(account, store)
        account.confirmed(99)
        assert by_path(d, str(tmp_path / "a.txt"))[0] == 200
    with FakeObjectStore(access_key_secret="another-secret") as strict:
        grant(account, strict, credentials={**strict.grant_credentials(), "accessKeySecret": "the-wrong-one-Jx1"})
        status, body = by_path(d, str(tmp_path / "a.txt"))
    assert status == 502 and "SignatureDoesNotMatch" in body["error"] and "***" in body["error"]
    logs = "".join(p.read_text(errors="replace") for p in (home / ".tavik" / "logs").glob("*"))
    seen = logs + d.output() + json.dumps(body)
    assert "outbound response" in logs
    for secret in (store.access_key_secret, store.security_token, "the-wrong-one-Jx1"):
        assert secret not in seen


def test_file_changed_before_the_transfer(tmp_path, account, store, signed_in):
    path = tmp_path / "grow.txt"
    path.write_text("first")
    grant(account, store, delay=1.0)

    def append() -> None:
        time.sleep(0.5)
        with open(path, "a") as f:
            f.write(" and more")

    t = threading.Thread(target=append)
    t.start()
    status, body = by_path(signed_in, str(path))
    t.join()
    assert (status, body) == (502, {"error": f"read file failed: {path}", "success": False})
    assert store.attempts == []


def test_file_changed_during_the_transfer(tmp_path, account, store, signed_in):
    path = tmp_path / "big.bin"
    size = 16 * 1024 * 1024
    path.write_bytes(os.urandom(size))
    grant(account, store)
    account.confirmed(99)
    store.script(Attempt(throttle=0.01))

    def overwrite_in_place() -> None:
        deadline = time.monotonic() + 30
        while not (store.attempts and store.attempts[0].size > 0) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(path, "r+b") as f:
            f.write(os.urandom(size))

    t = threading.Thread(target=overwrite_in_place)
    t.start()
    status, body = by_path(signed_in, str(path))
    t.join()
    assert (status, body) == (502, {"error": f"read file failed: {path}", "success": False})
    [put] = store.attempts
    assert put.status == 200
    assert account.requests_to(CONFIRM_PATH) == []


def test_file_whose_reported_size_is_not_its_length(account, store, signed_in):
    content = Path("/proc/version").read_bytes()
    grant(account, store)
    account.confirmed(99)
    status, body = by_path(signed_in, "/proc/version")
    assert status == 200, body
    assert (body["file"]["size"], body["file"]["md5"]) == (len(content), md5(content))
    assert json.loads(account.requests_to(TOKEN_PATH)[0].body)["size"] == len(content)
    [put] = store.attempts
    assert (put.size, put.md5, put.status) == (len(content), md5(content), 200)


@pytest.mark.parametrize("broken", [
    {"uploadedSize": None},                      # null where a number belongs
    {"credentials": {"accessKeyId": "STS.fake-id", "securityToken": "fake-sts-token-Kp3"}},  # no secret
])
def test_unreadable_grant_never_shows_the_credentials(tmp_path, home, daemons, account, store, broken):
    store_token(home, "tok-up")
    d = daemons(home, "--log-level", "trace", "start", "--port", "0")
    (tmp_path / "a.txt").write_text("x")
    grant_body = {"bucket": "bkt", "endpoint": store.endpoint, "credentials": store.grant_credentials(),
                  "data": {"ossKey": "u/1/a.txt", "portId": 7}, **broken}
    account.reply("POST", TOKEN_PATH, data=grant_body)
    status, body = by_path(d, str(tmp_path / "a.txt"))
    assert status == 502 and body["error"].startswith("lorva: invalid Resp envelope: {"), body
    assert '"securityToken":"***"' in body["error"].replace(" ", "")
    logs = "".join(p.read_text(errors="replace") for p in (home / ".tavik" / "logs").glob("*"))
    seen = logs + d.output() + json.dumps(body)
    assert "files upload-by-path failed" in seen and "outbound response" in logs
    for secret in (store.access_key_secret, store.security_token):
        assert secret not in seen
    assert store.attempts == []
