"""The daemon's HTTP server against clients that misbehave or are not ours: framing faults, held
connections with few descriptors, other local users, non-loopback peers and doubled headers."""

import os
import re
import resource
import shutil
import socket
import subprocess
import threading
import time

import pytest


def raw(port, data, host="127.0.0.1", timeout=10):
    """Sends `data` and reads until the daemon closes; gives the bytes and the seconds from the
    end of the reply's arrival to the close."""
    s = socket.create_connection((host, port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        last = time.monotonic()
        while True:
            part = s.recv(65536)
            if not part:
                return out, time.monotonic() - last
            out += part
            last = time.monotonic()
    finally:
        s.close()


def status_of(reply: bytes) -> int:
    return int(reply.split(b" ", 2)[1])


def test_connection_close_after_a_body_and_malformed_framing(home, daemons):
    d = daemons(home)
    assert "non-loopback" not in d.output()
    reply, close_after = raw(d.port, b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     b"Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")
    assert status_of(reply) == 200 and b'"success":true' in reply
    assert close_after < 5  # closed right after the reply, not by the idle limit
    for head in (b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
                 b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
                 b"Content-Length: 5\r\nContent-Length: 6\r\n"):
        reply, _ = raw(d.port, b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + b"\r\nhello!")
        assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), head
    # Two Host headers, each acceptable on its own.
    reply, _ = raw(d.port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    assert status_of(reply) == 400


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_does_not_spin_and_recovers(home, daemons):
    d = daemons(home)
    # A limit just above what the daemon holds once its event loops (one per processor, each
    # with descriptors of its own) are up, so that the connections below exhaust it.
    fds, deadline = -1, time.monotonic() + 5
    while (now := len(os.listdir(f"/proc/{d.pid}/fd"))) != fds and time.monotonic() < deadline:
        fds = now
        time.sleep(0.2)
    limit = max(64, fds + 32)
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (limit, limit))
    held = [socket.create_connection(("127.0.0.1", d.port), timeout=10) for _ in range(200)]
    try:
        time.sleep(0.5)  # the daemon has taken what it can and hit the limit
        before = cpu_seconds(d.pid)
        time.sleep(3)
        used = cpu_seconds(d.pid) - before
        # A loop that retried at once would burn the whole three seconds.
        assert used < 0.5, f"{used:.2f}s of CPU in 3s while out of descriptors"
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + 20
    while True:
        try:
            reply, _ = raw(d.port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if reply:
                break
        except OSError:
            pass
        assert time.monotonic() < deadline, "no /health reply after the connections closed"
        time.sleep(0.1)
    assert status_of(reply) == 200


def as_nobody(*curl_args):
    return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl", "-s", "-o", "/dev/null",
                           "-w", "%{http_code}", "--noproxy", "*", "--max-time", "10", *curl_args],
                          capture_output=True, text=True, timeout=30)


needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root to act as another user")


def health(port: int) -> int:
    """The status of GET /health; 0 when the connection closed without a reply."""
    reply, _ = raw(port, b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    return status_of(reply) if reply else 0


@needs_root
def test_another_user_is_refused(home, daemons):
    d = daemons(home)
    config = home / ".tavik" / "config.toml"
    before = config.read_bytes() if config.exists() else None
    base = f"http://127.0.0.1:{d.port}"
    # Closed at accept, before a byte is read: no reply at all ("000").
    assert as_nobody(f"{base}/api/status").stdout == "000"
    assert as_nobody("-X", "POST", "-H", "Content-Type: application/json", "--data", '{"default_model":"theirs"}',
                     f"{base}/api/config").stdout == "000"
    assert as_nobody("-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                     "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", f"{base}/ws").stdout == "000"
    assert (config.read_bytes() if config.exists() else None) == before
    # The daemon's own user is served as before.
    reply, _ = raw(d.port, b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert status_of(reply) == 200
    time.sleep(0.3)
    warned = [l for l in d.output().splitlines() if "refused connection from another user" in l]
    assert 1 <= len(warned) <= 2, warned  # at most one a second for the uid, not one per connection
    assert all(re.search(r"uid=65534 peer=127\.0\.0\.1:\d+", l) for l in warned), warned


# Another user holds silent connections by the thousand, more than the daemon's descriptors: each
# is closed at accept, so the owner is answered throughout.
HOLDER = """
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range(1100):
    try:
        held.append(socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5))
    except OSError:
        pass
print(len(held), flush=True)
time.sleep(30)
"""


@needs_root
def test_silent_connections_of_another_user_hold_no_descriptors(home, daemons):
    d = daemons(home)
    resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (1024, 1024))
    statuses: list[int] = []
    done = threading.Event()

    def ask():
        while not done.is_set():
            try:
                statuses.append(health(d.port))
            except OSError as e:
                statuses.append(repr(e))
            time.sleep(0.05)

    asker = threading.Thread(target=ask)
    asker.start()
    holder = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", HOLDER,
                               str(d.port)], stdout=subprocess.PIPE, text=True)
    try:
        assert int(holder.stdout.readline()) == 1100
        time.sleep(0.5)  # the owner keeps asking while all of them are held
    finally:
        done.set()
        asker.join()
        holder.kill()
        holder.wait()
    assert statuses and set(statuses) == {200}, statuses
    assert "refused connection from another user uid=65534" in d.output()
    assert "user is unknown" not in d.output()


def test_the_descriptor_limit_is_raised_to_the_hard_one(home, daemons):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 4096:
        pytest.skip(f"the hard descriptor limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        d = daemons(home)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    limits = [l for l in open(f"/proc/{d.pid}/limits") if l.startswith("Max open files")]
    assert limits[0].split()[3:5] == [str(hard), str(hard)], limits
    # More connections of the owner than the old soft limit, and the daemon still answers.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    try:
        held = [socket.create_connection(("127.0.0.1", d.port), timeout=10) for _ in range(1100)]
        try:
            assert health(d.port) == 200
        finally:
            for s in held:
                s.close()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


NET_ADDR = "10.200.0.1"


@pytest.fixture
def second_address():
    """An extra address on the loopback interface, only inside a private network namespace (where
    loopback is the only interface, so nothing can leave the machine)."""
    with open("/proc/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if interfaces != ["lo"] or os.geteuid() != 0:
        pytest.skip("needs root in a private network namespace")
    added = subprocess.run(["ip", "addr", "add", f"{NET_ADDR}/32", "dev", "lo"], capture_output=True)
    if added.returncode != 0:
        pytest.skip(f"cannot add {NET_ADDR}: {added.stderr.decode().strip()}")
    yield NET_ADDR
    subprocess.run(["ip", "addr", "del", f"{NET_ADDR}/32", "dev", "lo"], capture_output=True)


def test_non_loopback_peers_are_refused_whatever_host_says(home, daemons, second_address):
    d = daemons(home, "start", "--host", "0.0.0.0", "--port", "0")
    assert "Listening on a non-loopback address; connections from other machines are refused host=0.0.0.0" in d.output()
    request = b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    try:
        reply, _ = raw(d.port, request, host=second_address)
    except ConnectionResetError:  # closed at accept, with the request unread
        reply = b""
    assert reply == b""
    reply, _ = raw(d.port, request)
    assert status_of(reply) == 200

