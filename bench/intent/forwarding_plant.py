"""Lays out a home for the forwarding benchmark: a seeded runtime (the machine's python3 behind a
wrapper) and one installed app, "lines", whose estimate wins every intent and whose run prints
100,000 short lines; the daemon's restore picks it up at start."""

import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

LINES = 100_000
home = Path(sys.argv[1])
pyapp = home / ".tavik" / "pyapp"
(home / "tmp").mkdir(parents=True)
python = pyapp / "runtime" / "python" / "bin" / "python3"
python.parent.mkdir(parents=True)
python.write_text('#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
python.chmod(0o755)
(pyapp / "runtime" / "VERSION").write_text("3.12.7\nseeded\n")

app = pyapp / "scripts" / "lines"
version = app / "version_1"
version.mkdir(parents=True)
(version / "main.py").write_text(
    "import tavik\n@tavik.script(name='lines', routable=True)\nclass Lines:\n"
    "    def handle(self, ctx, text):\n"
    f"        for i in range({LINES}):\n            print('line', i)\n"
    "    def estimate(self, text):\n        return 0.95\n")
(version / "manifest.json").write_text(json.dumps({
    "name": "lines", "routable": True, "standalone": True, "hosts": [], "hooks": ["handle", "estimate"],
    "triggers": [], "permissions": [], "dependencies": []}, indent=2))
(app / "_meta.json").write_text(json.dumps({"currentVersionId": "1", "syncedAt": "2025-01-01T00:00:00.000Z",
                                            "appName": "lines"}, indent=2))
subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(app / "venv")], check=True)
(app / "deps_hash.txt").write_text(hashlib.sha256(b"").hexdigest())
os.sync()
