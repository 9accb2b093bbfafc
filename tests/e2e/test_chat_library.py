"""The chat library routes (chat list and detail, branches, message state, folders, message list,
pick, regen and the retired routes) against the fake cloud: the exact cloud queries and bodies,
the reply shapes, the order of the checks, the shared branch-name cache, and `tavik chats`."""

from __future__ import annotations

import json
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Optional

import pytest
from aiohttp import web

from conftest import request, run_tavik, start_with_token
from fakes.fake_cloud import envelope

LIST_PATH = "/kelm/user/chat/folder/reference/list"
FOLDERS_PATH = "/kelm/user/folder/reference/list"
NAMES_PATH = "/kelm/user/chat/branch/names"
DETAIL_PATH = "/kelm/user/chat/branch/detail"
BRANCH_PATH = "/kelm/user/chat/branch"
RENAME_PATH = "/kelm/user/chat/branch/rename"
STATUS_PATH = "/kelm/user/chat/message/status"
REASONED_PATH = "/kelm/user/chat/message/reasoned/content"
MESSAGES_PATH = "/kelm/user/chat/branch/message/list"
PICK_PATH = "/kelm/user/chat/branch/message/picking"

NOT_LOGGED_IN = {"errorCode": "auth_required", "message": "Not logged in. Run 'tavik login' to sign in.",
                 "success": False}


def call(d, method: str, target: str, body: Any = None, raw: Optional[bytes] = None) -> tuple[int, str]:
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    headers = {"Content-Type": "application/json"} if data is not None else {}
    status, _, reply = request(d, method, target, data, headers, timeout=20)
    return status, reply.decode()


def call_json(d, method: str, target: str, body: Any = None, raw: Optional[bytes] = None) -> tuple[int, Any]:
    status, text = call(d, method, target, body, raw)
    return status, json.loads(text)


def compact(value: Any) -> str:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


@pytest.fixture
def signed_in(tavik_bin, home, daemons, cloud):
    d = start_with_token(home, daemons, "tok-lib")
    cloud.clear()
    return d


@pytest.fixture
def signed_out(tavik_bin, home, daemons, cloud):
    return daemons(home, "start", "--port", "0")


def only_request(cloud, path: str):
    reqs = cloud.requests_to(path)
    assert len(reqs) == 1, [(r.method, r.query) for r in reqs]
    return reqs[0]


# ---- the order of the checks while signed out --------------------------------------------------

SIGNED_OUT_CASES = [
    # (method, target, body, status, reply)
    ("GET", "/api/chats/list?orderBy=newest", None, 401, NOT_LOGGED_IN),
    ("GET", "/api/chats/list", None, 401, NOT_LOGGED_IN),
    ("GET", "/api/chats?id=0", None, 400, {"error": "id required", "success": False}),
    ("GET", "/api/chats?id=-3", None, 400, {"error": "id required", "success": False}),
    ("GET", "/api/chats?id=abc", None, 400, {"error": "id required", "success": False}),
    ("GET", "/api/chats?id=", None, 400, {"error": "id required", "success": False}),
    ("GET", "/api/chats", None, 400, {"error": "id required", "success": False}),
    ("GET", "/api/chats?id=%2B7", None, 401, NOT_LOGGED_IN),
    ("POST", "/api/chats", {}, 410, {"error": "create_chat 已废弃：请直接 POST /api/chat/stream 发首轮消息隐式创建会话",
                                    "success": False}),
    ("DELETE", "/api/chats?id=5", None, 410, {"error": "delete_chat 已废弃", "success": False}),
    ("GET", "/api/chats/branch/names?chatId=0", None, 401, NOT_LOGGED_IN),
    ("DELETE", "/api/chats/branches?chatId=5&branchId=0", None, 401, NOT_LOGGED_IN),
    ("PUT", "/api/chats/branches/rename", [], 401, NOT_LOGGED_IN),
    ("GET", "/api/chat/message/status?messageId=0", None, 401, NOT_LOGGED_IN),
    ("GET", "/api/chat/folders?size=5000", None, 401, NOT_LOGGED_IN),
    ("GET", "/api/chats/message/list?chatId=%205", None, 400, {"error": "chatId required", "success": False}),
    ("GET", "/api/chats/message/list?chatId=0", None, 400, {"error": "chatId required", "success": False}),
    ("GET", "/api/chats/message/list?chatId=3", None, 401, NOT_LOGGED_IN),
    ("PUT", "/api/chats/pick", {"nodeId": 0}, 401, NOT_LOGGED_IN),
    ("POST", "/api/chats/branches", None, 410,
     {"error": "create_branch 已废弃：分支在 SSE 首轮或 /api/chats/fork 时隐式创建", "success": False}),
    ("POST", "/api/chats/fork", {}, 501,
     {"error": "fork_branch 未接入 seed 后端；chat-tui 请在发首轮时指定 branch name 实现分支", "success": False}),
    ("POST", "/api/chats/regen", {}, 200,
     {"chatId": 0, "models": [], "nodeId": 0,
      "note": "Regen request acknowledged; actual dispatch via POST /api/chat/stream with regenNodeId field",
      "success": True}),
]


