"""Chat over the local WebSocket: one turn to several cloud models through the fake link (the
nodes announced, one chat_completion per model, replies and cancels finding their messages),
the failures a turn reports, and the product agent "tavik" that each sign-in registers. Every
daemon is signed in through POST /api/auth/token against the fake account service."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import call_json, get_text, wait_for
from fakes.fake_cloud import FakeCloud, LinkScript
from ws_client import WsClient

USER = {"id": 7, "username": "ann", "email": "ann@example.test", "nickname": "Ann"}
HI = [{"role": "USER", "content": "hi"}]
GOLDEN_TOOLS = json.loads((Path(__file__).parent / "golden" / "builtin_tools.json").read_text())
TAVIK_STOPPED = ('{"capabilities":{"multi_turn":true,"requires_approval":true,"streaming":true,"tool_use":true},'
                 '"id":"tavik","is_running":false}')
NO_PROVIDER = ("Failed to create agent: No ModelProvider configured. Please configure a model provider "
               "(e.g., OpenAI, Anthropic) in the agent settings.")


def sign_in(d, cloud: FakeCloud, token: str = "tok-chat") -> None:
    before = d.output().count("seed initialized in IDLE mode")
    status, body = call_json(d, "POST", "/api/auth/token", {"token": token})
    assert (status, body["success"]) == (200, True)
    wait_for(lambda: d.output().count("seed initialized in IDLE mode") > before, what="link start")


@pytest.fixture
def signed_in(home, daemons, account, cloud):
    account.profile(USER)
    d = daemons(home, "--log-level", "debug", "start", "--port", "0")
    sign_in(d, cloud)
    return d


def requests_of(cloud: FakeCloud, action: str, count: int) -> list[dict]:
    return wait_for(lambda: len(cloud.link_requests(action)) >= count and cloud.link_requests(action),
                    what=f"{count} {action}")


def without_tools(payload: dict) -> dict:
    """The request as this test checks it: the tool list is the registry's, checked on its own."""
    return {k: v for k, v in payload.items() if k != "tools"}


def turn_frames(ws: WsClient, with_user: bool = True) -> list[dict]:
    return [ws.recv_json() for _ in range(3 if with_user else 2)]


def test_a_turn_goes_to_every_model_and_a_cancel_stops_them_all(signed_in, cloud):
    d = signed_in
    with WsClient(d.port) as a, WsClient(d.port) as b:
        a.send_json({"type": "chat", "session_id": 0, "content": "hi", "models": ["a", "", 5, "b", "a"]})
        frames = turn_frames(a)
        assert turn_frames(b) == frames  # every client sees the turn
        user, created, status = frames
        assert user == {"branch_id": 1, "content": "hi", "message_id": user["message_id"], "node_id": user["node_id"],
                        "session_id": 0, "type": "user_appended"}
        node = created["node_id"]
        assert node != user["node_id"]
        messages = created["messages"]
        assert [m["model_id"] for m in messages] == ["a", "b", "a"]
        assert len({m["message_id"] for m in messages} | {user["message_id"]}) == 4
        assert created == {"branch_id": 1, "messages": messages, "node_id": node, "regen": False,
                           "role": "assistant", "session_id": 0, "type": "node_created"}
        assert status == {"node_id": node, "session_id": 0, "status": "thinking", "type": "status"}

        sent = requests_of(cloud, "chat_completion", 3)
        ids = [p["requestId"] for p in sent]
        assert len(set(ids)) == 3
        assert [without_tools(p) for p in sent] == [
            {"action": "chat_completion", "requestId": rid, "sessionId": 0, "model": model, "newMessages": [],
             "contextMessages": HI, "stream": True} for rid, model in zip(ids, ["a", "b", "a"])]
        for p in sent:  # the golden file is in name order
            assert sorted(p["tools"], key=lambda t: t["name"]) == GOLDEN_TOOLS

        a.send_json({"type": "cancel", "session_id": 0, "node_id": node})
        cancels = requests_of(cloud, "chat_completion_cancel", 3)
        assert sorted(p["requestId"] for p in cancels) == sorted(ids)
        done = [a.recv_json() for _ in range(4)]
        assert sorted((f["model_id"], f["message_id"]) for f in done[:3]) == \
            sorted((m["model_id"], m["message_id"]) for m in messages)
        for f in done[:3]:
            assert f == {"message_id": f["message_id"], "model_id": f["model_id"], "node_id": node, "session_id": 0,
                         "status": "cancelled", "type": "node_done"}
        assert done[3] == {"node_id": node, "reason": "cancelled", "session_id": 0, "type": "node_done"}
        assert [b.recv_json() for _ in range(4)] == done

        a.send_json({"type": "cancel", "session_id": 0, "node_id": node})
        assert a.no_frame_within(1.0)
        assert len(cloud.link_requests("chat_completion_cancel")) == 3

        a.send_json({"type": "chat", "session_id": 0, "content": "again", "model": ""})
        created = turn_frames(a)[1]
        assert [m["model_id"] for m in created["messages"]] == ["default"]
        [*_, last] = requests_of(cloud, "chat_completion", 4)
        assert last["model"] == "default" and last["contextMessages"] == [{"role": "USER", "content": "again"}]
    assert len(cloud.link_requests("chat_completion")) == 4
    assert len(cloud.link_handshakes()) == 1


