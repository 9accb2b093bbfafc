"""The embedded estimate runner on its own, run by Debian's python3: its command line, the app's
own estimate hook, and the default estimate over the manifest's name and triggers."""

from __future__ import annotations

import base64
import difflib
import json
import subprocess
from pathlib import Path
from typing import Optional

import pytest

from conftest import ROOT

RUNNER = ROOT / "src" / "tavik" / "pyapp" / "scripts" / "estimate_runner.py"


def manifest_arg(name: str, triggers: list[str]) -> str:
    raw = json.dumps({"name": name, "triggers": triggers}, separators=(",", ":"), ensure_ascii=False)
    return base64.b64encode(raw.encode("utf-8")).decode("ascii")


def estimate(*args: str) -> tuple[int, dict]:
    got = subprocess.run(["/usr/bin/python3", str(RUNNER), *args], capture_output=True, text=True, timeout=30)
    lines = got.stdout.splitlines()
    assert len(lines) == 1, got.stdout
    return got.returncode, json.loads(lines[0])


def script(tmp_path: Path, source: str) -> str:
    p = tmp_path / "main.py"
    p.write_text(source, encoding="utf-8")
    return str(p)


def test_command_line(tmp_path: Path):
    usage = "usage: estimate_runner.py <script> <input> [--manifest <base64>]"
    assert estimate() == (2, {"score": 0.0, "error": usage})
    assert estimate(str(tmp_path / "x.py")) == (2, {"score": 0.0, "error": usage})
    missing = tmp_path / "x.py"
    assert estimate(str(missing), "hi") == (2, {"score": 0.0, "error": f"script not found: {missing}"})


HOOK = "import tavik\n@tavik.script(name='x')\nclass App:\n    def estimate(self, %s):\n        return %s\n"


@pytest.mark.parametrize("params,result,want", [
    ("text", "0.95", 0.95),
    ("text", "7", 1.0),
    ("text", "-2", 0.0),
    ("text", "'0.5'", 0.5),
    ("ctx, text", "0.3 if ctx.host.kind == 'headless' and not ctx.host.has_gui and ctx.task is None else 0.9", 0.3),
    ("*args", "0.25 if len(args) == 2 else 0.9", 0.25),
    ("text", "'abc'", None),   # not a number: the default estimate
    ("text", "None", None),
    ("ctx, text", "ctx.approve('fs.write')", None),
])
def test_hook(tmp_path: Path, params: str, result: str, want: Optional[float]):
    path = script(tmp_path, HOOK % (params, result))
    code, got = estimate(path, "weathr", "--manifest", manifest_arg("", ["weather"]))
    assert code == 0
    default = difflib.SequenceMatcher(None, "weathr", "weather").ratio() * 0.65
    assert got == {"score": want if want is not None else default}


def test_default_estimate(tmp_path: Path):
    plain = script(tmp_path, "class App:\n    def handle(self, ctx, text): pass\n")
    cases = [
        ("please translate my notes", "Translate", [], 0.85),
        ("Weather", "", ["weather"], 0.85),
        ("weather", "", ["WEATHER in Oslo"], 0.85),
        ("qqq", "Translate", ["weather"], 0.0),
        ("translte", "Translate", [], difflib.SequenceMatcher(None, "translte", "translate").ratio() * 0.7),
    ]
    for text, name, triggers, want in cases:
        assert estimate(plain, text, "--manifest", manifest_arg(name, triggers)) == (0, {"score": want}), text
    # Without a manifest there is no default: 0.
    assert estimate(plain, "please translate") == (0, {"score": 0.0})
    # A manifest that is not strict base64 JSON counts as none.
    assert estimate(plain, "Translate", "--manifest", "!!not base64") == (0, {"score": 0.0})


def test_unloadable_script(tmp_path: Path):
    broken = script(tmp_path, "raise SystemError('at import')\n")
    assert estimate(broken, "please translate", "--manifest", manifest_arg("Translate", [])) == (0, {"score": 0.85})
    code, got = estimate(broken, "please translate")
    assert code == 1 and got == {"score": 0.0, "error": "at import"}
    nothing = script(tmp_path, "x = 1\n")
    assert estimate(nothing, "hi") == (1, {"score": 0.0, "error": "no @tavik.script class found"})
