#!/usr/bin/python3
"""`tavik app list` against `curl` of the daemon's /api/apps/list, with the cloud's list slow.

One fake cloud on 127.0.0.1:18931 answers the app list after DELAY seconds (20 apps, 5 of them
installed locally); one daemon at --log-level info relays it. Each round times, alternating which
goes first,
  tavik  `tavik app list` (the cloud list and the local installs, asked for side by side), and
  curl   `curl -s` of GET /api/apps/list?page=1&size=50 on the daemon (the cloud list alone),
each from process start to exit. The ratio of the medians is about 1 when the local list runs
alongside the slow cloud list rather than after it; what it adds above 1 is the command line's
own start-up and printing.

    unshare --net --pid --fork --mount-proc sh -c 'ip link set lo up && \\
        TAVIK_BIN=$PWD/build/bench/tavik /usr/bin/python3 bench/dispatch/app_list.py [ROUNDS] [DELAY]'

Defaults: 20 rounds, 0.3 s.
"""

from __future__ import annotations

import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from signed_in import base_env, signed_in_home, start_daemon, tavik_path  # noqa: E402

from fakes.fake_app_store import APP_LIST, FakeAppStore  # noqa: E402
from fakes.fake_cloud import FakeCloud  # noqa: E402
from pyapp_driver import OFFLINE_PIP, seed_runtime  # noqa: E402

SOURCE = "import tavik\n@tavik.script(name='app')\nclass A:\n    def on_input(self, ctx, text):\n        print(text)\n"
ENV = {"TAVIK_LANG": "en", "NO_COLOR": "1", **OFFLINE_PIP}


def timed(argv: list[str], env: dict[str, str]) -> tuple[float, str]:
    start = time.monotonic()
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    secs = time.monotonic() - start
    assert r.returncode == 0, (argv, r.returncode, r.stderr[-2000:])
    return secs, r.stdout


def install(port: int, app_id: str) -> None:
    body = json.dumps({"appId": app_id, "name": f"app-{app_id}", "versionId": "v1", "content": SOURCE})
    r = subprocess.run(["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                        "-H", "Content-Type: application/json", "--data-binary", body,
                        f"http://127.0.0.1:{port}/api/py-app/sync"], capture_output=True, text=True, timeout=300)
    assert r.stdout == "200", (r.stdout, r.stderr)


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.3
    if shutil.which("curl") is None:
        print("curl not found", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp, FakeCloud() as cloud:
        home = signed_in_home(tmp)
        seed_runtime(home)
        store = FakeAppStore(cloud)
        apps = [store.add_app(f"app-{i}", content=SOURCE) for i in range(20)]
        page = {"content": list(store.apps.values()), "totalElements": len(apps), "totalPages": 1, "number": 1,
                "size": 50}
        d = start_daemon(home, ENV)
        try:
            for app in apps[:5]:
                install(d.port, app["id"])
            cloud.reply("GET", APP_LIST, data=page, delay=delay)
            env = base_env(home, ENV)
            tavik = [str(tavik_path()), "--log-level", "warn", "app", "list"]
            curl = ["curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                    f"http://127.0.0.1:{d.port}/api/apps/list?page=1&size=50"]
            times: dict[str, list[float]] = {"tavik": [], "curl": []}
            for i in range(rounds):
                order = ("tavik", "curl") if i % 2 else ("curl", "tavik")
                for name in order:
                    secs, out = timed(tavik if name == "tavik" else curl, env)
                    assert name == "curl" and out == "200" or name == "tavik" and "app-19" in out, (name, out)
                    times[name].append(secs)
        finally:
            d.stop()
    t, c = statistics.median(times["tavik"]), statistics.median(times["curl"])
    print(f"cloud list answering after {delay * 1000:.0f} ms, 20 apps (5 installed), {rounds} rounds, medians:")
    print(f"  tavik app list {t * 1000:.1f} ms, curl /api/apps/list {c * 1000:.1f} ms, ratio {t / c:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
