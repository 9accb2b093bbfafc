"""A burst of simultaneous connects against a listening port, and how long the listen queue holds
them: `ss -ltn` is sampled every 10 ms (its Recv-Q of a listening socket is the queue of
connections not yet accepted) from the moment the last connect is sent.

    burst_connect.py PORT [COUNT]      prints: max_queue=N empty_ms=T connected=K sent_in_ms=S
"""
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
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    socks.append(s)
address = ("127.0.0.1", port)
first = time.monotonic()
for s in socks:
    s.connect_ex(address)
start = time.monotonic()

# On loopback the handshake is done within connect(): every connection is now either accepted or
# in the listen queue.
peak, empty_ms, next_sample = 0, None, start
while time.monotonic() - start < limit_s:
    q = queue_length()
    peak = max(peak, q)
    if q == 0:
        empty_ms = (time.monotonic() - start) * 1e3
        break
    next_sample += 0.010
    time.sleep(max(0.0, next_sample - time.monotonic()))


def is_connected(s):
    try:
        s.getpeername()
        return True
    except OSError:
        return False


connected = sum(1 for s in socks if is_connected(s))
for s in socks:
    s.close()
print(f"max_queue={peak} empty_ms={'%.1f' % empty_ms if empty_ms is not None else 'never'} connected={connected}"
      f" sent_in_ms={(start - first) * 1e3:.1f}")
