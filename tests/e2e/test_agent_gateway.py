"""The agent gateway: listing, status, start and stop of the outside coding agents and the ACP
agent over HTTP, and their tasks' events over /ws, with the fake agent programs first on the
daemon's PATH and the fake ACP server on its dev port."""

from __future__ import annotations

import json
import os
import threading
import time
from pathlib import Path

import pytest

from conftest import call_json, get_text, wait_for
from fakes.fake_acp import FakeAcp
from ws_client import WsClient

FAKE_AGENT = Path(__file__).resolve().parents[1] / "fakes" / "fake_agent.py"
QODER = ('{"capabilities":{"multi_turn":true,"requires_approval":false,"streaming":true,"tool_use":true},'
         '"id":"qoder","is_running":false}')


@pytest.fixture
def agents(tmp_path: Path):
    """A folder with the fake agent linked as codex, claude and qoder, and its journal folder."""
    bin_dir, journal = tmp_path / "agent-bin", tmp_path / "agent-journal"
    bin_dir.mkdir()
    journal.mkdir()
    for name in ("codex", "claude", "qoder"):
        (bin_dir / name).symlink_to(FAKE_AGENT)

    class Agents:
        path = bin_dir
        env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "FAKE_AGENT_JOURNAL": str(journal)}

        @staticmethod
        def journals() -> list[dict]:
            return [json.loads(p.read_text()) for p in sorted(journal.glob("*.json"))]

    return Agents


