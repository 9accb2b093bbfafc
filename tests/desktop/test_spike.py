"""The bare GTK + WebKit window: what the shell relies on holds on this machine, as root, under
Xvfb, with WebKit's own sandbox (no switch to turn it off is set anywhere)."""

import json
import subprocess
import time

from conftest import spike_bin


def test_page_on_our_scheme_reaches_loopback_with_its_origin(desk):
    desk.install_fake_tavik()
    server = desk.spawn([str(desk.bin / "tavik"), "serve", "--port", "18939"])
    deadline = time.monotonic() + 20
    while not any(c.get("served") == "/health" for c in desk.calls()) and time.monotonic() < deadline:
        subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:18939/health"], timeout=10)
        time.sleep(0.1)
    out = subprocess.run([str(spike_bin()), "18939"], env=desk.env, capture_output=True, text=True, timeout=60)
    found = {m["kind"]: m["value"] for m in map(json.loads, out.stdout.split("\n")[:-1])}
    assert found.get("done") == "", out.stderr
    assert found["origin"] == "tavik-app://localhost"
    assert found["fetch"] == "200 probed"
    assert found["ws"] == "hello"
    # A script message gets its reply, and an error reply rejects the page's promise with the text.
    assert found["reply"] == "pong"
    assert found["rejected"] == "object:refused here"
    # Under Xvfb the page sees the light scheme; WebKitGTK 4.1 has no per-view colour-scheme switch.
    assert found["scheme"] == "light"
    origins = {c["served"]: c["origin"] for c in desk.calls() if c.get("served") in ("/probe", "/ws")}
    assert origins == {"/probe": "tavik-app://localhost", "/ws": "tavik-app://localhost"}
    server.terminate()


def test_daemon_admits_the_shell_origin_only(desk):
    daemon = desk.spawn([str(__import__("conftest").tavik_bin()), "start", "--port", "0"])
    lock_file = desk.home / ".tavik" / "daemon.lock"
    deadline = time.monotonic() + 20
    while not lock_file.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    port = json.loads(lock_file.read_text())["port"]

    def status(origin):
        for _ in range(100):  # the lock is written just before the daemon serves
            code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", f"Origin: {origin}",
                               f"http://127.0.0.1:{port}/health"], capture_output=True, text=True, timeout=10).stdout
            if code != "000":
                return code
            time.sleep(0.05)
        return code

    assert status("tavik-app://localhost") == "200"
    assert status("tavik://x") == "403"
    daemon.terminate()
    daemon.wait(20)