def test_checks_before_and_at_the_login(signed_out, cloud):
    for method, target, body, status, reply in SIGNED_OUT_CASES:
        raw = b"null" if body is None and method == "POST" else None
        got_status, got = call_json(signed_out, method, target, body, raw)
        assert (got_status, got) == (status, reply), (method, target)
    assert cloud.requests == []


def test_framework_refusals_come_first(signed_out, cloud):
    cases = [
        ("GET", "/api/chat/folders?page=-1", "Failed to deserialize query string: page: invalid digit found in string"),
        ("GET", "/api/chats/branch/names?chatId=abc", "Failed to deserialize query string: "),
        ("GET", "/api/chat/message/status?id=5", "Failed to deserialize query string: "),
        ("GET", "/api/chats/message/list?chatId=3&size=-1", "Failed to deserialize query string: "),
    ]
    for method, target, start in cases:
        status, text = call(signed_out, method, target)
        assert status == 400 and text.startswith(start), (target, text)
    status, text = call(signed_out, "PUT", "/api/chats/pick", raw=b"{")
    assert status == 400 and text.startswith("Failed to parse the request body as JSON"), text
    assert cloud.requests == []


# ---- chat list and detail ----------------------------------------------------------------------

def test_chat_list_queries(signed_in, cloud):
    cloud.reply("GET", LIST_PATH, data={})
    for target, query in [
        ("/api/chats/list", "folderId=0&page=1&size=50"),
        ("/api/chats/list?name=%20a%20b%20&pinned=true&orderBy=%20earliest%20&page=0&size=500",
         "folderId=0&name=a+b&pinned=true&orderBy=EARLIEST&page=1&size=200"),
        ("/api/chats/list?folderId=-2&name=%20%20&orderBy=%20%20&pinned=false&size=0",
         "folderId=-2&pinned=false&page=1&size=1"),
    ]:
        cloud.clear()
        status, _ = call(signed_in, "GET", target)
        assert status == 200
        assert only_request(cloud, LIST_PATH).query == query
    cloud.clear()
    status, body = call(signed_in, "GET", "/api/chats/list?orderBy=%20newest%20")
    assert (status, body) == (400, compact({"error": "orderBy must be DEFAULT or EARLIEST, got newest",
                                            "success": False}))
    assert cloud.requests == []
    assert "GET /api/chats/list ok" in signed_in.output()


def test_chat_list_reply_and_failure(signed_in, cloud):
    cloud.reply("GET", LIST_PATH, data={
        "content": [
            {"id": 1, "type": "CHAT", "chat": {"id": "12", "name": 5}},
            {"id": 2, "type": "FOLDER", "pinned": True, "folder": {"id": 7, "name": "A"}},
            {"id": 3, "type": "chat", "chat": {"id": 9, "name": "low", "messageCount": 4, "branchCount": 2}},
            {"id": 4, "type": "MEMORY", "memory": {"x": 1}},
        ],
        "totalElements": 40, "totalPages": 4, "number": 0, "size": 10, "first": True, "last": False})
    status, body = call(signed_in, "GET", "/api/chats/list")
    assert status == 200
    assert body == compact({
        "chats": [
            {"branchCount": 0, "id": 0, "message_count": 0, "pinned": False, "referenceId": 1, "title": ""},
            {"branchCount": 2, "id": 9, "message_count": 4, "pinned": False, "referenceId": 3, "title": "low"},
        ],
        "first": True,
        "items": [
            {"chat": {"branchCount": 0, "id": 0, "messageCount": 0, "name": ""}, "id": 1, "kind": "CHAT",
             "pinned": False},
            {"folder": {"description": None, "id": 7, "name": "A"}, "id": 2, "kind": "FOLDER", "pinned": True},
        ],
        "last": False, "page": 0, "size": 10, "total": 40, "totalElements": 40, "totalPages": 4})

    cloud.script("GET", LIST_PATH, status=500, body="down")
    assert call_json(signed_in, "GET", "/api/chats/list") == (
        502, {"error": "seed API error: status=Some(500) code=None msg=None (down)", "success": False})
    assert "list_chat_folder_references failed" in signed_in.output()