def test_a_regeneration_reuses_its_node_and_an_empty_turn_adds_no_user_node(signed_in, cloud):
    d = signed_in
    with WsClient(d.port) as ws:
        # Conversation ids start at 1, so session 1 names the conversation this first turn makes.
        ws.send_json({"type": "chat", "session_id": 1, "content": "hi", "models": ["a", "b"]})
        node = turn_frames(ws)[1]["node_id"]
        requests_of(cloud, "chat_completion", 2)

        ws.send_json({"type": "chat", "session_id": 1, "regen_node_id": node, "content": "ignored", "model": "c"})
        created, status = turn_frames(ws, with_user=False)
        assert (created["type"], created["node_id"], created["regen"]) == ("node_created", node, True)
        assert status["type"] == "status" and status["node_id"] == node
        regen = requests_of(cloud, "chat_completion", 3)[2]
        assert (regen["model"], regen["contextMessages"]) == ("c", HI)

        # A regeneration of a node that does not exist makes a new one and still says regen.
        ws.send_json({"type": "chat", "session_id": 1, "regen_node_id": 999, "model": "c"})
        created, _ = turn_frames(ws, with_user=False)
        assert created["node_id"] not in (node, 999) and created["regen"] is True

        ws.send_json({"type": "chat", "session_id": 1, "branch_id": 9, "content": "", "model": "e"})
        created, status = turn_frames(ws, with_user=False)
        assert created["type"] == "node_created" and created["branch_id"] == 9 and created["regen"] is False
        empty = requests_of(cloud, "chat_completion", 5)[4]
        assert empty["model"] == "e" and "contextMessages" not in empty
        assert ws.no_frame_within(0.5)


def test_replies_from_the_cloud_find_their_message(signed_in, cloud):
    d = signed_in
    cloud.link(LinkScript(replies={"chat_completion": [
        {"action": "chat_chunk", "delta": "Hel"},
        {"action": "chat_completion_done", "messageId": 42, "syncVersion": 3},
    ]}))
    with WsClient(d.port) as ws:
        ws.send_json({"type": "chat", "content": "hi", "model": "m"})
        _, created, _ = turn_frames(ws)
        [pair] = created["messages"]
        [sent] = requests_of(cloud, "chat_completion", 1)
        context = {"branch_id": 1, "message_id": pair["message_id"], "model_id": "m", "node_id": created["node_id"],
                   "session_id": 0}
        chunk, done, node_done = ws.recv_json(), ws.recv_json(), ws.recv_json()
        assert chunk == {**context, "delta": "Hel", "finish_reason": None, "kind": "content",
                         "request_id": sent["requestId"], "type": "chunk"}
        assert done["type"] == "done" and done["server_message_id"] == 42 and done["message_id"] == pair["message_id"]
        assert node_done == {"branch_id": 1, "node_id": created["node_id"], "reason": "completed", "session_id": 0,
                             "type": "node_done"}

    cloud.link(LinkScript(replies={"chat_completion": [
        {"action": "chat_error", "error": "quota", "message": "Out of credit"}]}))
    with WsClient(d.port) as ws:
        ws.send_json({"type": "chat", "content": "hi", "model": "m"})
        _, created, _ = turn_frames(ws)
        error, node_done = ws.recv_json(), ws.recv_json()
        assert (error["type"], error["error"], error["message"]) == ("error", "quota", "Out of credit")
        assert error["message_id"] == created["messages"][0]["message_id"]
        assert node_done["reason"] == "error" and node_done["node_id"] == created["node_id"]


