"""The managed Python runtime of a fresh HOME, installed from the dev profile's own sources: the
test mirror on 127.0.0.1 to 127.0.0.4, port 18934, serving the fixture archive."""

from __future__ import annotations

import hashlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "helpers"))
from pyapp_driver import lines_with, pyapp_dir, run_op  # noqa: E402

from fakes.fake_mirror import FIXTURE, FakeMirror  # noqa: E402

ARCHIVE = "cpython-3.12.7+20241016-x86_64-unknown-linux-gnu-install_only.tar.gz"
PRIMARY = f"http://127.0.0.1:18934/astral-sh/python-build-standalone/releases/download/20241016/{ARCHIVE}"
SOURCES = [PRIMARY] + [f"http://127.0.0.{n}:18934/{PRIMARY}" for n in (2, 3, 4)]
DIGEST = hashlib.sha256(FIXTURE.read_bytes()).hexdigest()

pytestmark = pytest.mark.skipif(subprocess.run(["uname", "-m"], capture_output=True, text=True).stdout.strip()
                                != "x86_64", reason="the source URLs name the x86_64 archive")


@pytest.fixture
def mirror():
    with FakeMirror() as m:
        yield m


def runtime_dir(home: Path) -> Path:
    return pyapp_dir(home) / "runtime"


def download_leftovers(home: Path) -> list[str]:
    d = runtime_dir(home) / "_download"
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


def test_install_once_then_reuse(home: Path, mirror: FakeMirror):
    result, log = run_op(home, "ensure")
    assert result["ok"] and result["same"], (result, log)
    assert [(r.url, r.user_agent) for r in mirror.journal] == [(PRIMARY, "tavik/0.2.0")]
    assert (runtime_dir(home) / "VERSION").read_text() == f"3.12.7\n{DIGEST}\n"
    assert (runtime_dir(home) / "_download" / ARCHIVE).read_bytes() == FIXTURE.read_bytes()
    python = runtime_dir(home) / "python" / "bin" / "python3"
    assert result["python"] == str(python)
    assert subprocess.run([str(python), "-c", "print(1)"], capture_output=True, text=True).stdout == "1\n"
    assert len(lines_with(log, "INFO tavik::pyapp::runtime: PyRuntime installed")) == 1, log

    result, log = run_op(home, "ensure")
    assert result["ok"] and len(mirror.journal) == 1
    assert lines_with(log, "PyRuntime reused existing install"), log

    (runtime_dir(home) / "VERSION").unlink()
    subprocess.run(["rm", "-r", str(runtime_dir(home) / "python")], check=True)
    result, log = run_op(home, "ensure")
    assert result["ok"] and len(mirror.journal) == 1
    assert lines_with(log, "PyRuntime: reused fallback manual archive"), log
    assert lines_with(log, "PyRuntime installed"), log


def test_every_source_failing(home: Path, mirror: FakeMirror):
    for url in SOURCES:
        mirror.script(url, "404")
    result, log = run_op(home, "ensure_once")
    assert not result["ok"]
    assert result["message"] == "runtime install failed"
    text = result["causes"][0]
    head = ("pyapp.runtime_download_failed: Python runtime download failed: all mirror sources exhausted.\n"
            f"Tried URLs: {', '.join(SOURCES)}\nLast error: {SOURCES[3]}: ")
    tail = ("\n\nManual download instructions:\n"
            f"  1. Download the file from an accessible channel: {ARCHIVE}\n"
            f"  2. Place it in the local fallback directory: {runtime_dir(home) / '_download'}\n"
            "  3. Or add [pyapp.runtime] mirror_urls to ~/.tavik/config.toml to customize mirrors")
    assert text.startswith(head) and text.endswith(tail), text
    warns = lines_with(log, "WARN tavik::pyapp::runtime_installer: PyRuntime: source attempt failed")
    assert [(w.split("url=")[1].split(" ")[0], re.search(r"attempt=(\d)", w).group(1)) for w in warns] == \
        [(u, a) for u in SOURCES for a in "12"], log
    assert mirror.urls() == [u for u in SOURCES for _ in "12"]
    assert download_leftovers(home) == []


TMP_NAME = re.compile(re.escape(ARCHIVE[: -len("gz")]) + r"tmp\.[0-9a-f]{32}")


@pytest.mark.parametrize("case", ["redirect", "half", "wrong", "config-mirrors", "config-empty"])
def test_attempt_modes(home: Path, mirror: FakeMirror, case: str):
    config = home / ".tavik" / "config.toml"
    config.parent.mkdir(parents=True, exist_ok=True)
    want_urls = [PRIMARY, PRIMARY]
    if case == "redirect":
        mirror.script(PRIMARY, ("redirect", "/moved/archive.tar.gz"))
        want_urls = [PRIMARY, "http://127.0.0.1:18934/moved/archive.tar.gz"]
    elif case in ("half", "wrong"):
        mirror.script(PRIMARY, case, "ok")
    elif case == "config-mirrors":
        config.write_text('[pyapp.runtime]\nmirror_urls = ["http://127.0.0.1:18934/x"]\n')
        mirror.script(PRIMARY, "404")
        want_urls = ["http://127.0.0.1:18934/x"]
    else:
        config.write_text("[pyapp.runtime]\nmirror_urls = []\n")
        want_urls = [PRIMARY]

    result, log = run_op(home, "ensure")
    assert result["ok"], (result, log)
    assert mirror.urls() == want_urls
    assert (runtime_dir(home) / "_download" / ARCHIVE).read_bytes() == FIXTURE.read_bytes()
    warns = lines_with(log, "PyRuntime: source attempt failed")
    leftovers = [n for n in download_leftovers(home) if n != ARCHIVE]
    if case == "half":
        assert len(warns) == 1 and "read response chunk" in warns[0], log
        assert len(leftovers) == 1 and TMP_NAME.fullmatch(leftovers[0]), leftovers
    elif case == "wrong":
        zeros = hashlib.sha256(bytes(len(FIXTURE.read_bytes()))).hexdigest()
        assert len(warns) == 1, log
        assert (f"pyapp.runtime_checksum_mismatch: Python runtime SHA256 mismatch: expected {DIGEST}, got {zeros}"
                in warns[0]), warns[0]
        assert leftovers == []
    else:
        assert warns == [] and leftovers == [], log
