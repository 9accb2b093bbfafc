"""Daemon start: the shared state's start-up lines, the legacy device id clean-up and the restore
of installed Python apps from a prepared app tree."""

from __future__ import annotations

import hashlib
import json
import re
from pathlib import Path


def deps_digest(deps: list[str]) -> str:
    return hashlib.sha256("\n".join(sorted(set(deps))).encode()).hexdigest()


def write_app(scripts: Path, app_id: str, version: str = "v1", manifest: str | None = None,
              deps: tuple[str, ...] = ("requests>=2",), app_name: str = "") -> Path:
    app = scripts / app_id
    (app / f"version_{version}").mkdir(parents=True)
    (app / "_meta.json").write_text(json.dumps(
        {"currentVersionId": version, "syncedAt": "2025-01-02T03:04:05.678Z", "appName": app_name}, indent=2))
    (app / f"version_{version}" / "main.py").write_text("print('hi')\n")
    if manifest is None:
        manifest = json.dumps({"name": app_id, "routable": True, "standalone": True, "hosts": [],
                               "hooks": ["handle"], "dependencies": list(deps)}, indent=2)
    (app / f"version_{version}" / "manifest.json").write_text(manifest)
    return app


def warn_lines(out: str, message: str) -> list[str]:
    return [line for line in out.splitlines() if message in line]


def test_restore_of_prepared_tree(home: Path, daemons):
    scripts = home / ".tavik" / "pyapp" / "scripts"
    good = write_app(scripts, "good-app", deps=("b", "a", "b"))
    (good / "venv").mkdir()
    (good / "deps_hash.txt").write_text(deps_digest(["a", "b"]) + "\n")

    gone = write_app(scripts, "gone-version")
    meta = json.loads((gone / "_meta.json").read_text())
    meta["currentVersionId"] = "v9"  # names a version that is not on disk
    (gone / "_meta.json").write_text(json.dumps(meta))

    write_app(scripts, "bad-manifest", manifest='{"name": "x", "routable": true')
    (scripts / "notes.txt").write_text("not an app")

    unsafe = write_app(scripts, "unsafe-version")
    (unsafe / "_meta.json").write_text(json.dumps(
        {"currentVersionId": "../x", "syncedAt": "2025-01-02T03:04:05.678Z", "appName": ""}))
    # A complete app where the unsafe id leads when joined as a path: still refused.
    reached = unsafe / "version_.." / "x"
    reached.mkdir(parents=True)
    (reached / "main.py").write_text("")
    (reached / "manifest.json").write_text('{"routable": true, "standalone": true}')

    d = daemons(home)
    d.stop()
    out = d.output()

    restored = warn_lines(out, "PyApp registry restored from disk")
    assert len(restored) == 1, out
    assert "recovered=1" in restored[0]
    skips = warn_lines(out, "PyApp recover skip")
    assert len(skips) == 2, out
    bad = [s for s in skips if "bad-manifest" in s]
    assert bad and "error=parse manifest.json: EOF while parsing an object at line 1 column 30" in bad[0], skips
    escaped = [s for s in skips if "unsafe-version" in s]
    assert escaped and "../x" in escaped[0], skips
    assert "gone-version" not in out and "notes.txt" not in out
    assert "WARN" not in "\n".join(l for l in out.splitlines() if "tavik::pyapp" in l and "recover skip" not in l)


def test_no_scripts_directory_logs_nothing(home: Path, daemons):
    d = daemons(home)
    d.stop()
    out = d.output()
    assert "PyApp registry restored from disk" not in out
    assert "tavik::pyapp" not in out, out


def test_legacy_cloud_device_id_is_dropped_other_keys_kept(home: Path, daemons):
    cfg = home / ".tavik" / "config.toml"
    cfg.parent.mkdir(parents=True)
    cfg.write_text('device_id = "cloud-abc"\ntheme = "dark"\n\n[pyapp.runtime]\nmirror = "http://127.0.0.1:9/"\n')
    d = daemons(home)
    d.stop()
    out = d.output()
    warn = warn_lines(out, "Local config has reserved cloud-* device_id; ignoring (hardware fingerprint takes precedence)")
    assert len(warn) == 1 and "WARN" in warn[0] and "cloud-abc" in warn[0], out
    saved = cfg.read_text()
    assert "device_id" not in saved
    assert re.search(r'^theme = "dark"$', saved, re.M), saved
    assert "[pyapp.runtime]" in saved and "mirror" in saved, saved


def test_start_logs_registry_counts(home: Path, daemons):
    d = daemons(home)
    d.stop()
    out = d.output()
    tools = warn_lines(out, "Tools registered")
    agents = warn_lines(out, "Gateway agents registered")
    assert len(tools) == 1 and re.search(r"tools_count=\d+", tools[0]), out
    assert len(agents) == 1 and re.search(r"agents_count=\d+", agents[0]), out
    # Both come from building the shared state, before the listener is bound.
    assert out.index("Gateway agents registered") < out.index("Bound to port")
