"""The agent gateway over HTTP: listing, status, start and stop of the outside coding agents and
the ACP agent, with the fake agent programs first on the daemon's PATH and the fake ACP server on
its dev port."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest

from conftest import call_json, get_text, wait_for
from fakes.fake_acp import FakeAcp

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
