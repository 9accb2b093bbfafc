"""Runs one Python-app operation of the daemon's code through the unit-test binary's driven entry
(PyAppDriven.OperationFromEnvironment) with its own HOME, and gives back its result and log."""

from __future__ import annotations

import json
import os
import stat
import subprocess
import zipfile
from pathlib import Path
from typing import Optional

from conftest import ROOT, base_env

# pip never reaches an index in these tests: dependencies are local wheels.
OFFLINE_PIP = {"PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}


def unit_tests_path() -> Path:
    return Path(os.environ.get("TAVIK_UNIT_TESTS", ROOT / "build" / "dev" / "tavik_unit_tests"))


def run_op(home: Path, op: str, extra: Optional[dict[str, str]] = None, timeout: float = 180) -> tuple[dict, str]:
    env = base_env(home, {"TAVIK_PYAPP_TEST_OP": op, **OFFLINE_PIP, **(extra or {})})
    proc = subprocess.run([str(unit_tests_path()), "--gtest_filter=PyAppDriven.*"], env=env, capture_output=True,
                          text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = [line for line in proc.stdout.splitlines() if line.startswith("result: ")]
    assert len(results) == 1, proc.stdout + proc.stderr
    return json.loads(results[0][len("result: "):]), proc.stderr


def pyapp_dir(home: Path) -> Path:
    return home / ".tavik" / "pyapp"


def seed_runtime(home: Path) -> Path:
    """A runtime in place without an install: the machine's python3 behind a wrapper."""
    python = pyapp_dir(home) / "runtime" / "python" / "bin" / "python3"
    python.parent.mkdir(parents=True)
    python.write_text('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
    python.chmod(python.stat().st_mode | stat.S_IXUSR)
    (pyapp_dir(home) / "runtime" / "VERSION").write_text("3.12.7\nseeded\n")
    return python


def build_wheel(dest: Path, name: str = "tinypkg", version: str = "1.0") -> Path:
    """A pure-Python wheel with one module that pip installs offline."""
    wheel = dest / f"{name}-{version}-py3-none-any.whl"
    info = f"{name}-{version}.dist-info"
    with zipfile.ZipFile(wheel, "w") as z:
        z.writestr(f"{name}/__init__.py", "VALUE = 42\n")
        z.writestr(f"{info}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        z.writestr(f"{info}/WHEEL", "Wheel-Version: 1.0\nGenerator: tavik-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr(f"{info}/RECORD", f"{name}/__init__.py,,\n{info}/METADATA,,\n{info}/WHEEL,,\n{info}/RECORD,,\n")
    return wheel


def lines_with(log: str, part: str) -> list[str]:
    return [line for line in log.splitlines() if part in line]