BRANCHES = [{"id": 1, "chatId": 7, "name": "draft", "messageCount": 2},
            {"id": 2, "chatId": 7, "name": "main", "messageCount": 3}]


def test_chat_detail(signed_in, cloud):
    cloud.reply("GET", NAMES_PATH, data=BRANCHES)
    cloud.reply("GET", DETAIL_PATH, data={"id": 2, "temperature": 1})
    status, body = call_json(signed_in, "GET", "/api/chats?id=%2B7")
    assert status == 200
    assert only_request(cloud, NAMES_PATH).query == "chatId=7"
    assert only_request(cloud, DETAIL_PATH).query == "chatId=7"
    detail = body.pop("branchDetail")
    assert detail["id"] == 2 and detail["temperature"] == 1.0 and len(detail) == 24 and detail["models"] is None
    assert body == {"branches": [{"id": 1, "messageCount": 2, "name": "draft", "nodes": []},
                                 {"id": 2, "messageCount": 3, "name": "main", "nodes": []}],
                    "defaultBranchId": 2, "id": 7, "messageCount": 5, "title": ""}

    # Another chat, whose detail call fails: still answered, without the detail.
    cloud.reply("GET", NAMES_PATH, data=[])
    cloud.script("GET", DETAIL_PATH, status=500, body="x")
    assert call_json(signed_in, "GET", "/api/chats?id=8") == (200, {
        "branchDetail": None, "branches": [], "defaultBranchId": 0, "id": 8, "messageCount": 0, "title": ""})
    warn = [l for l in signed_in.output().splitlines() if "get_branch_detail failed; UI 会使用默认参数" in l]
    assert warn and "WARN" in warn[-1] and "chat_id=8" in warn[-1], signed_in.output()

    cloud.script("GET", NAMES_PATH, status=503, body="busy")
    status, body = call_json(signed_in, "GET", "/api/chats?id=9")
    assert (status, body) == (502, {"error": "seed API error: status=Some(503) code=None msg=None (busy)",
                                    "success": False})


def test_chat_detail_count_stops_at_the_bound(signed_in, cloud):
    top = 2**63 - 1
    cloud.reply("GET", NAMES_PATH, data=[{"id": 1, "chatId": 7, "name": "a", "messageCount": top},
                                         {"id": 2, "chatId": 7, "name": "b", "messageCount": 1}])
    cloud.reply("GET", DETAIL_PATH, data={"id": 2})
    status, body = call_json(signed_in, "GET", "/api/chats?id=7")
    assert (status, body["messageCount"]) == (200, top)
    assert call(signed_in, "GET", "/health")[0] == 200


# ---- the branch-name cache ---------------------------------------------------------------------

def parallel(d, targets: list[str]) -> list[tuple[int, str]]:
    with ThreadPoolExecutor(len(targets)) as pool:
        return list(pool.map(lambda t: call(d, "GET", t), targets))


def test_branch_names_are_fetched_once_per_burst(signed_in, cloud):
    names = [{"id": 5, "chatId": 42, "name": "main", "messageCount": 3}]
    cloud.reply("GET", NAMES_PATH, data=names, delay=0.3)
    replies = parallel(signed_in, ["/api/chats/branch/names?chatId=42"] * 10)
    assert set(replies) == {(200, compact({"branches": names}))}
    assert only_request(cloud, NAMES_PATH).query == "chatId=42"

    time.sleep(0.9)
    assert call(signed_in, "GET", "/api/chats/branch/names?chatId=42")[0] == 200
    assert len(cloud.requests_to(NAMES_PATH)) == 2

    assert call_json(signed_in, "GET", "/api/chats/branch/names?chatId=0") == (
        400, {"error": "chatId required", "success": False})


