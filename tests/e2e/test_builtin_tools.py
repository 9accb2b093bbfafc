"""The built-in local tools as a running daemon shows them: registered at start, listed by the tool
catalogue exactly as the golden definitions say, and reachable for execution by no route."""

from __future__ import annotations

import json
import re
from pathlib import Path

from conftest import request

GOLDEN = Path(__file__).parent / "golden" / "builtin_tools.json"


def golden_tools() -> list:
    return json.loads(GOLDEN.read_text())


def test_start_registers_the_three_tools(home: Path, daemons):
    d = daemons(home)
    d.stop()
    lines = [line for line in d.output().splitlines() if "Tools registered" in line]
    assert len(lines) == 1 and "tavik::state" in lines[0] and re.search(r"\btools_count=3\b", lines[0]), lines


def test_catalogue_lists_the_golden_definitions(home: Path, daemons):
    d = daemons(home)
    status, headers, body = request(d, "GET", "/api/tools")
    assert status == 200 and headers["content-type"].startswith("application/json")
    assert json.loads(body) == {"tools": golden_tools()}
    # Built values: keys in ascending byte order at every depth, compact.
    assert body.decode() == json.dumps({"tools": golden_tools()}, separators=(",", ":"), sort_keys=True,
                                       ensure_ascii=False)


def test_no_route_runs_a_tool(home: Path, daemons, tmp_path: Path):
    d = daemons(home)
    marker = tmp_path / "ran"
    call = json.dumps({"name": "shell", "tool": "shell", "arguments": {"command": f"touch {marker}"},
                       "parameters": {"command": f"touch {marker}"}, "command": f"touch {marker}"})
    headers = {"Content-Type": "application/json"}
    for method, path, want in (("POST", "/api/tools", 405), ("PUT", "/api/tools", 405),
                               ("POST", "/api/tools/shell", 404), ("POST", "/api/tools/shell/execute", 404),
                               ("POST", "/api/tools/execute", 404), ("POST", "/api/tool/shell", 404)):
        status, _, _ = request(d, method, path, call, headers)
        assert status == want, (method, path, status)
    assert not marker.exists()
