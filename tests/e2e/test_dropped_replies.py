"""Peers that close a kept-alive connection without answering: the request that was on it reaches
the peer once, and the call fails with its own text. Nothing is sent again by itself, whether
it is a cloud REST call, the heartbeat, a call to the account service or an object-store PUT."""

from __future__ import annotations

from conftest import call_json, start_with_token, wait_for
from fakes.fake_cloud import FakeAccount
from fakes.fake_object_store import Attempt, FakeObjectStore

NAMES = "/kelm/user/chat/branch/names"
TOOL_RESULT = "/kelm/user/chat/message/tool-result"
CONFIRM = FakeAccount.UPLOAD_CONFIRM_PATH
DROPPED = "seed REST request failed: Empty reply from server"


def test_cloud_rest_calls(home, daemons, cloud):
    d = start_with_token(home, daemons, "tok-1")
    tool_result = {"requestId": "r", "messageId": 7, "callId": "c"}
    cases = [
        ("GET", NAMES, lambda chat: call_json(d, "GET", f"/api/chats/branch/names?chatId={chat}"), [],
         "chat.branch_names_failed"),
        ("POST", TOOL_RESULT, lambda _: call_json(d, "POST", "/api/chat/tool-result", tool_result), {},
         "chat.tool_result_failed"),
    ]
    for chat, (method, path, local_call, data, code) in enumerate(cases, start=1):
        # A first exchange leaves its connection open in the pool, for the next call to reuse.
        cloud.reply(method, path, data=data)
        assert local_call(chat * 10)[0] == 200, path
        cloud.script(method, path, drop=True)
        before = len(cloud.requests_to(path))
        assert local_call(chat * 10 + 1) == (502, {"errorCode": code, "message": DROPPED, "success": False}), path
        assert len(cloud.requests_to(path)) == before + 1, path


def test_heartbeat(home, daemons, cloud):
    cloud.heartbeat()
    cloud.heartbeat(drop=True)
    d = start_with_token(home, daemons, "tok-2")
    warning = "WARN tavik::state: seed HTTP heartbeat failed error=Connection failed: Empty reply from server"
    wait_for(lambda: warning in d.output(), timeout=15, what="the heartbeat's failure")
    # The next heartbeat is the schedule's, seconds later: the dropped one was not sent again.
    assert len(cloud.heartbeats()) == 2


def test_account_service_and_object_store(tmp_path, home, daemons, account):
    (tmp_path / "a.txt").write_text("once")
    with FakeObjectStore() as store:
        account.grant(endpoint=store.endpoint, credentials=store.grant_credentials())
        d = start_with_token(home, daemons, "tok-3")
        # Attempts of their own: a 503, then a reply dropped on the kept-alive connection, then 200.
        store.script(Attempt(status=503), Attempt(drop=True), Attempt())
        # The confirmation follows the grant request on its connection, and is dropped there.
        account.script("PUT", CONFIRM, drop=True)
        status, _ = call_json(d, "POST", "/api/files/upload-by-path", {"path": str(tmp_path / "a.txt")})
        assert status == 502
        assert [a.status for a in store.attempts] == [503, None, 200]
        assert len(account.requests_to(CONFIRM)) == 1