def test_different_chats_are_fetched_side_by_side(signed_in, cloud):
    lock = threading.Lock()
    in_flight = [0, 0]  # now, most at once

    async def names(request: web.Request, rec) -> web.Response:
        with lock:
            in_flight[0] += 1
            in_flight[1] = max(in_flight[1], in_flight[0])
        import asyncio
        await asyncio.sleep(0.3)
        with lock:
            in_flight[0] -= 1
        chat = int(request.query["chatId"])
        return web.json_response(envelope([{"id": chat * 10, "chatId": chat, "name": "main"}]))

    cloud.add_handler("GET", NAMES_PATH, names)
    replies = parallel(signed_in, [f"/api/chats/branch/names?chatId={c}" for c in range(1, 11)])
    assert [json.loads(b)["branches"][0]["id"] for _, b in replies] == [c * 10 for c in range(1, 11)]
    assert sorted(r.query for r in cloud.requests_to(NAMES_PATH)) == sorted(f"chatId={c}" for c in range(1, 11))
    assert in_flight[1] == 10  # no chat waited for another's fetch


def test_a_failed_fetch_is_not_cached(signed_in, cloud):
    cloud.reply("GET", NAMES_PATH, success=False, error_code="E9", error_message="later")
    assert call_json(signed_in, "GET", "/api/chats/branch/names?chatId=4") == (
        502, {"errorCode": "chat.branch_names_failed", "message": 'seed API error: code=Some("E9") msg=Some("later")',
              "success": False})
    cloud.reply("GET", NAMES_PATH, data=[])
    assert call_json(signed_in, "GET", "/api/chats/branch/names?chatId=4") == (200, {"branches": []})
    assert len(cloud.requests_to(NAMES_PATH)) == 2


# ---- branches ----------------------------------------------------------------------------------

def test_branch_detail_delete_and_rename(signed_in, cloud):
    cloud.reply("GET", DETAIL_PATH, data={"id": 3, "name": "main"})
    for target, query in [("/api/chats/branch/detail?chatId=7&folderId=3&name=%20main%20", "chatId=7&name=main"),
                          ("/api/chats/branch/detail?chatId=0&folderId=3&name=main", "chatId=0&name=main&folderId=3"),
                          ("/api/chats/branch/detail?chatId=7&name=%20%20", "chatId=7")]:
        cloud.clear()
        status, body = call_json(signed_in, "GET", target)
        assert status == 200 and body["name"] == "main" and body["chatId"] is None
        assert only_request(cloud, DETAIL_PATH).query == query

    cloud.reply("DELETE", BRANCH_PATH, data={})
    assert call_json(signed_in, "DELETE", "/api/chats/branches?chatId=5&branchId=9") == (200, {"success": True})
    req = only_request(cloud, BRANCH_PATH)
    assert (req.method, req.query, req.body) == ("DELETE", "chatId=5&branchId=9", b"")
    assert call_json(signed_in, "DELETE", "/api/chats/branches?chatId=5&branchId=0") == (
        400, {"error": "chatId/branchId required", "success": False})
    for data, status, message in [
        (None, 502, "Empty data field"),
        (True, 502, "seed REST: invalid Resp<T>: "),
        ([1], 502, "seed REST: invalid Resp<T>: "),
    ]:
        cloud.reply("DELETE", BRANCH_PATH, data=data)
        got_status, got = call_json(signed_in, "DELETE", "/api/chats/branches?chatId=5&branchId=9")
        assert (got_status, got["errorCode"]) == (status, "chat.branch_delete_failed")
        assert got["message"].startswith(message), got
    cloud.reply("DELETE", BRANCH_PATH, data=[])
    assert call(signed_in, "DELETE", "/api/chats/branches?chatId=5&branchId=9")[0] == 200
    cloud.script("DELETE", BRANCH_PATH, drop=True)
    status, got = call_json(signed_in, "DELETE", "/api/chats/branches?chatId=5&branchId=9")
    assert (status, got["errorCode"]) == (502, "chat.branch_delete_failed")
    assert got["message"].startswith("seed REST request failed: "), got

    cloud.reply("PUT", RENAME_PATH, data={})
    assert call_json(signed_in, "PUT", "/api/chats/branches/rename", {"chatId": 5, "branchId": 9, "name": " x "}) == (
        200, {"success": True})
    req = only_request(cloud, RENAME_PATH)
    assert req.body == b'{"chatId":5,"branchId":9,"name":" x "}'
    assert req.header("Content-Type") == "application/json"
    for bad in [{"chatId": "5", "branchId": 9, "name": "x"}, {"chatId": 5.0, "branchId": 9, "name": "x"},
                {"chatId": 5, "branchId": 9, "name": "  "}, [5, 9, "x"]]:
        assert call_json(signed_in, "PUT", "/api/chats/branches/rename", bad) == (
            400, {"error": "chatId/branchId/name required", "success": False}), bad
    assert len(cloud.requests_to(RENAME_PATH)) == 1

    good = {"chatId": 5, "branchId": 9, "name": "x"}
    cloud.script("PUT", RENAME_PATH, status=404, body="nope")
    assert call_json(signed_in, "PUT", "/api/chats/branches/rename", good) == (
        404, {"errorCode": "chat.branch_rename_failed", "message": "nope", "success": False})
    cloud.reply("PUT", RENAME_PATH, success=False, error_code="X", error_message="Y", status=404)
    assert call_json(signed_in, "PUT", "/api/chats/branches/rename", good) == (
        404, {"errorCode": "X", "message": "Y", "success": False})
    cloud.reply("PUT", RENAME_PATH, success=False, error_code="X", error_message="Y")
    assert call_json(signed_in, "PUT", "/api/chats/branches/rename", good) == (
        502, {"errorCode": "chat.branch_rename_failed", "message": 'seed API error: code=Some("X") msg=Some("Y")',
              "success": False})


