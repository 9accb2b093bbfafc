"""What the Python benchmarks against the fake cloud share: the test helpers on the import path,
a home signed in through the fallback secret file, and a daemon that has made its REST clients.

    from signed_in import base_env, signed_in_home, start_daemon, tavik_path
    home = signed_in_home(tmp)          # fresh update check, token "bench-token"
    d = start_daemon(home, env)         # --log-level info, port 0; stop with d.stop()
"""

from __future__ import annotations

import sys
import time
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[1]
for folder in (ROOT / "tests", ROOT / "tests" / "e2e", ROOT / "tests" / "e2e" / "helpers"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

from conftest import Daemon, base_env, fresh_update_cache, tavik_path  # noqa: E402
import write_fallback_secret as fallback  # noqa: E402

__all__ = ["Daemon", "base_env", "signed_in_home", "start_daemon", "tavik_path"]


def signed_in_home(tmp: str) -> Path:
    home = Path(tmp) / "home"
    home.mkdir()
    data = fresh_update_cache(home)
    fallback.write(data / "secrets", "auth_token", "bench-token")
    return home


def start_daemon(home: Path, env: Optional[dict[str, str]] = None, log_level: str = "info") -> Daemon:
    d = Daemon(home, ["--log-level", log_level, "start", "--port", "0"], env).wait_ready()
    deadline = time.monotonic() + 15
    while "Seed REST clients initialized" not in d.output() and time.monotonic() < deadline:
        time.sleep(0.05)
    return d
