"""App sync and virtual environments on a seeded runtime (the machine's python3 behind a
wrapper), with pip offline and dependencies as local wheels; then the daemon's restore of what the
sync left on disk."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "helpers"))
from pyapp_driver import build_wheel, lines_with, pyapp_dir, run_op, seed_runtime  # noqa: E402

EMPTY_DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
SOURCE = ("from tavik import script\r\n# café 名字\r\n@script(name='Demo', hosts=['desktop'])\r\nclass Demo:\r\n"
          "    def on_input(self, ctx, text):\r\n        return text\r\n")


def sync(home: Path, tmp: Path, app: str, version: str, source: str, name: str = "A") -> tuple[dict, str]:
    src = home.parent / f"source-{version}.py"
    src.write_bytes(source.encode())
    return run_op(home, "sync", {"TAVIK_PYAPP_TEST_APP": app, "TAVIK_PYAPP_TEST_VERSION": version,
                                 "TAVIK_PYAPP_TEST_NAME": name, "TAVIK_PYAPP_TEST_SOURCE": str(src),
                                 "TMPDIR": str(tmp)})


def venv(home: Path, app: str, deps: list[str]) -> tuple[dict, str]:
    return run_op(home, "venv", {"TAVIK_PYAPP_TEST_APP": app, "TAVIK_PYAPP_TEST_DEPS": json.dumps(deps)})


def test_sync_then_restore(home: Path, tmp_path: Path, daemons):
    seed_runtime(home)
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    result, log = sync(home, tmp, "app-1", "v1", SOURCE)
    assert result == {"ok": True, "status": "Installed"}, (result, log)
    app = pyapp_dir(home) / "scripts" / "app-1"
    assert (app / "version_v1" / "main.py").read_bytes() == SOURCE.encode()
    manifest = json.loads((app / "version_v1" / "manifest.json").read_text())
    assert list(manifest) == ["name", "routable", "standalone", "hosts", "hooks", "triggers", "permissions",
                              "dependencies", "inputSchema", "minRequired"]
    assert (manifest["name"], manifest["hosts"], manifest["hooks"]) == ("Demo", ["desktop"], ["on_input"])
    assert re.fullmatch(r'\{\n  "currentVersionId": "v1",\n  "syncedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",\n'
                        r'  "appName": "A"\n\}', (app / "_meta.json").read_text())
    assert (app / "deps_hash.txt").read_text() == EMPTY_DIGEST
    ran = subprocess.run([str(app / "venv" / "bin" / "python"), "-c", "print('venv')"], capture_output=True, text=True)
    assert ran.stdout == "venv\n"
    ready = lines_with(log, "INFO tavik::pyapp::venv: venv ready")
    synced = lines_with(log, "INFO tavik::pyapp::sync: PyApp synced")
    assert len(ready) == 1 and "deps_count=0" in ready[0], log
    assert len(synced) == 1 and "install_status=Installed" in synced[0], log
    assert log.index("venv ready") < log.index("PyApp synced")

    result, log = sync(home, tmp, "app-1", "v2", SOURCE)
    assert result["ok"] and not lines_with(log, "venv ready"), log
    assert (app / "version_v1" / "main.py").exists()
    assert json.loads((app / "_meta.json").read_text())["currentVersionId"] == "v2"

    result, log = sync(home, tmp, "app-1", "v3", "")
    assert result["message"] == ("pyapp.manifest_parse_failed: Failed to parse Python script manifest: "
                                 "introspect error: no @tavik.script class found"), result
    assert json.loads((app / "_meta.json").read_text())["currentVersionId"] == "v2"
    assert list(tmp.iterdir()) == []  # no introspection script left behind

    assert run_op(home, "restore")[0]["apps"] == {"app-1": "Installed"}
    d = daemons(home)
    d.stop()
    assert lines_with(d.output(), "PyApp registry restored from disk recovered=1"), d.output()
    subprocess.run(["rm", "-r", str(app / "venv")], check=True)
    assert run_op(home, "restore")[0]["apps"] == {"app-1": "Pending"}


def test_modes_do_not_depend_on_the_umask(home: Path, tmp_path: Path):
    seed_runtime(home)
    tmp = tmp_path / "tmpdir"
    tmp.mkdir()
    saved = os.umask(0)
    try:
        result, log = sync(home, tmp, "app-m", "v1", SOURCE)
    finally:
        os.umask(saved)
    assert result == {"ok": True, "status": "Installed"}, (result, log)
    app = pyapp_dir(home) / "scripts" / "app-m"
    assert (app / "venv" / "bin").is_dir()
    # The version folder, the compile check's cache and the environment: the owner's alone.
    loose = [f"{p.relative_to(app)} {oct(p.lstat().st_mode & 0o7777)}" for p in [app, *app.rglob("*")]
             if not p.is_symlink() and p.lstat().st_mode & 0o077]
    assert loose == []


def test_venv_refusals_and_a_failed_rebuild(home: Path, tmp_path: Path):
    seed_runtime(home)
    app = pyapp_dir(home) / "scripts" / "app-v"
    for dep in ("PyObjC_Framework_ApplicationServices>=10.0", "--index-url=http://127.0.0.1:1/", "-r/etc/passwd"):
        result, log = venv(home, "app-v", [dep])
        assert result["message"] == f"pyapp.venv_dep_blacklisted: Dependency `{dep}` is blacklisted and refused"
        assert not (app / "venv").exists() and "pip" not in log

    wheel = build_wheel(tmp_path)
    good = [f"tinypkg @ {wheel.as_uri()}"]
    result, log = venv(home, "app-v", good)
    assert result == {"ok": True, "status": "Installed"}, (result, log)
    previous = (app / "deps_hash.txt").read_text()

    result, log = venv(home, "app-v", good + ["tavik-no-such-pkg"])
    assert result["ok"] and result["status"].startswith("Failed("), result
    assert "tavik-no-such-pkg" in result["reason"], result
    assert lines_with(log, "WARN tavik::pyapp::venv: pip install failed app=app-v"), log
    # The half-built environment is not taken for the previous one.
    assert not (app / "deps_hash.txt").exists()

    result, log = venv(home, "app-v", good)
    assert result == {"ok": True, "status": "Installed"} and lines_with(log, "venv ready"), log
    assert (app / "deps_hash.txt").read_text() == previous
    ran = subprocess.run([str(app / "venv" / "bin" / "python"), "-c", "import tinypkg; print(tinypkg.VALUE)"],
                         capture_output=True, text=True)
    assert ran.stdout == "42\n", ran.stderr
