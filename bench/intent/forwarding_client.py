"""The client side of bench/intent/forwarding.sh: waits for the daemon, then reads the run's events
both ways and prints events/s, and the daemon's own CPU time (all its threads, not the app's)
per event."""

import http.client
import json
import os
import socket
import sys
import time
from pathlib import Path

home, log = Path(sys.argv[1]), Path(sys.argv[2])
deadline = time.monotonic() + 60
while "TavikAI daemon ready" not in log.read_text(errors="replace"):
    if time.monotonic() > deadline:
        sys.exit("daemon not ready:\n" + log.read_text(errors="replace"))
    time.sleep(0.05)
lock = json.loads((home / ".tavik" / "daemon.lock").read_text())
port, pid = lock["port"], lock["pid"]


def daemon_cpu():
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_stream(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request(method, path, body=None if body is None else json.dumps(body),
                 headers={"Content-Type": "application/json"} if body is not None else {})
    return conn, conn.getresponse()


def event_type(frame):
    """The frame's event name, else its JSON payload's "type" (the py-app stream names events
    only there); None for a frame without either."""
    data = None
    for line in frame.split(b"\n"):
        if line.startswith(b"event: "):
            return line[7:].decode()
        if line.startswith(b"data: "):
            data = line[6:]
    if data is None:
        return None
    try:
        kind = json.loads(data).get("type")
    except (ValueError, AttributeError):
        return None
    return kind if isinstance(kind, str) else None


def count_events(resp, idle=None):
    """Run events until the terminal one, or until the stream has been quiet for `idle` seconds
    (a run started on its own keeps waiting for input after its lines); (events, seconds from
    the first event to the last)."""
    events, first, last, buf = 0, None, None, b""
    if idle is not None:
        resp.fp.raw._sock.settimeout(idle)
    while True:
        try:
            chunk = resp.read1(65536)
        except (TimeoutError, socket.timeout):
            break
        if not chunk:
            break
        buf += chunk
        *frames, buf = buf.split(b"\n\n")
        for f in frames:
            kind = event_type(f)
            if kind is None or kind == "do_progress":
                continue
            events += 1
            last = time.monotonic()
            if first is None:
                first = last
            if kind in ("closed", "failed"):
                return events, last - first
    return events, (last - first) if first is not None else 0.0


def via_do():
    conn, resp = open_stream("POST", "/api/do", {"input": "print the lines"})
    assert resp.status == 200, (resp.status, resp.read())
    try:
        return count_events(resp)
    finally:
        conn.close()


def via_py_app():
    conn, resp = open_stream("POST", "/api/py-app/run", {"appId": "lines", "mode": "headless", "input": "x"})
    body = resp.read()
    conn.close()
    if resp.status != 200:
        return None, f"POST /api/py-app/run answered {resp.status}"
    run_id = json.loads(body)["runId"]
    conn, resp = open_stream("GET", f"/api/py-app/stream/{run_id}")
    try:
        return count_events(resp, idle=2.0), None
    finally:
        conn.close()
        conn, resp = open_stream("POST", "/api/py-app/close", {"runId": run_id})
        resp.read()
        conn.close()


cpu0 = daemon_cpu()
n, secs = via_do()
cpu1 = daemon_cpu()
do_rate = n / secs if secs > 0 else float("inf")
print(f"POST /api/do: {n} run events in {secs:.2f} s, {do_rate:.0f} events/s, "
      f"daemon {(cpu1 - cpu0) / max(n, 1) * 1e6:.1f} us CPU per event")
cpu0 = daemon_cpu()
got, why = via_py_app()
cpu1 = daemon_cpu()
if got is None:
    print(f"py-app run + stream: not measured ({why})")
else:
    n2, secs2 = got
    rate = n2 / secs2 if secs2 > 0 else float("inf")
    print(f"POST /api/py-app/run + GET /api/py-app/stream: {n2} run events in {secs2:.2f} s, {rate:.0f} events/s, "
          f"daemon {(cpu1 - cpu0) / max(n2, 1) * 1e6:.1f} us CPU per event")
    print(f"ratio /api/do to py-app stream: {do_rate / rate:.2f}")