# ---- message status and reasoned content --------------------------------------------------------

def test_message_status_and_reasoned_content(signed_in, cloud):
    cloud.reply("GET", STATUS_PATH, data={"id": 42, "status": "RUNNING"})
    status, body = call(signed_in, "GET", "/api/chat/message/status?messageId=42")
    assert (status, body) == (200, compact({"creditCount": 0, "errorMessage": None, "fileUrls": [], "id": 42,
                                            "milliCount": 0, "status": "RUNNING"}))
    assert only_request(cloud, STATUS_PATH).query == "id=42"
    cloud.reply("GET", STATUS_PATH, data={"id": 1, "status": "NEW_WORD", "fileUrls": [{"url": "u"}],
                                          "creditCount": 3, "milliCount": 9, "errorMessage": "e"})
    assert call_json(signed_in, "GET", "/api/chat/message/status?messageId=1")[1] == {
        "creditCount": 3, "errorMessage": "e", "fileUrls": [{"fileId": None, "mimeType": None, "url": "u"}], "id": 1,
        "milliCount": 9, "status": "NEW_WORD"}
    assert call_json(signed_in, "GET", "/api/chat/message/status?messageId=0") == (
        400, {"error": "messageId required", "success": False})
    cloud.script("GET", STATUS_PATH, status=500, body="x")
    assert call_json(signed_in, "GET", "/api/chat/message/status?messageId=42") == (
        500, {"errorCode": "chat.message_status_failed", "message": "x", "success": False})
    assert "get_message_status failed" in signed_in.output()

    assert call_json(signed_in, "GET", "/api/chat/message/reasoned/content?id=-3") == (
        400, {"error": "id required", "success": False})
    for data, reply in [({}, (200, {"value": None})), ({"value": None}, (200, {"value": None})),
                        ({"value": "think"}, (200, {"value": "think"})),
                        (None, (502, {"errorCode": "chat.reasoned_content_failed", "message": "Empty data field",
                                      "success": False}))]:
        cloud.reply("GET", REASONED_PATH, data=data)
        assert call_json(signed_in, "GET", "/api/chat/message/reasoned/content?id=8") == reply, data
    assert cloud.requests_to(REASONED_PATH)[0].query == "id=8"


# ---- folders -----------------------------------------------------------------------------------