def state(pid: int) -> str | None:
    """The process state letter, or None when there is no such process."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def test_listing_and_status(home, daemons, agents):
    d = daemons(home, env=agents.env)
    assert "Gateway agents registered agents_count=4" in d.output()
    assert get_text(d, "/api/gateway/agents?id=qoder") == (200, QODER)
    assert call_json(d, "GET", "/api/gateway/agents") == (200, {"error": "Agent not found", "id": ""})
    assert call_json(d, "GET", "/api/gateway/agents?id=Qoder") == (200, {"error": "Agent not found", "id": "Qoder"})
    status, text = get_text(d, "/api/gateway/agents?id=a&id=b")
    assert status == 400 and text.startswith("Failed to deserialize query string")

    status, listing = call_json(d, "GET", "/api/gateway/agents/list")
    assert status == 200 and list(listing) == ["agents"]
    by_id = {a["id"]: a for a in listing["agents"]}
    assert sorted(by_id) == ["acp", "claude_code", "codex", "qoder"]
    assert by_id["acp"]["capabilities"] == {"multi_turn": True, "requires_approval": False, "streaming": True,
                                            "tool_use": False}
    assert not any(a["is_running"] for a in listing["agents"])

    assert get_text(d, "/api/gateway/tasks?id=abc") == (200, '{"id":"abc","status":"unknown"}')
    assert get_text(d, "/api/gateway/tasks") == (200, '{"id":"","status":"unknown"}')
    assert get_text(d, "/api/gateway/tasks/list?page=2") == (200, '{"tasks":[],"total":0}')


@pytest.mark.parametrize("body,agent", [({}, ""), ({"id": 5}, ""), ([], ""), ({"id": "Codex"}, "Codex")])
def test_start_of_an_unknown_agent(home, daemons, agents, body, agent):
    d = daemons(home, env=agents.env)
    for action in ("start", "stop"):
        assert call_json(d, "POST", f"/api/gateway/agents/{action}", body) == (
            200, {"agent_id": agent, "error": f"Agent '{agent}' not found", "success": False})


def test_codex_runs_one_process_until_stopped(home, daemons, agents):
    d = daemons(home, env=agents.env)
    started = (200, {"agent_id": "codex", "status": "started", "success": True})
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "codex"}) == started
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "codex"}) == started
    journal = wait_for(agents.journals, what="codex journal")
    time.sleep(0.3)  # a second start would have journalled by now
    journals = agents.journals()
    assert len(journals) == 1
    j = journals[0]
    assert j["program"] == "codex" and j["argv"] == ["--full-auto"]
    assert j["fds"] == ["/dev/null"] * 3
    assert j["sid"] == j["pid"] == j["pgid"]
    assert call_json(d, "GET", "/api/gateway/agents?id=codex")[1]["is_running"] is True

    assert call_json(d, "POST", "/api/gateway/agents/stop", {"id": "codex"}) == (
        200, {"agent_id": "codex", "status": "stopped", "success": True})
    # The agent and what it started are gone; the agent is reaped (no zombie of the daemon).
    wait_for(lambda: state(j["pid"]) is None and state(j["grandchild"]) in (None, "Z"), timeout=1,
             what="codex and its grandchild gone")
    assert call_json(d, "GET", "/api/gateway/agents?id=codex")[1]["is_running"] is False
    assert journal


def test_stop_of_an_agent_never_started(home, daemons, agents):
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/stop", {"id": "qoder"}) == (
        200, {"agent_id": "qoder", "status": "stopped", "success": True})
    # claude_code and qoder start no process.
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})[1]["success"] is True
    assert agents.journals() == []


def test_codex_missing_from_path(home, daemons, agents):
    (agents.path / "codex").unlink()
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "codex"}) == (
        200, {"agent_id": "codex", "error": "No such file or directory (os error 2)", "success": False})
    assert call_json(d, "GET", "/api/gateway/agents?id=codex")[1]["is_running"] is False


def test_daemon_shutdown_ends_the_codex_process(home, daemons, agents):
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "codex"})[1]["success"] is True
    j = wait_for(agents.journals, what="codex journal")[0]
    assert d.stop() == 0
    wait_for(lambda: state(j["pid"]) in (None, "Z") and state(j["grandchild"]) in (None, "Z"), timeout=5,
             what="codex and its grandchild gone")


@pytest.mark.parametrize("health", [None, 200, 503])
def test_acp_starts_whatever_its_health(home, daemons, agents, health):
    expected = {None: "WARN tavik::gateway: acp agent health check failed (starting anyway)",
                200: "INFO tavik::gateway: acp agent health check passed",
                503: "WARN tavik::gateway: acp agent health check non-success"}[health]

    def start_acp():
        d = daemons(home, env=agents.env)
        assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "acp"}) == (
            200, {"agent_id": "acp", "status": "started", "success": True})
        out = d.output()
        assert expected in out and "acp agent started" in out
        assert out.index(expected) < out.index("acp agent started")
        assert call_json(d, "GET", "/api/gateway/agents?id=acp")[1]["is_running"] is True
        assert call_json(d, "POST", "/api/gateway/agents/stop", {"id": "acp"})[1]["status"] == "stopped"
        return d

    if health is None:
        start_acp()
        return
    with FakeAcp() as acp:
        acp.health(health)
        start_acp()
        assert [r.path for r in acp.requests] == ["/health"]


# ---- tasks over /ws ----

def submit(ws: WsClient, agent: str, content: str) -> tuple[str, list[dict]]:
    """Sends one task and reads its frames up to its last event and its task_submitted frame
    (which may come after the first events: the forwarder starts first): the task id and every
    frame in arrival order."""
    ws.send_json({"type": "task", "agent": agent, "content": content})

    def last(frame: dict) -> bool:  # a refusal, or the task's final event
        event = frame["event"]
        return event == "error" or isinstance(event, dict) and event["event"] in ("task_completed", "error")

    frames = [ws.recv_json()]
    task_id = frames[0]["task_id"]
    while not (any(last(f) for f in frames) and any(f["event"] == "task_submitted" for f in frames)):
        frame = ws.recv_json()
        assert frame["task_id"] == task_id, frame
        frames.append(frame)
    return task_id, frames


def events_of(frames: list[dict]) -> list[dict]:
    """The agent events of a task, without its one task_submitted frame."""
    submitted = [f for f in frames if f["event"] == "task_submitted"]
    assert len(submitted) == 1 and set(submitted[0]) == {"data", "event", "task_id", "type"}, frames
    rest = [f for f in frames if f["event"] != "task_submitted"]
    assert all(set(f) == {"event", "task_id", "type"} and f["type"] == "agent_event" for f in rest), frames
    return [f["event"] for f in rest]


def delta(text: str) -> dict:
    return {"event": "text_delta", "data": text}


def completed(code) -> dict:
    return {"event": "task_completed", "data": {"exit_code": code}}


def test_claude_code_tasks_over_ws(home, daemons, agents):
    env = {**agents.env, "SEED_TOKEN": "seed-secret", "TAVIK_RUN_TOKEN": "run-secret"}
    d = daemons(home, env=env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})[1]["success"] is True
    with WsClient(d.port) as ws, WsClient(d.port) as other:
        task_id, frames = submit(ws, "claude_code", 'a "b"\nc d')
        assert {"data": {"agent": "claude_code"}, "event": "task_submitted", "task_id": task_id,
                "type": "agent_event"} in frames
        assert events_of(frames) == [completed(0)]
        assert [other.recv_json() for _ in frames] == frames  # every client sees every frame
        [j] = agents.journals()
        assert j["program"] == "claude" and j["argv"] == ["--print", 'a "b"\nc d'] and j["stdin_eof"] is True
        assert "SEED_TOKEN" not in j["env"] and "TAVIK_RUN_TOKEN" not in j["env"]
        assert j["env"]["FAKE_AGENT_JOURNAL"] == env["FAKE_AGENT_JOURNAL"]

        cases = [
            ({"steps": [{"out": "one\r\n\r\ntwo\r\n"}]}, [delta("one"), delta(""), delta("two"), completed(0)]),
            ({"exit": 2}, [completed(2)]),
            ({"kill": 9}, [completed(137)]),
            ({"steps": [{"err": 1000000}, {"out": "after\n"}]}, [delta("after"), completed(0)]),
            ({"steps": [{"hex": "c3"}, {"pause": 0.3}, {"hex": "a90a"}]}, [delta("é"), completed(0)]),
            ({"steps": [{"hex": "ff0a"}, {"out": "next\n"}]}, [delta("\ufffd"), delta("next"), completed(0)]),
        ]
        for script, expected in cases:
            _, frames = submit(ws, "claude_code", json.dumps(script))
            assert events_of(frames) == expected, script

        (agents.path / "claude").unlink()
        _, frames = submit(ws, "claude_code", "x")
        assert events_of(frames) == [{"event": "error", "data": {"message": "No such file or directory (os error 2)"}}]
        assert ws.no_frame_within(0.5)


def test_acp_tasks_over_ws(home, daemons, agents):
    d = daemons(home, env=agents.env)
    with FakeAcp() as acp, WsClient(d.port) as ws:
        assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "acp"})[1]["success"] is True
        acp.stream([(0, "data: hello\n\n"), (0.1, "event: status\ndata: 42\n\n"), (0.1, "event: done\ndata: {}\n\n"),
                    (0.1, "data: late\n\n")])
        task_id, frames = submit(ws, "acp", "x")
        assert events_of(frames) == [delta("hello"), delta("[status] 42"), {"event": "task_completed", "data": {}}]
        assert ws.no_frame_within(0.5)
        [post] = acp.tasks_posted()
        assert post.header("Content-Type") == "application/json" and post.header("Accept") == "text/event-stream"
        assert post.body.decode() == ('{"content":"x","metadata":null,"session_id":null,"stream":true,'
                                      f'"task_id":"{task_id}"}}')

        summary = {"event": "task_completed", "data": {"summary": "ACP task stream completed"}}
        cases = [
            ([(0, b"data: \xc3"), (0.2, b"\xa9\n\n")], False, [delta("é"), summary]),
            ([(0, "data: a\r\n\r\ndata: b\r\n\r\n")], False, [summary]),
        ]
        for chunks, drop, expected in cases:
            acp.stream(chunks, drop)
            assert events_of(submit(ws, "acp", "x")[1]) == expected, chunks

        acp.stream([(0, "data: a\n\n"), (0.1, "data: b")], drop=True)
        events = events_of(submit(ws, "acp", "x")[1])
        assert events[0] == delta("a") and events[1]["event"] == "error"
        assert events[1]["data"]["message"].startswith("SSE stream error: ")

        acp.refuse(500, "oops")
        assert events_of(submit(ws, "acp", "x")[1]) == [
            {"event": "error", "data": {"message": "ACP returned 500 Internal Server Error: oops"}}]


def test_a_stopping_daemon_ends_an_acp_task_whose_agent_froze(home, daemons, agents):
    # With leak reports on: a task left streaming at the exit would be reported as a leak.
    d = daemons(home, env={**agents.env, "ASAN_OPTIONS": "detect_leaks=1"})
    with FakeAcp() as acp, WsClient(d.port) as ws:
        assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "acp"})[1]["success"] is True
        acp.stream([(0, "data: hello\n\n"), (3600, "data: never\n\n")])
        ws.send_json({"type": "task", "agent": "acp", "content": "x"})
        while ws.recv_json()["event"] != delta("hello"):
            pass
        assert d.stop() == 0, d.output()
    out = d.output()
    assert "stopping acp tasks agent=acp count=1" in out
    assert "did not stop in time" not in out and "LeakSanitizer" not in out, out


def read_lines(ws) -> tuple[list[str], dict]:
    """The text_delta lines of the task on `ws` and the event that ended it."""
    deltas = []
    while True:
        frame = ws.recv_json()
        if frame["event"] == "task_submitted":
            continue
        event = frame["event"]
        if event["event"] != "text_delta":
            return deltas, event
        deltas.append(event["data"])


def big_task(ws, lines: int) -> list[str]:
    """Submits a claude_code task printing `lines` lines of 1 KiB; the lines it will print."""
    ws.send_json({"type": "task", "agent": "claude_code",
                  "content": json.dumps({"steps": [{"lines": lines, "size": 1024}]})})
    return [f"{i:08d}" + "x" * 1016 for i in range(lines)]


def test_a_client_that_stops_reading_is_dropped_and_the_reader_gets_every_line(home, daemons, agents):
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})[1]["success"] is True
    lines = 20000
    with WsClient(d.port, rcvbuf=4096) as stuck, WsClient(d.port, timeout=60) as ws:
        expected = big_task(ws, lines)
        deltas, done = read_lines(ws)
        assert done == completed(0)
        assert deltas == expected, "every line, once, in order"
        out = wait_for(lambda: "client sender completed" in d.output() and d.output(), timeout=30,
                       what="the stuck client dropped")
        # The task went at the reader's pace; the stuck client's write limit dropped it.
        assert "ws client took no frame within the write limit, closing" in out
        # Reading again, the stuck client finds the close frame that says why behind the frames
        # its socket held: not a connection cut mid-frame.
        op = None
        while op != 0x8:
            op, payload = stuck.recv_frame()
        assert payload == (1008).to_bytes(2, "big") + b"client took no frame within the write limit"
        wait_for(lambda: "client disconnected" in d.output(), timeout=30, what="the stuck client gone")


def test_a_slow_reader_holds_back_only_itself(home, daemons, agents):
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})[1]["success"] is True
    lines = 20000
    slow_lines, seen, stop = [], [], threading.Event()

    def read_slowly(ws):  # about fifty frames a second at most
        while not stop.is_set():
            try:
                frame = ws.recv_json()
            except (EOFError, OSError):
                return
            if frame.get("type") == "frames_missed":
                seen.append(("missed", frame["missed"]))
            if isinstance(frame.get("event"), dict) and frame["event"]["event"] == "text_delta":
                slow_lines.append(int(frame["event"]["data"][:8]))
                seen.append(("line", slow_lines[-1]))
            time.sleep(0.02)

    with WsClient(d.port, timeout=60) as slow, WsClient(d.port, timeout=60) as ws:
        reader = threading.Thread(target=read_slowly, args=(slow,), daemon=True)
        reader.start()
        expected = big_task(ws, lines)
        deltas, done = read_lines(ws)
        read_by_slow = len(slow_lines)
        stop.set()
        reader.join(timeout=30)
        assert done == completed(0)
        assert deltas == expected, "every line, once, in order"
        assert read_by_slow < lines // 2, "the fast reader was done long before the slow one"
        assert slow_lines and all(a < b for a, b in zip(slow_lines, slow_lines[1:])), "in order, none twice"
        # A gap, if any, was told before the line after it, with the number of frames lost (the
        # task's task_submitted frame may be among them once).
        told, last, extra = 0, None, 0
        for kind, n in seen:
            if kind == "missed":
                told += n
                continue
            if last is not None:
                assert n - last - 1 <= told <= n - last, (last, n, told)
                extra += told - (n - last - 1)
            last, told = n, 0
        assert extra <= 1


def test_a_lone_reader_that_reads_steadily_gets_every_line(home, daemons, agents):
    """A client reading at 400 KB/s in small reads, never pausing for long, while a task bursts
    more than its queue holds: the task waits for it. After 10 s it reads the rest at full speed;
    a loss meanwhile would show as a gap."""
    d = daemons(home, env=agents.env)
    assert call_json(d, "POST", "/api/gateway/agents/start", {"id": "claude_code"})[1]["success"] is True
    rate, slow_for = 400_000, 10.0
    with WsClient(d.port, timeout=120) as ws:
        ws.recv_size = 16384
        expected = big_task(ws, 20000)
        deltas, done, start, taken = [], None, time.monotonic(), 0
        while done is None:
            frame = ws.recv_json()
            elapsed = time.monotonic() - start
            if elapsed < slow_for:
                taken += len(json.dumps(frame))
                time.sleep(max(0.0, taken / rate - elapsed))
            elif ws.recv_size < 262144:
                ws.recv_size = 262144
            if frame["event"] == "task_submitted":
                continue
            event = frame["event"]
            if event["event"] == "text_delta":
                deltas.append(event["data"])
            else:
                done = event
        assert done == completed(0)
        assert deltas == expected, "every line, once, in order"
        assert "ws clients left behind by a task's events" not in d.output()
