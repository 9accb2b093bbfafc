"""A burst of simultaneous connects against a listening port, and how long the listen queue holds
them: `ss -ltn` is sampled every 10 ms (its Recv-Q of a listening socket is the queue of
connections not yet accepted) from the moment the connects are sent.

    burst_connect.py PORT [COUNT]      prints: max_queue=N empty_ms=T connected=K
"""
import select
import socket
import subprocess
import sys
import time

port = int(sys.argv[1])
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
limit_s = 5.0


def queue_length():
    out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, timeout=5).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.strip())


socks = []
start = time.monotonic()
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    socks.append(s)

peak, empty_ms, next_sample = 0, None, start
poller = select.poll()
pending = {}
for s in socks:
    poller.register(s, select.POLLOUT)
    pending[s.fileno()] = s
while time.monotonic() - start < limit_s:
    # Connects complete in the kernel whether or not the server has accepted them yet.
    if pending:
        for fd, _ in poller.poll(0):
            poller.unregister(fd)
            pending.pop(fd, None)
    now = time.monotonic()
    if now >= next_sample:
        q = queue_length()
        peak = max(peak, q)
        if q == 0 and not pending:
            empty_ms = (time.monotonic() - start) * 1e3
            break
        next_sample += 0.010
    time.sleep(max(0.0, min(0.001, next_sample - time.monotonic())))

connected = sum(1 for s in socks if s.fileno() not in pending and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0)
for s in socks:
    s.close()
print(f"max_queue={peak} empty_ms={'%.1f' % empty_ms if empty_ms is not None else 'never'} connected={connected}")