def test_a_turn_without_a_link(home, daemons, account, cloud):
    account.profile(USER)
    d = daemons(home, "--log-level", "debug", "start", "--port", "0")
    with WsClient(d.port) as ws:
        ws.send_json({"type": "chat", "session_id": 0, "content": "hi"})
        assert ws.recv_json() == {"message": "Seed server not connected", "session_id": 0, "type": "error"}
        assert ws.no_frame_within(1.0)

    sign_in(d, cloud)
    cloud.link(LinkScript("refuse", 401))
    with WsClient(d.port, timeout=30) as ws:
        ws.send_json({"type": "chat", "session_id": 0, "content": "hi", "models": ["a", "b"]})
        frames = [ws.recv_json() for _ in range(4)]
        assert [f["type"] for f in frames] == ["user_appended", "node_created", "status", "error"]
        error = frames[3]
        assert set(error) == {"message", "node_id", "session_id", "type"}
        assert error["node_id"] == frames[1]["node_id"] and error["session_id"] == 0
        assert error["message"].startswith("seed offline: seed connect failed: "), error
        assert ws.no_frame_within(1.0)
    assert cloud.link_requests() == []
    assert "ensure_seed_online failed before chat_completion" in d.output()


def submit(ws: WsClient, agent: str) -> list[dict]:
    """One task's frames: its refusal, or its task_submitted frame and its events up to the error
    that ends it (the forwarder starts first, so task_submitted may follow the first events)."""
    ws.send_json({"type": "task", "agent": agent, "content": "do it"})
    frames = [ws.recv_json()]
    if frames[0]["event"] == "error":
        return frames

    def ended() -> bool:
        return any(f["event"] == "task_submitted" for f in frames) and \
            any(isinstance(f["event"], dict) and f["event"]["event"] == "error" for f in frames)

    while not ended():
        frames.append(ws.recv_json())
    return frames


def test_the_product_agent_comes_with_each_sign_in(signed_in, cloud):
    d = signed_in
    wait_for(lambda: get_text(d, "/api/gateway/agents?id=tavik") == (200, TAVIK_STOPPED), what="tavik registered")
    with WsClient(d.port) as ws:
        [refused] = submit(ws, "tavik")
        assert refused["data"] == {"message": "Agent 'tavik' is not running"}

        assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "tavik"})[1]["success"] is True
        assert '"id":"tavik","is_running":true' in get_text(d, "/api/gateway/agents?id=tavik")[1]
        frames = submit(ws, "tavik")
        task_id = frames[0]["task_id"]
        assert all(f["task_id"] == task_id and f["type"] == "agent_event" for f in frames)
        assert [f for f in frames if f["event"] == "task_submitted"] == [
            {"data": {"agent": "tavik"}, "event": "task_submitted", "task_id": task_id, "type": "agent_event"}]
        assert [f["event"] for f in frames if f["event"] != "task_submitted"] == [
            {"data": "Task started...", "event": "text_delta"},
            {"data": {"message": NO_PROVIDER, "task_id": task_id}, "event": "error"},
        ]
        assert ws.no_frame_within(1.0)
    assert cloud.link_requests() == []  # tasks from /ws carry no metadata: never the cloud

    sign_in(d, cloud, "tok-again")
    wait_for(lambda: get_text(d, "/api/gateway/agents?id=tavik") == (200, TAVIK_STOPPED), what="a new tavik")