def test_chat_folders(signed_in, cloud):
    cloud.reply("GET", FOLDERS_PATH, data={
        "content": [{"id": 1, "type": "CHAT", "chat": {}},
                    {"id": 2, "type": "folder", "folder": {"id": 8, "name": "B"}},
                    {"id": 3, "type": "FOLDER", "pinned": True, "folder": {"id": 7, "name": "A"}},
                    {"id": 4, "type": "FOLDER"}],
        "totalElements": 4, "number": 0, "size": 30, "totalPages": 1, "first": True, "last": True})
    for target, query in [
        ("/api/chat/folders", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=1&size=30"),
        ("/api/chat/folders?size=5000&page=0&keywords=%20a%20b%20",
         "kind=CHAT&folderId=0&referenceTypes=FOLDER&keywords=a+b&page=1&size=1000"),
        ("/api/chat/folders?size=0&keywords=%20", "kind=CHAT&folderId=0&referenceTypes=FOLDER&page=1&size=1"),
    ]:
        cloud.clear()
        status, body = call(signed_in, "GET", target)
        assert only_request(cloud, FOLDERS_PATH).query == query
        assert (status, body) == (200, compact({
            "first": True, "folders": [{"description": None, "id": 7, "name": "A", "pinned": True}], "last": True,
            "page": 0, "size": 30, "totalElements": 4, "totalPages": 1}))
    cloud.reply("GET", FOLDERS_PATH, success=True)
    assert call_json(signed_in, "GET", "/api/chat/folders") == (
        502, {"errorCode": "chat.folders_failed", "message": "Empty data field", "success": False})


# ---- messages ----------------------------------------------------------------------------------

NODE = {"id": 1, "branchId": 11, "chatId": 3, "sequence": 1, "role": "USER",
        "messages": [{"id": 70, "role": "USER", "status": "DONE"}]}


def test_message_list_resolves_the_branch(signed_in, cloud):
    cloud.reply("GET", NAMES_PATH, data=[{"id": 10, "chatId": 3, "name": "x"}, {"id": 11, "chatId": 3, "name": "main"}])
    cloud.reply("GET", MESSAGES_PATH, data=[NODE])
    status, body = call_json(signed_in, "GET", "/api/chats/message/list?chatId=3")
    assert status == 200 and (body["branchId"], body["chatId"]) == (11, 3)
    [node] = body["nodes"]
    assert node["pickedMessageId"] == 0 and node["messages"][0]["content"] == "" and len(node["messages"][0]) == 18
    assert only_request(cloud, MESSAGES_PATH).query == "chatId=3&name=main&size=50"
    cloud.reply("GET", MESSAGES_PATH, data=[])
    for query, sent, branch in [
        ("&branchId=-4", "chatId=3&size=50", -4),
        ("&branchId=12", "chatId=3&size=50", 12),
        ("&branchId=10", "chatId=3&name=x&size=50", 10),
        ("&branchId=abc&name=%20dev%20", "chatId=3&name=dev&size=50", 11),
        ("&size=1000&latestSequence=-2", "chatId=3&name=main&latestSequence=-2&size=100", 11),
        ("&size=0&latestSequence=0", "chatId=3&name=main&latestSequence=0&size=1", 11),
    ]:
        cloud.clear()
        assert call_json(signed_in, "GET", "/api/chats/message/list?chatId=%2B3" + query) == (
            200, {"branchId": branch, "chatId": 3, "nodes": []}), query
        assert only_request(cloud, MESSAGES_PATH).query == sent, query

    # Without branch names the list is asked for by chat only.
    cloud.script("GET", NAMES_PATH, status=500, body="x")
    cloud.clear()
    assert call_json(signed_in, "GET", "/api/chats/message/list?chatId=4&branchId=2")[1]["branchId"] == 2
    assert only_request(cloud, MESSAGES_PATH).query == "chatId=4&size=50"
    assert "list_branch_names failed during message list" in signed_in.output()

    cloud.reply("GET", MESSAGES_PATH, data=None)
    status, body = call_json(signed_in, "GET", "/api/chats/message/list?chatId=5&branchId=-1")
    assert (status, body) == (502, {"error": "seed API error: status=None code=None msg=None (Empty data field)",
                                    "success": False})
    assert "list_branch_messages failed" in signed_in.output()


def test_pick_and_regen(signed_in, cloud):
    cloud.reply("PUT", PICK_PATH, data={})
    for body, sent in [({"nodeId": 5, "messageId": "7"}, b'{"nodeId":5,"messageId":7}'),
                       ({"nodeId": 5, "messageId": 0}, b'{"nodeId":5,"messageId":0}')]:
        cloud.clear()
        status, reply = call_json(signed_in, "PUT", "/api/chats/pick", body)
        assert (status, reply) == (200, {"messageId": json.loads(sent)["messageId"], "nodeId": 5, "success": True})
        assert only_request(cloud, PICK_PATH).body == sent
    cloud.clear()
    for bad in [{"nodeId": 5.0, "messageId": 1}, {"nodeId": "5", "messageId": 7}, {"nodeId": 5},
                {"nodeId": 5, "messageId": "x"}, {"nodeId": 5, "messageId": -1}]:
        assert call_json(signed_in, "PUT", "/api/chats/pick", bad) == (
            400, {"error": "nodeId required (>0); messageId required (>=0, 0=unpick)", "success": False}), bad
    assert cloud.requests == []
    cloud.reply("PUT", PICK_PATH, data=None)
    status, reply = call_json(signed_in, "PUT", "/api/chats/pick", {"nodeId": 5, "messageId": 1})
    assert status == 502 and reply["error"].endswith("(Empty data field)")
    assert "pick_message failed" in signed_in.output()

    status, body = call(signed_in, "POST", "/api/chats/regen", {"sessionId": 9, "nodeId": 3, "models": ["a", 1, "b"]})
    assert (status, body) == (200, compact({
        "chatId": 9, "models": ["a", "b"], "nodeId": 3,
        "note": "Regen request acknowledged; actual dispatch via POST /api/chat/stream with regenNodeId field",
        "success": True}))
    assert call_json(signed_in, "POST", "/api/chats/regen", {"chatId": 2.5, "nodeId": 1})[1]["chatId"] == 0
    assert "models_count=2" in signed_in.output()


# ---- tavik chats -------------------------------------------------------------------------------

TRIP_PAGE = {"content": [{"id": 100, "type": "CHAT", "pinned": True,
                          "chat": {"id": 42, "name": "Trip plan", "messageCount": 12, "branchCount": 1}}],
             "number": 1, "totalPages": 1, "totalElements": 1, "size": 50, "first": True, "last": True}


def chats(home, *args: str):
    """`tavik chats` with the console log at warn, so that stdout holds only the command's lines."""
    return run_tavik(home, "chats", *args, env={"TAVIK_LOG": "tavik=warn"})


def test_chats_command(signed_in, cloud, home, fresh_update_check):
    cloud.reply("GET", LIST_PATH, data=TRIP_PAGE)
    r = chats(home)
    assert (r.returncode, r.stdout) == (0, "· chats list (folderId=0, order=DEFAULT)\n"
                                           "  [C] #42       Trip plan  (12 msgs / 1 branches)  ★pinned\n"
                                           "· page 1/1 · 1 item(s)\n"), r.stderr
    assert only_request(cloud, LIST_PATH).query == "folderId=0&orderBy=DEFAULT&page=1&size=50"
    assert "/api/chats/list?folderId=0&orderBy=DEFAULT&page=1&size=50" in signed_in.output()

    cloud.clear()
    r = run_tavik(home, "chats", "--page", "0", "--size", "500", "--name", " a b ", "--pinned")
    assert r.returncode == 0, r.stderr
    query = "folderId=0&name=a+b&pinned=true&orderBy=DEFAULT&page=1&size=200"
    assert only_request(cloud, LIST_PATH).query == query
    assert f"DEBUG tavik::cli: GET /api/chats/list url=http://127.0.0.1:{signed_in.port}/api/chats/list?{query}" \
        in r.stderr  # client logs go to stderr

    r = chats(home, "--json")
    assert r.returncode == 0 and r.stdout == json.dumps(json.loads(r.stdout), indent=2, sort_keys=True,
                                                        ensure_ascii=False) + "\n"
    assert json.loads(r.stdout)["items"][0]["chat"]["name"] == "Trip plan"

    # An empty page as the cloud numbers it; no order word means no orderBy pair.
    cloud.reply("GET", LIST_PATH, data={})
    cloud.clear()
    r = chats(home, "--order", "")
    assert (r.returncode, r.stdout) == (0, "· chats list (folderId=0, order=)\n  (empty)\n· page 0/0 · 0 item(s)\n")
    assert only_request(cloud, LIST_PATH).query == "folderId=0&page=1&size=50"

    r = chats(home, "--order", "newest")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.endswith("Error: orderBy must be DEFAULT or EARLIEST, got newest (400 Bad Request)\n"), r.stderr


def test_chats_command_signed_out(signed_out, home, fresh_update_check):
    r = chats(home)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.endswith("Error: Not logged in. Run 'tavik login' to sign in. (401 Unauthorized)\n"), r.stderr
